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
// agent name), "cwd", "hook_event_name", "tool_input", "tool_name",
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

// {"is_error", "content": the texts of the text (or untyped) blocks joined by
// line feeds} plus "structured_output" and "metadata" when non-empty.
jsonvalue::Object ToolResultPayload(const tool::Result& result);

}  // namespace quarn::hooks
