// The runtime's side of prompt and context assembly: the Skill tool's
// context changes and the CtxInspect handler.

#include "agent/runtime/runtime.h"
#include "tool/builtin/hostext/ctxinspect/run.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kCtxInspectTool = "CtxInspect";

}  // namespace

void Runtime::applySkillToolContextModifier(const tool::Request&, const tool::Result&) {}

void Runtime::installCtxInspectHandler() {
  if (!tools_) return;
  tools_->SetBuiltinHandler(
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
