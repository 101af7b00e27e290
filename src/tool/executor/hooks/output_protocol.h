#pragma once

// How a hook answers: the hook output object that command, HTTP and callback
// hooks give, its event-specific part, the attachment messages that report a
// hook's outcome into the conversation and the system messages that report
// a run to the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/command_result.h"

namespace quarn::hooks {

inline constexpr std::string_view kHookSuccess = "hook_success";
inline constexpr std::string_view kHookBlockingError = "hook_blocking_error";
inline constexpr std::string_view kHookNonBlockingError = "hook_non_blocking_error";
inline constexpr std::string_view kHookCancelled = "hook_cancelled";
inline constexpr std::string_view kHookAdditionalContext = "hook_additional_context";
inline constexpr std::string_view kHookStoppedContinuation = "hook_stopped_continuation";
inline constexpr std::string_view kHookSystemMessage = "hook_system_message";

inline constexpr std::string_view kBlockedByHook = "Blocked by hook";

// Who ran and how: the identity every message of one run carries.
struct HookRunFacts {
  std::string_view Event;
  std::string_view DisplayName;
  std::string_view ToolUseID;
  std::string_view Command;  // the command label
  int ExitCode = 0;
  std::string_view Stdout;
  std::string_view Stderr;
  int64_t DurationMS = 0;
};

// {"type": "attachment", "attachment": {...}} with the nine keys of a hook
// attachment, then every key of |extra|.
jsonvalue::Object AttachmentMessage(std::string_view type, std::string_view hookName,
                                    std::string_view hookEvent, std::string_view toolUseID,
                                    std::string_view command, std::string_view stdoutText,
                                    std::string_view stderrText, int exitCode, int64_t durationMS,
                                    const jsonvalue::Object& extra = {});
// The attachment of |facts| with another type, exit code, stderr and extra keys.
jsonvalue::Object FactsAttachment(std::string_view type, const HookRunFacts& facts,
                                  const jsonvalue::Object& extra = {});

// The command trimmed, the rest unchanged.
CommandOutput NewCommandOutput(std::string_view command, std::string stdoutText,
                               std::string stderrText, int exitCode, bool succeeded);

// Applies a hook output object.
CommandResult ProcessCommandJSONOutput(const HookRunFacts& facts, const jsonvalue::Object& output);
// Applies its "hookSpecificOutput" object to |result|.
void applyHookSpecificOutput(CommandResult& result, const HookRunFacts& facts,
                             const jsonvalue::Object& output, const jsonvalue::Object& specific);

// The "action" (exactly "accept", "decline" or "cancel", trimmed) and
// "content" of an elicitation answer.
std::optional<protocol::ElicitationResponse> ParseElicitationResponse(
    const jsonvalue::Object& specific);
// Paths of "watchPaths": a list's texts, trimmed, blanks dropped; another
// present value as one trimmed path.
std::vector<std::string> WatchPaths(const jsonvalue::Value& value);

// The last output record, or an empty one.
CommandOutput LastCommandOutput(const std::vector<CommandOutput>& outputs);

jsonvalue::Object CommandStartedMessage(const jsonvalue::Object& payload, std::string_view hookID,
                                        std::string_view displayName, std::string_view event,
                                        std::string_view toolUseID);
std::optional<jsonvalue::Object> CommandProgressMessage(const jsonvalue::Object& payload,
                                                        std::string_view hookID,
                                                        std::string_view displayName,
                                                        std::string_view event,
                                                        std::string_view toolUseID,
                                                        const std::vector<CommandOutput>& outputs);
std::optional<jsonvalue::Object> CommandResponseMessage(
    const jsonvalue::Object& payload, std::string_view hookID, std::string_view displayName,
    std::string_view event, std::string_view toolUseID, std::string_view blockingError,
    const std::vector<CommandOutput>& outputs, bool preventContinuation,
    std::string_view stopReason, bool succeeded);

}  // namespace quarn::hooks
