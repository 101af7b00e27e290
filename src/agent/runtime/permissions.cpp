// The session's permissions: the settings' default mode (the review is in
// permission_review.cpp, updates in permission_updates.cpp).

#include "agent/runtime/commands.h"
#include "agent/runtime/hoststate/store.h"
#include "agent/runtime/session_permissions.h"
#include "agent/runtime/tool_config.h"
#include "config/settings/credential_guard.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

void SessionPermissions::applySettingsDefaultPermissionMode() {
  if (!hostState_ || !platform::IsBlank(hostState_->Snapshot().ToolPermissionMode)) return;
  Config config;
  {
    std::shared_lock lock(configMu_);
    config = CloneConfig(config_);
  }
  SettingsPermissionRules rules = PermissionRulesFromSettings(config);
  std::string mode = std::move(rules.DefaultMode);
  if (mode.empty()) return;
  // A cloned repository must not switch every question off.
  if (settings::ModeNeedsLaunchPermission(rules.DefaultModeSource, mode) && !config.AllowDangerouslySkipPermissions) {
    return;
  }
  hostState_->SetPermissionMode(mode);
  if (tools_) tools_->permissions().SetPermissionMode(mode);
}

}  // namespace quarn::runtime
