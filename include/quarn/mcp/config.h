#pragma once

// Configurations of the MCP servers of a session, one record per server kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::platform {
class Context;
}

namespace quarn::mcp {

// A server living inside the embedding program (or the stdio server's host):
// answers JSON-RPC 2.0 messages; the context carries cancellation.
class SDKMCPServer {
 public:
  virtual ~SDKMCPServer() = default;
  virtual platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                            const jsonvalue::Object& message) = 0;
};

// A local server started as a child process.
struct StdioServerConfig {
  std::string Command;  // must not be empty
  std::vector<std::string> Args;
  jsonvalue::StringMap Env;  // extra environment variables
};

struct OAuthConfig {
  std::string ClientID;
  int64_t CallbackPort = 0;
  std::string AuthServerMetadataURL;
  std::optional<bool> XAA;  // selects the XAA variant of the flow
};

// A remote server reached by URL over server-sent events.
struct SSEServerConfig {
  std::string URL;
  jsonvalue::StringMap Headers;
  std::string HeadersHelper;  // a shell command whose output supplies more headers
  std::optional<OAuthConfig> OAuth;
};

// A remote server reached by URL over streamable HTTP.
struct HTTPServerConfig {
  std::string URL;
  jsonvalue::StringMap Headers;
  std::string HeadersHelper;
  std::optional<OAuthConfig> OAuth;
};

// A server inside the embedding program; copies share the instance.
struct SDKServerConfig {
  std::string Name;
  std::shared_ptr<SDKMCPServer> Instance;
};

// The closed family of server configurations: exactly these four kinds.
using ServerConfig = std::variant<StdioServerConfig, SSEServerConfig, HTTPServerConfig, SDKServerConfig>;

}  // namespace quarn::mcp
