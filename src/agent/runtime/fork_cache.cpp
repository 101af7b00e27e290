// The prompt-cache identity a child runtime inherits. Until the request's
// prompt is assembled here, it carries the configured system prompt, the
// coordinator's user context and the one-hour decision; the key stays empty.

#include "agent/runtime/runtime.h"

namespace quarn::runtime {

ForkCacheContext Runtime::ForkCacheContextSnapshot() const {
  Config config = ConfigSnapshot();
  ForkCacheContext out;
  out.SystemPrompt = config.SystemPrompt;
  if (auto user = coordinatorUserContext()) out.UserContext = std::move(*user);
  out.PromptCacheTTL = promptCacheTTL(RuntimeQuerySource(config));
  return out;
}

}  // namespace quarn::runtime
