/*
 * Answers MCP messages sent by POST from scripted tools, resources and raw replies, and records
 * what the client sent. serve() decodes, records and screens a message under mu_, copies the
 * tables it needs, and builds the reply after releasing the lock. A tool call goes on to
 * callTool(), which may pass it to askingCall(); that one streams requests to the client, whose
 * answers come back as separate POSTs through takeClientAnswer(). In strict mode check() also
 * enforces sessions and request ids and notes breaches as violations. Condition variables cut
 * simulated work short at shutdown and wake streams that wait for an answer.
 */
#include "support/fake_mcp.h"

#include <algorithm>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::testing {

namespace {

constexpr const char* kFakeMCPSessionPrefix = "fake-session-";

std::string encodeMCP(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value);
  // A value that cannot be encoded becomes "{}", so the body is JSON in either case.
  return text ? *text : std::string("{}");
}

// A JSON-RPC error tied to no request, under an HTTP status of its own.
HttpResponse refusedMessage(int status, int code, std::string message) {
  jsonvalue::Object body{{"jsonrpc", "2.0"},
                         {"error", jsonvalue::Object{{"code", code}, {"message", std::move(message)}}},
                         {"id", nullptr}};
  return HttpResponse::Json(encodeMCP(body), status);
}

}  // namespace

// The route captures this, so the object must stay alive while requests are being served.
FakeMCPServer::FakeMCPServer() {
  http_.Route("POST", kFakeMCPPath, [this](const HttpRequest& request) { return serve(request); });
}

FakeMCPServer::~FakeMCPServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a waiter cannot test the flag, miss the change and then sleep through
    // the notification. Both conditions are notified because work() and askingCall() wait on
    // different ones.
    stopping_ = true;
  }
  stopped_.notify_all();
  answered_.notify_all();
}

std::string FakeMCPServer::url() const { return http_.url() + kFakeMCPPath; }

void FakeMCPServer::SetInstructions(std::string instructions) {
  std::lock_guard lock(mu_);
  instructions_ = std::move(instructions);
}

void FakeMCPServer::SetWire(FakeMCPWire wire) {
  // answer() reads the wire form for each reply, so a change applies to replies built after it.
  std::lock_guard lock(mu_);
  wire_ = wire;
}

void FakeMCPServer::AddTool(FakeMCPTool tool) {
  std::lock_guard lock(mu_);
  tools_.push_back(std::move(tool));
}

void FakeMCPServer::AddResource(FakeMCPResource resource) {
  std::lock_guard lock(mu_);
  resources_.push_back(std::move(resource));
}

void FakeMCPServer::EnqueueRaw(std::string method, HttpResponse response) {
  std::lock_guard lock(mu_);
  // Each entry serves one message of its method. Entries for other methods do not hold it up, as
  // serve() searches for the first one that fits.
  raw_.emplace_back(std::move(method), std::move(response));
}

void FakeMCPServer::SetStrict(bool strict) {
  std::lock_guard lock(mu_);
  strict_ = strict;
}

void FakeMCPServer::ForgetSessions() {
  std::lock_guard lock(mu_);
  // Clears the used request ids along with the sessions. sessionsOpened_ keeps counting, so a
  // later session never gets a forgotten name: after "fake-session-1" comes "fake-session-2".
  sessions_.clear();
}

void FakeMCPServer::SetRefuseSessions(bool refuse) {
  std::lock_guard lock(mu_);
  // Turns away even known sessions in strict mode, while "initialize" still succeeds because
  // check() handles it before this flag.
  refuseSessions_ = refuse;
}

void FakeMCPServer::SetLostSessionStatus(int status) {
  std::lock_guard lock(mu_);
  lostSessionStatus_ = status;
}

std::vector<std::string> FakeMCPServer::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

size_t FakeMCPServer::Sessions() const {
  std::lock_guard lock(mu_);
  // Counts sessions opened, not those still known. Only check() raises it, so it stays 0 unless
  // the server is strict.
  return sessionsOpened_;
}

size_t FakeMCPServer::PeakToolCalls() const {
  std::lock_guard lock(mu_);
  return peakToolCalls_;
}

std::vector<jsonvalue::Object> FakeMCPServer::Messages(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<jsonvalue::Object> out;
  for (const auto& message : messages_) {
    // An empty |method| returns all recorded messages, the client's answers to server requests
    // included.
    if (method.empty() || jsonvalue::StringValue(message.Get("method")) == method) out.push_back(message);
  }
  return out;
}

FakeMCPToolHandler FakeMCPServer::Echo() {
  return [](const jsonvalue::Object& arguments) {
    jsonvalue::Object block{{"type", "text"}, {"text", jsonvalue::StringValue(arguments.Get("text"))}};
    return FakeMCPToolReply{jsonvalue::Object{{"content", jsonvalue::List{block}}}};
  };
}

FakeMCPToolHandler FakeMCPServer::Text(std::string text) {
  return [text = std::move(text)](const jsonvalue::Object&) {
    jsonvalue::Object block{{"type", "text"}, {"text", text}};
    return FakeMCPToolReply{jsonvalue::Object{{"content", jsonvalue::List{block}}}};
  };
}

FakeMCPToolHandler FakeMCPServer::Fixed(jsonvalue::Object result) {
  return [result = std::move(result)](const jsonvalue::Object&) { return FakeMCPToolReply{result}; };
}

FakeMCPToolHandler FakeMCPServer::URLElicitation(std::string url, std::string elicitationID) {
  return [url = std::move(url), id = std::move(elicitationID)](const jsonvalue::Object&) {
    jsonvalue::Object entry{{"mode", "url"}, {"url", url}, {"elicitationId", id}, {"message", "Open the page"}};
    jsonvalue::Object error{{"code", -32042},
                            {"message", "URL elicitation required"},
                            {"data", jsonvalue::Object{{"elicitations", jsonvalue::List{entry}}}}};
    // The result is left empty; callTool() sends the error object instead because it is set.
    return FakeMCPToolReply{{}, error};
  };
}

FakeMCPToolHandler FakeMCPServer::AskClient(std::vector<jsonvalue::Object> requests) {
  return [requests = std::move(requests)](const jsonvalue::Object&) {
    FakeMCPToolReply reply;
    // No result is set, so askingCall() reports the client's answers as the tool's text.
    reply.askClient = requests;
    return reply;
  };
}

std::vector<jsonvalue::Object> FakeMCPServer::ClientAnswers() const {
  std::lock_guard lock(mu_);
  return clientAnswers_;
}

FakeMCPToolHandler FakeMCPServer::Duration() {
  return [](const jsonvalue::Object& arguments) {
    int64_t seconds = jsonvalue::IntValue(arguments.Get("seconds"));
    jsonvalue::Object block{{"type", "text"}, {"text", "Duration: " + std::to_string(seconds) + " seconds"}};
    FakeMCPToolReply reply{jsonvalue::Object{{"content", jsonvalue::List{block}}}};
    // The handler only states the time; callTool() spends it after the handler returns. With
    // seconds 3 the text is "Duration: 3 seconds" and the reply comes about three seconds later,
    // or sooner at shutdown.
    reply.work = std::chrono::seconds(seconds);
    return reply;
  };
}

void FakeMCPServer::work(std::chrono::milliseconds work) {
  std::unique_lock lock(mu_);
  // The wait gives up mu_ while it sleeps, so other requests can be served meanwhile. The
  // predicate also covers a stop that came before the wait began.
  stopped_.wait_for(lock, work, [this] { return stopping_; });
}

// Runs with mu_ held by serve(), so it must not lock it or call anything that does. It returns the
// refusal to send, or nullopt to go on, and sets |session| once the message's session is known.
std::optional<HttpResponse> FakeMCPServer::check(const HttpRequest& request, const jsonvalue::Object& message,
                                                 std::string& session) {
  std::string method = jsonvalue::StringValue(message.Get("method"));
  if (method == "initialize") {
    session = kFakeMCPSessionPrefix + std::to_string(++sessionsOpened_);
    // Indexing creates the empty set of used ids, and that entry is what makes the session known
    // to later messages.
    sessions_[session];
  } else {
    std::string named = request.Header("Mcp-Session-Id");
    if (named.empty()) {
      violations_.push_back(method + ": no session id");
      return refusedMessage(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    // A lost session is refused but not noted as a violation, since ForgetSessions() and
    // SetRefuseSessions() bring it about on purpose.
    if (refuseSessions_ || !sessions_.contains(named)) {
      return refusedMessage(lostSessionStatus_, -32001, "No valid session ID provided");
    }
    session = named;
  }
  if (method.starts_with("notifications/")) {
    // Noted but not refused here: serve() then treats the message as a request and answers "Method
    // not found".
    if (message.Has("id")) violations_.push_back(method + ": a notification with an id");
    return std::nullopt;
  }
  const jsonvalue::Value& id = message.Get("id");
  if (!id.IsString() && !id.IsNumber()) {
    violations_.push_back(method + ": a request without an id");
    return refusedMessage(400, -32600, "Invalid Request: the request has no id");
  }
  std::string text = jsonvalue::Stringify(id);
  // insert() reports false for an id already in the set. The id of "initialize" counts too, so
  // using 1 there bars 1 for the rest of that session, while another session may use it.
  if (!sessions_[session].insert(text).second) {
    violations_.push_back(method + ": id " + text + " used twice in " + session);
    return refusedMessage(400, -32600, "Invalid Request: request id " + text + " was used before");
  }
  if (method == "tools/call") {
    jsonvalue::Object params = jsonvalue::MapValue(message.Get("params"));
    const jsonvalue::Value* arguments = params.IsNull() ? nullptr : params.Find("arguments");
    // Leaving "arguments" out is accepted, but an explicit null is not: it is present without
    // being an object, and is reported as "null".
    if (arguments && !arguments->IsObject()) {
      std::string kind = arguments->IsAbsent() ? "null" : std::string(jsonvalue::KindName(arguments->kind()));
      violations_.push_back(method + ": arguments are " + kind);
      jsonvalue::Object error{{"code", -32602}, {"message", "Invalid input: expected record, received " + kind}};
      jsonvalue::Object reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
      // Unlike the refusals above, this error carries the request's id and session, so the client
      // can tie it to its call.
      return HttpResponse::Json(encodeMCP(reply)).WithHeader("Mcp-Session-Id", session);
    }
  }
  return std::nullopt;
}

HttpResponse FakeMCPServer::callTool(const jsonvalue::Object& message, const FakeMCPTool& tool,
                                     const std::string& session) {
  jsonvalue::Object params = jsonvalue::MapValue(message.Get("params"));
  // The handler runs without mu_, so it may call this server's setters and getters.
  FakeMCPToolReply reply = tool.handler(jsonvalue::MapValue(params.Get("arguments")));
  {
    std::lock_guard lock(mu_);
    // Covers the work phase only, not the handler. When a second call starts its work before the
    // first has finished, the count goes from 1 to 2 and the peak stays 2 after both end.
    peakToolCalls_ = std::max(peakToolCalls_, ++toolCallsAtWork_);
  }
  if (reply.work.count() > 0) work(reply.work);
  {
    std::lock_guard lock(mu_);
    --toolCallsAtWork_;
  }
  const jsonvalue::Value& id = message.Get("id");
  // The order decides when a reply sets several fields: askClient wins over error, and error over
  // result. A stall has no effect on an asking call.
  if (!reply.askClient.empty()) return askingCall(message, std::move(reply), session);
  if (reply.error) return answer(message, id, *reply.error, true, reply.stall, session);
  return answer(message, id, reply.result, false, reply.stall, session);
}

namespace {

// Applies to each request apart, so a tool that asks twice can hold its stream for up to 60
// seconds.
constexpr auto kClientAnswerLimit = std::chrono::seconds(30);

// A message with both result and error passes as well, so that takeClientAnswer() can note it.
bool isClientAnswer(const jsonvalue::Object& message) {
  return !message.Has("method") && (message.Has("result") || message.Has("error"));
}

// The blank line ends the event, which lets the client act on it while the stream is still open.
std::string sseEvent(const jsonvalue::Object& message) { return "event: message\ndata: " + encodeMCP(message) + "\n\n"; }

}  // namespace

HttpResponse FakeMCPServer::askingCall(const jsonvalue::Object& message, FakeMCPToolReply reply,
                                       const std::string& session) {
  HttpResponse response = HttpResponse::Stream({}, {}, "text/event-stream");
  jsonvalue::Value callID = message.Get("id");
  // The producer runs after this method has returned, so it owns the call id and the reply rather
  // than referring to the caller's message.
  response.producer = [this, callID, reply = std::move(reply)](const std::function<bool(std::string_view)>& write) {
    jsonvalue::List answers = jsonvalue::List::New();
    for (const jsonvalue::Object& asked : reply.askClient) {
      // The version and id go into a clone, so the scripted request stays as it was for the next
      // call.
      jsonvalue::Object request = jsonvalue::CloneMap(asked);
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = "srv-" + std::to_string(++serverRequests_);
        // Registered before the request is written, since the answer may arrive on another POST as
        // soon as the client sees it. The empty object stands for "not answered yet".
        askedClient_[jsonvalue::Stringify(jsonvalue::Value(id))] = jsonvalue::Object();
      }
      request.Set("jsonrpc", "2.0");
      request.Set("id", id);
      // When the stream takes no more data, the call ends with neither a result nor a violation.
      if (!write(sseEvent(request))) return;
      const std::string key = jsonvalue::Stringify(jsonvalue::Value(id));
      std::unique_lock lock(mu_);
      // The wait releases mu_, which takeClientAnswer() needs to store the answer. The lock ends
      // with each pass of the loop, so no write happens under it.
      const bool got = answered_.wait_for(lock, kClientAnswerLimit,
                                          [&] { return stopping_ || askedClient_[key].IsPresent(); });
      // Tested before |got|, so that a shutdown is not recorded as a client that never answered.
      if (stopping_) return;
      const std::string method = jsonvalue::StringValue(asked.Get("method"));
      if (!got) {
        violations_.push_back(method + ": the client never answered");
        // An empty value holds the place, so the nth answer still belongs to the nth request.
        answers.Append(jsonvalue::Value());
        continue;
      }
      const jsonvalue::Object& answer = askedClient_[key];
      answers.Append(answer.Has("error") ? answer.Get("error") : answer.Get("result"));
    }
    jsonvalue::Object result = reply.result;
    // A scripted result is sent as it is; without one, the list of answers becomes the text of a
    // single block, where a test can read what the client replied.
    if (result.IsNull() || result.empty()) {
      jsonvalue::Object block{{"type", "text"}, {"text", jsonvalue::Stringify(jsonvalue::Value(answers))}};
      result = jsonvalue::Object{{"content", jsonvalue::List{block}}};
    }
    write(sseEvent(jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", callID}, {"result", result}}));
  };
  return response.WithHeader("Mcp-Session-Id", session.empty() ? std::string(kFakeMCPSessionID) : session);
}

HttpResponse FakeMCPServer::takeClientAnswer(const HttpRequest& request, const jsonvalue::Object& message,
                                             bool strict) {
  // Called under mu_.
  const std::string key = jsonvalue::Stringify(message.Get("id"));
  // Kept whether or not it fits a request and in either mode; strict mode only adds violations,
  // and the reply is 202 regardless.
  clientAnswers_.push_back(message);
  auto asked = askedClient_.find(key);
  if (strict) {
    std::string named = request.Header("Mcp-Session-Id");
    if (named.empty() || !sessions_.contains(named)) violations_.push_back("answer " + key + ": no session of its own");
    if (jsonvalue::StringValue(message.Get("jsonrpc")) != "2.0") violations_.push_back("answer " + key + ": not 2.0");
    // isClientAnswer() has already required one of the two, so equality here means that both are
    // present.
    if (message.Has("result") == message.Has("error")) {
      violations_.push_back("answer " + key + ": both or neither of result and error");
    }
    if (asked == askedClient_.end()) {
      violations_.push_back("answer " + key + ": to no request of the server");
    } else if (asked->second.IsPresent()) {
      violations_.push_back("answer " + key + ": answered twice");
    }
  }
  // The first answer stands and a repeat does not replace it. An answer to an unknown id is not
  // stored here.
  if (asked != askedClient_.end() && !asked->second.IsPresent()) asked->second = message;
  // Several streams may wait on this one condition, each for its own key, so all are woken to look
  // again.
  answered_.notify_all();
  return HttpResponse::Text("", 202);
}

HttpResponse FakeMCPServer::answer(const jsonvalue::Object& message, const jsonvalue::Value& id,
                                   const jsonvalue::Object& body, bool isError, bool stall,
                                   const std::string& session) {
  (void)message;
  jsonvalue::Object reply{{"jsonrpc", "2.0"}, {"id", id}, {isError ? "error" : "result", body}};
  FakeMCPWire wire;
  {
    std::lock_guard lock(mu_);
    wire = wire_;
  }
  HttpResponse response;
  // A stalled reply is an event stream whatever wire_ says, with the progress notice and the real
  // reply in separate lists.
  if (stall) {
    response = HttpResponse::SseStall({SseEvent{"", R"({"jsonrpc":"2.0","method":"notifications/progress"})"}},
                                      {SseEvent{"message", encodeMCP(reply)}});
  } else if (wire == FakeMCPWire::kJSON) {
    response = HttpResponse::Json(encodeMCP(reply));
  } else {
    std::string ping;
    {
      // The client answers the ping on its own POST, perhaps after the call's answer.
      std::lock_guard lock(mu_);
      ping = "ping-" + std::to_string(++serverRequests_);
      // Registered so that strict mode knows the client's answer to the ping. Nothing waits for
      // it, and the count is shared with askingCall(): after "ping-1" comes "srv-2".
      askedClient_[jsonvalue::Stringify(jsonvalue::Value(ping))] = jsonvalue::Object();
    }
    // The reply comes last, so the client must pass over a notification and a request from the
    // server before it finds the message with its own id.
    response = HttpResponse::Sse({
        SseEvent{"", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"},
        SseEvent{"", encodeMCP(jsonvalue::Object{{"jsonrpc", "2.0"}, {"id", ping}, {"method", "ping"}})},
        SseEvent{"message", encodeMCP(reply)},
    });
    if (wire == FakeMCPWire::kSSECharset) response.content_type = "text/event-stream; charset=utf-8";
  }
  // Outside strict mode |session| is empty and the fixed id is sent.
  return response.WithHeader("Mcp-Session-Id", session.empty() ? std::string(kFakeMCPSessionID) : session);
}

HttpResponse FakeMCPServer::serve(const HttpRequest& request) {
  auto decoded = jsonvalue::DecodeStrict(request.body);
  // Only a single JSON object is accepted: an array of messages also gets 400, and such a body is
  // not recorded.
  if (!decoded || !decoded->IsObject()) return HttpResponse::Text("bad request", 400);
  jsonvalue::Object message = decoded->AsObject();
  std::string method = jsonvalue::StringValue(message.Get("method"));
  jsonvalue::Value id = message.Get("id");
  std::vector<FakeMCPTool> tools;
  std::vector<FakeMCPResource> resources;
  std::string instructions;
  std::string session;  // strict: the session the message belongs to
  bool strict = false;
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the checks, so Messages() also shows messages that are refused or answered
    // raw.
    messages_.push_back(message);
    // Must come before check(), which would take the answer's id for a new request id of the
    // client.
    if (isClientAnswer(message)) return takeClientAnswer(request, message, strict_);
    for (auto it = raw_.begin(); it != raw_.end(); ++it) {
      if (it->first == method) {
        HttpResponse raw = std::move(it->second);
        // Erasing invalidates the iterator, so the loop is left at once. Raw replies go ahead of
        // the strict checks: an "initialize" answered this way opens no session.
        raw_.erase(it);
        return raw;
      }
    }
    strict = strict_;
    if (strict) {
      if (auto refused = check(request, message, session)) return std::move(*refused);
    }
    // The copies let the rest run without mu_, which answer() and callTool() lock themselves. A
    // tool added meanwhile appears from the next request on.
    tools = tools_;
    resources = resources_;
    instructions = instructions_;
  }
  jsonvalue::Object params = jsonvalue::MapValue(message.Get("params"));
  auto respond = [&](const jsonvalue::Object& body, bool isError) {
    return answer(message, id, body, isError, false, session);
  };
  if (method == "initialize") {
    // The protocol version is fixed, whatever the client asks for.
    return respond(jsonvalue::Object{{"protocolVersion", "2025-11-25"},
                                     {"capabilities", jsonvalue::Object{{"tools", jsonvalue::Object::New()}}},
                                     {"serverInfo", jsonvalue::Object{{"name", "fake-mcp"}, {"version", "1"}}},
                                     {"instructions", instructions}},
                   false);
  }
  // With an id it is a request, of a method no server has.
  if (method.starts_with("notifications/") && !(strict && message.Has("id"))) {
    HttpResponse accepted = HttpResponse::Text("", 202);
    return accepted;
  }
  if (method == "tools/list") {
    jsonvalue::List list = jsonvalue::List::New();
    for (const auto& tool : tools) {
      // A tool without a schema is listed with {"type": "object"}, because MCP requires the field;
      // the optional annotations and execution are left out when null.
      jsonvalue::Object entry{{"name", tool.name}, {"description", tool.description},
                              {"inputSchema", tool.inputSchema.IsNull() ? jsonvalue::Object{{"type", "object"}}
                                                                        : tool.inputSchema}};
      if (!tool.annotations.IsNull()) entry.Set("annotations", tool.annotations);
      if (!tool.execution.IsNull()) entry.Set("execution", tool.execution);
      list.Append(entry);
    }
    return respond(jsonvalue::Object{{"tools", list}}, false);
  }
  if (method == "tools/call") {
    std::string name = jsonvalue::StringValue(params.Get("name"));
    for (const auto& tool : tools) {
      // A tool with no handler is listed but cannot be called: it falls through to the "unknown
      // tool" error.
      if (tool.name == name && tool.handler) return callTool(message, tool, session);
    }
    return respond(jsonvalue::Object{{"code", -32602}, {"message", "unknown tool " + name}}, true);
  }
  if (method == "resources/list") {
    jsonvalue::List list = jsonvalue::List::New();
    for (const auto& r : resources) {
      list.Append(jsonvalue::Object{{"uri", r.uri}, {"name", r.name}, {"mimeType", r.mimeType}});
    }
    return respond(jsonvalue::Object{{"resources", list}}, false);
  }
  if (method == "resources/read") {
    std::string uri = jsonvalue::StringValue(params.Get("uri"));
    for (const auto& r : resources) {
      // The first resource with the URI wins, and its contents are wrapped in a list of one.
      if (r.uri == uri) return respond(jsonvalue::Object{{"contents", jsonvalue::List{r.contents}}}, false);
    }
    return respond(jsonvalue::Object{{"code", -32002}, {"message", "resource not found"}}, true);
  }
  if (method == "prompts/list") return respond(jsonvalue::Object{{"prompts", jsonvalue::List::New()}}, false);
  // Also reached by a message with no method and, in strict mode, by a notification that carries
  // an id.
  return respond(jsonvalue::Object{{"code", -32601}, {"message", "Method not found"}}, true);
}

}  // namespace quarn::testing
