// The runtime's side of commands and permissions: the settings' default
// mode (the review is in permission_review.cpp, updates in
// permission_updates.cpp).

#include "agent/runtime/commands.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/tool_config.h"
#include "config/settings/credential_guard.h"
#include "platform/text/text.h"

namespace quarn::runtime {

void Runtime::applySettingsDefaultPermissionMode() {
  if (!hostState_ || !platform::IsBlank(hostState_->Snapshot().ToolPermissionMode)) return;
  const Config config = ConfigSnapshot();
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

void Runtime::ClearMCPNeedsAuth(std::string_view serverName) {
  if (mcp_) mcp_->ClearNeedsAuth(serverName);
  syncMCPTools();
}

}  // namespace quarn::runtime
