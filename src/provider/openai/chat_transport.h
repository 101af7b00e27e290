#pragma once

// The wire side of the Chat Completions calls, shared with the Responses
// transport: the event-stream reader, the errors of error events and error
// replies, request headers, diagnostics, and the events of a non-streaming
// reply.

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/headers.h"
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

// Sets the headers of a call: content type, |accept|, the custom headers,
// the bearer key unless a custom "Authorization" is given, organisation and
// project.
void applyChatHeaders(const Options& options, platform::http::Headers& headers, std::string_view accept);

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
