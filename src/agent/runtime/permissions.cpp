// The runtime's side of commands and permissions: the settings' default
// mode, the permission review and permission updates.
// Stand-ins until their subsystems land: the model review of "auto" mode
// (the host decides alone).

#include "agent/runtime/commands.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/tool_config.h"
#include "config/settings/credential_guard.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kReviewNeedsHuman = "此操作需要人工批准，但未配置权限处理器";

}  // namespace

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
  if (tools_) tools_->SetPermissionMode(mode);
}

platform::Result<permission::Decision> Runtime::reviewPermission(const platform::Context& ctx,
                                                                 const permission::Handler& host,
                                                                 const permission::Request& request) {
  // Without a host to hand the call to, the review denies it.
  if (!host) return permission::Deny(std::string(kReviewNeedsHuman), false);
  return host(ctx, request);
}

platform::Result<void> Runtime::ApplyPermissionUpdates(const platform::Context&,
                                                       const std::vector<permission::Update>& updates) {
  if (updates.empty()) return {};
  permissionReviewRevision_.fetch_add(1);
  if (hostState_) {
    if (auto applied = hostState_->ApplyPermissionUpdates(updates); !applied) return applied;
  }
  if (tools_) return tools_->ApplyPermissionUpdates(updates);
  return {};
}

void Runtime::ClearMCPNeedsAuth(std::string_view serverName) {
  if (mcp_) mcp_->ClearNeedsAuth(serverName);
  syncMCPTools();
}

}  // namespace quarn::runtime
