#pragma once

// Prompt-cache diagnostics: what the cacheable prefix of each request looks
// like, whether it changed since the previous request of the same caller,
// and, from the reply's usage, whether the cache read dropped enough to count
// as a cache break. Reporting only: nothing here changes a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::diredizar {

// Token counters of one call, folded from its stream events.
struct PromptCacheUsage {
  int64_t InputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheDeletedInputTokens = 0;
  int64_t OutputTokens = 0;

  // Folds the event's "usage" (the delta rule for "message_delta", the
  // maximum rule otherwise), then its "message"."usage" (maximum rule).
  void ObserveEvent(const jsonvalue::Object& event);
  bool operator==(const PromptCacheUsage&) const = default;
};

struct PromptCacheSnapshot {
  std::string PrefixHash;
  std::vector<std::string> MessageHashes;
};

// The memory of one tracking key.
struct PromptCacheTrackerBucket {
  int64_t Call = 0;
  PromptCacheSnapshot Previous;
  bool HasPrevious = false;
  std::vector<std::string> LastBreakReasons;
  int64_t PreviousReadTokens = 0;
  bool HasPreviousReadTokens = false;
  std::optional<std::chrono::steady_clock::time_point> PreviousRequestAt;
  std::chrono::nanoseconds LastRequestInterval{0};
  bool HasLastRequestInterval = false;
  bool CacheDeletionPending = false;
};

// The caller identity that a request's observations are kept under.
struct PromptCacheTrackingSource {
  std::string Key;
  bool Tracked = false;
  bool operator==(const PromptCacheTrackingSource&) const = default;
};

// One per client. Each operation holds the mutex for its whole run, hashing
// included; buckets are created at first use and never removed.
class PromptCacheTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  PromptCacheTracker();
  explicit PromptCacheTracker(Clock clock);  // a monotonic clock, for tests

  // The request-side observation of the final payload and the beta list sent.
  jsonvalue::Object observe(const jsonvalue::Object& payload,
                            const std::optional<provider::PromptCacheConfig>& settings,
                            std::span<const std::string> betas, bool segments);
  // The response-side observation of a call's counters.
  jsonvalue::Object observeResponse(const PromptCacheUsage& usage,
                                    const std::optional<provider::PromptCacheConfig>& settings);
  // Forgets the read baseline of the settings' key (after a compaction).
  void resetReadBaselineForConfig(const std::optional<provider::PromptCacheConfig>& settings);

 private:
  std::mutex mu_;
  std::map<std::string, PromptCacheTrackerBucket, std::less<>> buckets_;
  Clock clock_;
};

}  // namespace quarn::diredizar
