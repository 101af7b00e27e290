#pragma once

// The wire side of the Chat Completions calls, shared with the Responses
// transport: the event-stream reader, the errors of error events and error
// replies, request headers, diagnostics, and the events of a non-streaming
// reply.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/context/context.h"
#include "platform/io/io.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diagnostics.h"
#include "provider/openai/client.h"
#include "provider/request.h"

namespace quarn::openai {

inline constexpr std::string_view kReadStreamOperation = "read openai stream";
inline constexpr std::string_view kNoEventsReason = "openai SSE response had no events";
inline constexpr std::string_view kHeaderOpenAIRequestID = "openai-request-id";
// The cause of a stream that ended before its finish_reason.
inline constexpr std::string_view kErrStreamEndedBeforeFinish = "stream ended before finish_reason";

using ChunkHandler = std::function<platform::Result<void>(const jsonvalue::Object& chunk)>;

// Reads the "data" of every event of |body| and hands each JSON object to
// |handler|. Ends with success at the end of the body, at "[DONE]" (nothing
// after it is read), or when the handler returns EndOfInput; fails with
// "provider: decode openai stream event failed: <cause>" for data that is no
// JSON object, with streamError for an object holding "error", with the
// handler's error, or with a retryable TransportError of operation "read
// openai stream" when reading fails.
platform::Result<void> readSSE(platform::Reader& body, const ChunkHandler& handler);

// The APIError (no status) of a chunk that holds "error".
platform::Error streamError(const jsonvalue::Object& chunk);
// The APIError of a reply whose status is outside 200..299; an empty message
// becomes the body, then the status's reason phrase.
platform::Error openAIAPIError(int status, std::string_view requestID,
                               std::span<const provider::HeaderField> headers, std::string_view body);
std::string openAIErrorType(const jsonvalue::Object& body);
std::string openAIErrorMessage(const jsonvalue::Object& body);
// Trimmed, without empty texts and repeats (the first stays).
std::vector<std::string> nonEmptyUniqueStrings(std::span<const std::string> texts);

inline constexpr std::string_view kAcceptEventStream = "text/event-stream";
inline constexpr std::string_view kAcceptJSON = "application/json";

// Sets the headers of a call: content type, |accept|, the custom headers,
// the bearer key unless a custom "Authorization" is given, with |azureKey|
// also "api-key" unless a custom one is given, organisation and project.
void applyChatHeaders(const Options& options, platform::http::Headers& headers, std::string_view accept,
                      bool azureKey = false);

// One call of either protocol, ready to send.
struct OpenAICall {
  jsonvalue::Object body;
  std::string model;  // the resolved model
  std::shared_ptr<const std::string> bytes;
  std::string diagnosticEndpoint;
  platform::http::Request http;
  platform::TimePoint start;
  std::string callID;         // empty without a diagnostics handler
  int64_t captureLimit = -1;  // negative: no body capture
};

// The POST of |bytes| to |endpoint| with the call's headers; the start time
// is now, and with a diagnostics handler a call id and the capture limit
// are taken.
OpenAICall newOpenAICall(const Options& options, jsonvalue::Object body, std::string model, std::string bytes,
                         std::string endpoint, bool stream, bool azureKey);

// What one exchange names in its debug lines, its send failure and its
// "response_headers" diagnostic.
struct ExchangeLabels {
  std::string_view DebugPrefix;  // such as "[OpenAI]"
  std::string_view Operation;    // of the retryable send failure
  // The "response_cache" attribute of the reply headers; null for none.
  jsonvalue::Object (*ObserveCache)(const platform::http::Headers&) = nullptr;
};

// Sends the call and checks the status: "request_error" and a retryable
// TransportError when sending fails, "response_headers" for every reply,
// and for a status outside 200..299 "response_error" and openAIAPIError of
// the first 64 KiB of the body. |requestID| is set from the reply.
platform::Result<platform::http::Response> exchangeOpenAI(const Options& options, const platform::Context& ctx,
                                                          const OpenAICall& call, const ExchangeLabels& labels,
                                                          std::string& requestID);

// "endpoint", "model" and "diagnostic_call_id".
jsonvalue::Object callAttributes(const OpenAICall& call);
// "body" and "body_truncated" when |limit| is not negative.
void setCapturedBody(jsonvalue::Object& attrs, std::string_view body, int64_t limit);
int64_t millisSince(platform::TimePoint start);

// The reply body of a streamed call, sent by exchangeOpenAI, behind the
// stream-idle watchdog (which owns the body: both close together).
platform::Result<std::unique_ptr<platform::ReadCloser>> openOpenAIStream(const Options& options,
                                                                         const platform::Context& ctx,
                                                                         const OpenAICall& call,
                                                                         const ExchangeLabels& labels,
                                                                         std::string& requestID);
// Hands each event to |handler| after |summary| has seen it; |stopped| is
// set when the handler ends the stream early (EndOfInput).
provider::EventHandler summarizingHandler(provider::ResponseSummary& summary, const provider::EventHandler& handler,
                                          bool& stopped);

// The diagnostics of one streamed call, all of them only with a handler: the
// first event ("stream_first_event"), the events per type, the captured
// events, and at the end "stream_complete" or "stream_error".
class StreamDiagnostics {
 public:
  StreamDiagnostics(const Options& options, const OpenAICall& call, const std::string& requestID)
      : options_(options), call_(call), requestID_(requestID) {}
  bool enabled() const { return static_cast<bool>(options_.Diagnostics); }
  // "stream_first_event" with |eventTypes| as its "event_types".
  void First(jsonvalue::Value eventTypes) const;
  // Counts |event| under each of |types| and captures it.
  void Observe(const jsonvalue::Object& event, std::span<const std::string> types);
  void Finish(uint64_t eventCount, const std::optional<platform::Error>& failure,
              const provider::ResponseSummary& summary, const jsonvalue::Object& promptCache) const;

 private:
  const Options& options_;
  const OpenAICall& call_;
  const std::string& requestID_;  // set once the reply's head is read
  std::map<std::string, int64_t, std::less<>> typeCounts_;
  std::string captured_;
  bool truncated_ = false;
};

// "response_error" of a non-streaming call, with a handler.
void reportResponseError(const Options& options, const OpenAICall& call, std::string_view requestID,
                         const platform::Error& err);
// "response_complete" of a non-streaming call whose reply |body| decoded to
// |reply| and gave |events|, with a handler.
void reportResponseComplete(const Options& options, const OpenAICall& call, std::string_view requestID,
                            std::span<const provider::StreamEvent> events, std::string_view body,
                            const jsonvalue::Object& reply);

// Hands the event to the options' diagnostic handler under "provider.openai".
void emitDiagnostic(const Options& options, std::string_view event, const jsonvalue::Object& attributes);
// Trimmed, cut at 2048 bytes, every run of white space one blank; "<empty>"
// when nothing is left.
std::string trimDiagnosticBodyForLog(std::string_view body);

// "thinking", "text", "tool_calls", "finish" of the chunk's choices, or
// "chunk" for none of them.
std::set<std::string> openAIEventTypes(const jsonvalue::Object& chunk);

// The events of a non-streaming reply: one synthetic chunk of its first
// choice, through a stream adapter.
platform::Result<std::vector<provider::StreamEvent>> openAICompletionEvents(const jsonvalue::Object& reply,
                                                                            std::string_view model);
jsonvalue::List openAICompletionToolCalls(const jsonvalue::Value& calls);

}  // namespace quarn::openai
