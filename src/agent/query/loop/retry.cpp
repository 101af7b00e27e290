/*
 * Decides what follows a failed model call. An error is first classed as retryable or not from its
 * transport kind, the server's hint header, the status code and the overload text;
 * Loop::providerRetryRecovery then turns a retryable one into a delayed retry or a switch to the
 * fallback model, with the notice to show. The counters are passed in and handed back in the
 * decision, so the caller has to store them. The rest asks for the whole answer without streaming,
 * which is tried only while the broken attempt has left no assistant content and no tool activity.
 */
#include "agent/query/loop/retry.h"

#include <cmath>
#include <random>

#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "platform/env/env.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "provider/answer_bounds.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

constexpr std::string_view kProviderDiredizar = "diredizar";
constexpr std::string_view kTransportRetryIDPrefix = "provider-transport-retry-";
constexpr std::string_view kAPIRetryIDPrefix = "provider-api-retry-";
constexpr std::string_view kModelFallbackIDPrefix = "provider-model-fallback-";

std::string processEnv(std::string_view name) {
  return platform::TrimSpace(platform::Getenv(name).value_or(""));
}

// A decimal integer of at least |min|.
std::optional<int64_t> envInteger(std::string_view name, int64_t min) {
  // Unset, blank, unparsable and too small values all give nullopt, so callers fall through to the
  // next setting or the default. With min 0, "0" is accepted and "-1" is not.
  const std::string text = processEnv(name);
  if (text.empty()) return std::nullopt;
  auto parsed = platform::ParseInt(text);
  if (!parsed.ok() || parsed.value < min) return std::nullopt;
  return parsed.value;
}

// Takes digits with at most one dot and at least one digit: "1.5" and ".5" pass, while "-1",
// "1e3", "." and an HTTP date do not.
bool isDecimalNumber(std::string_view text) {
  bool digit = false;
  bool dot = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Each thread has its own engine, seeded once, so concurrent retries can draw numbers without a
// lock.
double defaultRandomUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

const provider::APIError* providerAPIError(const platform::Error& err) {
  return err.As<provider::APIError>();
}

// The server's hint is weighed before the status. "true" retries any status, even 400. "false"
// ends the matter, except for a 5xx of the one provider named here, which goes on to the ordinary
// rules and is retried by them.
bool shouldRetryProviderAPIError(const provider::APIError* err) {
  if (!err) return false;
  const std::string hint = platform::ToLower(err->Header(provider::kHeaderShouldRetry));
  if (hint == "true") return true;
  if (hint == "false" &&
      !(platform::EqualFold(err->Provider, kProviderDiredizar) && err->StatusCode >= 500)) {
    return false;
  }
  // Tested apart from the status codes because the text alone can tell of an overload, whatever
  // status came with it.
  if (isProviderOverloadError(*err)) return true;
  const int s = err->StatusCode;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

bool isProviderOverloadError(const provider::APIError& err) {
  if (err.StatusCode == 529) return true;
  const std::string text =
      platform::ToLower(platform::TrimSpace(err.Type + " " + err.Message + " " + err.Body));
  return text.find("overloaded") != std::string::npos;
}

bool isRetryableProviderError(const platform::Error& err) {
  if (provider::IsRetryableTransportError(err)) return true;
  if (const auto* api = providerAPIError(err)) return shouldRetryProviderAPIError(api);
  return false;
}

platform::Duration retryAfterDelay(std::string_view value) {
  const std::string_view text = platform::TrimSpaceView(value);
  if (!isDecimalNumber(text)) return {};
  const auto parsed = platform::ParseFloat(text);
  if (!parsed.ok() || !std::isfinite(parsed.value) || parsed.value <= 0) return {};
  // A hint is the server's wish, bounded so that one header cannot stall the
  // turn for hours.
  if (parsed.value >= kMaxRetryAfterDelay.Seconds()) return kMaxRetryAfterDelay;
  // Below the cap the product stays under 6e10, so the cast cannot overflow; 1.5 gives 1500000000
  // nanoseconds.
  return platform::Duration(static_cast<int64_t>(parsed.value * 1e9));
}

// The provider's own variable wins over the general one, and an invalid value there does not end
// the search. 0 is valid and rules out delayed retries, since retry 1 is then already over the
// limit.
int64_t providerMaxRetries() {
  if (auto n = envInteger(kEnvProviderMaxRetries, 0)) return *n;
  if (auto n = envInteger(kEnvMaxRetries, 0)) return *n;
  return kDefaultProviderMaxRetries;
}

platform::Duration providerRetryBaseDelay() {
  if (auto n = envInteger(kEnvProviderRetryBaseDelayMS, 0)) {
    // Clamped so that the doubling below cannot overflow.
    return *n >= kMaxProviderRetryDelayTerm.Milliseconds() ? kMaxProviderRetryDelayTerm
                                                            : *n * platform::Millisecond;
  }
  return kDefaultProviderRetryBaseDelay;
}

platform::Duration providerRetryDelay(int64_t retry, const platform::Error& err,
                                      const RandomUnit& random) {
  if (const auto* api = providerAPIError(err)) {
    // A usable hint replaces the backoff altogether: it gets no jitter and ignores the retry
    // number. Anything else yields zero here and falls through to the computed delay.
    if (auto hinted = retryAfterDelay(api->Header(provider::kHeaderRetryAfter));
        hinted > platform::Duration()) {
      return hinted;
    }
  }
  const platform::Duration base = providerRetryBaseDelay();
  if (base <= platform::Duration()) return {};
  platform::Duration term = base;
  // With the 500 ms default, retry 1 waits 500 ms, retry 2 waits 1 s and retry 7 waits 32 s,
  // before jitter. Stopping at the bound keeps a large retry number from overflowing the term; one
  // that jumps past it, such as 20 s doubled to 40 s, is cut back by the next line.
  for (int64_t i = 1; i < retry && term < kMaxProviderRetryDelayTerm; ++i) term = term * 2;
  if (term > kMaxProviderRetryDelayTerm) term = kMaxProviderRetryDelayTerm;
  double r = random ? random() : defaultRandomUnit();
  // The negated test also catches NaN from a caller's function, which would pass a plain r < 0.
  if (!(r >= 0) || r >= 1) r = 0;
  // For a term of 8 s and r = 0.5 this adds 1 s, so the wait is 9 s. The spread keeps clients that
  // failed together from coming back together.
  const auto jitter = static_cast<int64_t>(r * 0.25 * static_cast<double>(term.Nanoseconds()));
  return term + platform::Duration(jitter);
}

platform::Result<void> sleepProviderRetry(const platform::Context& ctx, platform::Duration delay) {
  if (delay <= platform::Duration()) return {};
  if (ctx.WaitFor(delay.ToChrono())) return platform::Fail(ctx.Err().value_or(platform::Canceled()));
  return {};
}

protocol::ReceivedMessage providerRetryMessage(std::string_view sessionID, std::string_view model,
                                               const platform::Error& err, int64_t retry,
                                               int64_t limit, platform::Duration delay) {
  // An error can be a transport failure and carry an APIError as well. The transport side then
  // decides the category and the id prefix, while the details and the status still come from the
  // APIError.
  const bool transport = provider::IsRetryableTransportError(err);
  const auto* api = providerAPIError(err);
  std::string category(provider::kCategoryServerError);
  std::string details;
  if (!transport && api) category = api->Category();
  if (api) {
    details = firstProviderString({api->Message, api->Body, api->Error()});
  } else {
    details = firstProviderString({err.message(), kProviderRequestFailed});
  }
  Object object{{"type", protocol::kMessageSystem},
                {"subtype", protocol::kSystemAPIRetry},
                {"session_id", sessionID},
                {"uuid", std::string(transport ? kTransportRetryIDPrefix : kAPIRetryIDPrefix) +
                             randomQueryID()},
                {"attempt", retry},
                {"max_retries", limit},
                {"retry_delay_ms", delay.Milliseconds()},
                {"error", category},
                {"error_details", platform::TrimSpace(details)},
                {"model", platform::TrimSpace(model)}};
  if (api && api->StatusCode > 0) object.Set("error_status", int64_t{api->StatusCode});
  return decodeSyntheticMessage(object);
}

protocol::ReceivedMessage providerModelFallbackMessage(std::string_view sessionID,
                                                       std::string_view model,
                                                       std::string_view fallbackModel) {
  const std::string from = platform::TrimSpace(model);
  const std::string to = platform::TrimSpace(fallbackModel);
  Object object{{"type", protocol::kMessageSystem},
                {"subtype", protocol::kSystemInformational},
                {"session_id", sessionID},
                {"uuid", std::string(kModelFallbackIDPrefix) + randomQueryID()},
                {"content", "Switched to " + to + " due to high demand for " + from},
                {"level", "warning"},
                {"model", from},
                {"fallback_model", to}};
  return decodeSyntheticMessage(object);
}

// --- Loop -----------------------------------------------------------------

ProviderRetryDecision Loop::providerRetryRecovery(std::string_view sessionID,
                                                  std::string_view model,
                                                  const platform::Error& err, int64_t retryCount,
                                                  int64_t overloadCount) {
  if (!isRetryableProviderError(err)) return {};
  int64_t overloads = 0;
  const auto* api = providerAPIError(err);
  if (api && isProviderOverloadError(*api)) {
    // The query source's policy can rule out retries of an overload; other errors do not meet this
    // check.
    if (!querySourcePolicyFor(config_.QuerySource()).OverloadRetry) return {};
    overloads = overloadCount + 1;
    // Overloads count in a row, since another kind of failure hands back 0. With the threshold of
    // 3, incoming counts 0 and 1 lead to ordinary retries, and 2 makes this the third and switches
    // the model.
    if (auto fallback = providerFallbackModel(model);
        !fallback.empty() && overloads >= kOverloadsBeforeFallback) {
      // Delay, Attempt and OverloadCount stay zero, and the caller takes them over, so the new
      // model is asked at once with its full number of retries. The retry limit is not consulted
      // for a switch.
      ProviderRetryDecision decision;
      decision.Message = providerModelFallbackMessage(sessionID, model, fallback);
      decision.FallbackModel = std::move(fallback);
      decision.Retry = true;
      return decision;
    }
  }
  const int64_t retry = retryCount + 1;
  const int64_t limit = providerMaxRetries();
  // With a limit of 10, a retryCount of 9 still gives retry 10, and 10 ends here with Retry false.
  if (retry > limit) return {};
  ProviderRetryDecision decision;
  // Computed once for both the notice and the wait, because jitter would make a second call
  // differ.
  decision.Delay = providerRetryDelay(retry, err);
  decision.Message = providerRetryMessage(sessionID, model, err, retry, limit, decision.Delay);
  decision.Attempt = retry;
  decision.OverloadCount = overloads;
  decision.Retry = true;
  return decision;
}

bool Loop::canRetryProviderAttempt(int64_t toolUsesStarted, int64_t toolResultsEmitted) {
  // A tool that has started may already have had effects, and asking the model again could run it
  // a second time.
  if (toolUsesStarted > 0 || toolResultsEmitted > 0) return false;
  std::lock_guard lock(mu_);
  return state_.Turn.PendingToolUses.empty();
}

void Loop::beginProviderRetryAttempt() {
  std::lock_guard lock(mu_);
  beginRecoveryAttemptLocked(AttemptMode::kRestart);
  syncTurnStateLocked();
}

std::vector<protocol::ReceivedMessage> Loop::providerRetryTombstones() {
  std::lock_guard lock(mu_);
  return drainOrphanedAssistantTombstonesLocked();
}

std::string Loop::providerFallbackModel(std::string_view currentModel) const {
  const std::string fallback = platform::TrimSpace(conversation_->Model().Clone().FallbackModel);
  // Once the loop runs on the fallback, this gives an empty name, so further overloads lead to
  // ordinary retries instead of another switch to the same model.
  if (fallback.empty() || platform::EqualFold(fallback, platform::TrimSpace(currentModel))) {
    return {};
  }
  return fallback;
}

// --- The non-streaming fallback ---------------------------------------------

bool nonStreamingFallbackDisabled() {
  const std::string value = platform::ToLower(processEnv(kEnvDisableNonStreamingFallback));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

bool isNonStreamingFallbackError(const platform::Error* err) {
  if (!err) return false;
  if (provider::IsRetryableRequestTransportError(*err)) return false;
  // A whole answer would pass the same bound.
  if (err->As<provider::AnswerLimitError>()) return false;
  const auto* api = providerAPIError(*err);
  // Without an APIError the fallback is worth a try; with one, only status 0 or 404 qualifies. A
  // 429 or 500 is left to the retry rules.
  if (!api) return true;
  return api->StatusCode == 0 || api->StatusCode == 404;
}

platform::Duration nonStreamingFallbackTimeout() {
  if (auto ms = envInteger(kEnvAPITimeoutMS, 1)) {
    // A number too large for a Duration gives the default instead of overflowing in the
    // multiplication.
    if (*ms < platform::Duration::Max().Milliseconds()) return *ms * platform::Millisecond;
  }
  return kDefaultNonStreamingFallbackTimeout;
}

provider::Request nonStreamingFallbackRequest(const provider::Request& request) {
  provider::Request copy = request;
  if (copy.MaxTokens < 1 || copy.MaxTokens > kNonStreamingFallbackMaxTokens) {
    copy.MaxTokens = kNonStreamingFallbackMaxTokens;
  }
  // Has to follow the limit above: a limit of 128000 is cut to 64000, and a budget of 100000 then
  // becomes 63999.
  if (copy.Thinking && copy.Thinking->BudgetTokens >= copy.MaxTokens) {
    provider::ThinkingConfig thinking = *copy.Thinking;
    thinking.BudgetTokens = copy.MaxTokens - 1;
    copy.Thinking = thinking;
  }
  return copy;
}

provider::NonStreamingClient* nonStreamingClientForFallback(
    const platform::Context& ctx, provider::Client* client, AssistantContentAccumulator& accumulator,
    int64_t toolUsesStarted, int64_t toolResultsEmitted, const platform::Error* streamError) {
  if (ctx.Done() || nonStreamingFallbackDisabled()) return nullptr;
  auto* completer = dynamic_cast<provider::NonStreamingClient*>(client);
  // With content already taken in, a whole answer would repeat it.
  if (!completer || accumulator.HasAssistantContent()) return nullptr;
  if (toolUsesStarted > 0 || toolResultsEmitted > 0) return nullptr;
  return isNonStreamingFallbackError(streamError) ? completer : nullptr;
}

bool isBrokenStreamError(const platform::Error& err) {
  if (err.As<provider::StreamNoEventsError>()) return true;
  return provider::IsRetryableTransportError(err) && !provider::IsRetryableRequestTransportError(err);
}

NonStreamingFallbackResult MaybeRunNonStreamingFallback(
    const platform::Context& ctx, provider::Client* client, AssistantContentAccumulator& accumulator,
    int64_t toolUsesStarted, int64_t toolResultsEmitted, const provider::EventHandler& handler,
    const provider::Request& request, const platform::Error* streamError,
    const std::function<platform::Result<void>()>& beforeCall) {
  auto* completer = nonStreamingClientForFallback(ctx, client, accumulator, toolUsesStarted,
                                                  toolResultsEmitted, streamError);
  if (!completer) return {};
  if (beforeCall) {
    if (auto r = beforeCall(); !r) return {true, r.error()};
  }
  auto [child, cancel] = platform::WithTimeout(ctx, nonStreamingFallbackTimeout().ToChrono());
  platform::ScopeExit guard([&cancel] { cancel(); });
  auto events = completer->Complete(child, nonStreamingFallbackRequest(request));
  if (!events) {
    // A client that declines counts as a fallback that did not run, so the caller goes on with the
    // stream's error.
    if (events.error().Is(provider::ErrNonStreamingUnsupported())) return {};
    return {true, events.error()};
  }
  // The events go through the same handler as streamed ones, so messages are shown and tools
  // started in the same way. The first failure of the handler ends the replay.
  for (const auto& event : *events) {
    if (auto handled = handler(event); !handled) return {true, handled.error()};
  }
  return {true, std::nullopt};
}

}  // namespace quarn::loop
