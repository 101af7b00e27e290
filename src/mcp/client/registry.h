#pragma once

// The MCP servers of one session. This registry keeps the configured servers
// and the host's callbacks; it connects nothing yet, so every server stays
// "pending" without tools.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/outbound.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kErrOAuthHandlerMissing =
    "mcp: oauth token handler is not configured";

// An in-process server given by the host.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                            const jsonvalue::Object& message) = 0;
};
using LocalServers = std::map<std::string, std::shared_ptr<LocalServer>, std::less<>>;

// A connection to one MCP server; opaque until servers are connected.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
};
using ConnectClientFunc = std::function<platform::Result<std::shared_ptr<ClientConnection>>(
    const platform::Context&, std::string_view name, const jsonvalue::Object& config)>;

using ElicitationHandler = std::function<platform::Result<protocol::ElicitationResponse>(
    const platform::Context&, const protocol::ElicitationRequest&)>;
using OAuthTokenHandler = std::function<platform::Result<std::string>(const platform::Context&)>;

struct RegistryOptions {
  ConnectClientFunc Connector;
  std::string ConfigDir;
  mcpclient::ElicitationHandler ElicitationHandler;
  bool HideResourceTools = false;
  mcpclient::LocalServers LocalServers;
  mcpclient::OAuthTokenHandler OAuthTokenHandler;
  platform::Duration ResultTTL;  // zero or less: 24 hours
  jsonvalue::Object Serialized;  // server name -> configuration object
};

struct ServerConfig {
  std::string Name;
  std::string Type;
  std::string Command;
  std::string URL;
  std::string Scope;
  bool Disabled = false;
  jsonvalue::Object Raw;
};

struct ToolDescriptor {
  std::string Name;
  std::string Description;
  jsonvalue::Object InputSchema;
  jsonvalue::Object Annotations;
};

struct ServerSnapshot {
  ServerConfig Config;
  std::vector<ToolDescriptor> Tools;
  std::string Status;
  std::string Error;
  bool NeedsAuth = false;
};

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::map<std::string, ServerSnapshot, std::less<>> Snapshot() const;
  jsonvalue::Object Serialized() const;
  // Host-relayed servers, sorted ascending.
  std::vector<std::string> LocalServerNames() const;
  // Asks the session's token handler: a failure marks the server "failed";
  // a blank token marks it as needing authentication; a token clears that
  // mark and sets it "configured".
  platform::Result<std::string> RefreshOAuthToken(const platform::Context& ctx,
                                                  std::string_view server);
  void ClearNeedsAuth(std::string_view server);
  // A new set of servers, all pending; nothing is connected yet.
  void Replace(const jsonvalue::Object& serialized, LocalServers localServers);
  // False for a server the registry does not know.
  bool SetEnabled(std::string_view server, bool enabled);
  // Fails for a server the registry does not know.
  platform::Result<void> Reconnect(const platform::Context& ctx, std::string_view server);
  platform::Duration ResultTTL() const { return resultTTL_; }
  bool HasElicitationHandler() const { return static_cast<bool>(options_.ElicitationHandler); }
  bool HasOAuthTokenHandler() const { return static_cast<bool>(options_.OAuthTokenHandler); }
  // Releases every connection; nothing is connected yet.
  void Close();

 private:
  void rebuildLocked();

  RegistryOptions options_;
  platform::Duration resultTTL_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ServerSnapshot, std::less<>> servers_;  // under mu_
};

std::shared_ptr<Registry> NewRegistry(RegistryOptions options);

}  // namespace quarn::mcpclient
