#pragma once

// Token usage of model calls in the Messages API form, its merge within one
// call and its sum over the calls of a query, and the price of each call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/result_message.h"

namespace quarn::loop {

inline constexpr std::string_view kUsageInputTokens = "input_tokens";
inline constexpr std::string_view kUsageCacheCreationInputTokens = "cache_creation_input_tokens";
inline constexpr std::string_view kUsageCacheReadInputTokens = "cache_read_input_tokens";
inline constexpr std::string_view kUsageCacheDeletedInputTokens = "cache_deleted_input_tokens";
inline constexpr std::string_view kUsageOutputTokens = "output_tokens";
inline constexpr std::string_view kUsageServerToolUse = "server_tool_use";
inline constexpr std::string_view kUsageCacheCreation = "cache_creation";
inline constexpr std::string_view kUsageSpeed = "speed";

inline constexpr int64_t kDefaultCostContextWindow = 200000;
inline constexpr int64_t kDefaultCostMaxOutputTokens = 32000;

// A new usage object with its 13 keys zeroed.
jsonvalue::Object emptyProviderUsage();
// Merge of one more partial usage of a streamed call: input and cache counts
// are replaced only by values above 0, every other key by the update's value.
jsonvalue::Object updateProviderUsage(const jsonvalue::Object& current,
                                      const jsonvalue::Object& update);
// The run's usage plus one call's usage.
jsonvalue::Object accumulateProviderUsage(const jsonvalue::Object& run,
                                          const jsonvalue::Object& call);
// Merge of nested usage objects: |add| sums integers, otherwise the update's
// values replace the base's.
jsonvalue::Object mergeProviderUsageObject(const jsonvalue::Object& base,
                                           const jsonvalue::Object& update, bool add);
int64_t webSearchRequestsFromUsage(const jsonvalue::Object& usage);

// Dollars per million tokens, and per web-search request.
struct ModelCost {
  double Input = 0;
  double Output = 0;
  double CacheWrite = 0;
  double CacheRead = 0;
  double WebSearch = 0;
};

// Trimmed, lower-cased, cut before the first "[" and trimmed again.
std::string normalizedCostModelName(std::string_view model);
ModelCost modelCostForUsage(std::string_view model, const jsonvalue::Object& usage);
double calculateUSDCost(std::string_view model, const jsonvalue::Object& usage);
int64_t effectiveCostContextWindow(int64_t window);
int64_t effectiveCostMaxOutputTokens(int64_t maxOutput);

// Cost and per-model usage of one run of the loop.
struct QueryCostState {
  jsonvalue::Object ModelUsage;  // null until the first priced call
  double TotalCostUSD = 0;

  // Prices and records one call under its trimmed model name; an empty usage
  // or a blank model records nothing.
  void observe(std::string_view model, const jsonvalue::Object& usage, int64_t contextWindow,
               int64_t maxOutputTokens);
  // A deep copy of ModelUsage.
  jsonvalue::Object usage() const;
};

// The JSON list of denials; null when there are none.
jsonvalue::List permissionDenialsPayload(const std::vector<protocol::PermissionDenial>& denials);

// The terminal result of a query whose cost reached |maxBudgetUSD|.
protocol::ReceivedMessage maxBudgetReachedResult(
    std::string_view sessionID, std::string_view model, int64_t numTurns,
    std::string_view resultText, const jsonvalue::Value& stopReason, double maxBudgetUSD,
    const jsonvalue::Object& runUsage, const QueryCostState& cost,
    const std::vector<protocol::PermissionDenial>& denials);

}  // namespace quarn::loop
