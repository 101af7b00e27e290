/*
 * Plays a Responses endpoint for a client under test. ResponsesStream builds the event sequence of
 * one answer: its item methods emit the events of an output item and append the finished item to
 * output_, and the closing methods embed all items gathered so far, so the order of the calls is
 * the order on the wire and decides what each snapshot holds. FakeOpenAIResponses checks path,
 * credentials, content type and body in Serve, sets label requests aside and runs the handler
 * taken from the script. Settings are guarded by the mutex in State; the script locks for itself.
 */
#include "support/fake_openai_responses.h"

#include "support/scripted_replies.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace quarn::testing {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

std::string rsText(const Value& v) { return jsonvalue::StringValue(v); }

// Accepts 1 to 64 letters, digits, '_' or '-'. The cast keeps isalnum defined for bytes above 127,
// which are negative where char is signed.
bool responsesToolNameValid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Returns the reason to refuse one content part, or "" to accept it. The role decides which types
// fit: what the assistant said comes back as output parts, while the other roles send input parts,
// so "input_text" in an assistant message is refused. |at| is the path of the part, such as
// "input[2].content[0]", and is used only in messages.
std::string responsesPartRefusal(const std::string& at, const std::string& role, const Value& part) {
  const Object p = part.AsObject();
  const std::string type = rsText(p.Get("type"));
  if (role == "assistant") {
    if (type != "output_text" && type != "refusal") {
      return "Invalid value: '" + type + "'. Supported values are: 'output_text' and 'refusal'. (" + at + ")";
    }
    if (type == "output_text" && !p.Get("text").IsString()) return "Missing required parameter: '" + at + ".text'.";
    return "";
  }
  if (type == "input_text") {
    return p.Get("text").IsString() ? "" : "Missing required parameter: '" + at + ".text'.";
  }
  if (type == "input_image") {
    // An image needs either a string URL or a file id; the id is only looked for, its value is not
    // checked.
    if (!p.Get("image_url").IsString() && !p.Has("file_id")) {
      return "Invalid type for '" + at + ".image_url': expected a string.";
    }
    return "";
  }
  return "Invalid value: '" + type + "'. Supported values are: 'input_text', 'input_image', and 'input_file'. (" +
         at + ")";
}

// Why a real server would refuse |decoded|, or "" when it would not.
std::string responsesRefusal(const Value& decoded) {
  if (!decoded.IsObject()) return "We could not parse the JSON body of your request.";
  const Object body = decoded.AsObject();
  if (!body.Get("model").IsString() || rsText(body.Get("model")).empty()) return "Missing required parameter: 'model'.";
  if (const Value* stream = body.Find("stream"); stream && !stream->IsBool()) return "'stream' must be a boolean";
  if (const Value* max = body.Find("max_output_tokens")) {
    // A value that is no integer counts as 0 and so fails the same test: 15 and "100" as a string
    // are both refused, 16 passes.
    if (jsonvalue::IntValueStrict(*max).value_or(0) < 16) {
      return "Invalid 'max_output_tokens': integer below minimum value. Expected a value >= 16.";
    }
  }
  // Catches a client that sends a Chat Completions body to this endpoint, before the missing
  // "input" would be reported instead.
  if (body.Has("messages")) return "Unknown parameter: 'messages'.";
  const Value& input = body.Get("input");
  if (input.IsString()) return "";
  if (!input.IsList()) return "Missing required parameter: 'input'.";
  // Storing is the default, so a request that does not mention "store" counts as stored; the
  // reasoning branch below depends on this.
  const bool stored = !body.Has("store") || body.Get("store").AsBool();
  // Two sets are needed: |calls| keeps each id once seen, so that an output can be matched to an
  // earlier call, while |pending| shrinks as outputs arrive. Items are read in order, so an output
  // placed before its call is refused.
  std::set<std::string> calls;    // call ids of the function calls so far
  std::set<std::string> pending;  // of those not yet answered
  std::size_t i = 0;
  for (const Value& entry : input.AsList()) {
    const std::string at = "input[" + std::to_string(i++) + "]";
    if (!entry.IsObject()) return "Invalid type for '" + at + "': expected an object.";
    const Object item = entry.AsObject();
    // An item without a type is read as a message, which allows the short form with just "role"
    // and "content".
    const std::string type = item.Has("type") ? rsText(item.Get("type")) : "message";
    if (type == "message") {
      const std::string role = rsText(item.Get("role"));
      if (role != "user" && role != "assistant" && role != "system" && role != "developer") {
        return "Invalid value: '" + role + "'. Supported values are: 'assistant', 'system', 'developer', and 'user'.";
      }
      // Only a user message forces the calls before it to be answered; assistant messages and
      // reasoning items may stand between a call and its output. Calls "a" and "b", an output for
      // "a" and then a user message are refused with "b" named.
      if (role == "user" && !pending.empty()) {
        return "No tool output found for function call " + *pending.begin() + ".";
      }
      const Value& content = item.Get("content");
      if (content.IsString()) continue;
      if (!content.IsList()) return "Invalid type for '" + at + ".content'.";
      std::size_t j = 0;
      for (const Value& part : content.AsList()) {
        if (std::string why = responsesPartRefusal(at + ".content[" + std::to_string(j++) + "]", role, part); !why.empty()) {
          return why;
        }
      }
      if (item.Has("id") && !rsText(item.Get("id")).starts_with("msg")) {
        return "Invalid 'id': '" + rsText(item.Get("id")) + "'. Expected an ID that begins with 'msg'.";
      }
    } else if (type == "function_call") {
      // The call id links a call to its output and is required. The item's own "id" is a separate,
      // optional value, checked further down only for its "fc" prefix.
      const std::string callID = rsText(item.Get("call_id"));
      if (callID.empty()) return "Missing required parameter: '" + at + ".call_id'.";
      if (rsText(item.Get("name")).empty()) return "Missing required parameter: '" + at + ".name'.";
      if (!item.Get("arguments").IsString()) return "Invalid type for '" + at + ".arguments': expected a string.";
      if (item.Has("id") && !rsText(item.Get("id")).starts_with("fc")) {
        return "Invalid 'id': '" + rsText(item.Get("id")) + "'. Expected an ID that begins with 'fc'.";
      }
      calls.insert(callID);
      pending.insert(callID);
    } else if (type == "function_call_output") {
      const std::string callID = rsText(item.Get("call_id"));
      if (!calls.contains(callID)) return "No tool call found for function call output with call_id " + callID + ".";
      pending.erase(callID);
      // Unlike a tool message in the Chat Completions fake, an output may be a list as well as a
      // string.
      const Value& output = item.Get("output");
      if (!output.IsString() && !output.IsList()) return "Invalid type for '" + at + ".output'.";
    } else if (type == "reasoning") {
      // Without stored state an item can only come back with its content.
      if (!stored && rsText(item.Get("encrypted_content")).empty()) {
        return "Item with id '" + rsText(item.Get("id")) +
               "' not found. Items are not persisted when `store` is set to false.";
      }
    } else {
      return "Invalid value: '" + type + "' (" + at + ".type).";
    }
  }
  if (const Value* tools = body.Find("tools")) {
    if (!tools->IsList()) return "Invalid type for 'tools': expected an array.";
    std::size_t k = 0;
    for (const Value& tool : tools->AsList()) {
      const std::string at = "tools[" + std::to_string(k++) + "]";
      // Here name and parameters sit directly on the tool, not in a nested "function" object. A
      // tool in the Chat Completions shape therefore passes the type check and is refused for its
      // missing name.
      const Object t = tool.AsObject();
      if (rsText(t.Get("type")) != "function") return "Invalid value for '" + at + ".type'.";
      if (!t.Has("name")) return "Missing required parameter: '" + at + ".name'.";
      if (!responsesToolNameValid(rsText(t.Get("name")))) return "Invalid '" + at + ".name'.";
      if (t.Has("parameters") && !t.Get("parameters").IsObject()) return "Invalid type for '" + at + ".parameters'.";
    }
  }
  if (const Value* include = body.Find("include")) {
    for (const Value& v : include->AsList()) {
      if (rsText(v) != "reasoning.encrypted_content" && rsText(v) != "message.output_text.logprobs") {
        return "Invalid value for 'include': " + rsText(v) + ".";
      }
    }
  }
  return "";
}

// The side request that asks for a label of a finished tool batch.
bool isResponsesLabelRequest(const Value& body) {
  // Both the limit of 96 and the start of the instructions must match, so a normal request with
  // the same limit is still answered by the script.
  if (!body.IsObject()) return false;
  const Object o = body.AsObject();
  return jsonvalue::IntValueStrict(o.Get("max_output_tokens")) == 96 &&
         rsText(o.Get("instructions")).starts_with("You write one compact activity label");
}

HttpResponse responsesErrorReply(int status, std::string type, std::string message, std::string code = "") {
  Object err{{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}};
  err.Set("code", code.empty() ? Value() : Value(std::move(code)));
  return HttpResponse::Json(jsonvalue::Stringify(Object{{"error", std::move(err)}}), status);
}

}  // namespace

ResponsesStream::ResponsesStream(std::string responseID, std::string model)
    : id_(std::move(responseID)), model_(std::move(model)) {}

// Takes a snapshot: "output" holds the items finished up to this call. It is empty when Created()
// comes first and complete when a closing method comes last.
Object ResponsesStream::Response(std::string_view status) const {
  return Object{{"id", id_},
                {"object", "response"},
                {"created_at", 1700000000},
                {"status", status},
                {"model", model_},
                {"output", Value::ObjectListOf(output_)}};
}

ResponsesStream& ResponsesStream::Add(std::string type, Object event) {
  // Sets type and number here, over any values the caller put in, so the "event:" line agrees with
  // the data and the numbers rise by one per event in the order of the calls.
  event.Set("type", type);
  event.Set("sequence_number", sequence_++);
  events_.push_back("event: " + type + "\ndata: " + jsonvalue::Stringify(event) + "\n\n");
  return *this;
}

// Call this before any item method, since both events carry a snapshot of the output, which would
// otherwise already contain items.
ResponsesStream& ResponsesStream::Created() {
  Add("response.created", Object{{"response", Response("in_progress")}});
  return Add("response.in_progress", Object{{"response", Response("in_progress")}});
}

ResponsesStream& ResponsesStream::Message(std::string itemID, const std::vector<std::string>& deltas,
                                          std::string phase) {
  // The number of finished items is the index of the new one. It is read once, before the item is
  // appended at the end, so all events of this item share it: the first item gets 0, the next one
  // 1.
  const int index = static_cast<int>(output_.size());
  Object added{{"id", itemID}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"},
               {"content", List::New()}};
  Add("response.output_item.added", Object{{"output_index", index}, {"item", added}});
  std::string text;
  for (const std::string& d : deltas) {
    // Joins the deltas so that the finished item agrees with what was streamed. The deltas "Hel"
    // and "lo" give four events: added, two deltas, and done with the text "Hello".
    text += d;
    Add("response.output_text.delta",
        Object{{"output_index", index}, {"item_id", itemID}, {"content_index", 0}, {"delta", d}});
  }
  Object done{{"id", itemID},
              {"type", "message"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", List{Value(Object{{"type", "output_text"}, {"text", text}, {"annotations", List::New()}})}}};
  // The phase appears only on the finished item, not on the added one, so a client has to read it
  // from the done event.
  if (!phase.empty()) done.Set("phase", phase);
  output_.push_back(done);
  return Add("response.output_item.done", Object{{"output_index", index}, {"item", done}});
}

ResponsesStream& ResponsesStream::Reasoning(std::string itemID, const std::vector<std::string>& summaryDeltas,
                                            std::string encryptedContent) {
  const int index = static_cast<int>(output_.size());
  Add("response.output_item.added",
      Object{{"output_index", index}, {"item", Object{{"id", itemID}, {"type", "reasoning"}, {"summary", List::New()}}}});
  std::string text;
  for (const std::string& d : summaryDeltas) {
    text += d;
    Add("response.reasoning_summary_text.delta",
        Object{{"output_index", index}, {"item_id", itemID}, {"summary_index", 0}, {"delta", d}});
  }
  Object done{{"id", itemID}, {"type", "reasoning"}};
  // Without summary text the list stays empty instead of holding one part with an empty text.
  done.Set("summary", text.empty() ? List::New() : List{Value(Object{{"type", "summary_text"}, {"text", text}})});
  // A client that sends this item back with "store" set to false needs the encrypted content, as
  // responsesRefusal() refuses a reasoning item without it. Leave it empty to test a client
  // against that rule.
  if (!encryptedContent.empty()) done.Set("encrypted_content", encryptedContent);
  output_.push_back(done);
  return Add("response.output_item.done", Object{{"output_index", index}, {"item", done}});
}

ResponsesStream& ResponsesStream::FunctionCall(std::string itemID, std::string callID, std::string name,
                                               const std::vector<std::string>& argumentPieces,
                                               std::string wholeArguments) {
  const int index = static_cast<int>(output_.size());
  Add("response.output_item.added",
      Object{{"output_index", index},
             {"item", Object{{"id", itemID}, {"type", "function_call"}, {"status", "in_progress"}, {"call_id", callID},
                             {"name", name}, {"arguments", ""}}}});
  std::string arguments;
  for (const std::string& piece : argumentPieces) {
    arguments += piece;
    Add("response.function_call_arguments.delta", Object{{"output_index", index}, {"item_id", itemID}, {"delta", piece}});
  }
  // |wholeArguments| counts only when there are no pieces. The arguments then appear in the
  // finished item alone, with no delta or arguments.done event, which tests a client that must not
  // rely on deltas. Two pieces give five events: added, two deltas, arguments.done and item done;
  // no pieces give just added and done.
  if (argumentPieces.empty()) arguments = wholeArguments;
  if (!argumentPieces.empty()) {
    Add("response.function_call_arguments.done",
        Object{{"output_index", index}, {"item_id", itemID}, {"arguments", arguments}});
  }
  Object done{{"id", itemID}, {"type", "function_call"}, {"status", "completed"}, {"call_id", callID},
              {"name", name}, {"arguments", arguments}};
  output_.push_back(done);
  return Add("response.output_item.done", Object{{"output_index", index}, {"item", done}});
}

// Call this after the last item, because the snapshot it sends does not pick up later ones. Cached
// tokens are part of the input and do not change the total: Completed(12, 5, 4) reports 17.
ResponsesStream& ResponsesStream::Completed(int inputTokens, int outputTokens, int cachedTokens) {
  Object response = Response("completed");
  response.Set("usage", Object{{"input_tokens", inputTokens},
                               {"input_tokens_details", Object{{"cached_tokens", cachedTokens}}},
                               {"output_tokens", outputTokens},
                               {"output_tokens_details", Object{{"reasoning_tokens", 0}}},
                               {"total_tokens", inputTokens + outputTokens}});
  return Add("response.completed", Object{{"response", std::move(response)}});
}

// Items finished before the cut are still in the snapshot, but no usage is sent.
ResponsesStream& ResponsesStream::Incomplete(std::string reason) {
  Object response = Response("incomplete");
  response.Set("incomplete_details", Object{{"reason", std::move(reason)}});
  return Add("response.incomplete", Object{{"response", std::move(response)}});
}

ResponsesStream& ResponsesStream::Failed(std::string type, std::string message) {
  Object response = Response("failed");
  // |type| fills both "code" and "type", so a client finds it whichever of the two it reads.
  response.Set("error", Object{{"code", type}, {"type", type}, {"message", std::move(message)}});
  return Add("response.failed", Object{{"response", std::move(response)}});
}

ResponsesStream& ResponsesStream::Event(Object event) {
  // The type is copied out first because the order in which the arguments of a call are set up is
  // not fixed; reading it inside the call could happen after |event| was moved from.
  std::string type = rsText(event.Get("type"));
  return Add(std::move(type), std::move(event));
}

ResponsesStream ResponsesStream::TextAnswer(const std::vector<std::string>& deltas) {
  ResponsesStream s;
  s.Created().Message("msg_fake_1", deltas).Completed();
  return s;
}

std::vector<std::string> ResponsesStream::Events() const { return events_; }

HttpResponse ResponsesStreamReply(const ResponsesStream& stream) { return HttpResponse::Stream(stream.Events()); }

// Uses only the finished items of |stream|; its events, id and model play no part, and neither
// does any usage given to Completed(). The usage sent is always 12 + 5 = 17, and |status| is up to
// the caller.
HttpResponse ResponsesObjectReply(const ResponsesStream& stream, std::string status) {
  Object reply{{"id", "resp_fake"},
               {"object", "response"},
               {"status", std::move(status)},
               {"model", "fake-model"},
               {"output", Value::ObjectListOf(stream.Output())},
               {"usage", Object{{"input_tokens", 12}, {"output_tokens", 5}, {"total_tokens", 17}}}};
  return HttpResponse::Json(jsonvalue::Stringify(reply));
}

struct FakeOpenAIResponses::State {
  mutable std::mutex mu;  // guards the settings; the script guards itself
  std::string key = kFakeOpenAIKey;
  bool requireAPIKeyHeader = false;
  ScriptedReplies<ResponsesRequest> script;
};

FakeOpenAIResponses::FakeOpenAIResponses()
    : state_(std::make_shared<State>()), server_(std::make_unique<HttpServer>()) {
  server_->Route("POST", "*", [this](const HttpRequest& r) { return Serve(r); });
}

// The route handler reaches state_ through |this|, so the server is taken down while both still
// exist.
FakeOpenAIResponses::~FakeOpenAIResponses() { server_.reset(); }

HttpResponse FakeOpenAIResponses::Serve(const HttpRequest& request) {
  if (!request.path.ends_with(kResponsesPathSuffix)) {
    return responsesErrorReply(404, "invalid_request_error", "Invalid URL (POST " + request.path + ")");
  }
  ResponsesRequest recorded{request, jsonvalue::DecodeStrict(request.body).value_or(Value())};
  std::string key;
  bool requireAPIKeyHeader = false;
  {
    // Copies both settings under one lock, so a request sees a matching pair, and lets go of it
    // before the handler runs, which may then change the settings itself.
    std::lock_guard lock(state_->mu);
    key = state_->key;
    requireAPIKeyHeader = state_->requireAPIKeyHeader;
  }
  auto refuse = [&](int status, std::string type, std::string message, std::string code = "") {
    // The message is recorded before it is moved into the reply. A wrong path and the 500 replies
    // bypass this helper and stay out of Refusals().
    state_->script.Refused(message);
    return responsesErrorReply(status, std::move(type), std::move(message), std::move(code));
  };
  if (!key.empty() && request.Header("Authorization") != "Bearer " + key) {
    return refuse(401, "invalid_request_error", "Incorrect API key provided.", "invalid_api_key");
  }
  // Comes on top of the bearer check and does not replace it: with a key set and this option on, a
  // request must carry the key in both headers.
  if (requireAPIKeyHeader && request.Header("api-key") != key) {
    return refuse(401, "invalid_request_error", "Access denied due to invalid subscription key.", "401");
  }
  if (request.Header("Content-Type").find("application/json") == std::string::npos) {
    return refuse(400, "invalid_request_error", "Unsupported content type: " + request.Header("Content-Type"));
  }
  if (std::string why = responsesRefusal(recorded.body); !why.empty()) return refuse(400, "invalid_request_error", why);
  // Has to stand before Take, so that a label request does not use up a scripted reply, and after
  // the body checks, so that a malformed one is still refused.
  if (isResponsesLabelRequest(recorded.body)) return responsesErrorReply(500, "server_error", "fake openai: no label scripted");
  ResponsesHandler handler = state_->script.Take(recorded);
  if (!handler) return responsesErrorReply(500, "server_error", "fake openai: nothing scripted");
  return handler(recorded);
}

void FakeOpenAIResponses::SetAPIKey(std::string key) {
  std::lock_guard lock(state_->mu);
  state_->key = std::move(key);
}

void FakeOpenAIResponses::RequireAPIKeyHeader(bool require) {
  std::lock_guard lock(state_->mu);
  state_->requireAPIKeyHeader = require;
}

void FakeOpenAIResponses::Enqueue(HttpResponse reply) {
  // Stores the reply inside a handler that returns a copy of it, so fixed replies and handlers
  // share one queue and keep their order.
  Enqueue([reply = std::move(reply)](const ResponsesRequest&) { return reply; });
}

void FakeOpenAIResponses::Enqueue(ResponsesHandler handler) { state_->script.Enqueue(std::move(handler)); }

void FakeOpenAIResponses::SetHandler(ResponsesHandler handler) { state_->script.SetHandler(std::move(handler)); }

std::vector<ResponsesRequest> FakeOpenAIResponses::Requests() const { return state_->script.Requests(); }

std::size_t FakeOpenAIResponses::RequestCount() const { return state_->script.RequestCount(); }

std::vector<std::string> FakeOpenAIResponses::Refusals() const { return state_->script.Refusals(); }

}  // namespace quarn::testing
