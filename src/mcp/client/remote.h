#pragma once

// MCP over streamable HTTP: each JSON-RPC message is one POST, answered by a
// JSON body or an event stream; the server's session id is kept and sent
// back, and a session the server lost is initialised again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"
#include "observability/diagnostics.h"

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

// Which answer of an exchange belongs to its request: one with the request's
// id, or with none (an error the server could not tie to a request). Any
// other is handed to |Dropped|. Without an id (a notification) every answer
// belongs. A request the server sends on the stream meanwhile goes to
// |Request|, which answers it before the stream is read on.
struct AnswerMatch {
  jsonvalue::Value ID;
  std::function<void(const jsonvalue::Object& answer)> Dropped;
  std::function<void(const jsonvalue::Object& request)> Request;
  bool Answers(const jsonvalue::Object& response) const;
};

class RemoteHTTPServer final : public LocalServer {
 public:
  RemoteHTTPServer(std::shared_ptr<platform::http::Client> client, std::string serverName, ServerConfig config,
                   observability::DiagnosticHandler diagnostics = {}, ElicitationHandler elicit = {});
  // One exchange. A 404 or 400 to a request that carried the server's
  // session id means the server lost the session: the id is dropped, the
  // session is initialised again (once for every request that lost it) and
  // the request sent once more; when that fails too the error says the
  // connection failed. Requests of the server on the stream are answered.
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                    const jsonvalue::Object& message) override;
  jsonvalue::Object ClientCapabilities() const override;
  std::string currentSessionID() const;
  void setSessionID(std::string_view id);

 private:
  struct Exchange;
  struct Renewal;
  // One POST of |message| carrying |session| (the stored id when absent).
  Exchange exchange(const platform::Context& ctx, const jsonvalue::Object& message,
                    const std::optional<std::string>& session);
  platform::Result<void> renewSession(const platform::Context& ctx, const std::string& lostID);
  platform::Result<void> runRenewal(const platform::Context& ctx, const std::string& lostID);

  std::shared_ptr<platform::http::Client> client_;
  const std::string serverName_;
  const ServerConfig config_;
  const observability::DiagnosticHandler diagnostics_;
  const ElicitationHandler elicit_;
  mutable std::mutex mu_;
  std::string sessionID_;              // under mu_
  std::shared_ptr<Renewal> renewal_;  // the latest; under mu_
};

// Accepts "http" and "streamable-http" (trimmed) and runs the handshake
// through a new transport; |elicit| answers the server's elicitations.
platform::Result<ConnectedServer> ConnectRemoteServer(const platform::Context& ctx, std::string_view name,
                                                      const ServerConfig& config,
                                                      const observability::DiagnosticHandler& diagnostics = {},
                                                      ElicitationHandler elicit = {});

}  // namespace quarn::mcpclient
