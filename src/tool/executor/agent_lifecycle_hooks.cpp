#include "tool/executor/agent_lifecycle_hooks.h"

#include "platform/text/text.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kSubagentStart = "SubagentStart";
constexpr std::string_view kSubagentStop = "SubagentStop";

std::string trimmedString(const jsonvalue::Value& v) { return jsonvalue::TrimmedStringValue(v); }

std::string textOfContent(const jsonvalue::Value& content) {
  if (content.IsString()) return platform::TrimSpace(content.AsString());
  std::optional<jsonvalue::List> blocks = jsonvalue::AnySlice(content);
  if (!blocks) return {};
  std::string out;
  for (const auto& item : *blocks) {
    jsonvalue::Object block = jsonvalue::MapValue(item);
    if (trimmedString(block.Get("type")) != "text") continue;
    std::string text = trimmedString(block.Get("text"));
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace

std::string assistantTextFromAnyMessage(const jsonvalue::Value& message) {
  jsonvalue::Object object = jsonvalue::MapValue(message);
  if (object.IsNull() || trimmedString(object.Get("type")) != "assistant") return {};
  if (std::string text = trimmedString(object.Get("text")); !text.empty()) return text;
  jsonvalue::Object envelope = jsonvalue::MapValue(object.Get("message"));
  const jsonvalue::Object& holder = !envelope.IsNull() && !envelope.empty() ? envelope : object;
  return textOfContent(holder.Get("content"));
}

std::string lastAssistantText(const protocol::AgentRunResult& result) {
  const auto messages = result.Messages.Items();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (std::string text = assistantTextFromAnyMessage(*it); !text.empty()) return text;
  }
  for (auto it = result.Content.rbegin(); it != result.Content.rend(); ++it) {
    if (std::string text = platform::TrimSpace(it->Text); !text.empty()) return text;
  }
  if (std::string text = platform::TrimSpace(result.Result); !text.empty()) return text;
  return platform::TrimSpace(result.Output);
}

jsonvalue::Object subagentStartContextMessage(const std::vector<std::string>& contexts) {
  jsonvalue::List content = jsonvalue::List::New();
  for (const auto& c : contexts) {
    if (std::string text = platform::TrimSpace(c); !text.empty()) content.Append(text);
  }
  return jsonvalue::Object{{"type", "attachment"},
                           {"attachment", jsonvalue::Object{{"type", "hook_additional_context"},
                                                            {"hook_name", kSubagentStart},
                                                            {"hook_event", kSubagentStart},
                                                            {"tool_use_id", kSubagentStart},
                                                            {"content", content}}}};
}

protocol::AgentRunResult withMetadata(const jsonvalue::Object& extra, protocol::AgentRunResult result) {
  if (extra.IsNull() || extra.empty()) return result;
  jsonvalue::Object metadata = result.Metadata.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(result.Metadata);
  for (const auto& member : extra) metadata.Set(std::string(member.key), member.value);
  result.Metadata = std::move(metadata);
  return result;
}

AgentHookResult runSubagentStartHooks(const platform::Context& ctx, const agentHookRunner& run,
                                      std::string_view agentID, std::string_view agentType) {
  const std::string id = platform::TrimSpace(agentID);
  const std::string type = platform::TrimSpace(agentType);
  if (!run || id.empty() || type.empty()) return {};
  AgentHookRequest request;
  request.Event = std::string(kSubagentStart);
  request.Input = jsonvalue::Object{{"agent_id", id}, {"agent_type", type}};
  request.Match = type;
  request.ToolUseID = std::string(kSubagentStart);
  return run(ctx, request);
}

AgentHookResult runSubagentStopHooks(const platform::Context& ctx, const agentHookRunner& run,
                                     const protocol::AgentRunRequest& runRequest,
                                     const protocol::AgentRunResult& result) {
  const std::string id = platform::TrimSpace(runRequest.AgentID);
  const std::string type = platform::TrimSpace(runRequest.AgentType);
  if (!run || id.empty() || type.empty()) return {};
  const std::string last = lastAssistantText(result);
  std::string transcript = platform::TrimSpace(jsonvalue::FirstNonBlankString(
      result.Metadata.Get("agentTranscriptPath"), result.Metadata.Get("agent_transcript_path"),
      jsonvalue::Value(runRequest.OutputFile)));
  jsonvalue::Object input{{"agent_id", id},
                          {"agent_type", type},
                          {"agent_transcript_path", transcript},
                          {"stop_hook_active", false}};
  if (!last.empty()) input.Set("last_assistant_message", last);
  AgentHookRequest request;
  request.Event = std::string(kSubagentStop);
  request.Input = std::move(input);
  request.ToolUseID = std::string(kSubagentStop);
  request.TranscriptPath = transcript;
  return run(ctx, request);
}

agenttool::AgentRunner withAgentLifecycleHooks(agenttool::AgentRunner runner, AgentLifecycleHooks hooks) {
  if (!runner) return {};
  return [runner = std::move(runner), hooks = std::move(hooks)](
             const platform::Context& ctx,
             const protocol::AgentRunRequest& original) -> platform::Result<protocol::AgentRunResult> {
    AgentHookResult start = runSubagentStartHooks(ctx, hooks.Run, original.AgentID, original.AgentType);
    const protocol::AgentRunRequest* request = &original;
    protocol::AgentRunRequest withContext;
    if (!start.AdditionalContexts.empty()) {
      withContext = original;
      jsonvalue::List initial = jsonvalue::List::New(original.InitialMessages.size() + 1);
      for (const auto& m : original.InitialMessages) initial.Append(m);
      initial.Append(subagentStartContextMessage(start.AdditionalContexts));
      withContext.InitialMessages = std::move(initial);
      request = &withContext;
    }
    auto result = runner(ctx, *request);
    if (!result) return result;
    AgentHookResult stop = runSubagentStopHooks(ctx, hooks.Run, *request, *result);
    jsonvalue::List messages = jsonvalue::List::New(stop.Messages.size());
    for (const auto& m : stop.Messages) {
      if (!m.IsNull() && !m.empty()) messages.Append(jsonvalue::CloneMapShallowIfNonEmpty(m));
    }
    if (messages.empty()) return result;
    return withMetadata(jsonvalue::Object{{"subagentStopHookMessages", messages}}, std::move(*result));
  };
}

}  // namespace quarn::executor
