/*
 * Sends one request to the Responses endpoint and returns the answer as stream events, whether the
 * service streams it or replies in one piece. Both client methods prepare the call the same way
 * and report its start. A streamed answer runs from readSSE through the Responses adapter and the
 * Chat adapter to the caller's handler, with a summary and answer bounds in between. A whole reply
 * is decoded and handed to the same two adapters as a single terminal event, so both paths share
 * one translation. The cache functions read what a gateway's headers say about its response cache.
 */
#include "provider/openai/responses_transport.h"

#include <charconv>
#include <map>
#include <optional>

#include "platform/io/io.h"
#include "platform/text/text.h"
#include "provider/answer_bounds.h"
#include "provider/errors.h"
#include "provider/openai/chat_request.h"
#include "provider/openai/chat_transport.h"
#include "provider/openai/client.h"
#include "provider/openai/internal.h"
#include "provider/openai/responses_request.h"
#include "provider/openai/responses_stream.h"
#include "provider/reply.h"
#include "provider/stream_watchdog.h"

namespace quarn::openai {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kMarshalOperation = "openai responses request";
constexpr std::string_view kReadStreamOperationResponses = "read openai responses stream";

constexpr ExchangeLabels kStreamLabels{.DebugPrefix = "[OpenAI Responses]",
                                       .Operation = "openai responses request",
                                       .ObserveCache = responsesResponseCacheObservation};
constexpr ExchangeLabels kCompleteLabels{.DebugPrefix = "[OpenAI Responses]",
                                         .Operation = "openai responses non-streaming request",
                                         .ObserveCache = responsesResponseCacheObservation};

// The response-cache headers of one gateway: name is the label reported, and the other fields are
// header names.
struct CacheGateway {
  std::string_view name;
  std::string_view status;
  std::string_view age;  // empty: none
  std::string_view ttl;  // empty: none
};

// Order matters: the first row whose status header is not blank is used, and later rows are not
// looked at.
constexpr CacheGateway kCacheGateways[] = {
    {"openrouter", "X-OpenRouter-Cache-Status", "X-OpenRouter-Cache-Age", "X-OpenRouter-Cache-TTL"},
    {"cloudflare", "CF-AIG-Cache-Status", "", "CF-AIG-Cache-TTL"},
    {"portkey", "X-Portkey-Cache-Status", "", ""},
};

const char* responsesBoolText(bool b) { return b ? "true" : "false"; }

// Does the work that can fail before anything is sent: payload, body text and endpoint. An error
// here returns to the caller without a request_start diagnostic.
platform::Result<OpenAICall> prepareResponsesCall(const Options& options, const provider::Request& request,
                                                  bool stream) {
  platform::Result<ResponsesPayload> payload = buildResponsesPayload(options, stream, request);
  if (!payload) return platform::Fail(payload.error());
  platform::Result<std::string> text = marshalOpenAIBody(payload->Body, kMarshalOperation);
  if (!text) return platform::Fail(text.error());
  platform::Result<std::string> endpoint = responsesEndpoint(options.BaseURL);
  if (!endpoint) return platform::Fail(endpoint.error());
  if (stream) {
    // The base URL and the cache key are logged just as set or not set, never by value.
    provider::Debugf(
        "[OpenAI Responses] calling model={} messages={} tools={} base_url_set={} prompt_cache_key={} reasoning={}",
        payload->Model, request.Messages.size(), request.Tools.size(), responsesBoolText(!platform::IsBlank(options.BaseURL)),
        responsesBoolText(payload->Body.Has("prompt_cache_key")), responsesBoolText(payload->Body.Has("reasoning")));
  }
  // This has to come last, since it moves out of the payload that the log line above still reads.
  // The call keeps the body both as an object, for diagnostics, and as the encoded text.
  return newOpenAICall(options, std::move(payload->Body), std::move(payload->Model), std::move(*text),
                       std::move(*endpoint), stream, isAzureOpenAIBaseURL(options.BaseURL));
}

Object responsesRequestDiagnosticAttributes(const OpenAICall& call, bool stream) {
  Object attrs = callAttributes(call);
  // The body names this limit "max_output_tokens"; the diagnostic reports it as "max_tokens".
  attrs.Set("max_tokens", call.body.Get("max_output_tokens"));
  attrs.Set("stream", stream);
  attrs.Set("protocol", kProtocolResponses);
  // Records whether the key is present, not the key itself.
  attrs.Set("prompt_cache_key", call.body.Has("prompt_cache_key"));
  attrs.Set("store", call.body.Get("store"));
  setCapturedBody(attrs, *call.bytes, call.captureLimit);
  return attrs;
}

void reportResponsesRequestStart(const Options& options, const platform::Context& ctx, const OpenAICall& call,
                        const provider::Request& request, bool stream) {
  // Returns before building the attributes, so a client without diagnostics does not pay for
  // capturing the body.
  if (!options.Diagnostics) return;
  Object attrs = responsesRequestDiagnosticAttributes(call, stream);
  attrs.Set("messages", static_cast<int64_t>(request.Messages.size()));
  attrs.Set("tools", static_cast<int64_t>(request.Tools.size()));
  emitDiagnostic(options, "request_start", provider::DiagnosticExecutionAttributes(ctx, attrs, request));
}

// Events without a type are grouped under "event", so the diagnostics do not get an empty key.
std::string eventTypeKey(const Object& event) {
  std::string type = jsonvalue::TrimmedStringValue(event.Get("type"));
  return type.empty() ? "event" : type;
}

}  // namespace

// Sets the field only if the whole trimmed header is a non-negative integer that fits int64_t.
// "120" sets 120, while "120s", "1.5", "-1" and a blank header leave the field out.
void copyResponseCacheSeconds(Object& observation, std::string_view name, std::string_view header) {
  const std::string_view text = platform::TrimSpaceView(header);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be compared as well: "120s" would otherwise pass as 120.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return;
  observation.Set(name, n);
}

// With "CF-AIG-Cache-Status: HIT" and a TTL header of 300, the result has gateway "cloudflare",
// status "hit", hit true and ttl_seconds 300. Without a status header from the table the result is
// an empty object.
Object responsesResponseCacheObservation(const platform::http::Headers& headers) {
  for (const CacheGateway& g : kCacheGateways) {
    const std::string status = platform::ToLower(platform::TrimSpaceView(headers.Get(g.status)));
    if (status.empty()) continue;
    Object out{{"gateway", g.name}, {"status", status}};
    // "hit" is set only for these two statuses; with another one, the status text is there but the
    // field is absent, so a reader must not take absence for a miss.
    if (status == "hit" || status == "miss") out.Set("hit", status == "hit");
    if (!g.age.empty()) copyResponseCacheSeconds(out, "age_seconds", headers.Get(g.age));
    if (!g.ttl.empty()) copyResponseCacheSeconds(out, "ttl_seconds", headers.Get(g.ttl));
    return out;
  }
  return Object();
}

// Presents a whole reply as the terminal event that its status stands for; finish in the adapter
// then emits each output item from the start. A failed or cancelled reply comes back as the
// adapter's error, not as events.
platform::Result<std::vector<provider::StreamEvent>> responsesCompletionEvents(const Object& reply,
                                                                               std::string_view model) {
  const std::string status = jsonvalue::TrimmedStringValue(reply.Get("status"));
  std::string_view terminal;
  // A reply without a status counts as completed. The comparison is case-sensitive.
  if (status.empty() || status == "completed") {
    terminal = "response.completed";
  } else if (status == "incomplete") {
    terminal = "response.incomplete";
  } else if (status == "failed") {
    terminal = "response.failed";
  } else if (status == "cancelled") {
    terminal = "response.cancelled";
  } else {
    // Other statuses, such as "queued" or "in_progress", do not describe a finished answer and are
    // refused.
    return platform::Fail("provider: unsupported openai responses status " + platform::Quote(status));
  }
  std::vector<provider::StreamEvent> events;
  StreamAdapter chat(
      [&](const provider::StreamEvent& e) -> platform::Result<void> {
        // The lambda holds a reference to events, which is declared before both adapters and so
        // outlives them.
        events.push_back(e);
        return {};
      },
      std::string(model));
  ResponsesStreamAdapter adapter(chat);
  if (auto r = adapter.Handle(Object{{"type", terminal}, {"response", reply}}); !r) return platform::Fail(r.error());
  return events;
}

platform::Result<void> Client::streamResponses(const platform::Context& ctx, const provider::Request& request,
                                               const provider::EventHandler& handler) const {
  platform::Result<OpenAICall> prepared = prepareResponsesCall(options_, request, true);
  if (!prepared) return platform::Fail(prepared.error());
  OpenAICall& call = *prepared;
  reportResponsesRequestStart(options_, ctx, call, request, true);

  std::string requestID;
  platform::Result<std::unique_ptr<platform::ReadCloser>> stream =
      openOpenAIStream(options_, ctx, call, kStreamLabels, requestID);
  if (!stream) return platform::Fail(stream.error());

  provider::ResponseSummary summary;
  bool stoppedByHandler = false;
  provider::AnswerBounds bounds;
  // The order of these declarations is needed: the adapter refers to chat, whose handler in turn
  // refers to the summary, the bounded handler and the stop flag, so each must exist before its
  // user and outlive it.
  const provider::EventHandler bounded = provider::BoundedEventHandler(bounds, handler);
  StreamAdapter chat(summarizingHandler(summary, bounded, stoppedByHandler), call.model);
  ResponsesStreamAdapter adapter(chat);
  uint64_t count = 0;
  StreamDiagnostics diagnostics(options_, call, requestID);
  const ChunkHandler onEvent = [&](const Object& event) -> platform::Result<void> {
    // Counts events of every type, including those the adapter ignores, so zero below means that
    // the stream brought no event at all.
    ++count;
    if (diagnostics.enabled()) {
      const std::string type = eventTypeKey(event);
      if (count == 1) diagnostics.First(Object{{type, Object::New()}});
      diagnostics.Observe(event, std::span<const std::string>(&type, 1));
    }
    return adapter.Handle(event);
  };
  // Drives the whole stream through onEvent; an error from the adapter comes back here as the read
  // result.
  platform::Result<void> read = readSSE(**stream, onEvent);

  std::optional<platform::Error> failure;
  // The checks go from the most specific cause to the least: a read error is kept as it is, and
  // only a clean read is tested for missing events or a missing terminal event.
  if (!read) {
    failure = read.error();
  } else if (count == 0) {
    failure = provider::NewStreamNoEventsError(kResponsesNoEventsReason);
  } else if (!adapter.finished() && !stoppedByHandler) {
    // Part of an answer, never all of it: the loop may ask again.
    failure = platform::Error(std::string(kErrResponsesEndedBeforeTerminal),
                              provider::NewRetryableTransportError(kProviderName, kReadStreamOperationResponses,
                                                                   provider::kTransportPhaseResponse, std::nullopt));
  }
  // Runs on success and on failure alike, before the return, so a failed stream is also reported
  // with its count and summary.
  diagnostics.Finish(count, failure, summary, diagnostics.enabled() ? chat.promptCacheObservation() : Object());
  if (failure) return platform::Fail(*failure);
  return {};
}

platform::Result<std::vector<provider::StreamEvent>> Client::completeResponses(const platform::Context& ctx,
                                                                               const provider::Request& request) const {
  platform::Result<OpenAICall> prepared = prepareResponsesCall(options_, request, false);
  if (!prepared) return platform::Fail(prepared.error());
  OpenAICall& call = *prepared;
  reportResponsesRequestStart(options_, ctx, call, request, false);

  std::string requestID;
  platform::Result<platform::http::Response> resp = exchangeOpenAI(options_, ctx, call, kCompleteLabels, requestID);
  if (!resp) return platform::Fail(resp.error());
  std::unique_ptr<platform::ReadCloser> body = std::move(resp->Body);
  // The read is capped at kMaxReplyBody, so an oversized reply cannot fill memory.
  platform::Result<std::string> text = platform::ReadAtMost(*body, provider::kMaxReplyBody);
  if (!text) {
    // A failure while reading the body is marked as a retryable transport error in the response
    // phase, unlike the decode error below.
    platform::Error err = provider::NewRetryableTransportError(kProviderName, "read openai responses response",
                                                               provider::kTransportPhaseResponse, text.error());
    reportResponseError(options_, call, requestID, err);
    return platform::Fail(err);
  }
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(*text);
  // Valid JSON that is not an object, such as a list, is refused too. It has no decode error of
  // its own, so a cause is made up for it.
  if (!decoded || !decoded->IsObject()) {
    platform::Error cause = decoded ? platform::Error("reply is not a JSON object") : decoded.error();
    platform::Error err("provider: decode openai responses response failed: " + cause.message(), cause);
    reportResponseError(options_, call, requestID, err);
    return platform::Fail(err);
  }
  const Object reply = decoded->AsObject();
  platform::Result<std::vector<provider::StreamEvent>> events = responsesCompletionEvents(reply, call.model);
  // The bounds apply to the finished list of events here, where streaming checks them event by
  // event. Assigning back to events lets the single check below handle a failed conversion and an
  // exceeded bound alike.
  if (events) events = provider::BoundedAnswer(std::move(*events));
  if (!events) {
    reportResponseError(options_, call, requestID, events.error());
    return platform::Fail(events.error());
  }
  // Reached only once the reply has been decoded, converted and bounded, so a call is reported
  // either as an error or as complete, not as both.
  reportResponseComplete(options_, call, requestID, *events, *text, reply);
  return events;
}

}  // namespace quarn::openai
