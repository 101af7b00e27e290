#pragma once

// The MCP servers of one session: the decoded configuration of every server,
// its status, what was discovered on it, its live client, the host's server
// instances and the needs-auth cache file that remembers for a quarter of an
// hour which servers asked for authentication.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/discovery.h"
#include "mcp/client/result_store.h"
#include "mcp/config/decode.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/outbound.h"

namespace quarn::mcpclient {

using mcpconfig::ServerConfig;

inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusNeedsAuth = "needs-auth";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kErrOAuthHandlerMissing =
    "mcp: oauth token handler is not configured";
inline constexpr std::string_view kNeedsAuthCacheFile = "mcp-needs-auth-cache.json";
inline constexpr std::string_view kListMcpResourcesTool = "ListMcpResourcesTool";
inline constexpr std::string_view kReadMcpResourceTool = "ReadMcpResourceTool";

// Anything that answers MCP JSON-RPC messages in process: one request or
// notification in, the whole response out; an error is a transport failure.
// A server keeps its in-flight requests by id, so every request sent on one
// connection takes its own id from the connection's counter (1, 2, ...);
// a notification carries none.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                            const jsonvalue::Object& message) = 0;
  int64_t NextRequestID() { return nextRequestID_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The client's capabilities announced in "initialize": what this
  // connection answers when the server asks; none by default.
  virtual jsonvalue::Object ClientCapabilities() const { return jsonvalue::Object::New(); }

 private:
  std::atomic<int64_t> nextRequestID_{0};
};
using LocalServers = std::map<std::string, std::shared_ptr<LocalServer>, std::less<>>;

// What a connector gives for one server: a live client (may be absent) and
// what it discovered.
struct ConnectedServer {
  std::shared_ptr<LocalServer> Client;
  mcpclient::Discovery Discovery;
};
using ConnectClientFunc = std::function<platform::Result<ConnectedServer>(
    const platform::Context&, std::string_view name, const ServerConfig& config)>;

using ElicitationHandler = std::function<platform::Result<protocol::ElicitationResponse>(
    const platform::Context&, const protocol::ElicitationRequest&)>;
using OAuthTokenHandler = std::function<platform::Result<std::string>(const platform::Context&)>;

// Typed details an error of a server instance or a connector may carry to
// say what it means for the server (platform::Error::WithDetail).
struct NeedsAuthLifecycle {
  bool NeedsAuth = false;
};
struct ReconnectLifecycle {
  bool ReconnectRequired = false;
};
struct SessionExpiredLifecycle {
  bool SessionExpired = false;
};
// The server's connection cannot go on (a lost session that could not be
// established again): the server becomes "failed" with the error.
struct ConnectionFailedLifecycle {
  bool ConnectionFailed = false;
};

// The outcome of one connection attempt.
struct ConnectionAttempt {
  std::shared_ptr<LocalServer> Client;
  ServerConfig Config;  // as passed to the connector, headers resolved
  mcpclient::Discovery Discovery;
  std::string Error;
  std::string Name;
  std::string Status;  // empty when nothing was decided
};
using ConnectionCallback = std::function<void(const ConnectionAttempt&)>;

inline constexpr int kLocalConnectionLimit = 4;
inline constexpr int kRemoteConnectionLimit = 12;
inline constexpr std::string_view kErrConnectorMissing = "mcp: connector is not configured";

// Empty, "stdio" or "sdk" after trimming.
bool isLocalServerConfig(const ServerConfig& config);

struct ToolCallOutput;
struct ListedResource;
struct ReadResourceContent;
using ToolCallFunc = std::function<platform::Result<ToolCallOutput>(const platform::Context&)>;

struct RegistryOptions {
  ConnectClientFunc Connector;
  std::string ConfigDir;
  mcpclient::ElicitationHandler ElicitationHandler;
  bool HideResourceTools = false;
  mcpclient::LocalServers LocalServers;
  mcpclient::OAuthTokenHandler OAuthTokenHandler;
  platform::Duration ResultTTL;  // zero or less: 24 hours
  jsonvalue::Object Serialized;  // server name -> raw configuration object
  std::function<platform::Time()> Now;  // the system clock when absent
};

struct ServerSnapshot {
  ServerConfig Config;
  mcpclient::Discovery Discovery;
  std::string Error;
  platform::Time LastUpdated;  // UTC; zero until the first status change
  std::string Status;
};

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Rebuilds the server table: an unchanged server keeps its status, error,
  // discovery, time and client; a changed one is "configured" again.
  void Replace(const jsonvalue::Object& serialized, LocalServers localServers);
  jsonvalue::Object Serialized() const;
  // Host-relayed and in-process servers, sorted ascending.
  std::vector<std::string> LocalServerNames() const;
  // The registered instance of the name, else its live client.
  std::shared_ptr<LocalServer> Server(std::string_view name) const;
  void SetActiveClient(std::string_view name, std::shared_ptr<LocalServer> client);
  void SetServerStatus(std::string_view name, std::string_view status, std::string_view error);
  void UpdateDiscovery(std::string_view name, const mcpclient::Discovery& discovery);
  void ToggleServer(std::string_view name, bool enabled);
  void MarkNeedsAuth(std::string_view name);
  // A blank name clears every server's mark and deletes the cache file.
  void ClearNeedsAuth(std::string_view name);
  std::map<std::string, ServerSnapshot, std::less<>> Snapshot() const;

  // Asks the session's token handler: a failure marks the server "failed", a
  // blank token marks it as needing authentication, a token clears that mark.
  platform::Result<std::string> RefreshOAuthToken(const platform::Context& ctx,
                                                  std::string_view server);
  // Connects every server that is neither disabled nor (remote and) freshly
  // marked as needing authentication: local ones |localLimit| at a time and
  // remote ones |remoteLimit| at a time (0 or less: 4 and 12), recording each
  // outcome. The registry's connector serves when |connector| is empty.
  platform::Result<void> RefreshConnections(const platform::Context& ctx, int localLimit, int remoteLimit,
                                            const ConnectClientFunc& connector, const ConnectionCallback& callback);
  // Connects one server again, whatever its needs-auth mark says.
  platform::Result<ConnectionAttempt> ReconnectServer(const platform::Context& ctx, std::string_view server,
                                                      const ConnectClientFunc& connector);
  void applyConnectionAttempt(const ConnectionAttempt& attempt);

  // After a failed request: marks a needs-auth server, or reconnects one
  // whose session ended and gives the new client to repeat the request on;
  // no client when there was no error.
  platform::Result<std::shared_ptr<LocalServer>> handleOperationLifecycleError(
      const platform::Context& ctx, std::string_view server, const std::optional<platform::Error>& err);
  // The state after the repeated request ended with |err|.
  void syncOperationFailureState(std::string_view server, const std::optional<platform::Error>& err);
  // The session's handler answers; without one a request naming no
  // elicitation is declined at once, and one naming an id waits until |ctx| ends.
  platform::Result<protocol::ElicitationResponse> RequestElicitation(const platform::Context& ctx,
                                                                     const protocol::ElicitationRequest& request);
  size_t pendingElicitations() const;

  // One "tools/call" on the server's client, shaped for the model.
  platform::Result<ToolCallOutput> CallToolWithMetaAndScope(const platform::Context& ctx, std::string_view projectRoot,
                                                            std::string_view server, std::string_view tool,
                                                            const jsonvalue::Object& arguments,
                                                            const jsonvalue::Object& meta, std::string_view owner,
                                                            std::string_view session);
  // Runs |call|; when the server first wants URLs opened, asks the user (at
  // most three times) and calls again once every URL was accepted.
  platform::Result<ToolCallOutput> CallToolWithURLRetryOutput(const platform::Context& ctx, std::string_view server,
                                                              std::string_view tool, const ToolCallFunc& call);
  // The resources of one named server, or of every enabled server.
  platform::Result<std::vector<ListedResource>> ListResources(const platform::Context& ctx, std::string_view server);
  platform::Result<std::vector<ReadResourceContent>> ReadResource(const platform::Context& ctx,
                                                                  std::string_view projectRoot,
                                                                  std::string_view server, std::string_view uri);

  // Views: what the rest of the system sees of the servers.
  mcpclient::Discovery MergedDiscovery() const;
  std::vector<InstructionBlock> InstructionBlocks() const;
  std::vector<ToolDescriptor> ToolDescriptorsForServer(std::string_view name) const;

  // The large-result store: results bound to an owner, a session and the
  // project, read back page by page.
  platform::Result<StoredResultRecord> persistResult(std::string_view projectRoot, std::string_view owner,
                                                     std::string_view session, const jsonvalue::Value& value,
                                                     std::string_view formatDescription) const;
  platform::Result<ReadResultOutput> ReadResult(std::string_view projectRoot, std::string_view owner,
                                                std::string_view session, std::string_view ref,
                                                std::string_view selector, std::string_view cursor,
                                                int64_t limit) const;
  platform::Time currentResultTime() const;

  // A tool's "result" shaped for the model; one too large to pass inline is
  // stored and replaced by a notice.
  platform::Result<jsonvalue::Object> NormalizeToolResultScoped(std::string_view projectRoot, std::string_view server,
                                                                std::string_view tool, const jsonvalue::Value& raw,
                                                                std::string_view owner,
                                                                std::string_view session) const;
  platform::Result<jsonvalue::Object> transformToolResult(std::string_view projectRoot, std::string_view server,
                                                          std::string_view tool, const jsonvalue::Value& raw) const;
  platform::Result<jsonvalue::Object> ProcessToolResultScoped(std::string_view projectRoot, std::string_view server,
                                                              std::string_view owner, std::string_view session,
                                                              const jsonvalue::Object& normalized) const;

  platform::Duration ResultTTL() const { return resultTTL_; }
  bool HasElicitationHandler() const { return static_cast<bool>(elicitationHandler_); }
  bool HasOAuthTokenHandler() const { return static_cast<bool>(oauthTokenHandler_); }
  // Drops every live client.
  void Close();

 private:
  struct NamedServerConfig {
    ServerConfig Config;
    std::string Name;
  };
  struct ConnectionGroups {
    std::vector<NamedServerConfig> Local;
    std::vector<NamedServerConfig> Remote;
    std::vector<ConnectionAttempt> Decided;
  };
  ConnectClientFunc connectionConnector(const ConnectClientFunc& connector) const;
  ConnectionGroups connectionGroups();
  platform::Result<void> processConnectionBatch(const platform::Context& ctx, std::vector<NamedServerConfig> items,
                                                int limit, const ConnectClientFunc& connector,
                                                const ConnectionCallback& callback);
  std::pair<ConnectionAttempt, std::optional<platform::Error>> connectOne(const platform::Context& ctx,
                                                                          std::string_view name,
                                                                          const ConnectClientFunc& connector,
                                                                          ServerConfig config);
  // The server's state for one request, read under the lock without copying
  // the table: its client only when enabled and "ready".
  struct RequestTarget {
    bool Found = false;
    bool Disabled = false;
    std::string Status;
    std::shared_ptr<LocalServer> Client;
    bool HasTool = false;
    std::string ServerToolName;
    std::vector<Resource> Resources;
  };
  RequestTarget requestTarget(std::string_view server, std::string_view tool) const;
  // Sends the request |method| with its own id of |client|; a lifecycle
  // failure marks the server (needs-auth, failed) or reconnects it and sends
  // once more on the new client.
  platform::Result<jsonvalue::Object> sendWithLifecycle(const platform::Context& ctx, std::string_view server,
                                                        const std::shared_ptr<LocalServer>& client,
                                                        std::string_view method,
                                                        const std::optional<jsonvalue::Object>& params);
  platform::Result<std::vector<ListedResource>> listResourcesForServer(const platform::Context& ctx,
                                                                       std::string_view server);
  std::vector<ToolDescriptor> toolDescriptorsForServerLocked(std::string_view name) const;
  std::string resourceToolOwnerLocked() const;
  void resetNeedsAuthLocked(ServerSnapshot& server, std::string_view name);

  bool isNeedsAuthCached(std::string_view name);
  void setNeedsAuthCacheEntry(std::string_view name);
  void clearNeedsAuthCacheEntry(std::string_view name);
  void clearAllNeedsAuthCache();
  void loadNeedsAuthCacheLocked();
  void persistNeedsAuthCacheLocked();
  std::string needsAuthCachePath() const;

  mutable std::shared_mutex mu_;  // before cacheMu_
  std::mutex cacheMu_;
  LocalServers active_;                  // under mu_
  const std::string configDir_;
  bool cacheLoaded_ = false;             // under cacheMu_
  std::map<std::string, int64_t, std::less<>> cache_;  // name -> ms since the epoch; under cacheMu_
  const ConnectClientFunc connector_;
  const mcpclient::ElicitationHandler elicitationHandler_;
  LocalServers local_;                   // under mu_
  const mcpclient::OAuthTokenHandler oauthTokenHandler_;
  const bool hideResourceTools_;
  jsonvalue::Object serialized_;         // under mu_
  std::map<std::string, ServerSnapshot, std::less<>> servers_;  // under mu_
  struct PendingElicitation;
  std::map<std::string, std::shared_ptr<PendingElicitation>, std::less<>> pending_;  // under mu_
  const platform::Duration resultTTL_;
  const std::function<platform::Time()> now_;
};

std::shared_ptr<Registry> NewRegistry(RegistryOptions options);

// Tool-definition helpers of the runtime.
inline constexpr std::string_view kToolTimeoutEnv = "MCP_TOOL_TIMEOUT";
inline constexpr std::string_view kToolUseIdMetaKey = "rodavazore/toolUseId";
// Trimmed and cut to the model limit.
std::string ToolPromptDescription(std::string_view description);
// The raw name for an "sdk" server with QUARN_AGENT_SDK_MCP_NO_PREFIX on,
// else the descriptor's name.
std::string ToolDefinitionName(const ServerConfig& config, const ToolDescriptor& descriptor);
// MCP_TOOL_TIMEOUT in milliseconds when a positive integer; else 100000 s.
platform::Duration ToolTimeout();
std::optional<jsonvalue::Object> ToolResultMeta(const jsonvalue::Object& meta,
                                                const jsonvalue::Object& structured);
std::optional<jsonvalue::Object> ToolUseMeta(std::string_view toolUseID);
bool IsAuthenticationToolDescriptor(const ToolDescriptor& descriptor);

}  // namespace quarn::mcpclient
