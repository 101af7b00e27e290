#pragma once

// The loop's answer to a failed model call: the non-streaming fallback for a
// stream that broke before it produced anything, and the retry decision with
// its delay, its limit and its notices. Settings are read from the process
// environment each time they are needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/query/loop/accumulator.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "provider/client.h"
#include "provider/errors.h"
#include "provider/request.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

inline constexpr std::string_view kEnvProviderMaxRetries = "QUARN_PROVIDER_MAX_RETRIES";
inline constexpr std::string_view kEnvMaxRetries = "QUARN_MAX_RETRIES";
inline constexpr std::string_view kEnvProviderRetryBaseDelayMS = "QUARN_PROVIDER_RETRY_BASE_DELAY_MS";
inline constexpr std::string_view kEnvDisableNonStreamingFallback =
    "QUARN_DISABLE_NONSTREAMING_FALLBACK";
inline constexpr std::string_view kEnvAPITimeoutMS = "API_TIMEOUT_MS";

inline constexpr int64_t kDefaultProviderMaxRetries = 10;
inline constexpr platform::Duration kDefaultProviderRetryBaseDelay = 500 * platform::Millisecond;
inline constexpr platform::Duration kMaxProviderRetryDelayTerm = 32 * platform::Second;
// The longest wait a "retry-after" hint may ask for.
inline constexpr platform::Duration kMaxRetryAfterDelay = 60 * platform::Second;
inline constexpr platform::Duration kDefaultNonStreamingFallbackTimeout = 300 * platform::Second;
inline constexpr int64_t kNonStreamingFallbackMaxTokens = 64000;
inline constexpr int kOverloadsBeforeFallback = 3;

inline constexpr std::string_view kStreamNoEventsReason =
    "stream ended before content_block_stop or message_delta";

// A uniform random number in [0, 1).
using RandomUnit = std::function<double()>;

struct ProviderRetryDecision {
  protocol::ReceivedMessage Message;  // "api_retry", or "informational" for a switch
  std::string FallbackModel;          // set only for a switch
  platform::Duration Delay;
  int64_t Attempt = 0;        // the caller's new retry counter
  int64_t OverloadCount = 0;  // the caller's new overload counter
  bool Retry = false;
};

// The APIError anywhere in the chain, or nullptr.
const provider::APIError* providerAPIError(const platform::Error& err);
bool isRetryableProviderError(const platform::Error& err);
bool shouldRetryProviderAPIError(const provider::APIError* err);
bool isProviderOverloadError(const provider::APIError& err);

// The wait before retry |retry| (1-based): a bounded "retry-after" hint, else
// the base doubled per retry up to 32 s plus up to a quarter of jitter.
platform::Duration providerRetryDelay(int64_t retry, const platform::Error& err,
                                      const RandomUnit& random = {});
// A finite decimal number of seconds above 0, at most 60 s; 0 when the value
// is of any other form.
platform::Duration retryAfterDelay(std::string_view value);
int64_t providerMaxRetries();
platform::Duration providerRetryBaseDelay();

// Waits |delay| or until |ctx| ends; the context's error in the second case.
platform::Result<void> sleepProviderRetry(const platform::Context& ctx, platform::Duration delay);

protocol::ReceivedMessage providerRetryMessage(std::string_view sessionID, std::string_view model,
                                               const platform::Error& err, int64_t retry,
                                               int64_t limit, platform::Duration delay);
protocol::ReceivedMessage providerModelFallbackMessage(std::string_view sessionID,
                                                       std::string_view model,
                                                       std::string_view fallbackModel);

// The non-streaming fallback.
struct NonStreamingFallbackResult {
  bool Ran = false;
  std::optional<platform::Error> Error;  // of the fallback when it ran
};
bool nonStreamingFallbackDisabled();
bool isNonStreamingFallbackError(const platform::Error* err);
platform::Duration nonStreamingFallbackTimeout();
// A copy with MaxTokens in 1..64000 and a thinking budget below it.
provider::Request nonStreamingFallbackRequest(const provider::Request& request);
provider::NonStreamingClient* nonStreamingClientForFallback(
    const platform::Context& ctx, provider::Client* client, AssistantContentAccumulator& accumulator,
    int64_t toolUsesStarted, int64_t toolResultsEmitted, const platform::Error* streamError);
// Whether |err| tells of a stream that came and broke off (or brought no
// event), rather than of a request that could not be made.
bool isBrokenStreamError(const platform::Error& err);
// |beforeCall|, when given, runs once the fallback is chosen, before its
// call; its failure is the fallback's.
NonStreamingFallbackResult MaybeRunNonStreamingFallback(
    const platform::Context& ctx, provider::Client* client, AssistantContentAccumulator& accumulator,
    int64_t toolUsesStarted, int64_t toolResultsEmitted, const provider::EventHandler& handler,
    const provider::Request& request, const platform::Error* streamError,
    const std::function<platform::Result<void>()>& beforeCall = {});

}  // namespace quarn::loop
