// The runtime's side of prompt and context assembly: the Skill tool's
// context changes and the CtxInspect handler.

#include <algorithm>

#include "agent/runtime/prompt_sections.h"
#include "agent/runtime/runtime.h"
#include "mcp/client/names.h"
#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "tool/builtin/hostext/ctxinspect/run.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kCtxInspectTool = "CtxInspect";
constexpr std::string_view kSkillTool = "Skill";
constexpr std::string_view kOneMillionMarker = "[1m]";

}  // namespace

bool hasOneMillionContext(std::string_view model) {
  return platform::ToLower(platform::TrimSpace(model)).find(kOneMillionMarker) != std::string::npos;
}

bool skillModelSupportsOneMillionContext(std::string_view model) {
  std::string id = platform::ToLower(platform::TrimSpace(model));
  if (id.ends_with(kOneMillionMarker)) id = platform::TrimSpace(std::string_view(id).substr(0, id.size() - 4));
  return id.find("grando") != std::string::npos || id.find("mezzo") != std::string::npos || id == "large" ||
         id == "medium";
}

std::string resolveSkillModelOverride(std::string_view skillModel, std::string_view currentModel) {
  std::string model = platform::TrimSpace(skillModel);
  if (model.empty() || hasOneMillionContext(model)) return model;
  if (hasOneMillionContext(currentModel) && skillModelSupportsOneMillionContext(model)) {
    return model + std::string(kOneMillionMarker);
  }
  return model;
}

// A skill the model ran inline brings its allowed tools, model and effort
// into the conversation. The tools are allowed for the current user turn
// only: a repository's skill must not grant itself a tool for the whole
// session. The names it added go when the next user turn begins.
void Runtime::applySkillToolContextModifier(const tool::Request& request, const tool::Result& result) {
  if (request.Name != kSkillTool || result.IsError) return;
  const jsonvalue::Object& output = result.StructuredOutput;
  if (output.IsNull() || output.empty()) return;
  if (platform::TrimSpace(jsonvalue::StringValue(output.Get("status"))) == "forked") return;

  std::vector<std::string> names = mcpclient::DecodeToolNames(output.Get("allowedTools"));
  if (!names.empty() && hostState_) {
    const hoststate::RuleTable table = hostState_->Snapshot().ToolAllowRules;
    auto it = table.find(hoststate::kCommandSource);
    std::vector<std::string> added;
    for (const auto& name : names) {
      bool present = it != table.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
      if (!present) added.push_back(name);
    }
    hostState_->MergeToolAllowRules(hoststate::kCommandSource, names);
    skillTurnRules_.Add(std::move(added));
  }

  if (!conversation_) return;
  const jsonvalue::Value& model = output.Get("model");
  if (model.IsString() && !platform::IsBlank(model.AsString())) {
    std::string current = conversation_->Model().EffectiveModel();
    std::string resolved = provider::ResolveModelAlias(platform::TrimSpace(model.AsString()), envSnapshot());
    conversation_->ApplyTurnModelOverride(resolveSkillModelOverride(resolved, current));
  }
  for (std::string_view key : {"effort", "effortValue", "effort_value"}) {
    const jsonvalue::Value& effort = output.Get(key);
    if (!effort.IsString() || platform::IsBlank(effort.AsString())) continue;
    conversation_->ApplyTurnEffort(platform::TrimSpace(effort.AsString()));
    break;
  }
}

void Runtime::dropSkillTurnAllowRules() {
  std::vector<std::string> added = skillTurnRules_.Take();
  if (added.empty() || !hostState_) return;
  const hoststate::RuleTable table = hostState_->Snapshot().ToolAllowRules;
  auto it = table.find(hoststate::kCommandSource);
  if (it == table.end()) return;
  std::vector<std::string> kept;
  for (const auto& rule : it->second) {
    if (std::find(added.begin(), added.end(), rule) == added.end()) kept.push_back(rule);
  }
  hostState_->ReplaceToolAllowRules(hoststate::kCommandSource, kept);
}

void Runtime::installCtxInspectHandler() {
  if (!tools_) return;
  tools_->catalog().SetBuiltinHandler(
      kCtxInspectTool, [weak = weak_from_this()](const platform::Context&,
                                                 const tool::Request& request) -> platform::Result<tool::Result> {
        auto rt = weak.lock();
        if (!rt || !rt->conversation_) return tool::ErrorResult("CtxInspect: runtime is closed");
        context::ConversationSnapshot snapshot = rt->conversation_->Snapshot();
        compact::CompactionSnapshot compaction = rt->compactState_->Snapshot();
        hostext::ctxinspect::Facts facts;
        for (const protocol::ContextCollapseMessage& collapse : compaction.Collapses) {
          facts.CollapsedMessages += static_cast<int64_t>(collapse.Commits.size());
        }
        facts.CommittedSpans = static_cast<int64_t>(compaction.Collapses.size());
        facts.ContextCollapseEnabled = !compaction.Collapses.empty();
        facts.Model = rt->conversation_->Model().EffectiveModel();
        for (const protocol::ReceivedMessage& message : snapshot.MutableMessages) {
          facts.Messages.push_back(message.Raw);
        }
        facts.SessionMemoryEnabled =
            !compaction.LoadedMemoryPaths.empty() || !compaction.RuntimeLoadedMemoryPaths.empty();
        return hostext::ctxinspect::Run(request, facts);
      });
}

}  // namespace quarn::runtime
