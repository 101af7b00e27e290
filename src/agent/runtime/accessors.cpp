#include "agent/runtime/accessors.h"

#include "agent/runtime/facts.h"
#include "agent/runtime/permission_context.h"
#include "agent/runtime/prompt_cache.h"
#include "agent/runtime/runtime.h"
#include "config/config.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

const platform::Regex& NumberedLineRegex() {
  static const platform::Regex re = platform::Regex::MustCompile("^\\s*\\d+[→\\t](.*)$");
  return re;
}

const platform::Regex& SystemReminderRegex() {
  static const platform::Regex re =
      platform::Regex::MustCompile("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

platform::Result<std::string> ReadRuntimeFile(std::string_view path, bootstrap::State* bootstrap) {
  return bootstrap::ReadFileWithSlowOperation(bootstrap, path);
}

settings::LoadOptions RuntimeSettingsLoadOptions(const Config& config) {
  std::string flagPath = config.Bootstrap.FlagSettingsPath;
  if (platform::IsBlank(flagPath) && config.Bootstrap.FlagSettingsInline.empty()) {
    flagPath = config.Tools.Workspace.Settings;
  }
  settings::LoadOptions options;
  options.AllowedSettingSources = config.Bootstrap.AllowedSettingSources;
  options.ConfigDir = config.ConfigDir;
  options.FlagSettings = flagPath;
  options.FlagSettingsInline = config.Bootstrap.FlagSettingsInline;
  // A subagent started in a directory of its own keeps the parent's rules.
  options.ProjectRoot = platform::IsBlank(config.Tools.Workspace.WorkingDirectory)
                            ? RuntimeProjectRoot(config)
                            : platform::Clean(platform::TrimSpace(config.Tools.Workspace.WorkingDirectory));
  return options;
}

settings::Snapshot RuntimeSettingsSnapshot(const Config& config) {
  settings::LoadOptions options = RuntimeSettingsLoadOptions(config);
  options.PolicySettings = config::ReadManagedSettings();
  return settings::Load(options);
}

std::string Runtime::CurrentSessionID(std::string_view fallback) const {
  if (!session_) return platform::TrimSpace(fallback);
  return session_->CurrentSessionID(fallback);
}

platform::Result<session::RewindOutcome> Runtime::TryRewindFiles(std::string_view userMessageID, bool dryRun) const {
  std::string cwd;
  if (bootstrap_) {
    const bootstrap::Snapshot snap = bootstrap_->Snapshot();
    cwd = platform::IsBlank(snap.ProjectRoot) ? snap.CWD : snap.ProjectRoot;
  }
  const Config config = ConfigSnapshot();
  auto store = (newStore_ ? newStore_ : session::NewStore)(config.ConfigDir);
  return store->TryRewindFiles(CurrentSessionID(""), cwd, userMessageID, dryRun);
}

platform::Result<void> Runtime::UpdateEnvironment(const env::Map& variables) {
  if (variables.empty()) return {};
  if (tools_) {
    if (auto updated = tools_->UpdateEnvironment(variables); !updated) return updated;
  }
  std::unique_lock lock(mu_);
  if (!config_.Tools.Workspace.Env) config_.Tools.Workspace.Env = env::Map{};
  for (const auto& [name, value] : variables) {
    config_.Env[name] = value;
    (*config_.Tools.Workspace.Env)[name] = value;
  }
  return {};
}

env::Map Runtime::envSnapshot() const {
  std::shared_lock lock(mu_);
  return config_.Env;
}

executor::PermissionContext Runtime::EffectivePermissionContext(executor::PermissionContext base) const {
  return runtime::EffectivePermissionContext(std::move(base), hostState_.get(), bootstrap_.get());
}

std::string Runtime::CurrentPermissionMode(std::string_view mode) const {
  return runtime::CurrentPermissionMode(mode, hostState_.get(), bootstrap_.get());
}

bool Runtime::ReplaceCommandPermissionContext(std::string_view name) {
  std::optional<protocol::SlashCommandInfo> command = findCommand(name);
  if (hostState_) {
    std::vector<std::string> rules = command ? command->AllowedTools : std::vector<std::string>{};
    hostState_->ReplaceToolAllowRules(hoststate::kCommandSource, rules);
  }
  return command.has_value();
}

std::vector<std::string> Runtime::SendTaskMessage(std::string_view taskID, std::string_view message,
                                                  std::string_view summary) {
  if (!tools_) return {};
  return tools_->taskTools().DeliverMessage(taskID, message, summary, platform::FormatRFC3339(platform::Now()));
}

Config Runtime::ConfigSnapshot() const {
  std::shared_lock lock(mu_);
  return CloneConfig(config_);
}

Config Runtime::settingsConfig() const {
  Config copy = ConfigSnapshot();
  if (bootstrap_) {
    bootstrap::Snapshot snapshot = bootstrap_->Snapshot();
    copy.Bootstrap.AllowedSettingSources = snapshot.AllowedSettingSources;
    copy.Bootstrap.FlagSettingsInline = jsonvalue::CloneMapPreserveTypedSlices(snapshot.FlagSettingsInline);
    copy.Bootstrap.FlagSettingsPath = snapshot.FlagSettingsPath;
  }
  return copy;
}

settings::Snapshot Runtime::settingsSnapshot() const { return RuntimeSettingsSnapshot(settingsConfig()); }

}  // namespace quarn::runtime
