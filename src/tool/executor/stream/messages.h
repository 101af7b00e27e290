#pragma once

// The scheduler's own tool-use and execution error results, the texts of its
// results and the thinning of shell progress; plain functions. The rest of
// its messages are in messages_internal.h.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::stream {

inline constexpr std::string_view kToolUseErrorOpen = "<tool_use_error>";
inline constexpr std::string_view kToolUseErrorClose = "</tool_use_error>";
inline constexpr std::string_view kMalformedToolInput = "Tool input was not valid JSON";
inline constexpr std::string_view kInternalKindKey = "_quarn_internal_kind";
inline constexpr std::string_view kMalformedToolInputKind = "malformed_tool_input";
inline constexpr std::string_view kUserRejectedToolUse = "User rejected tool use";
// Addressed to the model when the user's interruption stopped a tool use.
inline constexpr std::string_view kToolUseRejection =
    "The user does not want to go ahead with this tool use, so it was rejected (if it was a file "
    "edit, the new text was not written to the file). Stop what you are doing and wait for the "
    "user to tell you how to proceed.";
inline constexpr std::string_view kNoResultMessage = "tool result has no message";
inline constexpr std::string_view kBashProgress = "bash_progress";
inline constexpr std::string_view kPowerShellProgress = "powershell_progress";
inline constexpr double kShellProgressIntervalSeconds = 30;

enum class CancelReason { kSiblingError, kUserInterrupted };

tool::ExecutionResult syntheticToolUseError(std::string_view content, std::string_view plain,
                                            const tool::Request& request,
                                            const tool::Definition& definition);
// |error| may be null.
tool::ExecutionResult syntheticToolExecutionError(const platform::Error* error,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition);

// Shell progress thinned to one message per 30 s of the tool's elapsed time.
struct ShellProgressClock {
  double Last = 0;
  bool Has = false;
  bool Keep(const tool::ProgressUpdate& update);
};

}  // namespace quarn::stream
