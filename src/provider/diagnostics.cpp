/*
 * Turns settings, raw response headers, bodies and events of a provider call into short values fit
 * for logs and diagnostics. Debug lines are gated by the environment, and body text passes through
 * a byte limit that DebugBodyDiagnosticLimit reads and the trimming and appending functions apply.
 * Blank input is treated as absent throughout, so callers get an empty value instead of blanks.
 * The fallback call counter is the one piece of mutable state shared between calls; a
 * ResponseSummary keeps its own flags and is filled event by event.
 */
#include "provider/diagnostics.h"

#include <unistd.h>

#include <array>
#include <atomic>

#include "observability/execution.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "platform/url/url.h"
#include "provider/errors.h"

namespace quarn::provider {
namespace {

// Shared by concurrent calls and touched only through an atomic add, so two fallback ids made in
// the same nanosecond still differ.
std::atomic<uint64_t> localCallCounter{0};

// The first value of |name| (any case), or nullptr.
const std::string* headerValue(std::span<const HeaderField> headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (platform::EqualFold(field.first, name)) return &field.second;
  }
  return nullptr;
}

}  // namespace

// A name set to something not truthy does not veto the later ones: debug lines are on as soon as
// one of the four is truthy.
bool debugEnabled() {
  for (std::string_view name : {kEnvProviderDebug, kEnvAgentSDKDebug, kEnvDebugSDK, kEnvDebug}) {
    if (auto value = platform::Getenv(name); value && env::Truthy(*value)) return true;
  }
  return false;
}

// Trimming the message first keeps a trailing line break in it from producing an empty line; line
// breaks inside it stay.
void writeDebugLine(std::string_view message) {
  std::string line = platform::FormatRFC3339Nano(platform::Now().UTC());
  line += " [PROVIDER DEBUG] ";
  line += platform::TrimSpaceView(message);
  line += '\n';
  // One write keeps lines of concurrent tasks whole; a failure has nowhere to go.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int64_t DebugBodyDiagnosticLimit(const env::Map& environment) {
  const std::string value = env::FirstNonEmpty(environment, {kEnvProviderDebugBody});
  if (value.empty()) return -1;
  // Tested before the number parse, so a number that Truthy accepts selects the default limit and
  // not its own value.
  if (env::Truthy(value)) return kDefaultDebugBodyLimit;
  const std::string lower = platform::ToLower(value);
  if (lower == "all" || lower == "full" || lower == "complete") return 0;
  platform::IntParse parsed = platform::ParseInt(value);
  // A numeric 0 or a negative number means no body; the whole body is reached only through the
  // words above.
  if (!parsed.ok() || parsed.value < 1) return -1;
  return parsed.value;
}

platform::TruncatedText TrimDiagnosticBody(std::string_view body, int64_t limit) {
  std::string_view trimmed = platform::TrimSpaceView(body);
  // Only a positive limit cuts, so the -1 for "no body" has to be handled before this call. The
  // sign test also comes before the cast, which would turn -1 into a huge number. For example,
  // "abcdef" with limit 4 gives "abcd" and true.
  if (limit > 0 && static_cast<uint64_t>(limit) < trimmed.size()) {
    return {std::string(trimmed.substr(0, static_cast<size_t>(limit))), true};
  }
  return {std::string(trimmed), false};
}

platform::TruncatedText DiagnosticBody(std::string_view body, int64_t limit) {
  return TrimDiagnosticBody(body, limit);
}

bool AppendDiagnosticBody(std::string& captured, std::string_view piece, int64_t limit) {
  std::string_view trimmed = platform::TrimSpaceView(piece);
  if (trimmed.empty()) return false;
  const bool newline = !captured.empty();
  if (limit > 0) {
    const auto max = static_cast<uint64_t>(limit);
    // Besides reporting the cut, this return keeps the subtraction below from wrapping around when
    // |captured| is already at or over the limit.
    if (captured.size() >= max) return true;
    const size_t room = static_cast<size_t>(max - captured.size());
    // The separating line break counts against the limit. With "abc" captured and limit 6 the room
    // is 3: "de" fits exactly and is no cut, while "defg" is shortened to a line break and "de".
    if ((newline ? 1 : 0) + trimmed.size() > room) {
      std::string addition = newline ? "\n" : "";
      addition += trimmed;
      captured += std::string_view(addition).substr(0, room);
      return true;
    }
  }
  if (newline) captured += '\n';
  captured += trimmed;
  return false;
}

std::string NewDiagnosticCallID() { return NewDiagnosticCallIDWith(&platform::RandomHex); }

std::string NewDiagnosticCallIDWith(platform::Result<std::string> (*randomHex)(size_t)) {
  if (randomHex != nullptr) {
    if (auto id = randomHex(16)) return std::move(*id);
  }
  // fetch_add returns the value before the addition, so the first id ends in 1. Relaxed order is
  // enough because only the number's uniqueness matters.
  const uint64_t n = localCallCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("local-{}-{}", platform::Now().UnixNano(), n);
}

std::string ResponseRequestID(std::span<const HeaderField> headers, std::string_view vendorHeader) {
  for (std::string_view name : {kHeaderRequestID, kHeaderXRequestID, vendorHeader}) {
    if (name.empty()) continue;
    // Only the first field of a name is looked at: when it is blank, the search goes on with the
    // next name, not with a repeated field.
    if (const std::string* value = headerValue(headers, name)) {
      if (std::string_view v = platform::TrimSpaceView(*value); !v.empty()) return std::string(v);
    }
  }
  return "";
}

jsonvalue::StringMap ResponseHeaders(std::span<const HeaderField> headers) {
  jsonvalue::StringMap kept;
  for (std::string_view name : {kHeaderRetryAfter, kHeaderShouldRetry}) {
    if (const std::string* value = headerValue(headers, name)) {
      if (std::string_view v = platform::TrimSpaceView(*value); !v.empty()) kept.emplace(name, v);
    }
  }
  return kept;
}

std::string DiagnosticEndpoint(std::string_view url) {
  auto parsed = platform::ParseURL(platform::TrimSpaceView(url));
  if (!parsed) return "";
  parsed->user.reset();
  parsed->rawQuery.clear();
  parsed->forceQuery = false;
  parsed->fragment.clear();
  parsed->rawFragment.clear();
  return parsed->String();
}

jsonvalue::Object DiagnosticExecutionAttributes(const platform::Context& ctx,
                                                const jsonvalue::Object& attributes,
                                                const Request& request) {
  std::string source;
  if (request.PromptCache) source = platform::TrimSpace(request.PromptCache->QuerySource);
  // A blank QuerySource counts as missing, so the metadata is still consulted.
  if (source.empty()) source = jsonvalue::TrimmedStringValue(request.Metadata.Get("source"));
  return observability::WithExecutionAttributes(ctx, attributes, source);
}

// The flags are only ever set, so repeated events do no harm. A block's start is enough to count
// it, even if no delta follows; other event types and other delta types leave the summary as it
// was.
void ResponseSummary::Observe(std::string_view type, const jsonvalue::Object& event) {
  if (type == kEventMessageDelta) {
    std::string reason = jsonvalue::TrimmedStringValue(event.Get("delta").Get("stop_reason"));
    // A later reason replaces an earlier one, but a delta without a reason does not erase it.
    if (!reason.empty()) stopReason_ = std::move(reason);
  } else if (type == kEventContentBlockDelta) {
    const std::string delta = jsonvalue::TrimmedStringValue(event.Get("delta").Get("type"));
    if (delta == "text_delta" || delta == "input_json_delta") result_ = true;
    if (delta == "thinking_delta") reasoning_ = true;
  } else if (type == kEventContentBlockStart) {
    const std::string block = jsonvalue::TrimmedStringValue(event.Get("content_block").Get("type"));
    if (block.empty()) return;
    if (block == "thinking" || block == "redacted_thinking") {
      reasoning_ = true;
    } else {
      result_ = true;
    }
  }
}

std::vector<std::string> ResponseSummary::Sections() const {
  std::vector<std::string> out;
  if (reasoning_) out.emplace_back("reasoning");
  if (result_) out.emplace_back("result");
  return out;
}

ResponseSummary SummarizeResponse(std::span<const StreamEvent> events) {
  ResponseSummary summary;
  for (const StreamEvent& e : events) summary.Observe(e.Type, e.Raw);
  return summary;
}

}  // namespace quarn::provider
