#pragma once

// What the model clients use to report their calls: debug lines on standard
// error, how much of a body goes into diagnostics, call and request ids,
// retry hints, an endpoint text safe to log, execution attributes and a
// summary of what a response contained.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::provider {

// Read from the process environment on every call, in this order; the first
// truthy one switches debug lines on.
inline constexpr std::string_view kEnvProviderDebug = "QUARN_PROVIDER_DEBUG";
inline constexpr std::string_view kEnvAgentSDKDebug = "QUARN_AGENT_SDK_DEBUG";
inline constexpr std::string_view kEnvDebugSDK = "DEBUG_SDK";
inline constexpr std::string_view kEnvDebug = "DEBUG";
// The body capture limit: session map first, then the process environment.
inline constexpr std::string_view kEnvProviderDebugBody = "QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY";

// A truthy body switch captures at most this many bytes.
inline constexpr int64_t kDefaultDebugBodyLimit = 16384;

// Whether provider debug lines are on.
bool debugEnabled();
// Writes "<RFC 3339 UTC time with nanoseconds> [PROVIDER DEBUG] <trimmed
// message>\n" to standard error in one write.
void writeDebugLine(std::string_view message);

// Formats and writes one debug line when debug lines are on; nothing is
// formatted when they are off.
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!debugEnabled()) return;
  writeDebugLine(fmt::format(format, std::forward<Args>(args)...));
}

// -1: no body in diagnostics; 0: the whole body; n > 0: at most n bytes.
// Truthy reads 16384, "all", "full" and "complete" read 0, a decimal integer
// of at least 1 is itself, anything else (unset included) is -1.
int64_t DebugBodyDiagnosticLimit(const env::Map& environment);

// The trimmed body, cut to its first |limit| bytes when 0 < limit < size,
// and whether it was cut.
platform::TruncatedText TrimDiagnosticBody(std::string_view body, int64_t limit);
platform::TruncatedText DiagnosticBody(std::string_view body, int64_t limit);
// Adds the trimmed |piece| to |captured| on a line of its own, within
// |limit| bytes when limit > 0; returns whether anything was cut off. A blank
// piece adds nothing and cuts nothing.
bool AppendDiagnosticBody(std::string& captured, std::string_view piece, int64_t limit);

// A fresh id for one provider call: 32 lower-case hex digits from 16 random
// bytes, or "local-<unix nanoseconds>-<counter>" when the random source fails.
std::string NewDiagnosticCallID();
// The same with an injected random source (hex digits for n bytes).
std::string NewDiagnosticCallIDWith(platform::Result<std::string> (*randomHex)(size_t));

// One response header field; names compare without case.
using HeaderField = std::pair<std::string, std::string>;

inline constexpr std::string_view kHeaderRequestID = "request-id";
inline constexpr std::string_view kHeaderXRequestID = "x-request-id";
inline constexpr std::string_view kHeaderDiredizarRequestID = "diredizar-request-id";

// The first non-blank trimmed value of "request-id", "x-request-id" and
// |vendorHeader|, in this order; "" for no headers.
std::string ResponseRequestID(std::span<const HeaderField> headers, std::string_view vendorHeader);
// The trimmed non-blank values of "retry-after" and "x-should-retry" under
// those names; empty when neither is present.
jsonvalue::StringMap ResponseHeaders(std::span<const HeaderField> headers);

// The trimmed URL without user information, query and fragment; "" when it
// does not parse.
std::string DiagnosticEndpoint(std::string_view url);

// A copy of |attributes| with the execution attributes of the call carried
// by |ctx|; the query source is the request's prompt-cache QuerySource, else
// its Metadata "source".
jsonvalue::Object DiagnosticExecutionAttributes(const platform::Context& ctx,
                                                const jsonvalue::Object& attributes,
                                                const Request& request);

// What one response contained; belongs to the one call that fills it.
class ResponseSummary {
 public:
  // Takes note of one event; objects that are missing or of the wrong kind
  // read as empty.
  void Observe(std::string_view type, const jsonvalue::Object& event);
  // "reasoning" when the response held thinking, then "result" when it held
  // text, tool use or any other block.
  std::vector<std::string> Sections() const;
  // The last non-empty "stop_reason" seen.
  const std::string& StopReason() const { return stopReason_; }

 private:
  bool reasoning_ = false;
  bool result_ = false;
  std::string stopReason_;
};

// Every event observed in order (for non-streaming answers).
ResponseSummary SummarizeResponse(std::span<const StreamEvent> events);

}  // namespace quarn::provider
