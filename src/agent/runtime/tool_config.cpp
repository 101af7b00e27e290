#include "agent/runtime/tool_config.h"

#include <algorithm>
#include <functional>

#include "agent/runtime/facts.h"
#include "agent/runtime/runtime.h"
#include "config/config.h"
#include "config/settings/credential_guard.h"
#include "config/settings/settings.h"
#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "tool/values.h"

namespace quarn::runtime {

namespace {

std::vector<hooks::CommandMatcher> cloneToolCommandHookMatchers(
    const std::vector<hooks::CommandMatcher>& matchers) {
  return hooks::CloneCommands(matchers).value_or(std::vector<hooks::CommandMatcher>{});
}

void appendRules(std::vector<std::string>& into, const jsonvalue::Value& value) {
  std::vector<std::string> rules = RuntimeStringArraySetting(value).value_or(std::vector<std::string>{});
  into = tool::AppendUniqueStrings(into, rules);
}

// The directory the tools' relative paths start from.
std::string toolWorkingDirectory(const Config& config) {
  for (const std::string* candidate : {&config.Tools.Workspace.WorkingDirectory, &config.Project.CWD,
                                       &config.Bootstrap.ProjectRoot, &config.Bootstrap.CWD}) {
    std::string trimmed = platform::TrimSpace(*candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

}  // namespace

std::optional<env::Map> MergeToolRuntimeEnv(const env::Map& base,
                                            const std::optional<env::Map>& override) {
  env::Map out = base;
  if (override) {
    for (const auto& [name, value] : *override) out[name] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

agent::Definitions MergeAgentDefinitions(std::initializer_list<const agent::Definitions*> sets) {
  agent::Definitions out;
  for (const agent::Definitions* set : sets) {
    for (const auto& [name, definition] : *set) out.insert_or_assign(name, definition.Clone());
  }
  return out;
}

agent::Definitions ResolveAgentDefinitionModelAliases(const agent::Definitions& definitions,
                                                      const env::Map& environment) {
  agent::Definitions out;
  for (const auto& [name, definition] : definitions) {
    agent::Definition copy = definition.Clone();
    copy.Model = provider::ResolveModelAlias(copy.Model, environment);
    out.emplace(name, std::move(copy));
  }
  return out;
}

hooks::CommandMatcherMap ProjectCommandHookMatchers(const workspace::HookMatchers& settingsHooks) {
  hooks::CommandMatcherMap out;
  for (const auto& [event, matchers] : settingsHooks) {
    std::vector<hooks::CommandMatcher>& list = out[event];
    for (const workspace::HookMatcher& matcher : matchers) {
      list.push_back(hooks::CommandMatcher{
          .Matcher = matcher.Matcher,
          .Hooks = hooks::cloneHookCommandMaps(matcher.Hooks).value_or(std::vector<jsonvalue::Object>{})});
    }
  }
  return out;
}

hooks::CommandMatcherMap MergeCommandHookMatchers(const hooks::CommandMatcherMap& first,
                                                  const hooks::CommandMatcherMap& second) {
  hooks::CommandMatcherMap out;
  for (const hooks::CommandMatcherMap* side : {&first, &second}) {
    for (const auto& [event, matchers] : *side) {
      std::vector<hooks::CommandMatcher> copy = cloneToolCommandHookMatchers(matchers);
      std::vector<hooks::CommandMatcher>& list = out[event];
      list.insert(list.end(), std::make_move_iterator(copy.begin()),
                  std::make_move_iterator(copy.end()));
    }
  }
  return out;
}

SettingsPermissionRules PermissionRulesFromSettings(const Config& config) {
  return PermissionRulesFromSettings(config, RuntimeSettingsSnapshot(config));
}

SettingsPermissionRules PermissionRulesFromSettings(const Config& config, const settings::Snapshot& snapshot) {
  bool managedOnly = false;
  bool appliedPermissions = false;
  for (const settings::LoadedSource& source : snapshot.Sources) {
    if (source.Name == settings::kPolicySettings &&
        jsonvalue::BoolValueStrict(source.Values.Get("allowManagedPermissionRulesOnly"))) {
      managedOnly = true;
    }
    if (source.Name == settings::kFlagSettingsInline && source.Values.Has("permissions")) appliedPermissions = true;
  }
  SettingsPermissionRules rules;
  // A repository's file rules allow nothing outside the working directory,
  // and its command rules and directories count only as the user's too, or
  // where qrn wrote them into the local file (the session names each dropped
  // entry when it starts).
  const std::vector<settings::IgnoredRepositoryPermission> ignored =
      settings::IgnoredRepositoryPermissions(snapshot, toolWorkingDirectory(config), config::Resolve(config.ConfigDir));
  auto counts = [&](const settings::LoadedSource& source, std::string_view key) {
    return [&, key](const std::string& value) {
      return std::none_of(ignored.begin(), ignored.end(), [&](const settings::IgnoredRepositoryPermission& i) {
        return i.Source == source.Name && i.Key == key && i.Value == value;
      });
    };
  };
  for (const settings::LoadedSource& source : snapshot.Sources) {
    if (managedOnly && source.Name != settings::kPolicySettings) continue;
    if (appliedPermissions && source.Name == settings::kFlagSettings) continue;
    const jsonvalue::Value& permissions = source.Values.Get("permissions");
    if (!permissions.IsObject()) continue;
    std::vector<std::string> allow, directories;
    appendRules(allow, permissions.Get("allow"));
    appendRules(directories, permissions.Get("additionalDirectories"));
    std::erase_if(allow, std::not_fn(counts(source, settings::kPermissionsAllowSetting)));
    std::erase_if(directories, std::not_fn(counts(source, settings::kAdditionalDirectoriesSetting)));
    rules.Allow = tool::AppendUniqueStrings(rules.Allow, allow);
    appendRules(rules.Deny, permissions.Get("deny"));
    appendRules(rules.Ask, permissions.Get("ask"));
    rules.AdditionalDirectories = tool::AppendUniqueStrings(rules.AdditionalDirectories, directories);
    if (settings::SourceMode mode = settings::DefaultModeOf(source); !mode.Mode.empty()) {  // a later layer wins
      rules.DefaultMode = std::move(mode.Mode);
      rules.DefaultModeSource = source.Name;
    }
  }
  return rules;
}

executor::Config BuildToolRuntimeConfig(const Config& config, const workspace::Snapshot& snapshot) {
  executor::Config out = config.Tools.Clone();
  if (config.Diagnostics) {
    out.Observability.Diagnostics = [handler = config.Diagnostics](const std::string& component,
                                                                   const std::string& event,
                                                                   const jsonvalue::Object& attributes) {
      observability::EmitDiagnostic(handler, component, event, attributes);
    };
  } else {
    out.Observability.Diagnostics = nullptr;
  }
  out.Workspace.Env = MergeToolRuntimeEnv(config.Env, out.Workspace.Env);
  settings::Profile profile = RuntimeSettingsSnapshot(config).Profile();
  if (platform::IsBlank(out.Workspace.DefaultShell)) out.Workspace.DefaultShell = profile.DefaultShell;
  out.Skills.Options = out.Skills.Options.Normalized();
  out.Agent.Definitions =
      MergeAgentDefinitions({&snapshot.AgentDefinitions, &out.Agent.Definitions, &config.AgentDefinitions});
  out.Agent.Definitions =
      ResolveAgentDefinitionModelAliases(out.Agent.Definitions, out.Workspace.Env.value_or(env::Map{}));
  if (out.Catalog.JSONSchema.empty() && !config.JSONSchema.empty()) {
    out.Catalog.JSONSchema = jsonvalue::CloneMap(config.JSONSchema);
  }
  if (platform::IsBlank(out.Workspace.CurrentModel)) {
    out.Workspace.CurrentModel = config.Model.EffectiveModel();
  }
  if (platform::IsBlank(out.Workspace.ConfigDir)) out.Workspace.ConfigDir = config.ConfigDir;
  if (platform::IsBlank(out.Workspace.WorkingDirectory)) out.Workspace.WorkingDirectory = toolWorkingDirectory(config);
  if (platform::IsBlank(out.Workspace.MemoryRoot)) out.Workspace.MemoryRoot = profile.AutoMemoryDirectory;
  SettingsPermissionRules rules = PermissionRulesFromSettings(config);
  out.Permission.AllowedTools = tool::AppendUniqueStrings(out.Permission.AllowedTools, rules.Allow);
  out.Permission.DisallowedTools = tool::AppendUniqueStrings(out.Permission.DisallowedTools, rules.Deny);
  out.Permission.AskTools = tool::AppendUniqueStrings(out.Permission.AskTools, rules.Ask);
  out.Permission.AdditionalDirectories =
      tool::AppendUniqueStrings(out.Permission.AdditionalDirectories, rules.AdditionalDirectories);
  if (snapshot.HTTPHookAllowedURLsSet) {
    out.Hooks.HTTPAllowedURLsSet = true;
    out.Hooks.HTTPAllowedURLs.insert(out.Hooks.HTTPAllowedURLs.end(),
                                     snapshot.HTTPHookAllowedURLs.begin(),
                                     snapshot.HTTPHookAllowedURLs.end());
  }
  if (snapshot.HTTPHookAllowedEnvVarsSet) {
    out.Hooks.HTTPAllowedEnvVarsSet = true;
    out.Hooks.HTTPAllowedEnvVars.insert(out.Hooks.HTTPAllowedEnvVars.end(),
                                        snapshot.HTTPHookAllowedEnvVars.begin(),
                                        snapshot.HTTPHookAllowedEnvVars.end());
  }
  if (config.IncludeHookEvents) out.Hooks.IncludeEvents = true;
  if (config.AgentProgressSummaries.value_or(false)) out.Agent.ProgressSummaries = true;
  out.Hooks.Session =
      MergeCommandHookMatchers(out.Hooks.Session, ProjectCommandHookMatchers(snapshot.SettingsHooks));
  return out;
}

}  // namespace quarn::runtime
