/*
 * Turns one provider request into one HTTP exchange with the messages endpoint and turns the
 * answer into provider events. Stream and Complete share the first half: prepareCall builds body,
 * URL and headers, then exchange sends them and lets only a 2xx response through. After that
 * Stream forwards each server-sent event to the handler as it is read, while Complete reads the
 * whole reply, converts it and returns a bounded list. A PreparedCall carries the state of one
 * call between these steps, and its call ID ties the diagnostic events together. Diagnostics are
 * emitted along the way when the options have a handler.
 */
#include "provider/diredizar/client.h"

#include <chrono>
#include <map>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/http/client.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "provider/answer_bounds.h"
#include "provider/diagnostics.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/event_stream.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/request_body.h"
#include "provider/diredizar/request_shape.h"
#include "provider/errors.h"
#include "provider/httpclient/httpclient.h"
#include "provider/reply.h"
#include "provider/stream_watchdog.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Clock;

constexpr std::string_view kAcceptEventStream = "text/event-stream";
constexpr std::string_view kAcceptJSON = "application/json";
// Caps only the body text put into the diagnostic of a failed status; the API error is built from
// the full text that ReadErrorBody returned.
constexpr std::size_t kErrorBodyDiagnosticLimit = 2048;
constexpr std::string_view kNoEventsReason = "diredizar SSE response had no events";

// The cast drops the fraction, so 1.9 ms is reported as 1.
int64_t millisSince(platform::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Every 2xx counts, so 204 passes, while 304 takes the error path in exchange.
bool successStatus(int status) { return status >= 200 && status <= 299; }

// Native references need both sides to ask for them: the client's options and this request. If
// either differs, the call falls back to schema promotion.
std::string callTransport(const Options& options, const provider::Request& request) {
  const bool native = options.ToolDiscoveryTransport == provider::kToolDiscoveryNativeReferences &&
                      request.ToolDiscoveryTransport == provider::kToolDiscoveryNativeReferences;
  return std::string(native ? provider::kToolDiscoveryNativeReferences
                            : provider::kToolDiscoverySchemaPromotion);
}

// What Stream and Complete share up to the exchange.
struct PreparedCall {
  // The structured form of the body, kept for diagnostics such as max_tokens and the shapes; what
  // goes on the wire is bytes.
  Object body;
  std::vector<std::string> betas;
  // Shared with http.SharedBody, so the captured request text and the sent body are the same
  // buffer without a copy.
  std::shared_ptr<const std::string> bytes;
  std::string endpoint;
  std::string diagnosticEndpoint;
  platform::http::Request http;
  // Empty when no header of that name was configured and none was generated, as for an endpoint
  // that is not first-party.
  std::string clientRequestID;
  // Taken after the body and headers are built, so every duration_ms leaves out preparation time.
  platform::TimePoint start;
  std::string callID;
  // A negative limit means no body capture. It stays -1 without diagnostics, which also keeps
  // Stream from encoding events for capture.
  int64_t captureLimit = -1;
};

// Fails before anything is sent if the body cannot be built or the base URL does not parse. The
// order inside matters: the headers need the betas that come out of the body build, and the HTTP
// request takes its URL and body from fields filled just before.
platform::Result<PreparedCall> prepareCall(const Client& client, const provider::Request& request,
                                           bool stream) {
  const Options& options = client.options();
  platform::Result<RequestBody> built = client.requestBody(request, stream, callTransport(options, request));
  if (!built) return platform::Fail(built.error());
  platform::Result<std::string> endpoint = messagesEndpoint(options.BaseURL);
  if (!endpoint) return platform::Fail(endpoint.error());
  PreparedCall call;
  call.betas = std::move(built->Betas);
  call.body = std::move(built->Body);
  call.bytes = std::move(built->Bytes);
  call.endpoint = std::move(*endpoint);
  call.diagnosticEndpoint = provider::DiagnosticEndpoint(call.endpoint);
  call.http.Method = "POST";
  call.http.URL = call.endpoint;
  call.http.SharedBody = call.bytes;
  call.clientRequestID = prepareRequestHeaders(options, call.http.Header,
                                               stream ? kAcceptEventStream : kAcceptJSON, call.betas);
  call.start = Clock::now();
  // Without a diagnostic handler, callID stays empty and the limit stays -1; code further down
  // relies on these defaults.
  if (options.Diagnostics) {
    call.callID = provider::NewDiagnosticCallID();
    call.captureLimit = provider::DebugBodyDiagnosticLimit(options.Env);
  }
  return call;
}

// The attributes every event of a call starts with.
Object baseAttributes(const PreparedCall& call, const provider::Request& request) {
  return Object{{"endpoint", call.diagnosticEndpoint},
                {"model", request.Model},
                {"client_request_id", call.clientRequestID},
                {"diagnostic_call_id", call.callID}};
}

Object requestStartAttributes(const PreparedCall& call, const provider::Request& request, bool stream) {
  Object attrs = baseAttributes(call, request);
  attrs.Set("messages", static_cast<int64_t>(request.Messages.size()));
  attrs.Set("tools", static_cast<int64_t>(request.Tools.size()));
  attrs.Set("max_tokens", call.body.Get("max_tokens"));
  attrs.Set("stream", stream);
  attrs.Set("betas", Value::StringListOf(call.betas));
  return attrs;
}

// With limit -1 neither attribute is set, so a missing "body" means capture was off, not that the
// body was empty. A limit of 0 still sets both.
void setCapturedBody(Object& attrs, std::string_view body, int64_t limit) {
  if (limit < 0) return;
  auto [text, truncated] = provider::DiagnosticBody(body, limit);
  attrs.Set("body", text);
  attrs.Set("body_truncated", truncated);
}

// The exchange and the status check; a response with a 2xx status comes back.
platform::Result<platform::http::Response> exchange(const Client& client, const platform::Context& ctx,
                                                    const PreparedCall& call,
                                                    const provider::Request& request,
                                                    std::string_view operation, std::string& requestID) {
  const Options& options = client.options();
  platform::Result<platform::http::Response> resp = options.HTTPClient->Do(ctx, call.http);
  if (!resp) {
    // No response exists here, so this event has neither status nor request ID, and the caller's
    // requestID keeps its empty value.
    if (options.Diagnostics) {
      Object attrs = baseAttributes(call, request);
      attrs.Set("duration_ms", millisSince(call.start));
      attrs.Set("error", resp.error().message());
      emitDiagnostic(options, "request_error", attrs);
    }
    // A request that cannot be sent as configured fails the same way on
    // every attempt: it is no transport error to retry.
    if (resp.error().Is(platform::http::ErrRequestCannotSucceed())) {
      return platform::Fail(platform::Error::Wrap(std::string(kProviderName) + ": ", resp.error()));
    }
    return platform::Fail(provider::NewRetryableTransportError(
        kProviderName, operation, provider::kTransportPhaseRequest, resp.error()));
  }
  // Stored in the caller's string before the status check, so the response diagnostics, the API
  // error and the caller's later events can all name the same server request.
  requestID = provider::ResponseRequestID(resp->Header.entries(), provider::kHeaderDiredizarRequestID);
  if (options.Diagnostics) {
    Object attrs = baseAttributes(call, request);
    attrs.Set("status", resp->StatusCode);
    attrs.Set("request_id", requestID);
    attrs.Set("duration_ms", millisSince(call.start));
    emitDiagnostic(options, "response_headers", attrs);
  }
  if (successStatus(resp->StatusCode)) return resp;
  // The body is a stream that can be read once, so its text is kept here for both the diagnostic
  // and the returned error.
  const std::string body = provider::ReadErrorBody(*resp->Body);
  if (options.Diagnostics) {
    Object attrs = baseAttributes(call, request);
    attrs.Set("status", resp->StatusCode);
    attrs.Set("request_id", requestID);
    attrs.Set("duration_ms", millisSince(call.start));
    attrs.Set("body", provider::TrimDiagnosticBody(body, kErrorBodyDiagnosticLimit).Text);
    emitDiagnostic(options, "response_error", attrs);
  }
  return platform::Fail(diredizarAPIError(resp->StatusCode, requestID, resp->Header.entries(), body));
}

// Presence decides first, then the value: a variable that is set but not truthy turns the
// capability off even on the first-party endpoint. Only when the name is in neither the options'
// map nor the process environment does the base URL decide.
bool capabilityFlag(const Options& options, std::string_view name) {
  if (options.Env.contains(name) || platform::Getenv(name).has_value()) {
    return env::LookupTruthy(options.Env, name);
  }
  return isFirstPartyDiredizarBaseURL(options.BaseURL);
}

}  // namespace

platform::Result<std::string> messagesEndpoint(std::string_view baseURL) {
  std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) trimmed = kOfficialBaseURL;
  platform::Result<platform::URL> u = platform::ParseURL(trimmed);
  if (!u) {
    return platform::Fail(
        platform::Error("provider: invalid diredizar base url: " + u.error().message(), u.error()));
  }
  while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  // Trailing slashes are gone by now, otherwise "/api/" would give "/api//v1/messages". The base
  // must not carry "/v1" itself, since it would then appear twice.
  u->path += kMessagesPath;
  // The raw path still describes the path before the append; clearing it makes the URL text come
  // from the new path.
  u->rawPath.clear();
  platform::QueryValues query = platform::ParseQueryLenient(u->rawQuery);
  query.Set("beta", "true");
  u->rawQuery = query.Encode();
  u->forceQuery = false;
  return u->String();
}

// Returns an empty string when no UUID can be made; prepareRequestHeaders then sends no ID header,
// and the call goes on.
std::string newClientRequestID() {
  platform::Result<std::string> id = platform::NewUUIDv4();
  return id ? *id : std::string();
}

// Later steps override earlier ones, so the order is part of the behaviour: defaults first, then
// the configured headers, then the API key. Returns the client request ID that will really be
// sent, whether configured or generated, or an empty string.
std::string prepareRequestHeaders(const Options& options, platform::http::Headers& headers,
                                  std::string_view accept, std::span<const std::string> betas) {
  const bool official = isFirstPartyDiredizarBaseURL(options.BaseURL);
  headers.Set("Content-Type", "application/json");
  headers.Set("Accept", platform::TrimSpace(accept));
  std::string version = platform::TrimSpace(options.Version);
  headers.Set("diredizar-version", version.empty() ? std::string(kDefaultAPIVersion) : version);
  // With no betas the header is left out instead of being sent empty.
  if (std::string joined = joinHeaderValues(betas); !joined.empty()) {
    headers.Set("diredizar-beta", joined);
  }
  // Configured headers replace the defaults above, including the accept type, version and beta
  // list. Names are trimmed and blank ones skipped; values are passed on as given.
  for (const auto& [name, value] : options.Headers) {
    std::string trimmed = platform::TrimSpace(name);
    if (!trimmed.empty()) headers.Set(trimmed, value);
  }
  // The options' key wins; a blank one, even if it is only spaces, falls back to the environment
  // variable.
  std::string key = platform::TrimSpace(options.APIKey);
  if (key.empty()) key = platform::TrimSpace(platform::GetenvOr(kEnvAPIKey, ""));
  if (!key.empty()) {
    // Set after the configured headers, so a non-blank key replaces a configured x-api-key.
    // Authorization is different: an endpoint that is not first-party gets a bearer copy of the
    // key only if no Authorization header was configured.
    headers.Set("x-api-key", key);
    if (!official && !headers.Has("Authorization")) headers.Set("Authorization", "Bearer " + key);
  }
  // Generated only for the first-party endpoint, and a configured ID is kept.
  if (official && !headers.Has(kHeaderClientRequestID)) {
    if (std::string id = newClientRequestID(); !id.empty()) headers.Set(kHeaderClientRequestID, id);
  }
  provider::RememberCredentialHeaders(options.Headers, {key});
  return headers.Get(kHeaderClientRequestID);
}

void emitDiagnostic(const Options& options, std::string_view event, const Object& attributes) {
  if (!options.Diagnostics) return;
  observability::EmitDiagnostic(options.Diagnostics, kDiagnosticComponent, event, attributes);
}

Client::Client(Options options)
    : options_(std::move(options)), bodyTexts_(std::make_unique<BodyTextCache>()) {}

// Destroying the unique_ptr member needs the complete BodyTextCache type, which is available here.
Client::~Client() = default;

platform::Result<RequestBody> Client::requestBody(const provider::Request& request, bool stream,
                                                  std::string_view transport) const {
  // The diagnostics read the body's messages, which a cached body leaves out.
  if (options_.Diagnostics) return buildRequestBody(options_, request, stream, transport);
  // The cache belongs to the client, so successive calls on one client share it.
  return bodyTexts_->Build(options_, request, stream, transport);
}

// Fills in what the call path takes for granted: exchange uses HTTPClient without a null check.
// Any discovery transport other than native references, an empty one included, becomes schema
// promotion, so the getter below reports one of two values.
std::shared_ptr<Client> NewClient(Options options) {
  if (!options.HTTPClient) options.HTTPClient = httpclient::New(options.Env, options.Diagnostics);
  options.ToolDiscoveryTransport =
      std::string(options.ToolDiscoveryTransport == provider::kToolDiscoveryNativeReferences
                      ? provider::kToolDiscoveryNativeReferences
                      : provider::kToolDiscoverySchemaPromotion);
  return std::make_shared<Client>(std::move(options));
}

provider::ToolDiscoveryTransport Client::ToolDiscoveryTransport() const {
  return options_.ToolDiscoveryTransport;
}

provider::MultimodalTransportCapabilities Client::MultimodalTransportCapabilities() const {
  provider::MultimodalTransportCapabilities caps;
  caps.UserImageInput = capabilityFlag(options_, kEnvMultimodalUserContent);
  caps.ToolResultImageInput = capabilityFlag(options_, kEnvMultimodalToolResult);
  caps.RemoteImageURL = capabilityFlag(options_, kEnvRemoteImageURL);
  return caps;
}

// Events reach the handler while the body is still being read, so a failed result can follow
// events already delivered; a caller must not take them for a complete answer. The completion or
// error diagnostic is emitted before returning in either case.
platform::Result<void> Client::Stream(const platform::Context& ctx, const provider::Request& request,
                                      const provider::EventHandler& handler) {
  // Checked first, so a missing handler costs neither a body build nor a network call.
  if (!handler) return platform::Fail("provider: stream handler is required");
  platform::Result<PreparedCall> prepared = prepareCall(*this, request, true);
  if (!prepared) return platform::Fail(prepared.error());
  PreparedCall& call = *prepared;
  const bool diagnostics = static_cast<bool>(options_.Diagnostics);
  // These shape and prompt cache observations are made for streamed calls only; Complete logs a
  // shorter request_start.
  if (diagnostics) {
    observePromptCachePostCompactionWithConfig(request.PromptCache);
    Object attrs = requestStartAttributes(call, request, true);
    attrs.Set("system", systemShape(call.body.Get("system")));
    attrs.Set("tools_shape", toolsShape(call.body.Get("tools")));
    attrs.Set("shape", requestShape(call.body.Get("messages")));
    attrs.Set("prompt_cache_decision", promptCacheDecisionShape(call.body, call.betas, options_.BaseURL,
                                                                options_.Env, request));
    const std::vector<std::string> betaLists[] = {call.betas};
    Object cache = observePromptCachePayloadWithConfig(call.body, request.PromptCache, betaLists);
    if (!cache.empty()) attrs.Set("prompt_cache", cache);
    setCapturedBody(attrs, *call.bytes, call.captureLimit);
    emitDiagnostic(options_, "request_start", provider::DiagnosticExecutionAttributes(ctx, attrs, request));
  }

  std::string requestID;
  platform::Result<platform::http::Response> resp =
      exchange(*this, ctx, call, request, "diredizar request", requestID);
  if (!resp) return platform::Fail(resp.error());
  // The wrapper owns the body: both are closed when this call returns.
  std::unique_ptr<platform::ReadCloser> body = provider::NewStreamIdleWatchdogReadCloser(
      std::move(resp->Body), provider::StreamIdleWatchdogFromEnv());

  uint64_t count = 0;
  // Needed without diagnostics too: the check for a closed message below looks in this map. Its
  // keys are trimmed type names.
  std::map<std::string, int64_t, std::less<>> types;
  provider::AnswerBounds bounds;
  const provider::EventHandler bounded = provider::BoundedEventHandler(bounds, handler);
  provider::ResponseSummary summary;
  PromptCacheUsage usage;
  std::string captured;
  bool truncated = false;
  // Runs once per event. Counting, summary and capture come before the handler, so an event that
  // the handler or the bounds refuse is still in the diagnostics. The handler's result goes back
  // to readSSE.
  const SSECallback counting = [&](std::string_view type, const Object& event) -> platform::Result<void> {
    if (count == 0 && diagnostics) {
      Object attrs = baseAttributes(call, request);
      attrs.Set("request_id", requestID);
      attrs.Set("duration_ms", millisSince(call.start));
      attrs.Set("event_type", type);
      emitDiagnostic(options_, "stream_first_event", attrs);
    }
    ++count;
    // An event with a blank type raises count but gets no entry here, so the per-type counts can
    // add up to less than event_count.
    if (std::string t = platform::TrimSpace(type); !t.empty()) ++types[t];
    summary.Observe(type, event);
    if (diagnostics) usage.ObserveEvent(event);
    if (call.captureLimit >= 0) {
      if (platform::Result<std::string> text = jsonvalue::Encode(Value(event), {.EscapeHTML = true})) {
        // Once any piece has been cut the flag stays true for the rest of the stream.
        if (provider::AppendDiagnosticBody(captured, *text, call.captureLimit)) truncated = true;
      }
    }
    return bounded(provider::StreamEvent{std::string(type), event});
  };
  bool bodyEnded = false;
  platform::Result<void> read = readSSE(*body, counting, &bodyEnded);

  std::optional<platform::Error> failure;
  // The first cause wins: a read error hides the other two, and an empty stream is reported as
  // having no events, not as a missing stop. Example: a body that ends after three events without
  // a message stop has count 3 and fails in the last branch as a retryable transport error.
  if (!read) {
    failure = read.error();
  } else if (count == 0) {
    failure = provider::NewStreamNoEventsError(kNoEventsReason);
  } else if (bodyEnded && !types.contains(provider::kEventMessageStop)) {
    // A body that ends before the message is closed (the server gone, a
    // reset, a proxy cutting it) holds part of an answer, never all of it.
    failure = provider::NewRetryableTransportError(kProviderName, kReadStreamOperation,
                                                   provider::kTransportPhaseResponse,
                                                   platform::Error(std::string(kErrStreamEndedBeforeStop)));
  }
  if (diagnostics) {
    Object attrs = baseAttributes(call, request);
    attrs.Set("request_id", requestID);
    attrs.Set("duration_ms", millisSince(call.start));
    attrs.Set("event_count", static_cast<uint64_t>(count));
    Object typeCounts = Object::New();
    for (const auto& [t, n] : types) typeCounts.Set(t, n);
    attrs.Set("event_types", typeCounts);
    attrs.Set("response_sections", Value::StringListOf(summary.Sections()));
    attrs.Set("stop_reason", summary.StopReason());
    attrs.Set("stream_error", failure.has_value());
    attrs.Set("prompt_cache", observePromptCacheResponseWithConfig(usage, request.PromptCache));
    if (call.captureLimit >= 0) {
      attrs.Set("body", captured);
      attrs.Set("body_truncated", truncated);
    }
    if (failure) attrs.Set("error", failure->message());
    emitDiagnostic(options_, failure ? "stream_error" : "stream_complete", attrs);
  }
  if (failure) return platform::Fail(*failure);
  return {};
}

// The caller gets all events or an error, never a partial list, because nothing is returned until
// the reply has been read, converted and checked against the answer bounds.
platform::Result<std::vector<provider::StreamEvent>> Client::Complete(const platform::Context& ctx,
                                                                     const provider::Request& request) {
  platform::Result<PreparedCall> prepared = prepareCall(*this, request, false);
  if (!prepared) return platform::Fail(prepared.error());
  PreparedCall& call = *prepared;
  const bool diagnostics = static_cast<bool>(options_.Diagnostics);
  if (diagnostics) {
    Object attrs = requestStartAttributes(call, request, false);
    setCapturedBody(attrs, *call.bytes, call.captureLimit);
    emitDiagnostic(options_, "request_start", provider::DiagnosticExecutionAttributes(ctx, attrs, request));
  }

  std::string requestID;
  platform::Result<platform::http::Response> resp =
      exchange(*this, ctx, call, request, "diredizar non-streaming request", requestID);
  if (!resp) return platform::Fail(resp.error());
  std::unique_ptr<platform::ReadCloser> body = std::move(resp->Body);

  // Covers failures after a 2xx status. A bad status was already reported under the same event
  // name by exchange, so one call does not log both.
  auto responseError = [&](const platform::Error& err) {
    if (!diagnostics) return;
    emitDiagnostic(options_, "response_error",
                   Object{{"diagnostic_call_id", call.callID},
                          {"request_id", requestID},
                          {"duration_ms", millisSince(call.start)},
                          {"error", err.message()}});
  };
  platform::Result<provider::ReplyBody> reply = provider::ReadReplyObject(*body, kProviderName);
  if (!reply) {
    responseError(reply.error());
    return platform::Fail(reply.error());
  }

  // The reply object is converted to stream events, so callers handle the same event type as with
  // Stream and the same kind of bounds can apply.
  platform::Result<std::vector<provider::StreamEvent>> bounded =
      provider::BoundedAnswer(diredizarCompletionEvents(reply->Object));
  if (!bounded) {
    responseError(bounded.error());
    return platform::Fail(bounded.error());
  }
  std::vector<provider::StreamEvent> events = std::move(*bounded);
  if (diagnostics) {
    provider::ResponseSummary summary = provider::SummarizeResponse(events);
    PromptCacheUsage usage;
    // Usage is gathered by replaying the converted events through the observer that Stream feeds
    // live.
    for (const provider::StreamEvent& e : events) usage.ObserveEvent(e.Raw);
    Object attrs{{"diagnostic_call_id", call.callID},
                 {"request_id", requestID},
                 {"duration_ms", millisSince(call.start)},
                 {"response_sections", Value::StringListOf(summary.Sections())},
                 {"stop_reason", summary.StopReason()}};
    setCapturedBody(attrs, reply->Text, call.captureLimit);
    attrs.Set("prompt_cache", observePromptCacheResponseWithConfig(usage, request.PromptCache));
    emitDiagnostic(options_, "response_complete", attrs);
  }
  return events;
}

}  // namespace quarn::diredizar
