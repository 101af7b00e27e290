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
  std::string ToolName;
  std::string ToolUseID;
  jsonvalue::Object ToolInput;  // shared with the message; never null
};

struct ResultMessage {
  std::string Subtype;  // stored as found
  int64_t DurationMS = 0;
  int64_t DurationAPIMS = 0;
  bool IsError = false;
  int64_t NumTurns = 0;
  std::string Result;  // the final text of the turn
  jsonvalue::Value StopReason;
  std::string TerminalReason;
  double TotalCostUSD = 0;  // US dollars
  jsonvalue::Object Usage;
  // "model_usage", else "modelUsage"; null when neither is present.
  jsonvalue::Object ModelUsage;
  std::vector<PermissionDenial> PermissionDenials;
  std::vector<std::string> Errors;
  jsonvalue::Value StructuredOutput;
  std::string FastModeState;
  jsonvalue::Object Additional;  // the whole message object (shared)

  // The record's own JSON form; keys left out when empty, zero or false.
  jsonvalue::Object ToMap() const;
};

// Reads a "result" message object; never fails.
ResultMessage DecodeResultMessage(const jsonvalue::Object& message);

}  // namespace quarn::protocol
