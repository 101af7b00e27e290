/*
 * Plays a Chat Completions endpoint for a client under test. ChatStream collects serialized chunks
 * through chained calls, and the reply helpers turn such a stream, an error or a whole completion
 * into an HttpResponse. FakeOpenAI routes POST requests to Serve, which checks path, bearer key,
 * content type and body in that order, sets label requests aside, and then runs the handler the
 * script picks. The key is guarded by the mutex in State while the script does its own locking, so
 * a test can change either while the server runs.
 */
#include "support/fake_openai.h"

#include "support/scripted_replies.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <algorithm>
#include <cctype>
#include <set>

namespace quarn::testing {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

std::string chatStr(const Value& v) { return jsonvalue::StringValue(v); }

// Wraps |delta| as the one choice, index 0, of a chunk. Id, time and model are constants, so the
// same script yields the same chunks on each run.
Object chunkOf(Object delta, Value finishReason) {
  return Object{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "fake-model"},
                {"choices", List{Value(Object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finishReason}})}}};
}

// Accepts 1 to 64 letters, digits, '_' or '-': "read_file" passes, "fs.read" fails on the dot. The
// cast to unsigned char is needed because isalnum is undefined for negative values, which bytes of
// UTF-8 text can be where char is signed.
bool validToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Why a real server would refuse |body|, or "" when it would not.
std::string refusal(const Value& decoded) {
  // Serve stores a default Value when decoding fails, so text that is no JSON ends here as well as
  // JSON of another type.
  if (!decoded.IsObject()) return "We could not parse the JSON body of your request.";
  const Object body = decoded.AsObject();
  if (!body.Get("model").IsString() || chatStr(body.Get("model")).empty()) {
    return "you must provide a model parameter";
  }
  if (const Value* stream = body.Find("stream"); stream && !stream->IsBool()) return "'stream' must be a boolean";
  // The line above has already refused a "stream" that is no boolean, so this test only has to
  // tell true from false or missing.
  if (body.Has("stream_options") && !body.Get("stream").AsBool()) {
    return "The 'stream_options' parameter is only allowed when 'stream' is enabled.";
  }
  if (!body.Get("messages").IsList() || body.Get("messages").AsList().empty()) {
    return "[] is too short - 'messages'";
  }
  // Holds state across the loop: an assistant message adds its call ids, a tool message removes
  // one, and any other message is allowed only while the set is empty. With calls "a" and "b"
  // answered by a tool message for "a" and then a user message, the user message is refused and
  // "b" is named.
  std::set<std::string> pending;  // tool calls of the last assistant message not yet answered
  std::size_t i = 0;
  for (const Value& item : body.Get("messages").AsList()) {
    const std::string at = "messages[" + std::to_string(i++) + "]";
    if (!item.IsObject()) return "Invalid type for '" + at + "': expected an object.";
    const Object m = item.AsObject();
    const std::string role = chatStr(m.Get("role"));
    if (role == "tool") {
      const std::string id = chatStr(m.Get("tool_call_id"));
      // erase returns the number of ids removed, so 0 covers an unknown id, a missing one and a
      // second answer to the same call.
      if (!pending.erase(id)) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
               "'tool_calls'.";
      }
      if (!m.Get("content").IsString()) return "Invalid type for '" + at + ".content': expected a string.";
      continue;
    }
    // Comes after the tool branch, which is the only way to shrink the set, and before the other
    // roles, so even a second assistant message is refused while calls are open. The set is
    // sorted, so the id named is the smallest one, not the first one called.
    if (!pending.empty()) {
      return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
             "'tool_call_id'. The following tool_call_ids did not have response messages: " +
             *pending.begin();
    }
    if (role == "assistant") {
      for (const Value& call : m.Get("tool_calls").AsList()) {
        const Object c = call.AsObject();
        const Object function = c.Get("function").AsObject();
        if (chatStr(c.Get("id")).empty() || chatStr(c.Get("type")) != "function" ||
            !function.Get("arguments").IsString() || chatStr(function.Get("name")).empty()) {
          return "Invalid value for '" + at + ".tool_calls'.";
        }
        pending.insert(chatStr(c.Get("id")));
      }
      // Skips the content check below, so an assistant message that carries only tool calls needs
      // no content.
      continue;
    }
    if (role != "system" && role != "user" && role != "developer") {
      return "Invalid value: '" + role + "'. Supported values are: 'system', 'assistant', 'user', 'tool', and "
             "'developer'.";
    }
    const Value& content = m.Get("content");
    if (!content.IsString() && !content.IsList()) return "Invalid type for '" + at + ".content'.";
  }
  // The check in the loop fires only on a following message; this one catches a history that ends
  // with open calls.
  if (!pending.empty()) {
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
           "'tool_call_id'. The following tool_call_ids did not have response messages: " +
           *pending.begin();
  }
  if (const Value* tools = body.Find("tools")) {
    if (!tools->IsList()) return "Invalid type for 'tools': expected an array.";
    for (const Value& tool : tools->AsList()) {
      const Object t = tool.AsObject();
      const Object function = t.Get("function").AsObject();
      // "parameters" may be left out, but when present it must be an object. The whole offending
      // tool goes into the message, so a failed test shows which one it was.
      if (chatStr(t.Get("type")) != "function" || !validToolName(chatStr(function.Get("name"))) ||
          (function.Has("parameters") && !function.Get("parameters").IsObject())) {
        return "Invalid value for 'tools': " + jsonvalue::Stringify(tool);
      }
    }
  }
  return "";
}

// The side request that asks for a label of a finished tool batch.
bool isLabelRequest(const Value& body) {
  // Both the token limit and the start of the system prompt must match, so an ordinary request
  // that happens to ask for 96 tokens still reaches the script. Reading the first message relies
  // on refusal() having run before, which lets through only a non-empty list.
  if (!body.IsObject()) return false;
  const Object o = body.AsObject();
  if (jsonvalue::IntValueStrict(o.Get("max_tokens")) != 96) return false;
  const Object first = o.Get("messages").AsList()[0].AsObject();
  return chatStr(first.Get("role")) == "system" &&
         chatStr(first.Get("content")).starts_with("You write one compact activity label");
}

}  // namespace

ChatStream& ChatStream::Add(Object delta, Value finishReason) {
  data_.push_back(jsonvalue::Stringify(chunkOf(std::move(delta), std::move(finishReason))));
  return *this;
}

ChatStream& ChatStream::Reasoning(const std::vector<std::string>& deltas) {
  for (const std::string& d : deltas) Add(Object{{"reasoning_content", d}});
  return *this;
}

ChatStream& ChatStream::Text(const std::vector<std::string>& deltas) {
  for (const std::string& d : deltas) Add(Object{{"content", d}});
  return *this;
}

ChatStream& ChatStream::ToolCall(int index, std::string id, std::string name, const std::vector<std::string>& pieces) {
  // Runs at least once, so a call without pieces still sends its id and name, with empty
  // arguments. The pieces "{"x":" and "1}" give two chunks: the first has id, type, name and
  // "{"x":", the second only the index and "1}", and the client has to join them by index.
  for (std::size_t i = 0; i < std::max<std::size_t>(pieces.size(), 1); ++i) {
    Object call{{"index", index}, {"function", Object{{"arguments", i < pieces.size() ? pieces[i] : ""}}}};
    if (i == 0) {
      call.Set("id", id);
      call.Set("type", "function");
      call.Set("function", Object{{"name", name}, {"arguments", pieces.empty() ? "" : pieces[0]}});
    }
    Add(Object{{"tool_calls", List{Value(std::move(call))}}});
  }
  return *this;
}

ChatStream& ChatStream::Finish(std::string reason) { return Add(Object::New(), Value(std::move(reason))); }

// Cached tokens are a part of the prompt tokens and are not added to the total: Usage(12, 5, 4)
// reports a total of 17. With 0 cached tokens the details object is left out altogether.
ChatStream& ChatStream::Usage(int promptTokens, int completionTokens, int cachedTokens) {
  Object usage{{"prompt_tokens", promptTokens},
               {"completion_tokens", completionTokens},
               {"total_tokens", promptTokens + completionTokens}};
  if (cachedTokens > 0) usage.Set("prompt_tokens_details", Object{{"cached_tokens", cachedTokens}});
  data_.push_back(jsonvalue::Stringify(Object{{"id", "chatcmpl-fake"},
                                              {"object", "chat.completion.chunk"},
                                              {"choices", List::New()},
                                              {"usage", std::move(usage)}}));
  return *this;
}

ChatStream& ChatStream::Chunk(Object chunk) {
  data_.push_back(jsonvalue::Stringify(chunk));
  return *this;
}

// The text is neither parsed nor escaped, so a test can send broken JSON. A newline inside it
// would end the "data:" line early, as event streams are split by lines.
ChatStream& ChatStream::Raw(std::string data) {
  data_.push_back(std::move(data));
  return *this;
}

ChatStream ChatStream::TextAnswer(const std::vector<std::string>& deltas) {
  ChatStream s;
  s.Text(deltas).Finish("stop");
  return s;
}

// The blank line after each entry is what ends an event in an event stream. Pass |done| as false
// to leave out the closing marker and test how a client takes a stream that just stops.
std::vector<std::string> ChatStream::Events(bool done) const {
  std::vector<std::string> out;
  for (const std::string& d : data_) out.push_back("data: " + d + "\n\n");
  if (done) out.push_back("data: [DONE]\n\n");
  return out;
}

std::string ChatStream::Body(bool done) const {
  std::string out;
  for (const std::string& e : Events(done)) out += e;
  return out;
}

HttpResponse ChatStreamReply(const ChatStream& stream, bool done) { return HttpResponse::Stream(stream.Events(done)); }

HttpResponse ChatStreamDrop(const ChatStream& stream) {
  // No "[DONE]" is written, since a client that saw it could take the answer as finished before
  // the connection drops.
  HttpResponse r = HttpResponse::Stream(stream.Events(false));
  r.end = HttpResponse::End::kDrop;
  return r;
}

HttpResponse ChatErrorReply(int status, std::string type, std::string message, std::string code) {
  Object err{{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}};
  err.Set("code", code.empty() ? Value() : Value(std::move(code)));
  return HttpResponse::Json(jsonvalue::Stringify(Object{{"error", std::move(err)}}), status);
}

// Fills in the assistant role only when |message| has none, and leaves "usage" out when it is
// empty, so a test can also play a server that reports no usage.
HttpResponse ChatCompletionReply(Object message, std::string finishReason, Object usage) {
  if (!message.Has("role")) message.Set("role", "assistant");
  Object reply{{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", "fake-model"},
               {"choices", List{Value(Object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finishReason}})}}};
  if (!usage.empty()) reply.Set("usage", std::move(usage));
  return HttpResponse::Json(jsonvalue::Stringify(reply));
}

struct FakeOpenAI::State {
  mutable std::mutex mu;  // guards the settings; the script guards itself
  std::string key = kFakeOpenAIKey;
  ScriptedReplies<ChatRequest> script;
};

FakeOpenAI::FakeOpenAI() : state_(std::make_shared<State>()), server_(std::make_unique<HttpServer>()) {
  server_->Route("POST", "*", [this](const HttpRequest& r) { return Serve(r); });
}

// The route handler holds |this| and reads state_, so the server has to go before either of them
// does.
FakeOpenAI::~FakeOpenAI() { server_.reset(); }

HttpResponse FakeOpenAI::Serve(const HttpRequest& request) {
  if (!request.path.ends_with(kChatCompletionsPathSuffix)) {
    return ChatErrorReply(404, "invalid_request_error", "Invalid URL (POST " + request.path + ")");
  }
  ChatRequest recorded{request, jsonvalue::DecodeStrict(request.body).value_or(Value())};
  std::string key;
  {
    // The key is copied so that the lock is released before the handler runs; a handler may
    // therefore call SetAPIKey without blocking on this mutex.
    std::lock_guard lock(state_->mu);
    key = state_->key;
  }
  auto refuse = [&](int status, std::string type, std::string message, std::string code = "") {
    // Records the message before the next line moves it away. Only answers made through this
    // helper show up in Refusals(); the 404 for a wrong path and the 500 replies below do not.
    state_->script.Refused(message);
    return ChatErrorReply(status, std::move(type), std::move(message), std::move(code));
  };
  if (!key.empty() && request.Header("Authorization") != "Bearer " + key) {
    return refuse(401, "invalid_request_error", "Incorrect API key provided.", "invalid_api_key");
  }
  if (request.Header("Content-Type").find("application/json") == std::string::npos) {
    return refuse(400, "invalid_request_error", "Unsupported content type: " + request.Header("Content-Type"));
  }
  if (std::string why = refusal(recorded.body); !why.empty()) return refuse(400, "invalid_request_error", why);
  // Must come before Take, or a label request would use up a reply queued for the conversation.
  if (isLabelRequest(recorded.body)) return ChatErrorReply(500, "server_error", "fake openai: no label scripted");
  ChatHandler handler = state_->script.Take(recorded);
  if (!handler) return ChatErrorReply(500, "server_error", "fake openai: nothing scripted");
  return handler(recorded);
}

void FakeOpenAI::SetAPIKey(std::string key) {
  std::lock_guard lock(state_->mu);
  state_->key = std::move(key);
}

void FakeOpenAI::Enqueue(HttpResponse reply) {
  // Wraps the fixed reply as a handler, so the script holds one kind of entry. The handler returns
  // a copy and keeps its own.
  Enqueue([reply = std::move(reply)](const ChatRequest&) { return reply; });
}

void FakeOpenAI::Enqueue(ChatHandler handler) { state_->script.Enqueue(std::move(handler)); }

void FakeOpenAI::SetHandler(ChatHandler handler) { state_->script.SetHandler(std::move(handler)); }

std::vector<ChatRequest> FakeOpenAI::Requests() const { return state_->script.Requests(); }

std::size_t FakeOpenAI::RequestCount() const { return state_->script.RequestCount(); }

bool FakeOpenAI::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->script.WaitForRequests(count, limit);
}

std::vector<std::string> FakeOpenAI::Refusals() const { return state_->script.Refusals(); }

}  // namespace quarn::testing
