#pragma once

// What running hook entries gives back, and the helpers that build hook
// payloads and fold hook messages into a tool call's result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/outbound.h"
#include "tool/tool.h"

namespace quarn::hooks {

// What one command hook printed.
struct CommandOutput {
  std::string Command;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  bool Succeeded = false;
};

// The outcome of one hook entry, or of several merged.
struct CommandResult {
  std::string AdditionalContext;
  std::vector<std::string> AdditionalContexts;
  std::string BlockingError;  // non-empty: the hooks block
  std::optional<protocol::ElicitationResponse> ElicitationResponse;
  std::string InitialUserMessage;
  std::vector<jsonvalue::Object> Messages;  // attachment and system messages reporting the hooks
  std::vector<CommandOutput> Outputs;
  std::optional<permission::Decision> PermissionDecision;
  bool PreventContinuation = false;
  bool Retry = false;  // a PermissionDenied hook approved a retry
  std::string StopReason;
  bool Succeeded = false;  // the entry ran and succeeded
  jsonvalue::Object UpdatedInput;
  jsonvalue::Value UpdatedMCPToolOutput;  // absent when none
  std::vector<std::string> WatchPaths;
  std::string ControlRequestID;
};

inline constexpr std::string_view kPermissionDeniedRetryText =
    "The PermissionDenied hook indicated this command is now approved. You may retry it if you "
    "would like.";

// |result| with its messages replaced by the non-empty objects of |before|,
// its own messages, then the non-empty objects of |after| (shallow copies);
// unchanged when both lists are empty.
tool::ExecutionResult MergeCommandMessages(const std::vector<jsonvalue::Object>& before,
                                           const std::vector<jsonvalue::Object>& after,
                                           tool::ExecutionResult result);

// The meta user message appended to a denied result when the PermissionDenied
// hooks approve a retry.
jsonvalue::Object PermissionDeniedRetryMessage();

// The payload of a tool event: "agent_id" and "agent_type" (the request's
// agent name), "cwd", "hook_event_name", "tool_input" (null for an input
// without keys), "tool_name",
// "tool_use_id", "tool_response" when |response| is present, then every key
// of |extra|, which overrides.
jsonvalue::Object ToolInputPayload(std::string_view event, std::string_view cwd,
                                   std::string_view toolName, const jsonvalue::Value& response,
                                   const jsonvalue::Object& extra, const tool::Request& request);

// A shallow copy of |input| with "cwd" and "hook_event_name", "agent_id" and
// "agent_type" when |agentName| is not blank, "transcript_path" (trimmed)
// when the path is not blank.
jsonvalue::Object LifecycleInputPayload(std::string_view event, std::string_view cwd,
                                        std::string_view agentName, const jsonvalue::Object& input,
                                        std::string_view transcriptPath);

// The start of every lifecycle payload: "session_id" and "cwd" (trimmed,
// always) and "transcript_path" (trimmed) when it is not blank.
jsonvalue::Object BaseLifecyclePayload(std::string_view cwd, std::string_view sessionID,
                                       std::string_view transcriptPath);
jsonvalue::Object SessionStartPayload(std::string_view cwd, std::string_view sessionID,
                                      std::string_view transcriptPath, std::string_view source,
                                      std::string_view model, std::string_view agentType);
jsonvalue::Object SetupPayload(std::string_view cwd, std::string_view sessionID,
                               std::string_view transcriptPath, std::string_view trigger);
jsonvalue::Object InstructionsLoadedPayload(std::string_view cwd, std::string_view sessionID,
                                            std::string_view transcriptPath,
                                            std::string_view filePath, std::string_view memoryType,
                                            std::string_view loadReason,
                                            const std::vector<std::string>& globs,
                                            std::string_view parentFilePath);
jsonvalue::Object StopFailurePayload(std::string_view cwd, std::string_view sessionID,
                                     std::string_view transcriptPath, std::string_view error,
                                     std::string_view errorDetails,
                                     std::string_view lastAssistantMessage);
jsonvalue::Object StopPayload(std::string_view cwd, std::string_view sessionID,
                              std::string_view transcriptPath, bool stopHookActive,
                              std::string_view lastAssistantMessage);
jsonvalue::Object SessionEndPayload(std::string_view cwd, std::string_view sessionID,
                                    std::string_view transcriptPath, std::string_view reason);
jsonvalue::Object NotificationPayload(std::string_view cwd, std::string_view sessionID,
                                      std::string_view transcriptPath,
                                      std::string_view notificationType, std::string_view message,
                                      std::string_view title);
jsonvalue::Object PostCompactPayload(std::string_view cwd, std::string_view sessionID,
                                     std::string_view transcriptPath, std::string_view trigger,
                                     std::string_view compactSummary);
jsonvalue::Object PreCompactPayload(std::string_view cwd, std::string_view sessionID,
                                    std::string_view transcriptPath, std::string_view trigger,
                                    const jsonvalue::Value& customInstructions);
jsonvalue::Object UserPromptSubmitPayload(std::string_view cwd, std::string_view sessionID,
                                          std::string_view transcriptPath, std::string_view prompt,
                                          std::string_view permissionMode);

// "logout", "user_exit", "prompt_input_exit" or "bypass_permissions_disabled"
// (trimmed), else "other".
std::string NormalizeSessionEndReason(std::string_view reason);
// "maintenance" when the trimmed trigger is exactly that, else "init".
std::string NormalizeSetupTrigger(std::string_view trigger);
// The map's trimmed "trigger" when it is "manual" or "auto", else "auto".
std::string CompactHookTrigger(const jsonvalue::Object& input);

// {"is_error", "content": the texts of the text (or untyped) blocks joined by
// line feeds} plus "structured_output" and "metadata" when non-empty.
jsonvalue::Object ToolResultPayload(const tool::Result& result);

}  // namespace quarn::hooks
