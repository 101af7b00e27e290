// The runtime's side of prompt and context assembly: the CtxInspect handler
// and the Skill tool's model override.

#include "agent/runtime/prompt_sections.h"
#include "agent/runtime/runtime.h"
#include "platform/text/text.h"
#include "tool/builtin/hostext/ctxinspect/run.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kCtxInspectTool = "CtxInspect";
constexpr std::string_view kOneMillionMarker = "[1m]";

}  // namespace

// The marker counts anywhere in the name and in either case, so "Mezzo[1M]" qualifies.
bool hasOneMillionContext(std::string_view model) {
  return platform::ToLower(platform::TrimSpace(model)).find(kOneMillionMarker) != std::string::npos;
}

bool skillModelSupportsOneMillionContext(std::string_view model) {
  std::string id = platform::ToLower(platform::TrimSpace(model));
  // 4 is the marker's length. The second trim removes a space before it, so "Large [1M]" is
  // compared as "large".
  if (id.ends_with(kOneMillionMarker)) id = platform::TrimSpace(std::string_view(id).substr(0, id.size() - 4));
  // The family names match anywhere in the id, while "large" and "medium" must be the whole of it.
  return id.find("grando") != std::string::npos || id.find("mezzo") != std::string::npos || id == "large" ||
         id == "medium";
}

// Carries the current model's one-million context over to the skill's model where that supports
// it: with "mezzo[1m]" current, "grando" becomes "grando[1m]" and "small" stays as it is. A blank
// skill model gives "", and the name keeps its own letter case.
std::string resolveSkillModelOverride(std::string_view skillModel, std::string_view currentModel) {
  std::string model = platform::TrimSpace(skillModel);
  if (model.empty() || hasOneMillionContext(model)) return model;
  if (hasOneMillionContext(currentModel) && skillModelSupportsOneMillionContext(model)) {
    return model + std::string(kOneMillionMarker);
  }
  return model;
}

void Runtime::installCtxInspectHandler() {
  if (!tools_) return;
  // The handler holds a weak pointer, so its registration does not keep the runtime alive. The
  // runtime must already be owned by a shared_ptr here, or the lock would fail and each call would
  // answer that the runtime is closed.
  tools_->catalog().SetBuiltinHandler(
      kCtxInspectTool, [weak = weak_from_this()](const platform::Context&,
                                                 const tool::Request& request) -> platform::Result<tool::Result> {
        auto rt = weak.lock();
        if (!rt || !rt->conversation_) return tool::ErrorResult("CtxInspect: runtime is closed");
        context::ConversationSnapshot snapshot = rt->conversation_->Snapshot();
        compact::CompactionSnapshot compaction = rt->compactState_->Snapshot();
        hostext::ctxinspect::Facts facts;
        // Messages are summed over the collapses while spans count the collapses themselves: two
        // collapses of 3 and 2 commits give 5 messages and 2 spans.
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
