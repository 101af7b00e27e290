#include "mcp/client/remote.h"

#include <fmt/format.h>

#include "config/env/env.h"
#include "mcp/client/local_discovery.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {

namespace {

constexpr std::string_view kSSEContentType = "text/event-stream";
constexpr size_t kHelperOutputLimit = size_t(1) << 20;
constexpr auto kHelperOutputGrace = std::chrono::seconds(1);

platform::Error wrapRemote(std::string_view prefix, const platform::Error& cause) {
  return platform::Error(std::string(prefix) + cause.message(), cause);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string effectivePort(const platform::URL& url) {
  std::string port = url.Port();
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
}

// The redirect target when it stays on the request's scheme, host and port;
// nothing otherwise, so configured credentials never travel elsewhere.
std::optional<std::string> sameOriginTarget(std::string_view current, std::string_view location) {
  auto base = platform::ParseURL(current);
  if (!base || platform::IsBlank(location)) return std::nullopt;
  std::string target(platform::TrimSpace(location));
  if (target.starts_with("//")) {
    target = base->scheme + ":" + target;
  } else if (target.starts_with("/")) {
    target = base->scheme + "://" + base->host + target;
  } else if (target.find("://") == std::string::npos) {
    std::string dir = base->EscapedPath();
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    target = base->scheme + "://" + base->host + dir + target;
  }
  auto next = platform::ParseURL(target);
  if (!next || next->scheme != base->scheme || platform::ToLower(next->Hostname()) != platform::ToLower(base->Hostname()) ||
      effectivePort(*next) != effectivePort(*base)) {
    return std::nullopt;
  }
  return next->String();
}

// Reads lines ended by "\n" (a "\r" before it dropped), each at most the body limit.
class SSELineReader {
 public:
  explicit SSELineReader(platform::Reader& body) : body_(body) {}
  // A line, nullopt at the end, or the read failure.
  platform::Result<std::optional<std::string>> Next() {
    for (;;) {
      if (size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kRemoteBodyLimit) return platform::Fail("sse: line too long");
      if (ended_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[16384];
      auto n = body_.Read(chunk, sizeof chunk);
      if (!n) {
        if (n.error().Is(platform::EndOfInput())) {
          ended_ = true;
          continue;
        }
        return std::unexpected(n.error());
      }
      buffer_.append(chunk, *n);
    }
  }

 private:
  platform::Reader& body_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace

platform::Result<jsonvalue::Object> decodeJSONResponse(platform::Reader& body) {
  auto bytes = platform::ReadAtMost(body, kRemoteBodyLimit);
  if (!bytes) return std::unexpected(wrapRemote("mcp: read remote response failed: ", bytes.error()));
  if (platform::IsBlank(*bytes)) return jsonvalue::Object::New();
  auto decoded = jsonvalue::DecodeStrict(*bytes, jsonvalue::NumbersAsFloat64);
  if (!decoded) return std::unexpected(wrapRemote("mcp: decode remote response failed: ", decoded.error()));
  if (decoded->IsAbsent()) return jsonvalue::Object::New();
  if (!decoded->IsObject()) {
    return platform::Fail(fmt::format("mcp: decode remote response failed: json: cannot unmarshal {} into an object",
                                      jsonvalue::KindName(decoded->kind())));
  }
  return decoded->AsObject();
}

platform::Result<std::pair<jsonvalue::Object, bool>> decodeSSEEvent(const std::vector<std::string>& lines) {
  std::string data;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) data += '\n';
    data += lines[i];
  }
  data = platform::TrimSpace(data);
  if (data.empty() || data == "[DONE]") return std::pair{jsonvalue::Object(), false};
  auto decoded = jsonvalue::DecodeStrict(data, jsonvalue::NumbersAsFloat64);
  if (!decoded) return std::unexpected(wrapRemote("mcp: decode remote SSE event failed: ", decoded.error()));
  if (!decoded->IsObject()) {
    return platform::Fail(fmt::format("mcp: decode remote SSE event failed: json: cannot unmarshal {} into an object",
                                      jsonvalue::KindName(decoded->kind())));
  }
  jsonvalue::Object object = decoded->AsObject();
  bool answers = object.Has("result") || object.Has("error");
  return std::pair{std::move(object), answers};
}

platform::Result<jsonvalue::Object> decodeSSEResponse(platform::Reader& body) {
  SSELineReader reader(body);
  std::vector<std::string> data;
  for (;;) {
    auto line = reader.Next();
    if (!line) return std::unexpected(wrapRemote("mcp: read remote SSE response failed: ", line.error()));
    if (!line->has_value() || (*line)->empty()) {
      auto event = decodeSSEEvent(data);
      if (!event) return std::unexpected(event.error());
      if (event->second) return std::move(event->first);
      data.clear();
      if (!line->has_value()) return platform::Fail("mcp: remote SSE response did not contain a JSON-RPC result");
      continue;
    }
    std::string_view text = **line;
    if (text.starts_with("data:")) data.push_back(platform::TrimSpace(text.substr(5)));
  }
}

std::pair<HeaderMap, bool> mcpHeadersFromHelper(const platform::Context& ctx, std::string_view name,
                                                std::chrono::milliseconds limit, const ServerConfig& config) {
  std::string helper = platform::TrimSpace(config.HeadersHelper);
  if (helper.empty()) return {{}, false};
  if (limit.count() <= 0) limit = kHeadersHelperLimit;
  platform::Command cmd;
  cmd.args = {"sh", "-c", helper};
  std::vector<std::string> environment = env::SubprocessEnvironment();
  environment.push_back("QUARN_MCP_SERVER_NAME=" + std::string(name));
  environment.push_back("QUARN_MCP_SERVER_URL=" + config.URL);
  cmd.env = std::move(environment);
  cmd.std_in = platform::Stdio::Null();
  cmd.timeout = limit;
  // The helper's whole group dies at the limit, and a child it left behind
  // holding its output cannot hold the request past a second after it exits.
  cmd.kill_grace = std::chrono::seconds(0);
  cmd.wait_delay = kHelperOutputGrace;
  cmd.kill_group_after_wait_delay = true;
  auto out = platform::Run(ctx, std::move(cmd), platform::RunOptions{.output_limit = kHelperOutputLimit});
  if (!out || !out->status.Success() || out->out_truncated) return {{}, false};
  std::string text = platform::TrimSpace(out->std_out);
  if (text.empty()) return {{}, false};
  auto decoded = jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64);
  if (!decoded || !decoded->IsObject()) return {{}, false};
  HeaderMap headers;
  for (const auto& member : decoded->AsObject()) {
    if (!member.value.IsString()) return {{}, false};
    headers[std::string(member.key)] = std::string(member.value.AsString());
  }
  return {std::move(headers), true};
}

std::optional<HeaderMap> resolveMCPServerHeaders(const platform::Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds limit, const ServerConfig& config) {
  HeaderMap headers(config.Headers.begin(), config.Headers.end());
  auto [helper, ok] = mcpHeadersFromHelper(ctx, name, limit, config);
  if (ok) {
    for (auto& [key, value] : helper) headers[key] = std::move(value);
  }
  if (headers.empty()) return std::nullopt;
  return headers;
}

RemoteHTTPServer::RemoteHTTPServer(std::shared_ptr<platform::http::Client> client, std::string serverName,
                                   ServerConfig config)
    : client_(std::move(client)), serverName_(std::move(serverName)), config_(std::move(config)) {}

std::string RemoteHTTPServer::currentSessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

void RemoteHTTPServer::setSessionID(std::string_view id) {
  std::lock_guard lock(mu_);
  sessionID_ = platform::TrimSpace(id);
}

platform::Result<jsonvalue::Object> RemoteHTTPServer::HandleMessage(const platform::Context& parent,
                                                                    const jsonvalue::Object& message) {
  auto body = jsonvalue::Encode(message);
  if (!body) return std::unexpected(wrapRemote("mcp: marshal remote request failed: ", body.error()));
  platform::http::Request request;
  request.Method = "POST";
  request.URL = platform::TrimSpace(config_.URL);
  request.Body = std::move(*body);
  if (auto parsed = platform::ParseURL(request.URL); !parsed || parsed->host.empty()) {
    platform::Error cause = parsed ? platform::Error(fmt::format("parse {}: missing host", platform::Quote(
                                                                     platform::RedactURL(request.URL))))
                                   : parsed.error();
    return std::unexpected(wrapRemote("mcp: create remote request failed: ", cause));
  }
  request.Header.Set("Accept", "application/json, text/event-stream");
  request.Header.Set("Content-Type", "application/json");
  request.Header.Set("MCP-Protocol-Version", std::string(kMCPProtocolVersion));
  if (auto extra = resolveMCPServerHeaders(parent, serverName_, kHeadersHelperLimit, config_)) {
    for (const auto& [key, value] : *extra) {
      if (!platform::IsBlank(key)) request.Header.Set(platform::TrimSpace(key), value);
    }
  }
  if (std::string id = currentSessionID(); !id.empty()) request.Header.Set(kSessionIDHeader, id);

  auto bounded = platform::WithTimeout(parent, kRemoteExchangeLimit);
  platform::ScopeExit cancelExchange([&bounded] { bounded.cancel(); });
  platform::Result<platform::http::Response> response = platform::Fail("");
  for (int hop = 0;; ++hop) {
    response = client_->Do(bounded.ctx, request);
    if (!response) return std::unexpected(wrapRemote("mcp: remote request failed: ", response.error()));
    if (std::string id = platform::TrimSpace(response->Header.Get(kSessionIDHeader)); !id.empty()) setSessionID(id);
    if (!isRedirect(response->StatusCode) || hop >= kRemoteMaxRedirects) break;
    auto target = sameOriginTarget(request.URL, response->Header.Get("Location"));
    if (!target) break;
    (void)response->Body->Close();
    request.URL = *target;
  }
  platform::http::Response& answer = *response;
  struct BodyCloser {
    platform::ReadCloser& body;
    ~BodyCloser() { (void)body.Close(); }
  } closer{*answer.Body};
  int status = answer.StatusCode;
  if (status == 202 || status == 204) return jsonvalue::Object::New();
  if (status >= 200 && status < 300) {
    if (answer.Header.Get("Content-Type").find(kSSEContentType) != std::string::npos) {
      return decodeSSEResponse(*answer.Body);
    }
    return decodeJSONResponse(*answer.Body);
  }
  auto text = platform::ReadAtMost(*answer.Body, kRemoteErrorBodyLimit);
  return platform::Fail(
      fmt::format("mcp: remote server returned {}: {}", status, platform::TrimSpace(text ? *text : std::string())));
}

platform::Result<ConnectedServer> ConnectRemoteServer(const platform::Context& ctx, std::string_view name,
                                                      const ServerConfig& config) {
  std::string type = platform::TrimSpace(config.Type);
  if (type != "http" && type != "streamable-http") {
    return platform::Fail(fmt::format("mcp: server {} type {} is not supported by remote connector",
                                      platform::Quote(name), platform::Quote(config.Type)));
  }
  auto client = std::make_shared<platform::http::Client>(platform::http::ClientOptions{});
  auto transport = std::make_shared<RemoteHTTPServer>(std::move(client), std::string(name), config);
  auto discovery = DiscoverLocalServer(ctx, name, transport);
  if (!discovery) return std::unexpected(discovery.error());
  return ConnectedServer{transport, std::move(*discovery)};
}

}  // namespace quarn::mcpclient
