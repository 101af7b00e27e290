#pragma once

// The MCP view of a session and the session's registry of host-relayed MCP
// servers: status, replacing the host's servers, OAuth refresh and clearing,
// reconnecting and switching a server on or off.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"
#include "quarn/client/options.h"
#include "quarn/client/session.h"
#include "quarn/mcp/status.h"

namespace quarn::runtime {
class Runtime;
}

namespace quarn::client {

class SessionEngine;

inline constexpr std::string_view kErrMCPServerNameRequired = "client: mcp server name is required";

// The host-relayed servers of one session; copies are shallow (the server
// instances are shared).
class SDKMCPServerRegistry {
 public:
  void replace(const SDKMCPServers& servers);
  SDKMCPServers snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  SDKMCPServers servers_;  // under mu_
};

// The servers the options name: the present host servers, then the instance
// of every configured SDK server (which wins over the first kind).
SDKMCPServers sdkMCPServerRegistry(const Options& options);

// What the MCP view needs of its session.
struct MCPSessionView {
  std::function<bool()> Active;
  std::function<std::shared_ptr<runtime::Runtime>()> Runtime;
  std::shared_ptr<SDKMCPServerRegistry> Registry = std::make_shared<SDKMCPServerRegistry>();
};

std::unique_ptr<SessionMCP> newSessionMCPOver(MCPSessionView view);
// Stores the host servers in the view's registry and, with a runtime, makes
// them the runtime's local servers. Nothing for a view of another kind.
void replaceSDKMCPServers(SessionMCP& mcp, const SDKMCPServers& servers);

// --- Status ----------------------------------------------------------------------
MCPStatusReport mcpStatusFromSnapshot(const std::map<std::string, mcpclient::ServerSnapshot, std::less<>>& snapshot);
jsonvalue::Object mcpStatusConfig(const mcpclient::ServerConfig& config);
std::vector<mcp::ToolInfo> mcpStatusTools(const std::vector<mcpclient::ToolDescriptor>& tools);
// Names of |next| not in |previous|, and the other way round; sorted.
std::vector<std::string> diffAddedKeys(const jsonvalue::Object& previous, const jsonvalue::Object& next);
std::vector<std::string> diffRemovedKeys(const jsonvalue::Object& previous, const jsonvalue::Object& next);

}  // namespace quarn::client
