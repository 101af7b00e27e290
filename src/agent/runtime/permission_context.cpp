#include "agent/runtime/permission_context.h"

#include "agent/runtime/bootstrap/state.h"
#include "agent/runtime/hoststate/store.h"
#include "platform/text/text.h"
#include "tool/values.h"

namespace quarn::runtime {

executor::PermissionContext EffectivePermissionContext(executor::PermissionContext base, const hoststate::Store* host,
                                             const bootstrap::State* bootstrap) {
  if (host != nullptr) {
    hoststate::State snapshot = host->Snapshot();
    auto rules = snapshot.ToolAllowRules.find(hoststate::kCommandSource);
    if (rules != snapshot.ToolAllowRules.end()) {
      base.CommandTools = tool::AppendUniqueStrings(base.CommandTools, rules->second);
    } else {
      base.CommandTools = tool::AppendUniqueStrings(base.CommandTools);
    }
    std::string mode = platform::TrimSpace(snapshot.ToolPermissionMode);
    if (!mode.empty()) base.Mode = std::move(mode);
  }
  if (bootstrap != nullptr && bootstrap->Snapshot().CoordinatorMode) base.CoordinatorMode = true;
  return base;
}

std::string CurrentPermissionMode(std::string_view mode, const hoststate::Store* host,
                                  const bootstrap::State* bootstrap) {
  executor::PermissionContext base;
  base.Mode = platform::TrimSpace(mode);
  return platform::TrimSpace(EffectivePermissionContext(std::move(base), host, bootstrap).Mode);
}

}  // namespace quarn::runtime
