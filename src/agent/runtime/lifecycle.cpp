#include "agent/runtime/lifecycle.h"

#include "agent/runtime/runtime.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

struct ToolLifecycleRegistrar {
  std::shared_ptr<bootstrap::State> bootstrap;
  std::weak_ptr<Runtime> runtime;
  executor::Config& tools;

  void install() {
    tools.Catalog.CoordinatorMode = bootstrap->Snapshot().CoordinatorMode;
    installPlanSlugRegistry();
    installSkillRegistry();
    installAsyncHookCompletionRegistry();
    installPermissionUpdateRegistry();
    installToolResultRegistry();
  }

  void installPlanSlugRegistry() {
    auto previousGetter = tools.Lifecycle.PlanSlugGetter;
    tools.Lifecycle.PlanSlugGetter = [previousGetter, state = bootstrap]() -> std::optional<std::string> {
      if (previousGetter) {
        if (std::optional<std::string> slug = previousGetter()) return slug;
      }
      return state->PlanSlug(state->Snapshot().SessionID);
    };
    auto previousSetter = tools.Lifecycle.PlanSlugSetter;
    tools.Lifecycle.PlanSlugSetter = [previousSetter, state = bootstrap](const std::string& slug) {
      if (previousSetter) previousSetter(slug);
      state->SetPlanSlug(state->Snapshot().SessionID, slug);
    };
  }

  void installSkillRegistry() {
    auto previous = tools.Skills.InvokedHandler;
    tools.Skills.InvokedHandler = [previous, state = bootstrap](const platform::Context& ctx,
                                                                const executor::SkillInvokedEvent& event) {
      if (previous) previous(ctx, event);
      state->AddInvokedSkill(event.SkillName, event.SkillPath, event.Content, event.AgentID);
    };
  }

  void installAsyncHookCompletionRegistry() {
    auto previous = tools.Hooks.AsyncCommandHandler;
    tools.Hooks.AsyncCommandHandler = [previous, weak = runtime](const platform::Context& ctx,
                                                                 const hooks::AsyncCommandEvent& event) {
      if (auto rt = weak.lock()) rt->lifecycleHooks().recordAsyncRewakeCommandHookEvent(ctx, event);
      if (previous) previous(ctx, event);
    };
  }

  void installPermissionUpdateRegistry() {
    auto previous = tools.Permission.UpdateHandler;
    tools.Permission.UpdateHandler = [previous, weak = runtime](
                                         const platform::Context& ctx,
                                         const std::vector<permission::Update>& updates) -> platform::Result<void> {
      if (previous) {
        if (auto result = previous(ctx, updates); !result) return result;
      }
      if (auto rt = weak.lock()) return rt->sessionPermissions().ApplyPermissionUpdates(ctx, updates);
      return {};
    };
    // Each runtime reads its own settings (a subagent's config carries its
    // parent's refresher, which is replaced here).
    tools.Permission.RefreshRules = [weak = runtime] {
      if (auto rt = weak.lock()) rt->sessionPermissions().RefreshPermissionRulesFromSettings();
    };
  }

  void installToolResultRegistry() {
    auto previous = tools.Lifecycle.ToolResultObserver;
    tools.Lifecycle.ToolResultObserver = [previous, weak = runtime](const platform::Context& ctx,
                                                                    const tool::Request& request,
                                                                    const tool::Result& result) {
      if (previous) previous(ctx, request, result);
      auto rt = weak.lock();
      if (!rt) return;
      rt->skillTurnRules().applySkillToolContextModifier(request, result);
      rt->lifecycleHooks().runNestedMemoryInstructionsLoadedCommandHooks(ctx, result.AdditionalMessages);
    };
  }
};

void InstallToolLifecycleRegistrars(std::shared_ptr<bootstrap::State> bootstrap,
                                    std::weak_ptr<Runtime> runtime, executor::Config& tools) {
  ToolLifecycleRegistrar{std::move(bootstrap), std::move(runtime), tools}.install();
}

filesystem::FileChangeHandler RuntimeFileChangeHandler(std::weak_ptr<Runtime> runtime,
                                                       filesystem::FileChangeHandler next) {
  return [weak = std::move(runtime), next = std::move(next)](const platform::Context& ctx,
                                                             const protocol::FileChangeEvent& event) {
    if (auto rt = weak.lock()) rt->recordFileCheckpoint(event);
    if (next) next(ctx, event);
  };
}

bool ResumeUserHasToolResult(const protocol::ReceivedMessage& message) {
  const protocol::UserMessage* user = message.User();
  if (user == nullptr) return false;
  if (user->ToolUseResult.IsPresent()) return true;
  for (const protocol::ContentBlock& block : user->Message.Content) {
    std::optional<protocol::ToolResultBlock> result = protocol::AsToolResultBlock(block);
    if (result && !platform::IsBlank(result->ToolUseID)) return true;
  }
  return false;
}

std::string LatestCheckpointMessageID(std::span<const protocol::ReceivedMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageUser) continue;
    const protocol::UserMessage* user = it->User();
    if (user == nullptr || user->IsMeta || ResumeUserHasToolResult(*it)) continue;
    return platform::TrimSpace(it->UUID);
  }
  return "";
}

void Runtime::recordFileCheckpoint(const protocol::FileChangeEvent& event) {
  if (!session_ || !conversation_) return;
  std::string messageID = LatestCheckpointMessageID(conversation_->Snapshot().Messages);
  std::string sessionID = session_->CurrentSessionID("");
  if (messageID.empty() || sessionID.empty()) return;
  auto recorded = session_->RecordFileCheckpoint(sessionID, messageID, event.Existed,
                                                 event.OriginalContent, event.FilePath);
  if (!recorded && bootstrap_) {
    bootstrap_->AppendErrorLog("file checkpoint: " + recorded.error().message(),
                               platform::FormatRFC3339Nano(platform::Now().UTC()));
  }
}

}  // namespace quarn::runtime
