/*
 * Talks to an MCP server over HTTP, sending each JSON-RPC message as its own POST.
 * ConnectRemoteServer builds the transport and hands it to discovery; later messages enter at
 * HandleMessage, which passes them to exchange. There the headers are put together, same-origin
 * redirects followed, and the reply decoded as plain JSON or as an event stream, where requests
 * from the server are answered by a nested exchange. Calls share one session id, guarded by mu_
 * and updated from response headers. When the server refuses that id, one caller initializes again
 * while the others wait, and after success the refused message is sent once more.
 */
#include "mcp/client/remote.h"

#include <fmt/format.h>

#include "config/env/env.h"
#include "mcp/client/internal.h"
#include "mcp/client/local_discovery.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/process/process.h"
#include "platform/queue/queue.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {

namespace {

constexpr std::string_view kSSEContentType = "text/event-stream";
constexpr std::string_view kErrNoRemoteResult = "mcp: remote response did not contain a JSON-RPC result";
constexpr std::string_view kErrNoRemoteSSEResult = "mcp: remote SSE response did not contain a JSON-RPC result";
constexpr int kStatusNotFound = 404;
constexpr int kStatusBadRequest = 400;
constexpr int kMethodNotFoundCode = -32601;
constexpr std::string_view kMethodNotFoundMessage = "Method not found";
// 1,048,576 bytes. Output cut off at this size is discarded whole, since a truncated JSON object
// could not be decoded.
constexpr size_t kHelperOutputLimit = size_t(1) << 20;
constexpr auto kHelperOutputGrace = std::chrono::seconds(1);

// Puts the prefix before the cause's message and keeps the cause itself attached, so the original
// error is still reachable behind the longer text.
platform::Error wrapRemote(std::string_view prefix, const platform::Error& cause) {
  return platform::Error(std::string(prefix) + cause.message(), cause);
}

// Tells a response from a request or notification by its members alone; whether it answers the
// right request is left to AnswerMatch::Answers.
bool answersSomeRequest(const jsonvalue::Object& message) { return message.Has("result") || message.Has("error"); }

// A message of the server that waits for the client's answer.
bool isServerRequest(const jsonvalue::Object& message) {
  // The id is what separates a request from a notification: a message with a method but no id
  // expects no reply and must not be given one.
  return message.Get("method").IsString() && message.Has("id") && !message.Get("id").IsAbsent();
}

jsonvalue::Object elicitationAnswer(const platform::Context& ctx, std::string_view serverName,
                                    const jsonvalue::Object& params, const ElicitationHandler& elicit) {
  // Without a handler there is nobody to ask, so the server gets an explicit decline instead of
  // waiting for an answer.
  if (!elicit) return jsonvalue::Object{{"action", std::string(protocol::kElicitationDecline)}};
  protocol::ElicitationRequest request{
      .ServerName = std::string(serverName),
      .Message = jsonvalue::StringValue(params.Get("message")),
      .Mode = jsonvalue::StringValue(params.Get("mode")),
      .URL = jsonvalue::StringValue(params.Get("url")),
      .ElicitationID = jsonvalue::StringValue(params.Get("elicitationId")),
      .RequestedSchema = jsonvalue::MapValue(params.Get("requestedSchema")),
  };
  // A request that names no mode is handled as a form, so the handler sees a filled-in mode either
  // way.
  if (request.Mode.empty()) request.Mode = "form";
  // A handler that fails yields a cancel, which still is a valid answer for the server; the
  // handler's own error is not passed on.
  auto answered = elicit(ctx, request);
  protocol::ElicitationResponse answer = answered ? protocol::NormalizeElicitationResponse(answered->Action,
                                                                                          answered->Content)
                                                  : protocol::CancelElicitation();
  jsonvalue::Object result{{"action", answer.Action}};
  // Content goes back only with an accepted form.
  if (answer.Action == protocol::kElicitationAccept && !answer.Content.IsNull() && !answer.Content.empty()) {
    result.Set("content", answer.Content);
  }
  return result;
}

// The error of a request whose session could not be established again.
platform::Error connectionFailed(const platform::Error& cause) {
  // The ConnectionFailedLifecycle detail lets callers recognise a lost connection by type, while
  // the message stays that of the cause.
  return platform::Error::WithDetail(cause.message(), ConnectionFailedLifecycle{true}, {cause});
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
    // Keeps the path up to and including its last slash. For an empty path rfind gives npos, and
    // npos + 1 wraps to 0, so dir is empty and the next line makes it "/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    target = base->scheme + "://" + base->host + dir + target;
  }
  // The check runs on the parsed target, not on the text of the location, so relative and absolute
  // forms meet the same test. Host names are compared without regard to case.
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
      // The search resumes at scanned_, so bytes already found to hold no newline are not searched
      // again when a long line arrives in many chunks. Erasing the line shifts the buffer, which
      // is why scanned_ must go back to 0.
      if (size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      // Bounds memory when a server keeps sending bytes without a newline. It is tested before the
      // next read, once no complete line is left in the buffer.
      if (buffer_.size() > kRemoteBodyLimit) return platform::Fail("sse: line too long");
      // After the end of input, an unterminated last line is still delivered, and only the
      // following call reports the end. A body of "a\r\nb" gives "a", then "b", then nullopt.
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
          // The end is only noted here; the next turn of the loop hands out what is still
          // buffered. Other read errors go to the caller at once, and the partial line with them
          // is not delivered.
          ended_ = true;
          continue;
        }
        return std::unexpected(n.error());
      }
      buffer_.append(chunk, *n);
    }
  }

 private:
  // Held by reference: the body must outlive the reader.
  platform::Reader& body_;
  std::string buffer_;
  // Length of the front part of buffer_ known to contain no newline.
  size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace

// Builds the reply to one request of the server. The request's id is copied back unchanged,
// because that is how the server pairs the reply with its question. A ping gets an empty result,
// an elicitation goes through the handler, and other methods get an error, so the server is not
// left waiting.
jsonvalue::Object answerServerRequest(const platform::Context& ctx, std::string_view serverName,
                                      const jsonvalue::Object& request, const ElicitationHandler& elicit) {
  const std::string method = jsonvalue::StringValue(request.Get("method"));
  jsonvalue::Object answer{{"jsonrpc", "2.0"}, {"id", request.Get("id")}};
  if (method == "ping") {
    answer.Set("result", jsonvalue::Object::New());
  } else if (method == "elicitation/create") {
    answer.Set("result", elicitationAnswer(ctx, serverName, jsonvalue::MapValue(request.Get("params")), elicit));
  } else {
    answer.Set("error", jsonvalue::Object{{"code", kMethodNotFoundCode},
                                          {"message", std::string(kMethodNotFoundMessage)}});
  }
  return answer;
}

bool AnswerMatch::Answers(const jsonvalue::Object& response) const {
  // A message sent without an id, such as a notification, has nothing to compare, so whatever
  // response comes back is accepted.
  if (ID.IsAbsent()) return true;
  const jsonvalue::Value& id = response.Get("id");
  // A response without an id cannot be matched either; it is taken as the answer rather than
  // dropped.
  if (id.IsAbsent()) return true;
  // Numbers of a remote answer are decoded as floats: compare the texts.
  return jsonvalue::Stringify(id) == jsonvalue::Stringify(ID);
}

// Decodes a body that holds a single JSON message. A blank body succeeds with an empty object, so
// callers must be ready for an answer with neither result nor error.
platform::Result<jsonvalue::Object> decodeJSONResponse(platform::Reader& body, const AnswerMatch& match) {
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
  jsonvalue::Object answer = decoded->AsObject();
  // Only a response carrying result or error is held to the id. One that belongs to another
  // request is reported through Dropped and then fails the call, as a plain JSON body has no later
  // message to wait for.
  if (answersSomeRequest(answer) && !match.Answers(answer)) {
    if (match.Dropped) match.Dropped(answer);
    return platform::Fail(std::string(kErrNoRemoteResult));
  }
  return answer;
}

// Joins the data lines of one event with newlines and decodes them as one JSON object, so a
// message may be split over lines: `{"id":1,` and `"result":{}}` make a single object. An event
// with no data, or with "[DONE]", comes back as an empty SSEEvent, which the caller passes over.
platform::Result<SSEEvent> decodeSSEEvent(const std::vector<std::string>& lines) {
  std::string data;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) data += '\n';
    data += lines[i];
  }
  data = platform::TrimSpace(data);
  if (data.empty() || data == "[DONE]") return SSEEvent{};
  auto decoded = jsonvalue::DecodeStrict(data, jsonvalue::NumbersAsFloat64);
  if (!decoded) return std::unexpected(wrapRemote("mcp: decode remote SSE event failed: ", decoded.error()));
  if (!decoded->IsObject()) {
    return platform::Fail(fmt::format("mcp: decode remote SSE event failed: json: cannot unmarshal {} into an object",
                                      jsonvalue::KindName(decoded->kind())));
  }
  jsonvalue::Object object = decoded->AsObject();
  // Must be worked out before the object is moved into the event on the next line.
  const bool answers = answersSomeRequest(object);
  return SSEEvent{std::move(object), answers};
}

// Collects data lines until a blank line ends the event, then acts on it: the matching answer ends
// the call without reading the rest of the stream, a foreign answer is reported, and a request of
// the server is answered. Notifications are skipped.
platform::Result<jsonvalue::Object> decodeSSEResponse(platform::Reader& body, const AnswerMatch& match) {
  SSELineReader reader(body);
  std::vector<std::string> data;
  for (;;) {
    auto line = reader.Next();
    if (!line) return std::unexpected(wrapRemote("mcp: read remote SSE response failed: ", line.error()));
    // The end of the stream closes a pending event just as a blank line does, so an answer whose
    // final blank line never came is still found. Only after that event has been examined is the
    // stream declared to hold no result.
    if (!line->has_value() || (*line)->empty()) {
      auto event = decodeSSEEvent(data);
      if (!event) return std::unexpected(event.error());
      if (event->Answer) {
        if (match.Answers(event->Message)) return std::move(event->Message);
        if (match.Dropped) match.Dropped(event->Message);
      } else if (match.Request && isServerRequest(event->Message)) {
        // Runs inside the read loop, so no further events are read until the callback returns.
        match.Request(event->Message);
      }
      data.clear();
      if (!line->has_value()) return platform::Fail(std::string(kErrNoRemoteSSEResult));
      continue;
    }
    std::string_view text = **line;
    // Other fields, such as "event:" and "id:", and comment lines are ignored; only data lines
    // matter for the message.
    if (text.starts_with("data:")) data.push_back(platform::TrimSpace(text.substr(5)));
  }
}

// Runs the configured shell command and reads a JSON object of header names and string values from
// its output. The outcome is all or nothing: a failed start, a nonzero exit, truncated or blank
// output, invalid JSON or one value that is not a string yields nullopt, never a partial set.
std::optional<HeaderMap> mcpHeadersFromHelper(const platform::Context& ctx, std::string_view name,
                                              std::chrono::milliseconds limit, const ServerConfig& config) {
  std::string helper = platform::TrimSpace(config.HeadersHelper);
  if (helper.empty()) return std::nullopt;
  if (limit.count() <= 0) limit = kHeadersHelperLimit;
  platform::Command cmd;
  cmd.args = {"sh", "-c", helper};
  std::vector<std::string> environment = env::SubprocessEnvironment();
  // Tells the helper which server it is asked for, so one script can serve several.
  environment.push_back("QUARN_MCP_SERVER_NAME=" + std::string(name));
  environment.push_back("QUARN_MCP_SERVER_URL=" + config.URL);
  cmd.env = std::move(environment);
  // With no input to read, a helper that prompts gets end of file instead of waiting until the
  // limit.
  cmd.std_in = platform::Stdio::Null();
  cmd.timeout = limit;
  // The helper's whole group dies at the limit, and a child it left behind
  // holding its output cannot hold the request past a second after it exits.
  cmd.kill_grace = std::chrono::seconds(0);
  cmd.wait_delay = kHelperOutputGrace;
  cmd.kill_group_after_wait_delay = true;
  auto out = platform::Run(ctx, std::move(cmd), platform::RunOptions{.output_limit = kHelperOutputLimit});
  if (!out || !out->status.Success() || out->out_truncated) return std::nullopt;
  std::string text = platform::TrimSpace(out->std_out);
  if (text.empty()) return std::nullopt;
  auto decoded = jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  HeaderMap headers;
  for (const auto& member : decoded->AsObject()) {
    if (!member.value.IsString()) return std::nullopt;
    headers[std::string(member.key)] = std::string(member.value.AsString());
  }
  return headers;
}

std::optional<HeaderMap> resolveMCPServerHeaders(const platform::Context& ctx, std::string_view name,
                                                 std::chrono::milliseconds limit, const ServerConfig& config) {
  // Configured headers are laid down first and the helper's written over them, so the helper wins
  // for an equal key. If the helper gives nothing, the configured ones are used alone.
  HeaderMap headers(config.Headers.begin(), config.Headers.end());
  if (std::optional<HeaderMap> helper = mcpHeadersFromHelper(ctx, name, limit, config)) {
    for (auto& [key, value] : *helper) headers[key] = std::move(value);
  }
  if (headers.empty()) return std::nullopt;
  return headers;
}

// The outcome of one POST, with the session ids it carried and received.
struct RemoteHTTPServer::Exchange {
  platform::Result<jsonvalue::Object> Answer;
  std::string SentSessionID;
  std::string ReceivedSessionID;
  // Stays 0 when no response arrived, so a failure to encode or connect is never taken for a lost
  // session.
  int Status = 0;
  // A 404, or the 400 some servers give instead, to a request that carried
  // the server's session id.
  bool SessionLost() const {
    return (Status == kStatusNotFound || Status == kStatusBadRequest) && !SentSessionID.empty();
  }
};

// One attempt to establish the session again after |LostID| was refused;
// every request that lost that id waits for it and shares its outcome.
struct RemoteHTTPServer::Renewal {
  // The refused id this attempt is about. Callers compare it with the id they sent to decide
  // whether the attempt concerns them.
  std::string LostID;
  platform::Event Done;
  // Written before Done fires.
  std::optional<platform::Error> Err;
  bool Abandoned = false;  // its leader's context ended first: the next loser tries again
};

RemoteHTTPServer::RemoteHTTPServer(std::shared_ptr<platform::http::Client> client, std::string serverName,
                                   ServerConfig config, observability::DiagnosticHandler diagnostics,
                                   ElicitationHandler elicit)
    : client_(std::move(client)),
      serverName_(std::move(serverName)),
      config_(std::move(config)),
      diagnostics_(std::move(diagnostics)),
      elicit_(std::move(elicit)) {}

jsonvalue::Object RemoteHTTPServer::ClientCapabilities() const {
  // Elicitations on a call's stream are answered (declined without a
  // handler), so a server may send them.
  return jsonvalue::Object{{"elicitation", jsonvalue::Object::New()}};
}

std::string RemoteHTTPServer::currentSessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

void RemoteHTTPServer::setSessionID(std::string_view id) {
  std::lock_guard lock(mu_);
  sessionID_ = platform::TrimSpace(id);
}

// Sends one message and reads its reply. For the session argument, nullopt means the id stored at
// that moment, while an empty string means sending no session header at all, which initialize
// needs when a session is renewed.
RemoteHTTPServer::Exchange RemoteHTTPServer::exchange(const platform::Context& parent, const jsonvalue::Object& message,
                                                      const std::optional<std::string>& session) {
  // A result needs some value from the start; each return path below replaces this empty failure.
  Exchange out{.Answer = platform::Fail("")};
  auto body = jsonvalue::Encode(message);
  if (!body) {
    out.Answer = std::unexpected(wrapRemote("mcp: marshal remote request failed: ", body.error()));
    return out;
  }
  platform::http::Request request;
  request.Method = "POST";
  request.URL = platform::TrimSpace(config_.URL);
  request.Body = std::move(*body);
  if (auto parsed = platform::ParseURL(request.URL); !parsed || parsed->host.empty()) {
    platform::Error cause = parsed ? platform::Error(fmt::format("parse {}: missing host", platform::Quote(
                                                                     platform::RedactURL(request.URL))))
                                   : parsed.error();
    out.Answer = std::unexpected(wrapRemote("mcp: create remote request failed: ", cause));
    return out;
  }
  request.Header.Set("Accept", "application/json, text/event-stream");
  request.Header.Set("Content-Type", "application/json");
  request.Header.Set("MCP-Protocol-Version", std::string(kMCPProtocolVersion));
  // Takes the parent context, not the bounded one made below, so the helper's running time is not
  // charged to the exchange limit. The helper runs again for each exchange, nested ones included.
  if (auto extra = resolveMCPServerHeaders(parent, serverName_, kHeadersHelperLimit, config_)) {
    for (const auto& [key, value] : *extra) {
      if (!platform::IsBlank(key)) request.Header.Set(platform::TrimSpace(key), value);
    }
  }
  // The id is recorded as sent, because another thread may change the stored one during the
  // exchange; SessionLost and the renewal must judge by what this request carried. It is set after
  // the configured headers, making the session's id the last value written.
  out.SentSessionID = session ? *session : currentSessionID();
  if (!out.SentSessionID.empty()) request.Header.Set(kSessionIDHeader, out.SentSessionID);

  auto bounded = platform::WithTimeout(parent, kRemoteExchangeLimit);
  // Cancelled only on return, since the response body is still being read under this context
  // below. The limit therefore spans all redirect hops together, not each one.
  platform::ScopeExit cancelExchange([&bounded] { bounded.cancel(); });
  platform::Result<platform::http::Response> response = platform::Fail("");
  for (int hop = 0;; ++hop) {
    response = client_->Do(bounded.ctx, request);
    if (!response) {
      out.Answer = std::unexpected(wrapRemote("mcp: remote request failed: ", response.error()));
      return out;
    }
    // Stored before the body is decoded, so an answer posted from within this very stream already
    // carries the new id. A response without the header leaves the stored id alone.
    if (std::string id = platform::TrimSpace(response->Header.Get(kSessionIDHeader)); !id.empty()) {
      setSessionID(id);
      out.ReceivedSessionID = std::move(id);
    }
    // With a limit of 3, hops 0 to 3 send at most four requests. A redirect that is not followed
    // leaves the loop and ends below as an error naming its status.
    if (!isRedirect(response->StatusCode) || hop >= kRemoteMaxRedirects) break;
    auto target = sameOriginTarget(request.URL, response->Header.Get("Location"));
    if (!target) break;
    (void)response->Body->Close();
    // Only the URL changes; method, body and headers are sent again as they are. The next relative
    // location is resolved against this new URL.
    request.URL = *target;
  }
  platform::http::Response& answer = *response;
  // Covers the return paths below. Declared after cancelExchange, it runs before it, so the body
  // is closed before the context is cancelled.
  platform::ScopeExit closer([&body = *answer.Body] { (void)body.Close(); });
  out.Status = answer.StatusCode;
  // Accepted or no content: the server has nothing to say, as is usual for notifications and
  // posted answers, so an empty object stands for success.
  if (out.Status == 202 || out.Status == 204) {
    out.Answer = jsonvalue::Object::New();
    return out;
  }
  if (out.Status >= 200 && out.Status < 300) {
    // The callbacks hold references to message and parent, which is sound because the match is
    // used only by the decoders called below, before this function returns.
    AnswerMatch match{message.Get("id"),
                      [this, &message](const jsonvalue::Object& dropped) {
                        observability::EmitDiagnostic(
                            diagnostics_, kMCPDiagnosticComponent, "unknown_response_dropped",
                            jsonvalue::Object{{"server", serverName_},
                                              {"request_id", message.Get("id")},
                                              {"response_id", dropped.Get("id")}});
                      },
                      // The server waits for the answer before it goes on:
                      // it is posted in the session at once.
                      [this, &parent](const jsonvalue::Object& request) {
                        // The nested exchange uses parent and so gets a time limit of its own,
                        // while the outer limit keeps running. Its outcome is ignored: the call
                        // still depends on the answer in the outer stream.
                        platform::IgnoreResult(
                            exchange(parent, answerServerRequest(parent, serverName_, request, elicit_),
                                     std::nullopt)
                                .Answer);
                      }};
    // Searched for rather than compared, since parameters such as "; charset=utf-8" may follow the
    // type.
    bool stream = answer.Header.Get("Content-Type").find(kSSEContentType) != std::string::npos;
    out.Answer = stream ? decodeSSEResponse(*answer.Body, match) : decodeJSONResponse(*answer.Body, match);
    return out;
  }
  // The body only adds detail to the error, so it is read up to a small limit, and a failed read
  // leaves the text empty while the status is still reported.
  auto text = platform::ReadAtMost(*answer.Body, kRemoteErrorBodyLimit);
  out.Answer = platform::Fail(
      fmt::format("mcp: remote server returned {}: {}", out.Status, platform::TrimSpace(text ? *text : std::string())));
  return out;
}

platform::Result<jsonvalue::Object> RemoteHTTPServer::HandleMessage(const platform::Context& ctx,
                                                                    const jsonvalue::Object& message) {
  // Sends the message, and if the session was refused, renews it and sends the same message once
  // more. There is no third try.
  Exchange first = exchange(ctx, message, std::nullopt);
  if (!first.SessionLost()) return std::move(first.Answer);
  if (auto renewed = renewSession(ctx, first.SentSessionID); !renewed) {
    // A call given up on says nothing of the server.
    if (ctx.Done()) return std::unexpected(renewed.error());
    return std::unexpected(connectionFailed(renewed.error()));
  }
  // Passing nullopt again picks up whatever id the renewal stored, or none if the server named no
  // new session.
  Exchange again = exchange(ctx, message, std::nullopt);
  // Reading the error here is valid because SessionLost requires a 404 or 400, and exchange turns
  // both into a failed answer.
  if (again.SessionLost()) return std::unexpected(connectionFailed(again.Answer.error()));
  return std::move(again.Answer);
}

// Lets one caller lead the renewal for a lost id while others with the same id wait for its
// outcome. Returning success means only that the caller may send again with the stored id.
platform::Result<void> RemoteHTTPServer::renewSession(const platform::Context& ctx, const std::string& lostID) {
  for (;;) {
    std::shared_ptr<Renewal> renewal;
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      // Done is tested before Abandoned, since the latter is written without the lock and may be
      // read only once Done has fired. An abandoned attempt is passed over, so the caller can
      // start a new one.
      if (renewal_ && renewal_->LostID == lostID && !(renewal_->Done.Fired() && renewal_->Abandoned)) {
        renewal = renewal_;
      } else if (sessionID_ != lostID) {
        return {};  // a later answer named another session already
      } else {
        renewal_ = renewal = std::make_shared<Renewal>();
        renewal->LostID = lostID;
        lead = true;
      }
    }
    if (lead) {
      // Runs without the lock, because exchange itself takes mu_ to read and store the session id;
      // holding it here would deadlock.
      auto renewed = runRenewal(ctx, lostID);
      if (!renewed) {
        renewal->Err = renewed.error();
        renewal->Abandoned = ctx.Done();
      }
      // Must fire on success and failure alike, and after Err and Abandoned are set: waiters wake
      // on it and then read both without the lock.
      renewal->Done.Fire();
      return renewed;
    }
    // Each waiter waits under its own context, so it can give up without disturbing the leader.
    // The local shared_ptr keeps the attempt alive even if renewal_ is replaced meanwhile.
    if (auto waited = renewal->Done.Wait(ctx); !waited) return waited;
    if (!renewal->Abandoned) {
      if (renewal->Err) return std::unexpected(*renewal->Err);
      return {};
    }
  }
}

platform::Result<void> RemoteHTTPServer::runRenewal(const platform::Context& ctx, const std::string& lostID) {
  Exchange initialized = exchange(ctx, NewJSONRPCRequest(*this, "initialize", initializeParams(*this)), std::string());
  // Leaves the lost id stored when the leader was cancelled. A waiter then still finds sessionID_
  // equal to lostID and takes over the lead, instead of assuming the session was already replaced.
  if (!initialized.Answer && ctx.Done()) return std::unexpected(initialized.Answer.error());
  {
    // The lost id goes, whether or not the server names a new session.
    std::lock_guard lock(mu_);
    // Clears the id only if it is still the lost one; an id stored by a concurrent response is
    // kept.
    if (initialized.ReceivedSessionID.empty() && sessionID_ == lostID) sessionID_.clear();
  }
  auto answer = localServerAnswer(serverName_, "initialize", std::move(initialized.Answer));
  if (!answer) return std::unexpected(answer.error());
  // Comes after initialize has succeeded and carries the new session id, completing the handshake
  // before messages are repeated. A failure here does not fail the renewal.
  platform::IgnoreResult(exchange(ctx, NewJSONRPCNotification(kMCPInitializedNotification), std::nullopt).Answer);
  return {};
}

platform::Result<ConnectedServer> ConnectRemoteServer(const platform::Context& ctx, std::string_view name,
                                                      const ServerConfig& config,
                                                      const observability::DiagnosticHandler& diagnostics,
                                                      ElicitationHandler elicit) {
  // The type is compared without surrounding blanks, but the error quotes it as configured.
  std::string type = platform::TrimSpace(config.Type);
  if (type != "http" && type != "streamable-http") {
    return platform::Fail(fmt::format("mcp: server {} type {} is not supported by remote connector",
                                      platform::Quote(name), platform::Quote(config.Type)));
  }
  auto client = std::make_shared<platform::http::Client>(platform::http::ClientOptions{});
  auto transport = std::make_shared<RemoteHTTPServer>(std::move(client), std::string(name), config, diagnostics,
                                                      std::move(elicit));
  // Discovery and the returned ConnectedServer share one transport, so a session id stored during
  // discovery is used by later calls. If discovery fails, its error is returned and no server is
  // handed out.
  auto discovery = DiscoverLocalServer(ctx, name, transport, diagnostics);
  if (!discovery) return std::unexpected(discovery.error());
  return ConnectedServer{transport, std::move(*discovery)};
}

}  // namespace quarn::mcpclient
