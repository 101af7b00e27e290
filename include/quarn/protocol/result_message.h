#pragma once

// The "result" message that closes every turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultErrorDuringExecution = "error_during_execution";
inline constexpr std::string_view kResultErrorMaxTurns = "error_max_turns";
inline constexpr std::string_view kResultErrorMaxBudgetUsd = "error_max_budget_usd";
inline constexpr std::string_view kResultErrorMaxStructuredOutputRetries =
    "error_max_structured_output_retries";
inline constexpr std::string_view kResultErrorHookStopped = "error_hook_stopped";

struct PermissionDenial {
  std::string toolName;
  std::string toolUseId;
  jsonvalue::Object toolInput;  // shared with the message; never null
};

struct ResultMessage {
  std::string subtype;  // stored as found
  int64_t durationMs = 0;
  int64_t durationApiMs = 0;
  bool isError = false;
  int64_t numTurns = 0;
  std::string result;  // the final text of the turn
  jsonvalue::Value stopReason;
  std::string terminalReason;
  double totalCostUsd = 0;  // US dollars
  jsonvalue::Object usage;
  // "model_usage", else "modelUsage"; null when neither is present.
  jsonvalue::Object modelUsage;
  std::vector<PermissionDenial> permissionDenials;
  std::vector<std::string> errors;
  jsonvalue::Value structuredOutput;
  std::string fastModeState;
  jsonvalue::Object additional;  // the whole message object (shared)

  // The record's own JSON form; keys left out when empty, zero or false.
  jsonvalue::Object ToMap() const;
};

// Reads a "result" message object; never fails.
ResultMessage DecodeResultMessage(const jsonvalue::Object& message);

}  // namespace quarn::protocol
