// The prompt-cache identity a child runtime inherits: the parent's system
// prompt, user context and instruction prefix as its own requests send them.

#include "agent/runtime/fast_mode.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/runtime.h"
#include "platform/text/text.h"

namespace quarn::runtime {

ForkCacheContext Runtime::ForkCacheContextSnapshot() const {
  Config config = ConfigSnapshot();
  if (config.ForkCacheContext) return *config.ForkCacheContext;
  executor::PermissionContext base;
  base.Mode = CurrentPermissionMode("");
  loop::PermissionContext permissions =
      LoopPermissionContext(mainThreadAgentPermissionContext(EffectivePermissionContext(base)));
  ForkCacheContext out;
  out.SystemPromptBlocks = systemPrompt_->querySystemPromptBlocks(permissions);
  out.SystemPrompt = systemPromptText(out.SystemPromptBlocks);
  out.UserContext = {{"currentDate", systemPrompt_->currentDateUserContext()}};
  out.UserPrefixBlocks = systemPrompt_->queryInstructionPrefixBlocks();
  out.PromptCacheKey = session_ ? platform::TrimSpace(session_->CurrentSessionID("")) : std::string();
  out.PromptCacheTTL = promptCache_->Uses1hTTL(RuntimeQuerySource(config)) ? "1h" : "";
  return out;
}

}  // namespace quarn::runtime
