// The runtime's side of commands and permissions: the settings' default
// mode (the review is in permission_review.cpp, updates in
// permission_updates.cpp).
// Stand-ins until their subsystems land: the asynchronous re-wake and nested
// InstructionsLoaded hook runners.

#include "agent/runtime/commands.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/tool_config.h"
#include "platform/text/text.h"

namespace quarn::runtime {

bool IsSDKDispatchableSlashCommand(const protocol::SlashCommandInfo& command) {
  if (command.UserInvocable.has_value() && !*command.UserInvocable) return false;
  std::string_view bare = platform::TrimSpaceView(command.Name);
  if (bare.starts_with('/')) bare.remove_prefix(1);
  bare = platform::TrimSpaceView(bare);
  if (bare.empty()) return false;
  if (bare == "compact" || bare == "model") return true;
  if (IsHeadlessBuiltinCommand(bare)) return false;
  std::string type = platform::ToLower(platform::TrimSpace(command.Type));
  if (!type.empty() && type != "prompt") return false;
  // A forked runtime skill runs in its own execution; every other prompt
  // command is expanded inline. Both may be sent.
  return true;
}

void Runtime::applySettingsDefaultPermissionMode() {
  if (!hostState_ || !platform::IsBlank(hostState_->Snapshot().ToolPermissionMode)) return;
  std::string mode = PermissionRulesFromSettings(ConfigSnapshot()).DefaultMode;
  if (mode.empty()) return;
  hostState_->SetPermissionMode(mode);
  if (tools_) tools_->SetPermissionMode(mode);
}

void Runtime::recordAsyncRewakeCommandHookEvent(const platform::Context&,
                                                const hooks::AsyncCommandEvent&) {}

void Runtime::runNestedMemoryInstructionsLoadedCommandHooks(const platform::Context&,
                                                            const std::vector<jsonvalue::Object>&) {}

void Runtime::ClearMCPNeedsAuth(std::string_view serverName) {
  if (mcp_) mcp_->ClearNeedsAuth(serverName);
  syncMCPTools();
}

}  // namespace quarn::runtime
