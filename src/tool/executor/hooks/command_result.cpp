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
      {"tool_input", request.Input.IsNull() ? jsonvalue::Value() : jsonvalue::Value(request.Input)},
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
