#pragma once

// MCP over streamable HTTP: each JSON-RPC message is one POST, answered by a
// JSON body or an event stream; the server's session id is kept and sent back.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"

namespace quarn::platform::http {
class Client;
}
namespace quarn::platform {
class Reader;
}

namespace quarn::mcpclient {

using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kHeadersHelperLimit{10};
inline constexpr std::chrono::seconds kRemoteExchangeLimit{60};
inline constexpr size_t kRemoteBodyLimit = size_t(10) << 20;
inline constexpr size_t kRemoteErrorBodyLimit = 4096;
inline constexpr int kRemoteMaxRedirects = 10;
inline constexpr std::string_view kSessionIDHeader = "Mcp-Session-Id";

class RemoteHTTPServer final : public LocalServer {
 public:
  RemoteHTTPServer(std::shared_ptr<platform::http::Client> client, std::string serverName, ServerConfig config);
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                    const jsonvalue::Object& message) override;
  std::string currentSessionID() const;
  void setSessionID(std::string_view id);

 private:
  std::shared_ptr<platform::http::Client> client_;
  const std::string serverName_;
  const ServerConfig config_;
  mutable std::mutex mu_;
  std::string sessionID_;  // under mu_
};

// Accepts "http" and "streamable-http" (trimmed) and runs the handshake
// through a new transport.
platform::Result<ConnectedServer> ConnectRemoteServer(const platform::Context& ctx, std::string_view name,
                                                      const ServerConfig& config);

// The static headers with the helper's answer over them; none when empty.
std::optional<HeaderMap> resolveMCPServerHeaders(const platform::Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds limit, const ServerConfig& config);
// The helper's headers and whether it gave a usable answer: a JSON object of
// strings on stdout of a zero exit within the limit (10 s when zero or less).
std::pair<HeaderMap, bool> mcpHeadersFromHelper(const platform::Context& ctx, std::string_view name,
                                                std::chrono::milliseconds limit, const ServerConfig& config);

platform::Result<jsonvalue::Object> decodeJSONResponse(platform::Reader& body);
platform::Result<jsonvalue::Object> decodeSSEResponse(platform::Reader& body);
// The response of one event's data lines; found is false for an event to skip.
platform::Result<std::pair<jsonvalue::Object, bool>> decodeSSEEvent(const std::vector<std::string>& lines);

}  // namespace quarn::mcpclient
