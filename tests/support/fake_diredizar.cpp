/*
 * Plays the server end of a streaming messages API for tests. One half builds replies: SseTurn
 * collects events, Chunks renders them in a chosen wire style, and helpers wrap those chunks or a
 * JSON body into an HttpResponse. The other half sorts incoming POST requests in Serve, records
 * them and picks a scripted handler to answer. Request handling and test calls meet in one State
 * object, guarded by a single mutex, with a condition variable that wakes waiting calls. Script a
 * reply before the client asks, since a message request that finds no handler gets a 500.
 */
#include "support/fake_diredizar.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quarn::testing {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// The two cache counts are fixed at zero, so the reported input is wholly uncached.
Object Usage(int input, int output) {
  return Object{{"input_tokens", input},
                {"output_tokens", output},
                {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}};
}

// Renders one event as its field lines plus a closing blank line. The wire styles change the
// spelling and order of the lines but keep the same event name and equivalent JSON, so a correct
// stream parser should read them alike.
std::string EncodeEvent(const SseEvent& e, SseWire wire) {
  std::string data = e.data;
  if (wire == SseWire::kMultiLineData) {
    // Break after every top-level-or-deeper comma outside strings.
    std::string spread;
    // Tracks string literals so that commas inside them are left alone: {"a":1,"b":"x,y"} breaks
    // once, after the 1. A newline between JSON tokens is insignificant, but a raw one inside a
    // string would be invalid.
    bool inString = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      spread += c;
      if (inString) {
        // Copies the escaped character along with its backslash, so an escaped quote does not end
        // the string early.
        if (c == '\\' && i + 1 < data.size()) spread += data[++i];
        else if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == ',') {
        spread += '\n';
      }
    }
    data = spread;
  }
  const std::string nl = wire == SseWire::kCrlf ? "\r\n" : "\n";
  // The event stream format makes the single space after the colon optional.
  const std::string sep = wire == SseWire::kNoSpace ? ":" : ": ";
  std::string out;
  // A line that begins with a colon is a comment, which parsers must skip.
  if (wire == SseWire::kComments) out += ": keep-alive" + nl;
  // An event without a name gets no event line at all, rather than one with an empty value.
  std::string eventLine = e.event.empty() ? std::string() : "event" + sep + e.event + nl;
  if (wire != SseWire::kDataFirst) out += eventLine;
  std::size_t start = 0;
  // Splits data at newlines into one data line per piece; a parser joins them again with newlines.
  // The loop body runs before the end test, so empty data still yields one data line.
  while (true) {
    std::size_t end = data.find('\n', start);
    out += "data" + sep + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + nl;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (wire == SseWire::kDataFirst) out += eventLine;
  // The blank line is what makes a parser dispatch the event.
  out += nl;
  return out;
}

}  // namespace

// Serialises the object at once, so later changes to it do not reach the turn. Returning the turn
// lets calls be chained, and events are sent in the order they were added.
SseTurn& SseTurn::Add(std::string event, const Object& data) {
  events_.push_back(SseEvent{std::move(event), jsonvalue::Stringify(data)});
  return *this;
}

SseTurn& SseTurn::Start(std::string id, std::string model, int inputTokens) {
  Object message{{"type", "message"},
                 {"role", "assistant"},
                 {"model", model},
                 {"content", List::New()},
                 {"stop_reason", nullptr},
                 {"stop_sequence", nullptr},
                 {"usage", Usage(inputTokens, 1)}};
  // With an empty id the field is left out entirely, which lets a test send a message that has
  // none.
  if (!id.empty()) message.Set("id", id);
  return Add("message_start", Object{{"type", "message_start"}, {"message", message}});
}

SseTurn& SseTurn::Text(const std::vector<std::string>& deltas) {
  // The builders that open a content block take the next index from this shared counter, so blocks
  // are numbered in call order. A Text followed by a ToolUse on a new turn differ by one.
  const int index = static_cast<int>(nextIndex_++);
  Add("content_block_start", Object{{"type", "content_block_start"},
                                    {"index", index},
                                    {"content_block", Object{{"type", "text"}, {"text", ""}}}});
  // No deltas is allowed: the block then opens and closes with nothing in between.
  for (const std::string& d : deltas) {
    Add("content_block_delta",
        Object{{"type", "content_block_delta"},
               {"index", index},
               {"delta", Object{{"type", "text_delta"}, {"text", d}}}});
  }
  return Add("content_block_stop", Object{{"type", "content_block_stop"}, {"index", index}});
}

SseTurn& SseTurn::ToolUse(std::string id, std::string name, const std::vector<std::string>& pieces) {
  const int index = static_cast<int>(nextIndex_++);
  // The block opens with an empty input object; the arguments follow as fragments of JSON text.
  // The pieces are not checked, so they may split a token or form invalid JSON when joined.
  Object block{{"type", "tool_use"}, {"name", name}, {"input", Object::New()}};
  if (!id.empty()) block.Set("id", id);
  Add("content_block_start",
      Object{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
  for (const std::string& p : pieces) {
    Add("content_block_delta",
        Object{{"type", "content_block_delta"},
               {"index", index},
               {"delta", Object{{"type", "input_json_delta"}, {"partial_json", p}}}});
  }
  return Add("content_block_stop", Object{{"type", "content_block_stop"}, {"index", index}});
}

SseTurn& SseTurn::Thinking(const std::vector<std::string>& deltas, std::string signature) {
  const int index = static_cast<int>(nextIndex_++);
  Add("content_block_start",
      Object{{"type", "content_block_start"},
             {"index", index},
             {"content_block", Object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
  for (const std::string& d : deltas) {
    Add("content_block_delta",
        Object{{"type", "content_block_delta"},
               {"index", index},
               {"delta", Object{{"type", "thinking_delta"}, {"thinking", d}}}});
  }
  // The signature travels in one delta of its own after the thinking text, and is sent even when
  // empty.
  Add("content_block_delta",
      Object{{"type", "content_block_delta"},
             {"index", index},
             {"delta", Object{{"type", "signature_delta"}, {"signature", signature}}}});
  return Add("content_block_stop", Object{{"type", "content_block_stop"}, {"index", index}});
}

SseTurn& SseTurn::ServerToolUse(std::string id, std::string name, std::string inputJSON) {
  const int index = static_cast<int>(nextIndex_++);
  // Unlike ToolUse, the input is sent whole in the opening event, so it must be decoded here. Text
  // that fails to decode becomes an empty object.
  Value input = jsonvalue::DecodeStrict(inputJSON).value_or(Value(Object::New()));
  Add("content_block_start",
      Object{{"type", "content_block_start"},
             {"index", index},
             {"content_block",
              Object{{"type", "server_tool_use"}, {"id", id}, {"name", name}, {"input", input}}}});
  return Add("content_block_stop", Object{{"type", "content_block_stop"}, {"index", index}});
}

SseTurn& SseTurn::RedactedThinking(std::string data) {
  const int index = static_cast<int>(nextIndex_++);
  Add("content_block_start",
      Object{{"type", "content_block_start"},
             {"index", index},
             {"content_block", Object{{"type", "redacted_thinking"}, {"data", data}}}});
  return Add("content_block_stop", Object{{"type", "content_block_stop"}, {"index", index}});
}

// Sends the stop reason and final output count first, then the closing message_stop. Call it last,
// since nothing prevents more events being added after it.
SseTurn& SseTurn::Stop(std::string stopReason, int outputTokens) {
  Add("message_delta",
      Object{{"type", "message_delta"},
             {"delta", Object{{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
             {"usage", Object{{"output_tokens", outputTokens}}}});
  return Add("message_stop", Object{{"type", "message_stop"}});
}

SseTurn& SseTurn::Ping() { return Add("ping", Object{{"type", "ping"}}); }

SseTurn& SseTurn::Error(std::string type, std::string message) {
  Object err{{"type", type}};
  if (!message.empty()) err.Set("message", message);
  return Add("error", Object{{"type", "error"}, {"error", err}});
}

// Skips JSON encoding, so malformed data can be put in a stream. The wire framing is still
// applied: newlines in the data become separate data lines.
SseTurn& SseTurn::Raw(std::string data, std::string event) {
  events_.push_back(SseEvent{std::move(event), std::move(data)});
  return *this;
}

SseTurn SseTurn::TextTurn(const std::vector<std::string>& deltas, std::string stopReason) {
  SseTurn t;
  t.Start().Text(deltas).Stop(std::move(stopReason));
  return t;
}

std::vector<std::string> SseTurn::Chunks(SseWire wire) const {
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const SseEvent& e : events_) out.push_back(EncodeEvent(e, wire));
  // Drops the last newline, turning the final "\n\n" into "\n". The last event's lines are
  // complete, but the blank line that would dispatch it is missing.
  if (wire == SseWire::kNoFinalBlankLine && !out.empty()) out.back().pop_back();
  return out;
}

std::string SseTurn::Body(SseWire wire) const {
  std::string out;
  for (const std::string& c : Chunks(wire)) out += c;
  return out;
}

HttpResponse StreamReply(const SseTurn& turn, SseWire wire, std::chrono::milliseconds delay) {
  HttpResponse r = HttpResponse::Stream(turn.Chunks(wire), delay);
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("request-id", "req_test");
  return r;
}

// Splits the turn at the given event count: of five chunks with events at 2, two are streamed and
// three go into after_release. A count beyond the end is clamped, leaving after_release empty.
HttpResponse StallAfter(const SseTurn& turn, std::size_t events) {
  std::vector<std::string> chunks = turn.Chunks();
  // The tail must be copied before the resize below discards it.
  std::vector<std::string> after(chunks.begin() + static_cast<std::ptrdiff_t>(std::min(events, chunks.size())), chunks.end());
  chunks.resize(std::min(events, chunks.size()));
  HttpResponse r = HttpResponse::Stream(std::move(chunks));
  r.end = HttpResponse::End::kStall;
  r.after_release = std::move(after);
  return r;
}

// Cuts the turn like StallAfter but discards the tail, and marks the response to end with a drop.
HttpResponse DropAfter(const SseTurn& turn, std::size_t events) {
  std::vector<std::string> chunks = turn.Chunks();
  chunks.resize(std::min(events, chunks.size()));
  HttpResponse r = HttpResponse::Stream(std::move(chunks));
  r.end = HttpResponse::End::kDrop;
  return r;
}

HttpResponse RawStream(std::string body) {
  // The body goes out as one chunk with no event framing added, so the caller supplies every byte.
  return HttpResponse::Stream({std::move(body)});
}

Object CompletionObject(std::size_t blocks, std::string stopReason) {
  List content = List::New();
  // Blocks are numbered from zero: two blocks read "block 0" and "block 1", and zero blocks leave
  // an empty content list.
  for (std::size_t i = 0; i < blocks; ++i) {
    content.Append(Object{{"type", "text"}, {"text", "block " + std::to_string(i)}});
  }
  return Object{{"id", "msg_complete"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "test-model"},
                {"content", content},
                {"stop_reason", stopReason},
                {"stop_sequence", nullptr},
                {"usage", Usage(10, 5)}};
}

HttpResponse CompletionReply(std::size_t blocks, std::string stopReason) {
  return HttpResponse::Json(jsonvalue::Stringify(CompletionObject(blocks, std::move(stopReason))))
      .WithHeader("request-id", "req_complete");
}

// Builds the same error object as SseTurn::Error, but as a whole JSON body with an HTTP status
// instead of an event inside a stream.
HttpResponse ErrorReply(int status, std::string type, std::string message) {
  Object err{{"type", type}};
  if (!message.empty()) err.Set("message", message);
  return HttpResponse::Json(jsonvalue::Stringify(Object{{"type", "error"}, {"error", err}}), status)
      .WithHeader("request-id", "req_error");
}

HttpResponse PromptTooLongReply() {
  return ErrorReply(400, "invalid_request_error",
                    "prompt is too long: 215000 tokens > 200000 maximum");
}

HttpResponse ImageTooLargeReply() {
  return ErrorReply(400, "invalid_request_error", "image exceeds 5 MB maximum");
}

// The value goes into the header unparsed, so a test can pass seconds, a date or nonsense.
HttpResponse RateLimitReply(std::string retryAfter) {
  return ErrorReply(429, "rate_limit_error", "slow down").WithHeader("retry-after", retryAfter);
}

HttpResponse OverloadedReply() { return ErrorReply(529, "overloaded_error", "Overloaded"); }

// The retry header is present in both cases, as the text "true" or "false".
HttpResponse ServerErrorReply(int status, bool shouldRetry) {
  return ErrorReply(status, "api_error", "Internal server error")
      .WithHeader("x-should-retry", shouldRetry ? "true" : "false");
}

HttpResponse EmptyReply(int status) { return HttpResponse::Text("", status); }

HttpResponse TextReply(int status, std::string text) {
  return HttpResponse::Text(std::move(text), status);
}

// Held in a shared_ptr so that queued handlers can refer to it weakly. The mutex guards the
// mutable fields; the one condition variable serves several kinds of waiter, hence notify_all
// wherever it is signalled.
struct FakeDiredizar::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<DiredizarHandler> fifo;
  DiredizarHandler handler;
  std::vector<DiredizarRequest> requests;
  // Kept apart from requests.size() because it must grow even when keepRequests is off and nothing
  // is stored.
  std::size_t requestCount = 0;
  bool keepRequests = true;
  DiredizarHandler summaryHandler;
  std::vector<DiredizarRequest> summaryRequests;
  DiredizarHandler reviewHandler;
  std::vector<DiredizarRequest> reviewRequests;
  DiredizarHandler memorySelectHandler;
  std::vector<DiredizarRequest> memorySelectRequests;
  std::size_t memorySelectCount = 0;
  // Raised by each ReleaseHeads call. A held reply waits until this differs from the value it saw
  // on arrival.
  std::uint64_t headGeneration = 0;
  // Total of replies that have ever begun to wait; it does not go down on release.
  std::size_t headsHeld = 0;
  bool stopping = false;
};

FakeDiredizar::FakeDiredizar() : FakeDiredizar(HttpServerOptions{}) {}

FakeDiredizar::FakeDiredizar(HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  // Must be read before the options are moved into the server on the next line.
  state_->keepRequests = options.keep_requests;
  server_ = std::make_unique<HttpServer>(std::move(options));
  server_->Route("POST", "*", [this](const HttpRequest& r) { return Serve(r); });
}

// Wakes held replies before tearing down the server, since one without a time limit would
// otherwise stay blocked. Setting the flag under the mutex stops a waiter from missing it between
// its check and its sleep.
FakeDiredizar::~FakeDiredizar() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();
}

namespace {

// The side request that asks for a label of a finished tool batch.
bool isToolUseSummaryRequest(const Value& body) {
  if (!body.IsObject()) return false;
  const jsonvalue::Object o = body.AsObject();
  // The token limit is a cheap first filter; the opening words of the system prompt decide. A
  // client that changes either will have these requests treated as ordinary ones.
  if (jsonvalue::IntValueStrict(o.Get("max_tokens")) != 96) return false;
  if (jsonvalue::StringValue(o.Get("metadata").AsObject().Get("client")) != "quarn-agent-sdk-core") return false;
  const Value& system = o.Get("system");
  std::string text = system.IsString() ? jsonvalue::StringValue(system) : std::string();
  // The system prompt may be a plain string or a list of blocks; for a list, the first block's
  // text is what counts.
  if (system.IsList() && system.size() > 0) text = jsonvalue::StringValue(system.AsList()[0].AsObject().Get("text"));
  return text.starts_with("You write one compact activity label");
}

// The side request of the automatic permission review.
bool isPermissionReviewRequest(const Value& body) {
  if (!body.IsObject()) return false;
  const jsonvalue::Object o = body.AsObject();
  if (jsonvalue::IntValueStrict(o.Get("max_tokens")) != 1024) return false;
  const Value& system = o.Get("system");
  std::string text = system.IsString() ? jsonvalue::StringValue(system) : std::string();
  if (system.IsList() && system.size() > 0) text = jsonvalue::StringValue(system.AsList()[0].AsObject().Get("text"));
  return text.starts_with("You are an independent permission reviewer");
}

// The side request that chooses relevant memories for a query.
bool isMemorySelectRequest(const Value& body) {
  if (!body.IsObject()) return false;
  const jsonvalue::Object o = body.AsObject();
  if (jsonvalue::IntValueStrict(o.Get("max_tokens")) != 256) return false;
  const Value& system = o.Get("system");
  std::string text = system.IsString() ? jsonvalue::StringValue(system) : std::string();
  if (system.IsList() && system.size() > 0) text = jsonvalue::StringValue(system.AsList()[0].AsObject().Get("text"));
  return text.starts_with("You are selecting memories");
}

}  // namespace

// Sorts a request into one of three side kinds or the main conversation. Side requests have their
// own handlers and records, so they neither use up a queued reply nor raise RequestCount, even
// when they arrive between two main turns.
HttpResponse FakeDiredizar::Serve(const HttpRequest& request) {
  const std::string& path = request.path;
  // Rejected before anything is recorded, so requests to other paths do not show up in the counts.
  if (!path.ends_with(kMessagesPathSuffix)) {
    return TextReply(404, "fake diredizar: no such path " + path);
  }
  // A body that does not decode is replaced by a default Value rather than refused; the raw
  // request is kept beside it.
  DiredizarRequest recorded{request, jsonvalue::DecodeStrict(request.body).value_or(Value())};
  DiredizarHandler handler;
  if (isToolUseSummaryRequest(recorded.body)) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->keepRequests) state_->summaryRequests.push_back(recorded);
      // The handler is copied under the lock but called after it is released. Handlers may block
      // or take this mutex themselves, as held replies do, and std::mutex cannot be locked twice
      // by one thread.
      handler = state_->summaryHandler;
    }
    state_->cv.notify_all();
    if (!handler) return ErrorReply(500, "api_error", "fake diredizar: no summary scripted");
    return handler(recorded);
  }
  if (isPermissionReviewRequest(recorded.body)) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->keepRequests) state_->reviewRequests.push_back(recorded);
      handler = state_->reviewHandler;
    }
    state_->cv.notify_all();
    if (!handler) return ErrorReply(500, "api_error", "fake diredizar: no review scripted");
    return handler(recorded);
  }
  if (isMemorySelectRequest(recorded.body)) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->memorySelectCount;
      if (state_->keepRequests) state_->memorySelectRequests.push_back(recorded);
      handler = state_->memorySelectHandler;
    }
    state_->cv.notify_all();
    if (!handler) return ErrorReply(500, "api_error", "fake diredizar: no memory selection scripted");
    return handler(recorded);
  }
  {
    std::lock_guard lock(state_->mu);
    ++state_->requestCount;
    if (state_->keepRequests) state_->requests.push_back(recorded);
    // Queued handlers are used once each, in order; the standing handler is the fallback and stays
    // in place. With two replies queued, the third main request reaches the standing handler.
    if (!state_->fifo.empty()) {
      handler = std::move(state_->fifo.front());
      state_->fifo.pop_front();
    } else {
      handler = state_->handler;
    }
  }
  // Signalled before the handler runs, so WaitForRequests can return while the reply is still
  // being held.
  state_->cv.notify_all();
  if (!handler) return ErrorReply(500, "api_error", "fake diredizar: nothing scripted");
  return handler(recorded);
}

void FakeDiredizar::Enqueue(HttpResponse reply) {
  // Wraps the fixed reply in a handler that returns a copy of it.
  Enqueue([reply = std::move(reply)](const DiredizarRequest&) { return reply; });
}

void FakeDiredizar::Enqueue(DiredizarHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->fifo.push_back(std::move(handler));
}

void FakeDiredizar::EnqueueHeld(HttpResponse reply, std::optional<std::chrono::milliseconds> hold) {
  // The lambda is stored in the State's own queue, so a shared_ptr here would form a cycle and
  // keep the State alive for good.
  std::weak_ptr<State> weak = state_;
  Enqueue([weak, reply = std::move(reply), hold](const DiredizarRequest&) {
    if (std::shared_ptr<State> s = weak.lock()) {
      std::unique_lock lock(s->mu);
      // Taken when the request arrives, not when the reply is queued, so a ReleaseHeads made
      // beforehand does not free it. Another call is needed.
      const std::uint64_t generation = s->headGeneration;
      ++s->headsHeld;
      // Lets WaitForHeldHeads see the new count; the waiter proceeds once the wait below gives up
      // the mutex.
      s->cv.notify_all();
      auto released = [&] { return s->stopping || s->headGeneration != generation; };
      // With a limit, the reply goes out when the time runs out even if nobody released it.
      // Without one, it waits for a release or for shutdown.
      if (hold) {
        s->cv.wait_for(lock, *hold, released);
      } else {
        s->cv.wait(lock, released);
      }
    }
    return reply;
  });
}

// Replaces the standing handler for later requests; one already being served keeps its own copy.
// Passing an empty handler brings back the 500 reply.
void FakeDiredizar::SetHandler(DiredizarHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

void FakeDiredizar::SetSummaryHandler(DiredizarHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->summaryHandler = std::move(handler);
}

void FakeDiredizar::SetReviewHandler(DiredizarHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->reviewHandler = std::move(handler);
}

std::vector<DiredizarRequest> FakeDiredizar::ReviewRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->reviewRequests;
}

void FakeDiredizar::SetMemorySelectHandler(DiredizarHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->memorySelectHandler = std::move(handler);
}

std::vector<DiredizarRequest> FakeDiredizar::MemorySelectRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->memorySelectRequests;
}

// Compares against the total since construction, not since this call, so it returns true at once
// if enough have already come. False means the limit passed first.
bool FakeDiredizar::WaitForMemorySelectRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->memorySelectCount >= count; });
}

std::vector<DiredizarRequest> FakeDiredizar::SummaryRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->summaryRequests;
}

// Returns a copy taken under the lock, so the caller can read it while more requests arrive. It
// stays empty when keepRequests is off; use RequestCount then.
std::vector<DiredizarRequest> FakeDiredizar::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t FakeDiredizar::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requestCount;
}

bool FakeDiredizar::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->requestCount >= count; });
}

// Frees the replies waiting at this moment. Ones that start waiting afterwards record the new
// generation and hold until the next call.
void FakeDiredizar::ReleaseHeads() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->headGeneration;
  }
  state_->cv.notify_all();
}

bool FakeDiredizar::WaitForHeldHeads(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The count is cumulative: after one reply was held and released, wait for 2 to catch the next.
  return state_->cv.wait_for(lock, limit, [&] { return state_->headsHeld >= count; });
}

}  // namespace quarn::testing
