#pragma once

// Small helpers of request building that several parts of the loop share:
// environment lookups, the query-source policy, JSON list normalisation,
// context-management payloads, the token-budget continuation payload and
// integer formatting with thousands separators. None keeps state.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/query/loop/normalized.h"
#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/context_usage.h"

namespace quarn::loop {

// The trimmed value of |name| when it is set: the session map first (a blank
// value counts and stops the lookup), then the process environment.
std::optional<std::string> EnvValueExists(const env::Map& env, std::string_view name);
// The session's environment map, or an empty one.
const env::Map& envOrEmpty(const std::optional<env::Map>& env);
// The first non-blank value that EnvValueExists finds, in the names' order.
std::string FirstEnvValue(const env::Map& env, std::initializer_list<std::string_view> names);
// False only for "0", "no", "off" or "false" (any case) of
// "QUARN_IS_FIRSTPARTY"; unset and blank count as first party.
bool FirstPartyProviderEnabled(const env::Map& env);

// What one query source asks of request building, retries and the request
// pipeline.
struct QuerySourcePolicy {
  bool OverloadRetry = false;
  bool BlockingLimitExempt = false;
  bool SkipCacheWrite = false;
  bool ToolResultBudget = false;
  bool ToolHistoryCleanupExempt = false;

  bool operator==(const QuerySourcePolicy&) const = default;
};
// The source is trimmed; blank is "sdk".
QuerySourcePolicy querySourcePolicyFor(std::string_view querySource);

// A list (plain or typed) as a deep copy; anything else an empty list and
// not a list.
ListRead NormalizeAnySlice(const jsonvalue::Value& value);

// {"edits": [...]} of |config|; none when absent or without edits.
std::optional<jsonvalue::Object> ContextManagementPayload(
    const std::optional<protocol::ContextManagementConfig>& config);
// The "edits" of every payload in order, deep-copied, in one payload; none
// when nothing was collected.
std::optional<jsonvalue::Object> mergeContextManagementPayloads(
    const std::vector<std::optional<jsonvalue::Object>>& payloads);

// The meta user message that continues a turn; "session_id" only for a
// non-blank id.
jsonvalue::Object BuildTokenBudgetContinuationPayload(std::string_view sessionID,
                                                      std::string_view text);

// Decimal with "," between groups of three digits: 1,000 and -1,000,000.
std::string FormatInt(int64_t value);

}  // namespace quarn::loop
