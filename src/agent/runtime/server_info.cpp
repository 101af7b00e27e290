// Server info, command lookup and the small changes the host makes to a
// running session.


#include "agent/runtime/commands.h"
#include "agent/runtime/facts.h"
#include "agent/runtime/server_info.h"
#include "agent/runtime/runtime.h"
#include "config/settingsvalidation/settingsvalidation.h"
#include "protocol/jsonvalue/codec.h"
#include "platform/text/text.h"

namespace quarn::runtime {

// Gathers the slash commands and agents a session advertises, and carries the host's changes into
// a running session. Skills of the tool executor become command records that are merged with
// built-in and workspace commands, and command lookup draws on the same skills and workspace. A
// change of mode, model, read state or flag settings has to reach more than one holder, among them
// the host state, the conversation, the tool executor and config_. mu_ is held only around config_
// itself, never while a collaborator is called.
protocol::SlashCommandInfo SlashSkillCommand(const executor::SlashSkill& skill) {
  protocol::SlashCommandInfo command;
  command.Name = skill.Name;
  command.Type = "prompt";
  command.Description = skill.Description;
  command.ArgumentHint = skill.ArgumentHint;
  // A repository's or a server's skill cannot grant tools for the turn.
  if (skill.Source != "project" && skill.Source != "mcp" && skill.LoadedFrom != "mcp") {
    command.AllowedTools = skill.AllowedTools;
  }
  command.Source = skill.Source;
  command.LoadedFrom = skill.LoadedFrom;
  command.UserInvocable = skill.UserInvocable;
  jsonvalue::Object raw = jsonvalue::Object::New();
  raw.Set("allowedTools", jsonvalue::Value::StringListOf(skill.AllowedTools));
  raw.Set("context", skill.Context);
  raw.Set("effort", skill.Effort);
  raw.Set("model", skill.Model);
  raw.Set("path", skill.Path);
  raw.Set("runtimeSkill", true);
  raw.Set("source", skill.Source);
  raw.Set("type", "prompt");
  raw.Set("userInvocable", skill.UserInvocable);
  command.Raw = std::move(raw);
  return command;
}

std::vector<protocol::SlashCommandInfo> SlashSkillCommands(
    const std::vector<executor::SlashSkill>& skills) {
  std::vector<protocol::SlashCommandInfo> out;
  out.reserve(skills.size());
  for (const executor::SlashSkill& skill : skills) out.push_back(SlashSkillCommand(skill));
  return out;
}

ServerInfoResult MergeServerInfo(const std::vector<protocol::SlashCommandInfo>& skillCommands,
                                 const std::vector<protocol::AgentInfo>& configuredAgents,
                                 const workspace::Snapshot* workspace) {
  ServerInfoResult out;
  out.Commands = MergeSlashCommands(skillCommands, BuiltinSlashCommands());
  out.Agents = CloneAgentInfos(configuredAgents);
  // No workspace is a valid case: skills, built-in commands and configured agents then make up the
  // whole answer.
  if (workspace == nullptr) return out;
  // The second list wins on an equal key, so the argument order differs on purpose: workspace
  // commands go first and yield, workspace agents go second and replace.
  out.Commands = MergeSlashCommands(workspace->Commands, out.Commands);
  out.Agents = MergeAgents(out.Agents, workspace->Agents);
  return out;
}

std::vector<protocol::AgentInfo> Runtime::configuredAgentInfos() const {
  std::shared_lock lock(mu_);
  return ConfiguredAgentInfos(config_.AgentDefinitions);
}

std::vector<protocol::SlashCommandInfo> Runtime::slashSkillCommands() const {
  if (!tools_) return {};
  return SlashSkillCommands(tools_->skills().SlashSkills());
}

ServerInfoResult Runtime::ServerInfo() const {
  if (!project_) return MergeServerInfo(slashSkillCommands(), configuredAgentInfos(), nullptr);
  // Kept in a local because MergeServerInfo takes a pointer, which must stay valid for the whole
  // call.
  workspace::Snapshot snapshot = project_->Snapshot();
  return MergeServerInfo(slashSkillCommands(), configuredAgentInfos(), &snapshot);
}

// Workspace commands are searched before skills, so a workspace command hides a skill of the same
// name. Built-in commands are not looked up here.
std::optional<protocol::SlashCommandInfo> Runtime::findCommand(std::string_view name) const {
  if (project_) {
    if (auto found = FindCommandIn(name, project_->Snapshot().Commands)) return found;
  }
  return FindCommandIn(name, slashSkillCommands());
}

void Runtime::syncCommandPermissionContext(const jsonvalue::Object& preparedMessage) {
  if (std::optional<std::string> name = ExtractSlashCommandName(preparedMessage)) {
    ReplaceCommandPermissionContext(*name);
    return;
  }
  // A message that is no slash command empties the command source's allow rules, so that what an
  // earlier command was granted does not carry over to this message.
  if (hostState_) hostState_->ReplaceToolAllowRules(hoststate::kCommandSource, {});
}

// The host state and the tool executor get the same trimmed text. The mode is not checked against
// known names here, and a blank one is passed on as an empty string.
void Runtime::ApplyPermissionMode(std::string_view mode) {
  sessionPermissions_->AdvanceReviewRevision();
  std::string trimmed = platform::TrimSpace(mode);
  if (hostState_) hostState_->SetPermissionMode(trimmed);
  if (tools_) tools_->permissions().SetPermissionMode(trimmed);
}

void Runtime::ApplyPersistentModelSelection(std::string_view model, std::string_view planModel) {
  if (!conversation_) return;
  conversation_->ApplyModelSelection(platform::TrimSpace(model), platform::TrimSpace(planModel));
  // Copied back from the conversation after the selection was applied, so config_ takes the model
  // the conversation settled on and not the raw arguments. The copy is made before mu_ is taken.
  provider::Config current = conversation_->Model().Clone();
  std::unique_lock lock(mu_);
  config_.Model = std::move(current);
}

platform::Result<void> Runtime::SeedReadState(std::string_view path, int64_t mtimeMs) {
  if (!conversation_) return {};
  if (!tools_) {
    conversation_->SeedReadState(std::string(path), mtimeMs);
    return {};
  }
  // A file changed on disk after the host's read is not seeded anywhere.
  platform::Result<executor::SeedResult> seeded = tools_->readFiles().SeedReadState(path, mtimeMs);
  if (!seeded) return platform::Fail(seeded.error());
  // The disk's time decides: with a host time of 1000, a file modified at 900 is seeded with 900,
  // while one modified at 1200 is skipped without an error.
  if (seeded->ModifiedMs <= 0 || seeded->ModifiedMs > mtimeMs) return {};
  conversation_->SeedReadState(seeded->Path, seeded->ModifiedMs);
  return {};
}

namespace {

// Only a non-empty allow, deny or ask list counts. Permissions that set something else, or hold
// just empty lists, can still be applied when only managed rules are allowed.
bool namesPermissionRules(const jsonvalue::Value& permissions) {
  for (std::string_view key : {"allow", "deny", "ask"}) {
    const jsonvalue::Value& list = permissions.Get(key);
    if (list.IsList() && list.size() > 0) return true;
  }
  return false;
}

}  // namespace

platform::Result<void> Runtime::ApplyFlagSettings(const jsonvalue::Object& settings) {
  if (settings.IsNull() || settings.empty()) return {};
  // Rules the session would not hold are refused, never taken in silence.
  const jsonvalue::Value& permissions = settings.Get("permissions");
  if (permissions.IsPresent()) {
    // Only the permissions are wrapped and validated, so a mistake under another key is not
    // reported here. Both refusals come before the first write, which leaves the session unchanged
    // when one occurs.
    auto valid =
        settingsvalidation::ValidateJSONContent(jsonvalue::Stringify(jsonvalue::Object{{"permissions", permissions}}));
    if (!valid) return platform::Fail(platform::Error::Wrap("runtime: apply_flag_settings: ", valid.error()));
    if (sessionPermissions_->allowManagedPermissionRulesOnly() && namesPermissionRules(permissions)) {
      return platform::Fail("runtime: apply_flag_settings: the managed settings allow only their own permission rules");
    }
  }
  if (bootstrap_) bootstrap_->ApplyFlagSettings(settings);
  {
    // A subagent started later builds its settings from this configuration.
    std::unique_lock lock(mu_);
    jsonvalue::Object& held = config_.Bootstrap.FlagSettingsInline;
    held = held.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMapPreserveTypedSlices(held);
    // Merges by top-level key: a new "permissions" value replaces the held one entirely, while
    // held keys that the new settings do not name stay.
    for (const jsonvalue::Member& m : settings) held.Set(m.key, m.value);
  }
  std::optional<bool> fastMode = FlagSettingsFastMode(settings);
  if (fastMode && hostState_) hostState_->SetFastMode(*fastMode);
  // Runs last, when the bootstrap state and config_ already hold the new settings, and outside the
  // block above: SessionPermissions reads config_ under mu_, which cannot be locked twice by one
  // thread.
  if (permissions.IsPresent()) sessionPermissions_->refreshPermissionRules(true);
  return {};
}

}  // namespace quarn::runtime
