/*
 * Carries a Chat Completions call from the provider request to stream events, either streamed or
 * as one reply. Both ways prepare an OpenAICall with the body, its text, the headers and the start
 * time, and send it through exchangeOpenAI, which turns transport failures and statuses outside
 * 2xx into errors. The streaming way feeds the chunks of the event stream to a StreamAdapter as
 * they arrive. The other way rewrites the whole reply as a single chunk and gives it to the same
 * kind of adapter, so that both produce events by the same rules. Diagnostics follow the call
 * throughout and are skipped when the options hold no sink.
 */
#include "provider/openai/chat_transport.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "platform/env/env.h"
#include "platform/http/client.h"
#include "platform/text/text.h"
#include "provider/answer_bounds.h"
#include "provider/errors.h"
#include "provider/openai/chat_request.h"
#include "provider/openai/compat.h"
#include "provider/openai/internal.h"
#include "provider/openai/stream_adapter.h"
#include "provider/reply.h"
#include "provider/sse.h"
#include "provider/stream_watchdog.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using platform::Clock;

constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kDefaultStreamErrorMessage = "openai stream error";
constexpr std::string_view kEventTooLarge = "provider: openai stream event larger than 16 MiB";
// Limits the error body in the diagnostic event and in the debug log alike.
constexpr std::size_t kErrorBodyDiagnosticLimit = 2048;

// A value that is not a string counts as blank, so a null or numeric field lets firstText move on
// to its next candidate.
std::string textIfString(const Value& v) { return v.IsString() ? platform::TrimSpace(v.AsString()) : std::string(); }

// The first non-blank text among |values|, trimmed; other kinds are skipped.
std::string firstText(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (std::string t = textIfString(*v); !t.empty()) return t;
  }
  return "";
}

// The result steers the reader: true goes on, false ends the stream at the "[DONE]" mark, and an
// error breaks it off.
platform::Result<bool> handleChunkData(const ChunkHandler& handler, const std::string& data) {
  // Must come before the decoding, because the mark is not valid JSON and would be reported as a
  // broken event.
  if (platform::TrimSpaceView(data) == kDone) return false;
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(data);
  if (!decoded || !decoded->IsObject()) {
    platform::Error cause = decoded ? platform::Error("event data is not a JSON object") : decoded.error();
    return platform::Fail(platform::Error("provider: decode openai stream event failed: " + cause.message(), cause));
  }
  const Object chunk = decoded->AsObject();
  // A failure can be reported inside a stream whose status was already a success. Such a chunk
  // becomes an error here and does not reach the handler.
  if (chunk.Has("error")) return platform::Fail(streamError(chunk));
  if (platform::Result<void> r = handler(chunk); !r) return platform::Fail(r.error());
  return true;
}

}  // namespace

int64_t millisSince(platform::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects everything one exchange needs. The body is kept as a tree beside its text, because the
// reports read single members such as "max_tokens" from it.
OpenAICall newOpenAICall(const Options& options, jsonvalue::Object body, std::string model, std::string bytes,
                         std::string endpoint, bool stream, bool azureKey) {
  OpenAICall call;
  call.body = std::move(body);
  call.model = std::move(model);
  // Shared between the call and its HTTP request: the text is not copied for sending and stays
  // available for the diagnostics.
  call.bytes = std::make_shared<const std::string>(std::move(bytes));
  // Has to be derived before |endpoint| is moved into the HTTP request below.
  call.diagnosticEndpoint = provider::DiagnosticEndpoint(endpoint);
  call.http.Method = "POST";
  call.http.URL = std::move(endpoint);
  call.http.SharedBody = call.bytes;
  applyChatHeaders(options, call.http.Header, stream ? kAcceptEventStream : kAcceptJSON, azureKey);
  // Taken after the body and the headers are ready, so the reported durations leave out the
  // preparation.
  call.start = Clock::now();
  if (options.Diagnostics) {
    call.callID = provider::NewDiagnosticCallID();
    call.captureLimit = provider::DebugBodyDiagnosticLimit(options.Env);
  }
  return call;
}

// The members that open most reports of a call; the call ID lets a reader join the separate
// events.
Object callAttributes(const OpenAICall& call) {
  return Object{{"endpoint", call.diagnosticEndpoint}, {"model", call.model}, {"diagnostic_call_id", call.callID}};
}

// A negative limit switches the capture off and leaves both members out. With zero or more, both
// are set, so the reader can tell a cut body from a whole one.
void setCapturedBody(Object& attrs, std::string_view body, int64_t limit) {
  if (limit < 0) return;
  auto [text, truncated] = provider::DiagnosticBody(body, limit);
  attrs.Set("body", text);
  attrs.Set("body_truncated", truncated);
}

// Sends the call and sorts the outcome. A 2xx response is returned with its body unread, for the
// caller to consume; everything else comes back as an error. |requestID| is filled as soon as
// there are response headers, and is left as it was when the request itself fails.
platform::Result<platform::http::Response> exchangeOpenAI(const Options& options, const platform::Context& ctx,
                                                          const OpenAICall& call, const ExchangeLabels& labels,
                                                          std::string& requestID) {
  platform::Result<platform::http::Response> resp = options.HTTPClient->Do(ctx, call.http);
  if (!resp) {
    if (options.Diagnostics) {
      Object attrs = callAttributes(call);
      attrs.Set("duration_ms", millisSince(call.start));
      attrs.Set("error", resp.error().message());
      emitDiagnostic(options, "request_error", attrs);
    }
    // A request that cannot be sent as configured fails the same way on
    // every attempt: it is no transport error to retry.
    if (resp.error().Is(platform::http::ErrRequestCannotSucceed())) {
      return platform::Fail(platform::Error::Wrap(std::string(kProviderName) + ": ", resp.error()));
    }
    return platform::Fail(provider::NewRetryableTransportError(kProviderName, labels.Operation,
                                                               provider::kTransportPhaseRequest, resp.error()));
  }
  // Read before the status is judged, since the success and the error reports both carry it.
  requestID = provider::ResponseRequestID(resp->Header.entries(), kHeaderOpenAIRequestID);
  if (options.Diagnostics) {
    Object attrs = callAttributes(call);
    attrs.Set("status", resp->StatusCode);
    attrs.Set("request_id", requestID);
    attrs.Set("duration_ms", millisSince(call.start));
    // An optional hook: the two Chat labels below do not set it. An absent observation adds no
    // member.
    if (labels.ObserveCache) {
      if (Object cache = labels.ObserveCache(resp->Header); cache.IsPresent()) {
        attrs.Set("response_cache", std::move(cache));
      }
    }
    emitDiagnostic(options, "response_headers", attrs);
  }
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    provider::Debugf("{} response status={}", labels.DebugPrefix, resp->StatusCode);
    return resp;
  }
  // Reading uses up the body, so the text is held here for its three users: the log, the
  // diagnostic event and the error.
  const std::string body = provider::ReadErrorBody(*resp->Body);
  provider::Debugf("{} response status={} body={}", labels.DebugPrefix, resp->StatusCode,
                   trimDiagnosticBodyForLog(body));
  if (options.Diagnostics) {
    Object attrs = callAttributes(call);
    attrs.Set("status", resp->StatusCode);
    attrs.Set("request_id", requestID);
    attrs.Set("duration_ms", millisSince(call.start));
    attrs.Set("body", provider::TrimDiagnosticBody(body, kErrorBodyDiagnosticLimit).Text);
    emitDiagnostic(options, "response_error", attrs);
  }
  // The error is built from the body as it was read, not from the version shortened for the
  // diagnostics.
  return platform::Fail(openAIAPIError(resp->StatusCode, requestID, resp->Header.entries(), body));
}

namespace {

// What Stream and Complete share up to the exchange.
platform::Result<OpenAICall> prepareChatCall(const Options& options, const provider::Request& request, bool stream) {
  // Every failure in here happens before anything is sent: a missing model, a raw tool schema that
  // is not JSON, or a base URL that gives no endpoint.
  platform::Result<ChatPayload> payload = buildPayloadWithStream(options, stream, request);
  if (!payload) return platform::Fail(payload.error());
  platform::Result<std::string> text = marshalOpenAIBody(payload->Body);
  if (!text) return platform::Fail(text.error());
  platform::Result<std::string> endpoint = chatCompletionsEndpoint(options.BaseURL);
  if (!endpoint) return platform::Fail(endpoint.error());
  // The body may be moved only now, after marshalOpenAIBody has written it as text.
  return newOpenAICall(options, std::move(payload->Body), std::move(payload->Model), std::move(*text),
                       std::move(*endpoint), stream, false);
}

void reportRequestStart(const Options& options, const platform::Context& ctx, const OpenAICall& call,
                        const provider::Request& request, bool stream) {
  if (!options.Diagnostics) return;
  Object attrs = callAttributes(call);
  attrs.Set("messages", static_cast<int64_t>(request.Messages.size()));
  attrs.Set("tools", static_cast<int64_t>(request.Tools.size()));
  // Taken from the built body, not from the request, so the report shows the limit that is really
  // sent.
  attrs.Set("max_tokens", call.body.Get("max_tokens"));
  attrs.Set("stream", stream);
  setCapturedBody(attrs, *call.bytes, call.captureLimit);
  emitDiagnostic(options, "request_start", provider::DiagnosticExecutionAttributes(ctx, attrs, request));
}

// Both ways log under the same prefix; the operation name in a transport error tells them apart.
constexpr ExchangeLabels kChatStreamLabels{.DebugPrefix = "[OpenAI]", .Operation = "openai request"};
constexpr ExchangeLabels kChatCompleteLabels{.DebugPrefix = "[OpenAI]", .Operation = "openai non-streaming request"};

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Joins the shared event stream reader to the rules of handleChunkData. Success means that reading
// ended without an error, not that the answer is complete, which streamChat checks afterwards.
platform::Result<void> readSSE(platform::Reader& body, const ChunkHandler& handler) {
  static constexpr provider::SSEReadOptions kOptions{
      .Provider = kProviderName, .ReadOperation = kReadStreamOperation, .EventTooLarge = kEventTooLarge};
  return provider::ReadSSE(body, kOptions,
                           [&](std::string_view, const std::string& data) { return handleChunkData(handler, data); });
}

// Looks into the error object first, then at the chunk around it, and last at "error" itself as
// plain text: {"error": "overloaded"} yields the message "overloaded". With no text at all, the
// default message stands in.
platform::Error streamError(const Object& chunk) {
  const Value& raw = chunk.Get("error");
  const Object err = jsonvalue::MapValue(raw);
  provider::APIError e;
  e.Provider = std::string(kProviderName);
  e.Type = firstText({&err.Get("type"), &chunk.Get("type"), &chunk.Get("error_type")});
  e.Message = firstText({&err.Get("message"), &chunk.Get("message"), &raw});
  if (e.Message.empty()) e.Message = std::string(kDefaultStreamErrorMessage);
  return provider::NewAPIError(std::move(e));
}

// Compares trimmed texts and keeps the first of equal ones in its place. The search is linear,
// which suits the handful of pieces that openAIErrorMessage passes.
std::vector<std::string> nonEmptyUniqueStrings(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string trimmed = platform::TrimSpace(t);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// Prefers the nested error object to the top level and falls back to a code when no type is given:
// {"error": {"code": "rate_limited"}} gives "rate_limited".
std::string openAIErrorType(const Object& body) {
  const Object err = jsonvalue::MapValue(body.Get("error"));
  return firstText({&err.Get("type"), &err.Get("code"), &body.Get("error_type"), &body.Get("type"), &body.Get("code")});
}

// Joins what the reply tells about the failure into one line. For {"error": {"message": "Bad
// value", "param": "top_p", "code": "invalid"}} the result is "Bad value; param=top_p;
// code=invalid".
std::string openAIErrorMessage(const Object& body) {
  const Object err = jsonvalue::MapValue(body.Get("error"));
  // The last candidate covers a reply whose "error" is a plain string, for which |err| has no
  // members to offer.
  const std::string main = firstText({&err.Get("message"), &err.Get("detail"), &err.Get("details"), &body.Get("message"),
                                      &body.Get("detail"), &body.Get("details"), &body.Get("error")});
  std::vector<std::string> pieces{main};
  const std::string second = firstText({&err.Get("detail"), &err.Get("details"), &body.Get("detail"), &body.Get("details")});
  if (!second.empty() && second != main) pieces.push_back(second);
  const std::string param = firstText({&err.Get("param"), &body.Get("param")});
  // Added only when the main message does not already contain the name; the code below is treated
  // the same way.
  if (!param.empty() && main.find(param) == std::string::npos) pieces.push_back("param=" + param);
  const std::string code = firstText({&err.Get("code"), &body.Get("code")});
  if (!code.empty() && main.find(code) == std::string::npos) pieces.push_back("code=" + code);
  std::string joined;
  // |main| may be empty here. It is dropped with the repeated pieces, so a reply with nothing but
  // a code gives just "code=" and its value.
  for (const std::string& piece : nonEmptyUniqueStrings(pieces)) {
    if (!joined.empty()) joined += "; ";
    joined += piece;
  }
  return joined;
}

// Starts from the shared error record and refines it when the body is a JSON object.
platform::Error openAIAPIError(int status, std::string_view requestID, std::span<const provider::HeaderField> headers,
                               std::string_view body) {
  provider::APIError e = provider::ErrorReplyRecord(kProviderName, status, requestID, headers, body);
  if (platform::Result<Value> decoded = jsonvalue::DecodeStrict(body); decoded && decoded->IsObject()) {
    const Object top = decoded->AsObject();
    e.Type = openAIErrorType(top);
    e.Message = openAIErrorMessage(top);
  }
  // Fallbacks from the most to the least telling: the message in the JSON, the recorded body, and
  // the standard text of the status. The last covers a reply without a body.
  if (e.Message.empty()) e.Message = e.Body;
  if (e.Message.empty()) e.Message = std::string(platform::http::StatusText(status));
  return provider::NewAPIError(std::move(e));
}

// Order decides which value stays: the defaults come first so that configured headers can replace
// them, and the key comes afterwards but yields to a configured header.
void applyChatHeaders(const Options& options, platform::http::Headers& headers, std::string_view accept,
                      bool azureKey) {
  headers.Set("Content-Type", "application/json");
  headers.Set("Accept", std::string(accept));
  bool customAuthorization = false;
  bool customAPIKey = false;
  for (const auto& [name, value] : options.Headers) {
    const std::string trimmed = platform::TrimSpace(name);
    if (trimmed.empty()) continue;
    // The canonical form makes the two comparisons below independent of how the name was typed:
    // "authorization" and "AUTHORIZATION" both become "Authorization".
    const std::string canonical = platform::http::CanonicalHeaderKey(trimmed);
    headers.Set(canonical, value);
    if (canonical == "Authorization") customAuthorization = true;
    if (canonical == "Api-Key") customAPIKey = true;
  }
  std::string key = platform::TrimSpace(options.APIKey);
  // The environment is asked only when the option is blank; the organisation and the project below
  // follow the same order, and a blank result sends no header.
  if (key.empty()) key = platform::TrimSpace(platform::GetenvOr(kEnvAPIKey, ""));
  if (!key.empty() && !customAuthorization) headers.Set("Authorization", "Bearer " + key);
  // With |azureKey| the key goes out under this name in addition to the bearer header, unless the
  // options set either header themselves.
  if (!key.empty() && azureKey && !customAPIKey) headers.Set("api-key", key);
  // Called after the key is settled, so that a key taken from the environment is passed along too.
  provider::RememberCredentialHeaders(options.Headers, {key});
  std::string org = platform::TrimSpace(options.OrgID);
  if (org.empty()) org = platform::TrimSpace(platform::GetenvOr(kEnvOrgID, ""));
  if (!org.empty()) headers.Set("OpenAI-Organization", std::move(org));
  std::string project = platform::TrimSpace(options.ProjectID);
  if (project.empty()) project = platform::TrimSpace(platform::GetenvOr(kEnvProjectID, ""));
  if (!project.empty()) headers.Set("OpenAI-Project", std::move(project));
}

platform::Result<std::unique_ptr<platform::ReadCloser>> openOpenAIStream(const Options& options,
                                                                         const platform::Context& ctx,
                                                                         const OpenAICall& call,
                                                                         const ExchangeLabels& labels,
                                                                         std::string& requestID) {
  platform::Result<platform::http::Response> resp = exchangeOpenAI(options, ctx, call, labels, requestID);
  if (!resp) return platform::Fail(resp.error());
  // The wrapper takes over the body of a successful response. An error body has already been read
  // inside exchangeOpenAI, outside the watchdog.
  return provider::NewStreamIdleWatchdogReadCloser(std::move(resp->Body), provider::StreamIdleWatchdogFromEnv());
}

// The returned handler holds references to all three arguments, so they must outlive it; a
// temporary passed as |handler| would dangle.
provider::EventHandler summarizingHandler(provider::ResponseSummary& summary, const provider::EventHandler& handler,
                                          bool& stopped) {
  return [&summary, &handler, &stopped](const provider::StreamEvent& e) -> platform::Result<void> {
    // Observed before the handler runs, so the summary also counts an event that the handler then
    // refuses.
    summary.Observe(e.Type, e.Raw);
    platform::Result<void> r = handler(e);
    // A handler fails with EndOfInput to stop early of its own will. The flag lets streamChat tell
    // this from a stream that broke off before its finish.
    if (!r && r.error().Is(platform::EndOfInput())) stopped = true;
    return r;
  };
}

// The duration here is the time from the start of the call to the first chunk, which is why
// streamChat calls this before it handles that chunk.
void StreamDiagnostics::First(Value eventTypes) const {
  Object attrs = callAttributes(call_);
  attrs.Set("request_id", requestID_);
  attrs.Set("duration_ms", millisSince(call_.start));
  attrs.Set("event_types", std::move(eventTypes));
  emitDiagnostic(options_, "stream_first_event", attrs);
}

// Counts the types even when no body is captured. The captured text is the chunk encoded again,
// not the bytes received, and a chunk that cannot be encoded is counted but not captured.
void StreamDiagnostics::Observe(const Object& event, std::span<const std::string> types) {
  for (const std::string& t : types) ++typeCounts_[t];
  if (call_.captureLimit < 0) return;
  if (platform::Result<std::string> text = jsonvalue::Encode(Value(event))) {
    // Set once and not reset, since a single cut makes the whole capture incomplete.
    if (provider::AppendDiagnosticBody(captured_, *text, call_.captureLimit)) truncated_ = true;
  }
}

// Ends the report of a stream under one of two event names, chosen by whether there was a failure.
// The attributes collected so far are given in both cases, so a broken stream still shows how far
// it came.
void StreamDiagnostics::Finish(uint64_t eventCount, const std::optional<platform::Error>& failure,
                               const provider::ResponseSummary& summary, const Object& promptCache) const {
  if (!enabled()) return;
  Object attrs = callAttributes(call_);
  attrs.Set("request_id", requestID_);
  attrs.Set("duration_ms", millisSince(call_.start));
  attrs.Set("event_count", eventCount);
  Object counts = Object::New();
  // A chunk counts under every type it carries, so these numbers can add up to more than
  // "event_count": one with both text and a finish reason counts twice.
  for (const auto& [t, n] : typeCounts_) counts.Set(t, n);
  attrs.Set("event_types", counts);
  attrs.Set("response_sections", Value::StringListOf(summary.Sections()));
  attrs.Set("stop_reason", summary.StopReason());
  attrs.Set("stream_error", failure.has_value());
  if (!promptCache.empty()) attrs.Set("prompt_cache", promptCache);
  if (call_.captureLimit >= 0) {
    attrs.Set("body", captured_);
    attrs.Set("body_truncated", truncated_);
  }
  if (failure) attrs.Set("error", failure->message());
  emitDiagnostic(options_, failure ? "stream_error" : "stream_complete", attrs);
}

// completeChat uses this after a 2xx status, when the reply cannot be read or turned into events.
// Failures before that point are reported by exchangeOpenAI.
void reportResponseError(const Options& options, const OpenAICall& call, std::string_view requestID,
                         const platform::Error& err) {
  if (!options.Diagnostics) return;
  emitDiagnostic(options, "response_error",
                 Object{{"diagnostic_call_id", call.callID},
                        {"request_id", requestID},
                        {"duration_ms", millisSince(call.start)},
                        {"error", err.message()}});
}

void reportResponseComplete(const Options& options, const OpenAICall& call, std::string_view requestID,
                            std::span<const provider::StreamEvent> events, std::string_view body,
                            const Object& reply) {
  if (!options.Diagnostics) return;
  provider::ResponseSummary summary = provider::SummarizeResponse(events);
  Object attrs{{"diagnostic_call_id", call.callID},
               {"request_id", requestID},
               {"duration_ms", millisSince(call.start)},
               {"response_sections", Value::StringListOf(summary.Sections())},
               {"stop_reason", summary.StopReason()}};
  setCapturedBody(attrs, body, call.captureLimit);
  // Computed from the usage in the reply itself, not from the events.
  Object cache = openAIPromptCacheObservation(normalizedOpenAIUsage(jsonvalue::MapValue(reply.Get("usage"))));
  if (!cache.empty()) attrs.Set("prompt_cache", cache);
  emitDiagnostic(options, "response_complete", attrs);
}

void emitDiagnostic(const Options& options, std::string_view event, const Object& attributes) {
  // Repeats the check of most callers, which test earlier to avoid building attributes that nobody
  // receives.
  if (!options.Diagnostics) return;
  observability::EmitDiagnostic(options.Diagnostics, kDiagnosticComponent, event, attributes);
}

// Puts the body on one line for the log. It is cut to the limit first; then each run of white
// space becomes one space, and the ends are trimmed: " a\n\n b " gives "a b". A blank body is
// shown as "<empty>".
std::string trimDiagnosticBodyForLog(std::string_view body) {
  const std::string cut = provider::TrimDiagnosticBody(body, kErrorBodyDiagnosticLimit).Text;
  std::string out;
  bool space = false;
  for (char c : cut) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // The space is written only once another character follows, so none is left at the end.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out.empty() ? "<empty>" : out;
}

// Names what a chunk carries, for the diagnostics alone. The set lists a type once even when
// several choices have it, and in sorted order.
std::set<std::string> openAIEventTypes(const Object& chunk) {
  std::set<std::string> tags;
  for (const Value& item : jsonvalue::SliceValue(chunk.Get("choices"))) {
    const Object choice = jsonvalue::MapValue(item);
    const Object delta = jsonvalue::MapValue(choice.Get("delta"));
    if (!jsonvalue::StringValue(delta.Get("reasoning_content")).empty()) tags.insert("thinking");
    if (!jsonvalue::StringValue(delta.Get("content")).empty()) tags.insert("text");
    if (!jsonvalue::SliceValue(delta.Get("tool_calls")).empty()) tags.insert("tool_calls");
    if (!jsonvalue::StringValue(choice.Get("finish_reason")).empty()) tags.insert("finish");
  }
  // Gives a chunk without such content, for example one with just the usage, a type to be counted
  // under.
  if (tags.empty()) tags.insert("chunk");
  return tags;
}

// Adds the "index" that the calls in a stream carry and a complete reply need not have. The number
// is the position in the original list, so after a skipped empty element the next call still gets
// index 1.
List openAICompletionToolCalls(const Value& calls) {
  List out = List::New();
  const List items = jsonvalue::SliceValue(calls);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Object call = jsonvalue::MapValue(items[i]);
    if (call.empty()) continue;
    call.Set("index", static_cast<int64_t>(i));
    out.Append(std::move(call));
  }
  return out;
}

// Reshapes a complete reply into one streaming chunk and lets a StreamAdapter turn it into events.
// Only the first choice is used; a reply without choices gives an empty list and no error.
platform::Result<std::vector<provider::StreamEvent>> openAICompletionEvents(const Object& reply,
                                                                            std::string_view model) {
  std::vector<provider::StreamEvent> events;
  const List choices = jsonvalue::SliceValue(reply.Get("choices"));
  if (choices.empty()) return events;
  const Object message = jsonvalue::MapValue(jsonvalue::MapValue(choices[0]).Get("message"));
  Object delta = Object::New();
  for (std::string_view key : {"reasoning_content", "content"}) {
    if (const Value& v = message.Get(key); v.IsString() && !v.AsString().empty()) delta.Set(key, v);
  }
  if (List calls = openAICompletionToolCalls(message.Get("tool_calls")); !calls.empty()) {
    delta.Set("tool_calls", std::move(calls));
  }
  // The whole message and its finish reason share one chunk, so the adapter sees the content and
  // the end of the answer in a single call.
  Object choice{{"index", 0},
                {"delta", std::move(delta)},
                {"finish_reason", jsonvalue::StringValue(jsonvalue::MapValue(choices[0]).Get("finish_reason"))}};
  Object chunk{{"choices", List{Value(std::move(choice))}}};
  if (const Object usage = jsonvalue::MapValue(reply.Get("usage")); !usage.empty()) chunk.Set("usage", usage);
  std::string replyModel = jsonvalue::TrimmedStringValue(reply.Get("model"));
  StreamAdapter adapter(
      [&](const provider::StreamEvent& e) -> platform::Result<void> {
        events.push_back(e);
        return {};
      },
      replyModel.empty() ? std::string(model) : std::move(replyModel));
  if (platform::Result<void> r = adapter.Handle(chunk); !r) return platform::Fail(r.error());
  return events;
}

platform::Result<void> Client::streamChat(const platform::Context& ctx, const provider::Request& request,
                                          const provider::EventHandler& handler) const {
  platform::Result<OpenAICall> prepared = prepareChatCall(options_, request, true);
  if (!prepared) return platform::Fail(prepared.error());
  OpenAICall& call = *prepared;
  const Object& body = call.body;
  provider::Debugf(
      "[OpenAI] calling model={} messages={} tools={} base_url_set={} stream_options={} tool_stream={} "
      "reasoning_effort={} metadata={} thinking={}",
      call.model, request.Messages.size(), request.Tools.size(), boolText(!platform::IsBlank(options_.BaseURL)),
      boolText(body.Has("stream_options")), boolText(body.Get("tool_stream").AsBool()),
      boolText(body.Has("reasoning_effort")), boolText(body.Has("metadata")), openAIThinkingDebugValue(body));
  reportRequestStart(options_, ctx, call, request, true);

  // Filled by openOpenAIStream, so it is known by the time the diagnostics object below is made.
  std::string requestID;
  platform::Result<std::unique_ptr<platform::ReadCloser>> stream =
      openOpenAIStream(options_, ctx, call, kChatStreamLabels, requestID);
  if (!stream) return platform::Fail(stream.error());

  provider::ResponseSummary summary;
  bool stoppedByHandler = false;
  provider::AnswerBounds bounds;
  // Needs a name of its own: the summarizing handler keeps a reference to it for as long as the
  // adapter runs.
  const provider::EventHandler bounded = provider::BoundedEventHandler(bounds, handler);
  StreamAdapter adapter(summarizingHandler(summary, bounded, stoppedByHandler), call.model);
  uint64_t count = 0;
  StreamDiagnostics diagnostics(options_, call, requestID);
  // Runs once for each decoded chunk. The diagnostics see the chunk before the adapter does, so a
  // chunk on which the adapter fails is still counted and captured.
  const ChunkHandler onChunk = [&](const Object& chunk) -> platform::Result<void> {
    ++count;
    if (diagnostics.enabled()) {
      const std::set<std::string> tags = openAIEventTypes(chunk);
      const std::vector<std::string> types(tags.begin(), tags.end());
      if (count == 1) diagnostics.First(Value::StringListOf(types));
      diagnostics.Observe(chunk, types);
    }
    return adapter.Handle(chunk);
  };
  platform::Result<void> read = readSSE(**stream, onChunk);

  std::optional<platform::Error> failure;
  // The order picks the most specific cause: a reading or handler error first, then a stream
  // without a single chunk, and last one that stopped before its finish.
  if (!read) {
    failure = read.error();
  } else if (count == 0) {
    failure = provider::NewStreamNoEventsError(kNoEventsReason);
  } else if (!adapter.finished() && !stoppedByHandler) {
    // A stream that ends, even with "[DONE]", before a finish_reason holds
    // part of an answer, never all of it.
    failure = provider::NewRetryableTransportError(kProviderName, kReadStreamOperation,
                                                   provider::kTransportPhaseResponse,
                                                   platform::Error(std::string(kErrStreamEndedBeforeFinish)));
  }
  // Called before either return, so an opened stream gets its closing report whether it succeeded
  // or not.
  diagnostics.Finish(count, failure, summary, diagnostics.enabled() ? adapter.promptCacheObservation() : Object());
  if (failure) return platform::Fail(*failure);
  return {};
}

// Returns the events of the whole reply at once. Nothing is handed out before the reply has been
// read, converted and checked against the bounds.
platform::Result<std::vector<provider::StreamEvent>> Client::completeChat(const platform::Context& ctx,
                                                                          const provider::Request& request) const {
  platform::Result<OpenAICall> prepared = prepareChatCall(options_, request, false);
  if (!prepared) return platform::Fail(prepared.error());
  OpenAICall& call = *prepared;
  reportRequestStart(options_, ctx, call, request, false);

  std::string requestID;
  platform::Result<platform::http::Response> resp =
      exchangeOpenAI(options_, ctx, call, kChatCompleteLabels, requestID);
  if (!resp) return platform::Fail(resp.error());
  // Taken out of the response so that the body lives until the function returns.
  std::unique_ptr<platform::ReadCloser> body = std::move(resp->Body);
  platform::Result<provider::ReplyBody> read = provider::ReadReplyObject(*body, kProviderName);
  if (!read) {
    reportResponseError(options_, call, requestID, read.error());
    return platform::Fail(read.error());
  }
  const Object& reply = read->Object;
  platform::Result<std::vector<provider::StreamEvent>> events = openAICompletionEvents(reply, call.model);
  // A reply beyond the bounds replaces the events with an error here, and the test below reports
  // it like a failed conversion.
  if (events) events = provider::BoundedAnswer(std::move(*events));
  if (!events) {
    reportResponseError(options_, call, requestID, events.error());
    return platform::Fail(events.error());
  }
  reportResponseComplete(options_, call, requestID, *events, read->Text, reply);
  return events;
}

}  // namespace quarn::openai
