#pragma once

// The owner of the session's MCP servers: the registry and the operations
// on it (connecting, reconnecting, toggling, statuses, discoveries and the
// host's authentication answers), the tools it offers the model (the
// servers' own, the resource tools, the authenticate tool and read_result),
// the resource reads, and which servers' instructions the conversation was
// told of. Every change publishes the servers' tools to the executor again.
//
// Locks: mu_ guards authHandler_. The configuration values it reads are the
// runtime's, under the runtime's lock it is given. No lock is held across a
// server call or a host callback.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/runtime/mcp_reminders.h"
#include "mcp/client/registry.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::compact {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
}
namespace quarn::session {
class Recorder;
}

namespace quarn::runtime {

// One MCP tool call's result; Failed is set when the call itself failed (not
// when the server marked its answer as an error).
struct MCPToolCall {
  tool::Result Result;
  bool Failed = false;
};

class McpServers {
 public:
  struct Deps {
    std::shared_ptr<mcpclient::Registry> Registry;
    // The runtime's configuration and the lock that guards it.
    const Config& RuntimeConfig;
    std::shared_mutex& ConfigMu;
    std::shared_ptr<executor::Runtime> Tools;
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<compact::State> CompactState;
    // The conversation, once it is installed; may be null.
    std::function<std::shared_ptr<context::State>()> Conversation;
    // Registers a running tool call under its tool_use_id; the returned
    // function removes it again.
    std::function<std::function<void()>(const platform::Context&, std::string_view)> RegisterHostToolCall;
    // The runtime that holds this owner: the tool handlers call in only while
    // it lives.
    std::weak_ptr<const void> Holder;
  };
  explicit McpServers(Deps deps);

  McpServers(const McpServers&) = delete;
  McpServers& operator=(const McpServers&) = delete;

  std::shared_ptr<mcpclient::Registry> Registry() const { return registry_; }

  // The MCP registry's servers and their tools.
  void ReplaceMCP(const jsonvalue::Object& serialized, mcpclient::LocalServers localServers);
  platform::Result<void> ConnectMCPServers(const platform::Context& ctx);
  void ToggleMCPServer(std::string_view name, bool enabled);
  platform::Result<void> ReconnectMCPServer(const platform::Context& ctx, std::string_view name);
  // Each changes the registry and publishes the servers' tools again.
  void SyncMCPDiscovery(std::string_view name, const mcpclient::Discovery& discovery);
  void SetMCPServerStatus(std::string_view name, std::string_view status, std::string_view error);
  void MarkMCPNeedsAuth(std::string_view name);
  void ClearMCPNeedsAuth(std::string_view serverName);
  void ApplyMCPClearAuthResponse(std::string_view serverName, const jsonvalue::Object& response);
  void SetMCPAuthenticateHandler(MCPAuthenticateHandler handler);
  // The contents of one resource, read in the session's project scope.
  platform::Result<std::vector<mcpclient::ReadResourceContent>> ReadMCPResource(const platform::Context& ctx,
                                                                                std::string_view server,
                                                                                std::string_view uri);

  // Publishes the servers' tools and commands to the executor.
  void syncMCPTools();
  // The model reads a stored large result back page by page.
  void installMCPResultHandler();
  platform::Result<mcpclient::ConnectedServer> connectMCPServer(const platform::Context& ctx, std::string_view name,
                                                                const mcpclient::ServerConfig& config);
  platform::Result<void> recordMCPInstructionsDeltaForTurn(std::string_view sessionID);
  void refreshMCPInstructionsCompactAttachments(std::string_view sessionID);

 private:
  // connectMCPServer of this owner while its holder lives.
  mcpclient::ConnectClientFunc mcpConnector();
  // The owner and session that bind this session's stored MCP results.
  std::pair<std::string, std::string> mcpResultScope() const;
  // The project root of the configuration, under its lock.
  std::string sessionProjectRoot() const;
  // One MCP tool call.
  MCPToolCall runMCPTool(const platform::Context& ctx, const mcpclient::ToolDescriptor& descriptor,
                         const tool::Request& request);
  std::optional<mcpclient::ServerConfig> mcpServerConfig(std::string_view name) const;
  // The authenticate tool of a server that needs OAuth; never fails.
  tool::Result mcpAuthenticateTool(const platform::Context& ctx, const std::string& server);
  void applyMCPAuthenticateResponse(std::string_view name, const jsonvalue::Object& response);
  platform::Result<tool::Result> listMCPResourcesTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> readMCPResourceTool(const platform::Context& ctx, const tool::Request& request);
  platform::Result<tool::Result> readMCPResultTool(const platform::Context& ctx, const tool::Request& request);
  // Every configured server's name, in byte order.
  std::vector<std::string> availableMCPServerNames() const;
  // The answer to a resource read that failed for a known reason; none
  // for any other failure.
  std::optional<tool::Result> readMCPResourceToolError(std::string_view server, const platform::Error& err) const;
  // Ready, enabled servers by configured name (else registry key).
  std::set<std::string, std::less<>> connectedMCPServerNames() const;

  // Declared first, so that it goes last, as it did beside the runtime's
  // executor, recorder and compaction state.
  std::shared_ptr<mcpclient::Registry> registry_;
  const Config& config_;  // under configMu_
  std::shared_mutex& configMu_;
  std::shared_ptr<compact::State> compactState_;
  std::shared_ptr<session::Recorder> session_;
  std::shared_ptr<executor::Runtime> tools_;
  std::function<std::shared_ptr<context::State>()> conversation_;
  std::function<std::function<void()>(const platform::Context&, std::string_view)> registerHostToolCall_;
  std::weak_ptr<const void> holder_;
  mutable std::mutex mu_;
  MCPAuthenticateHandler authHandler_;  // under mu_
  AnnouncedMCPInstructions announced_;
};

}  // namespace quarn::runtime
