#pragma once

// The scheduler's own results (tool-use error, malformed input, execution
// error, cancellation), the short description of a tool use, the decoding of
// a result into messages and the progress messages. Private to the
// scheduler; plain functions.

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
tool::ExecutionResult syntheticMalformedToolInputError(std::string_view detail,
                                                       const tool::Request& request,
                                                       const tool::Definition& definition);
// |error| may be null.
tool::ExecutionResult syntheticToolExecutionError(const platform::Error* error,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition);
// |erroredToolDescription| names the failed sibling ("" when unknown).
tool::ExecutionResult syntheticCancellationResult(CancelReason reason,
                                                  std::string_view erroredToolDescription,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition);

// The name, then the first non-blank "command", "file_path" or "pattern" in
// parentheses, cut to 40 bytes followed by "...".
std::string toolDescription(const tool::Request& request);

std::vector<protocol::ReceivedMessage> decodeExecutionResultMessages(
    const tool::ExecutionResult& result);
// The first user message holding the request's tool result; else the last.
size_t executionResultUpdateIndex(const std::vector<protocol::ReceivedMessage>& messages,
                                  const tool::ExecutionResult& result);

// Shell progress thinned to one message per 30 s of the tool's elapsed time.
struct ShellProgressClock {
  double Last = 0;
  bool Has = false;
  bool Keep(const tool::ProgressUpdate& update);
};

platform::Result<protocol::ReceivedMessage> buildToolProgressMessage(
    const tool::ProgressUpdate& update, const tool::Request& request,
    const tool::Definition& definition);

}  // namespace quarn::stream
