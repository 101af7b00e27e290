#include "tool/executor/hooks/command_result.h"

#include "platform/text/text.h"

namespace quarn::hooks {

tool::ExecutionResult MergeCommandMessages(const std::vector<jsonvalue::Object>& before,
                                           const std::vector<jsonvalue::Object>& after,
                                           tool::ExecutionResult result) {
  if (before.empty() && after.empty()) return result;
  std::vector<jsonvalue::Object> merged;
  merged.reserve(before.size() + result.Messages.size() + after.size());
  for (const auto& m : before) {
    if (!m.empty()) merged.push_back(m);
  }
  for (auto& m : result.Messages) merged.push_back(std::move(m));
  for (const auto& m : after) {
    if (!m.empty()) merged.push_back(m);
  }
  result.Messages = std::move(merged);
  return result;
}

jsonvalue::Object PermissionDeniedRetryMessage() {
  return jsonvalue::Object{
      {"type", "user"},
      {"is_meta", true},
      {"message", jsonvalue::Object{{"role", "user"}, {"content", kPermissionDeniedRetryText}}}};
}

jsonvalue::Object ToolInputPayload(std::string_view event, std::string_view cwd,
                                   std::string_view toolName, const jsonvalue::Value& response,
                                   const jsonvalue::Object& extra, const tool::Request& request) {
  jsonvalue::Object payload{
      {"agent_id", request.AgentName},
      {"agent_type", request.AgentName},
      {"cwd", cwd},
      {"hook_event_name", event},
      {"tool_input", request.Input.IsNull() || request.Input.empty()
                         ? jsonvalue::Value()
                         : jsonvalue::Value(jsonvalue::CloneMapShallowIfNonEmpty(request.Input))},
      {"tool_name", toolName},
      {"tool_use_id", request.ToolUseID},
  };
  if (response.IsPresent()) payload.Set("tool_response", response);
  for (const auto& m : extra) payload.Set(m.key, m.value);
  return payload;
}

jsonvalue::Object LifecycleInputPayload(std::string_view event, std::string_view cwd,
                                        std::string_view agentName, const jsonvalue::Object& input,
                                        std::string_view transcriptPath) {
  jsonvalue::Object payload = input.IsNull() ? jsonvalue::Object::New() : input;
  payload.Set("cwd", cwd);
  payload.Set("hook_event_name", event);
  if (!platform::TrimSpaceView(agentName).empty()) {
    payload.Set("agent_id", agentName);
    payload.Set("agent_type", agentName);
  }
  std::string_view transcript = platform::TrimSpaceView(transcriptPath);
  if (!transcript.empty()) payload.Set("transcript_path", transcript);
  return payload;
}

namespace {

void setTrimmedIfNotBlank(jsonvalue::Object& payload, std::string_view key, std::string_view value) {
  std::string_view trimmed = platform::TrimSpaceView(value);
  if (!trimmed.empty()) payload.Set(key, trimmed);
}

std::string trimmedOr(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = platform::TrimSpaceView(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string compactTrigger(std::string_view trigger) {
  std::string_view t = platform::TrimSpaceView(trigger);
  return std::string(t == "manual" ? "manual" : "auto");
}

}  // namespace

jsonvalue::Object BaseLifecyclePayload(std::string_view cwd, std::string_view sessionID,
                                       std::string_view transcriptPath) {
  jsonvalue::Object payload{{"session_id", platform::TrimSpaceView(sessionID)},
                            {"cwd", platform::TrimSpaceView(cwd)}};
  setTrimmedIfNotBlank(payload, "transcript_path", transcriptPath);
  return payload;
}

jsonvalue::Object SessionStartPayload(std::string_view cwd, std::string_view sessionID,
                                      std::string_view transcriptPath, std::string_view source,
                                      std::string_view model, std::string_view agentType) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("source", platform::TrimSpaceView(source));
  setTrimmedIfNotBlank(payload, "model", model);
  setTrimmedIfNotBlank(payload, "agent_type", agentType);
  return payload;
}

jsonvalue::Object SetupPayload(std::string_view cwd, std::string_view sessionID,
                               std::string_view transcriptPath, std::string_view trigger) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("trigger", NormalizeSetupTrigger(trigger));
  return payload;
}

jsonvalue::Object InstructionsLoadedPayload(std::string_view cwd, std::string_view sessionID,
                                            std::string_view transcriptPath,
                                            std::string_view filePath, std::string_view memoryType,
                                            std::string_view loadReason,
                                            const std::vector<std::string>& globs,
                                            std::string_view parentFilePath) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("file_path", platform::TrimSpaceView(filePath));
  payload.Set("memory_type", trimmedOr(memoryType, "Project"));
  payload.Set("load_reason", trimmedOr(loadReason, "session_start"));
  if (!globs.empty()) payload.Set("globs", jsonvalue::Value::StringListOf(globs));
  setTrimmedIfNotBlank(payload, "parent_file_path", parentFilePath);
  setTrimmedIfNotBlank(payload, "parentFilePath", parentFilePath);
  return payload;
}

jsonvalue::Object StopFailurePayload(std::string_view cwd, std::string_view sessionID,
                                     std::string_view transcriptPath, std::string_view error,
                                     std::string_view errorDetails,
                                     std::string_view lastAssistantMessage) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("error", trimmedOr(error, "unknown"));
  setTrimmedIfNotBlank(payload, "error_details", errorDetails);
  setTrimmedIfNotBlank(payload, "last_assistant_message", lastAssistantMessage);
  return payload;
}

jsonvalue::Object StopPayload(std::string_view cwd, std::string_view sessionID,
                              std::string_view transcriptPath, bool stopHookActive,
                              std::string_view lastAssistantMessage) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("stop_hook_active", stopHookActive);
  setTrimmedIfNotBlank(payload, "last_assistant_message", lastAssistantMessage);
  return payload;
}

jsonvalue::Object SessionEndPayload(std::string_view cwd, std::string_view sessionID,
                                    std::string_view transcriptPath, std::string_view reason) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("reason", NormalizeSessionEndReason(reason));
  return payload;
}

jsonvalue::Object NotificationPayload(std::string_view cwd, std::string_view sessionID,
                                      std::string_view transcriptPath,
                                      std::string_view notificationType, std::string_view message,
                                      std::string_view title) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("message", platform::TrimSpaceView(message));
  payload.Set("notification_type", platform::TrimSpaceView(notificationType));
  setTrimmedIfNotBlank(payload, "title", title);
  return payload;
}

jsonvalue::Object PostCompactPayload(std::string_view cwd, std::string_view sessionID,
                                     std::string_view transcriptPath, std::string_view trigger,
                                     std::string_view compactSummary) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("trigger", compactTrigger(trigger));
  payload.Set("compact_summary", compactSummary);
  return payload;
}

jsonvalue::Object PreCompactPayload(std::string_view cwd, std::string_view sessionID,
                                    std::string_view transcriptPath, std::string_view trigger,
                                    const jsonvalue::Value& customInstructions) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("trigger", compactTrigger(trigger));
  payload.Set("custom_instructions", customInstructions);  // null when absent
  return payload;
}

jsonvalue::Object UserPromptSubmitPayload(std::string_view cwd, std::string_view sessionID,
                                          std::string_view transcriptPath, std::string_view prompt,
                                          std::string_view permissionMode) {
  auto payload = BaseLifecyclePayload(cwd, sessionID, transcriptPath);
  payload.Set("prompt", prompt);
  setTrimmedIfNotBlank(payload, "permission_mode", permissionMode);
  return payload;
}

std::string NormalizeSessionEndReason(std::string_view reason) {
  std::string_view r = platform::TrimSpaceView(reason);
  if (r == "logout" || r == "user_exit" || r == "prompt_input_exit" ||
      r == "bypass_permissions_disabled") {
    return std::string(r);
  }
  return "other";
}

std::string NormalizeSetupTrigger(std::string_view trigger) {
  return platform::TrimSpaceView(trigger) == "maintenance" ? "maintenance" : "init";
}

std::string CompactHookTrigger(const jsonvalue::Object& input) {
  return compactTrigger(jsonvalue::TrimmedStringValue(input.Get("trigger")));
}

jsonvalue::Object ToolResultPayload(const tool::Result& result) {
  std::string content;
  bool first = true;
  for (const auto& b : result.Content) {
    if (!b.Type.empty() && b.Type != "text") continue;
    if (!first) content += '\n';
    content += b.Text;
    first = false;
  }
  jsonvalue::Object payload{{"is_error", result.IsError}, {"content", std::move(content)}};
  if (!result.StructuredOutput.empty()) payload.Set("structured_output", result.StructuredOutput);
  if (!result.Metadata.empty()) payload.Set("metadata", result.Metadata);
  return payload;
}

}  // namespace quarn::hooks
