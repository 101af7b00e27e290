// The model a query runs with and whether it runs in fast mode.

#include "agent/runtime/runtime.h"
#include "platform/text/text.h"

namespace quarn::runtime {

std::string Runtime::queryFastModeModel() const {
  if (conversation_) return platform::TrimSpace(conversation_->Model().EffectiveModel());
  std::shared_lock lock(mu_);
  return platform::TrimSpace(config_.Model.EffectiveModel());
}

}  // namespace quarn::runtime
