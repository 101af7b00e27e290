/*
 * Turns the options a caller gives into the complete, checked form a session can use. normalized
 * copies them, settles directory, timeout, diagnostics, skills and permissions, merges the
 * settings profile and the provider defaults, and then checks what depends on the merged result.
 * settingsSources reads the same settings but only reports: which entries were ignored, which
 * sources failed and what the setting files hold. Both decide through loadsSettingsProfile whether
 * settings are read at all. The order inside normalized counts, as later steps use the directory,
 * environment and diagnostics handler set by earlier ones.
 */
#include "client/normalize.h"

#include <algorithm>
#include <variant>

#include "client/internal.h"
#include "client/provider.h"
#include "config/config.h"
#include "config/settings/credential_guard.h"
#include "config/settings/repository_env.h"
#include "config/settings/settings.h"
#include "mcp/config/servers.h"
#include "observability/diagnostics.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "skill/names.h"

namespace quarn::client {
namespace {

constexpr std::string_view kModeAll = "all";
constexpr std::string_view kModeOnly = "only";
constexpr std::string_view kModeNone = "none";

bool blankIn(const env::Map& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() || platform::IsBlank(it->second);
}

// A present but blank value counts as missing and is replaced. The merge of the options' own
// environment in applySettingsProfile differs: there a blank value also overrides.
void setIfBlank(env::Map& env, std::string_view name, std::string_view value) {
  if (blankIn(env, name)) env[std::string(name)] = std::string(value);
}

// The budget is checked only for "enabled", where it must be at least 1. A display setting is
// optional, but it must be a known word and cannot go with "disabled", which has no thinking to
// show.
platform::Result<void> validateThinking(const ThinkingConfig& t) {
  if (t.Type == "enabled") {
    if (t.BudgetTokens <= 0) return platform::Fail("client: thinking enabled requires positive budget tokens");
  } else if (t.Type != "adaptive" && t.Type != "disabled") {
    return platform::Fail("client: unsupported thinking mode " + platform::Quote(t.Type));
  }
  if (!t.Display.empty()) {
    if (t.Display != "omitted" && t.Display != "summarized") {
      return platform::Fail("client: unsupported thinking display " + platform::Quote(t.Display));
    }
    if (t.Type == "disabled") {
      return platform::Fail("client: thinking display cannot be used when thinking is disabled");
    }
  }
  return {};
}

std::string sessionMapValue(const env::Map& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : platform::TrimSpace(it->second);
}

void reportIgnored(const Options& options, const std::vector<settings::IgnoredCredentialSettings>& ignored) {
  // Without a handler there is nobody to tell, and the ignored settings stay ignored in silence.
  // Only their names and source are reported, not their values.
  if (!options.Callbacks.Diagnostics) return;
  for (const auto& layer : ignored) {
    if (layer.Names.empty()) continue;
    DiagnosticEvent event{std::string(kDiagnosticComponent), std::string(kSettingsEnvIgnoredEvent),
                          jsonvalue::Object{{"names", jsonvalue::Value::StringListOf(layer.Names)},
                                            {"source", jsonvalue::Value(layer.Source)}}};
    options.Callbacks.Diagnostics(event);
  }
}

}  // namespace

platform::Result<std::string> normalizeCWD(std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  // A blank path means the current directory of the process, which Abs then turns into a full
  // path.
  if (trimmed.empty()) trimmed = ".";
  auto abs = platform::Abs(trimmed);
  if (!abs) return platform::Fail(platform::Error::Wrap("client: resolve working directory: ", abs.error()));
  return platform::Clean(*abs);
}

std::chrono::milliseconds defaultInitializeTimeoutFromEnv() {
  std::string value;
  for (std::string_view name : {kEnvStreamCloseTimeout, kEnvSDKStreamCloseTimeout}) {
    value = platform::TrimSpace(platform::GetenvOr(name, ""));
    // The first non-blank variable settles it even when it is no number: "abc" in the first hides
    // 90000 in the second and gives the minimum. A value of 5000 is raised to the minimum, while
    // 90000 is kept.
    if (!value.empty()) break;
  }
  platform::IntParse parsed = platform::ParseInt(value);
  if (!parsed.ok() || parsed.value <= 0) return kMinInitializeTimeout;
  return std::max(std::chrono::milliseconds(parsed.value), kMinInitializeTimeout);
}

bool optionOrProcessEnvTruthy(const env::Map& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string value = sessionMapValue(env, name);
    if (value.empty()) continue;
    if (env::Truthy(value)) return true;
    // Only the first non-blank value in the map is judged. If it is not truthy, the names after it
    // are not tried in the map, and the question passes to the process environment.
    break;
  }
  // The empty map makes the lookup skip the session's values, which have been dealt with above.
  return env::Truthy(env::FirstNonEmpty(env::Map{}, names));
}

void stderrDiagnosticHandler(const DiagnosticEvent& event) {
  observability::StderrDiagnosticHandler({event.Component, event.Event, event.Attributes});
}

platform::Result<SkillOptions> normalized(const SkillOptions& skills) {
  SkillOptions out;
  // The disabled names are normalized first, so the removal on the next line compares both lists
  // in the same form.
  out.DisabledNames = skill::NormalizeNames(skills.DisabledNames);
  out.Names = skill::RemoveDisabledNames(skill::NormalizeNames(skills.Names), out.DisabledNames);
  out.Mode = skills.Mode;
  // Names without a mode imply "only". Names {"a", "b"} with "b" disabled become mode "only" with
  // {"a"}.
  if (out.Mode.empty() && !out.Names.empty()) out.Mode = kModeOnly;
  if (out.Mode.empty() || out.Mode == kModeNone) {
    out.Names.clear();
  } else if (out.Mode == kModeAll) {
    if (!out.Names.empty()) return platform::Fail("client: skills mode all cannot include explicit names");
  } else if (out.Mode == kModeOnly) {
    // An "only" list that is empty, perhaps because each of its names was disabled, becomes
    // "none". It must not turn into a mode that allows more skills.
    if (out.Names.empty()) out.Mode = kModeNone;
  } else {
    return platform::Fail("client: unsupported skills mode " + platform::Quote(out.Mode));
  }
  return out;
}

bool loadsSettingsProfile(const Options& options) {
  if (!platform::IsBlank(options.Settings)) return true;
  // A source list that is present but empty does not count as asking for settings. Loading then
  // depends on the other two signs.
  if (options.SettingSources && !options.SettingSources->empty()) return true;
  for (std::string_view name : {kEnvRuntimeKind, kEnvEntrypoint}) {
    if (platform::EqualFold(sessionMapValue(options.Env, name), "qrn")) return true;
  }
  return false;
}

void applyProviderProfileEnv(env::Map& env, std::string_view baseURL, std::string_view transport,
                             std::string_view providerType) {
  const std::string provider = platform::ToLower(platform::TrimSpaceView(providerType));
  // The provider name is written in lower case, so later comparisons need not care how the
  // settings spelled it.
  if (!provider.empty()) setIfBlank(env, kEnvAPIProvider, provider);
  if (std::string t = platform::TrimSpace(transport); !t.empty()) setIfBlank(env, kEnvToolDiscoveryTransport, t);
  const std::string url = platform::TrimSpace(baseURL);
  if (url.empty()) return;
  static constexpr std::string_view kOpenAITypes[] = {"openai",           "responses",        "openai-responses",
                                                      "openai_responses", "chat-completions", "chat_completions",
                                                      "openai-compatible"};
  // The provider type picks the variable that gets the base URL. A blank or unlisted type goes to
  // the second one, so a URL set without a type still has a place.
  const bool openAI = std::find(std::begin(kOpenAITypes), std::end(kOpenAITypes), provider) != std::end(kOpenAITypes);
  setIfBlank(env, openAI ? kEnvOpenAIBaseURL : kEnvDiredizarBaseURL, url);
}

namespace {

settings::LoadOptions settingsLoadOptions(const Options& options) {
  settings::LoadOptions load;
  // Without a source list the loader's own default stays in force. A given list replaces it, even
  // an empty one.
  if (options.SettingSources) load.AllowedSettingSources = *options.SettingSources;
  load.ConfigDir = config::ResolveFromMap(options.Env, "");
  load.FlagSettings = options.Settings;
  load.PolicySettings = config::ReadManagedSettings(options.Env);
  load.ProjectRoot = options.CWD;
  return load;
}

// A source as its reports name it: the layer, and the file when it has one.
std::string sourceLabel(std::string_view name, std::string_view path) {
  return path.empty() ? std::string(name) : std::string(name) + ": " + std::string(path);
}

}  // namespace

SettingsSources settingsSources(const Options& options) {
  // With no profile in play the report is empty, which matches applySettingsProfile loading
  // nothing in the same case.
  if (!loadsSettingsProfile(options)) return {};
  Options at = options;
  if (platform::IsBlank(at.CWD)) {
    // This may be called with options that have not been normalized, so a blank directory is
    // resolved on a copy. Otherwise the project root would be blank too. The caller's options are
    // not changed.
    if (auto cwd = normalizeCWD(""); cwd) at.CWD = *cwd;
  }
  settings::Snapshot snapshot = settings::Load(settingsLoadOptions(at));
  SettingsSources out;
  // Read before the files' values move out below.
  settings::Profile profile = snapshot.Profile();
  for (const auto& layer : settings::GuardCredentialSettings(snapshot, profile)) {
    for (const std::string& name : layer.Names) {
      // These two are settings in their own right, so they are shown under their own name and
      // without a reason. Other names are environment entries and get the "env." prefix and the
      // reason.
      const bool named = name == settings::kProviderBaseURLSetting || name == settings::kMemoryDirectorySetting;
      const std::string why = named ? "" : " (" + std::string(settings::RepositoryEnvReason(name)) + ")";
      out.Ignored.push_back(layer.Source + ": " + (named ? name : "env." + name) + " ignored" + why +
                            "; set it in user or managed settings");
    }
    for (const std::string& name : layer.ApprovedOnly) {
      out.Ignored.push_back(layer.Source + ": env." + name + " reaches only commands the host approves (" +
                            std::string(settings::RepositoryEnvReason(name)) + ")");
    }
  }
  // If the path cannot be resolved the given one is used, so the report still comes out.
  const std::string root = normalizeCWD(at.CWD).value_or(at.CWD);
  const std::string configDir = settingsLoadOptions(at).ConfigDir;
  for (const settings::IgnoredRepositoryPermission& i :
       settings::IgnoredRepositoryPermissions(snapshot, root, configDir)) {
    out.Ignored.push_back(i.Source + ": " + i.Key + " " + i.Value + " ignored; " + i.Why);
  }
  for (const settings::SourceError& e : snapshot.Errors) {
    out.Errors.push_back(e.Name + ": " + e.Message);
    // Each error is reported, but a source counts as broken only when the error names a file.
    if (!e.Path.empty()) out.Broken.push_back(e.Name);
  }
  std::string modeSource, mode;
  for (const settings::LoadedSource& used : snapshot.Sources) {
    settings::SourceMode m = settings::DefaultModeOf(used);
    if (!m.Problem.empty()) out.Errors.push_back(sourceLabel(used.Name, used.Path) + ": " + m.Problem);
    if (m.Mode.empty()) continue;
    // A later source with a mode replaces an earlier one, so after the loop both variables
    // describe the last source that set one. The bypass check below looks at that one alone.
    modeSource = used.Name;
    mode = std::move(m.Mode);
  }
  if (settings::ModeNeedsLaunchPermission(modeSource, mode) && !at.allowsDangerouslySkipPermissions()) {
    out.Ignored.push_back(modeSource +
                          ": permissions.defaultMode bypassPermissions ignored; launch with "
                          "--allow-dangerously-skip-permissions to allow it");
  }
  for (settings::LoadedSource& used : snapshot.Sources) {
    if (used.Name == settings::kUserSettings || used.Name == settings::kProjectSettings ||
        used.Name == settings::kLocalSettings) {
      // Values are moved out of the snapshot here, so this loop must stay the last reader of it.
      // Only the user, project and local files are listed.
      out.Files.emplace_back(used.Name, std::move(used.Values));
    }
  }
  return out;
}

void applySettingsProfile(Options& options) {
  if (!loadsSettingsProfile(options)) return;
  settings::Snapshot snapshot = settings::Load(settingsLoadOptions(options));
  settings::Profile profile = snapshot.Profile();
  env::Map approvedOnly;
  // The guard runs on the profile before its environment is copied below, so the merge starts from
  // what the guard left there. Entries meant only for approved commands are collected apart and do
  // not join the general environment.
  reportIgnored(options, settings::GuardCredentialSettings(snapshot, profile, &approvedOnly));
  // The host's and the process's own values win over the repository's.
  for (auto& [name, value] : approvedOnly) {
    // A name the options already have is left out of RepositoryEnv, even when its value there is
    // blank.
    if (!options.Env.contains(name)) options.RepositoryEnv.insert_or_assign(name, std::move(value));
  }

  env::Map merged = profile.Env;
  applyProviderProfileEnv(merged, profile.ProviderBaseURL, profile.ToolDiscoveryTransport, profile.ProviderType);
  if (!profile.VisionModel.empty()) setIfBlank(merged, kEnvVisionModel, profile.VisionModel);
  if (!profile.VisionProviderRef.empty()) setIfBlank(merged, kEnvVisionProviderRef, profile.VisionProviderRef);
  if (!platform::IsBlank(profile.BackgroundModel)) setIfBlank(merged, kEnvBackgroundModel, profile.BackgroundModel);
  // The options' environment goes in last and overwrites, so a caller's value beats both the
  // profile's and the ones derived from the provider settings.
  for (const auto& [key, value] : options.Env) merged[key] = value;
  options.Env = std::move(merged);
  if (platform::IsBlank(options.Model)) options.Model = profile.Model;
  if (platform::IsBlank(options.FallbackModel)) options.FallbackModel = profile.FallbackModel;
  // The switch is optional, so a caller's explicit false counts as set and survives. Only an unset
  // one takes the profile's value.
  if (!options.Runtime.AutoCompactEnabled) options.Runtime.AutoCompactEnabled = profile.AutoCompactEnabled;
}

// Works on a copy and returns the first error found, so the input is left as it was. The settings
// profile is merged halfway through: steps above it prepare what the merge reads, steps below it
// see the merged values.
platform::Result<Options> normalized(const Options& input) {
  Options o = input;
  o.MCP.Servers = mcpconfig::CloneServerConfigs(input.MCP.Servers);

  // Resolved before the settings are loaded, because they take the project root from it.
  auto cwd = normalizeCWD(o.CWD);
  if (!cwd) return platform::Fail(cwd.error());
  o.CWD = std::move(*cwd);

  if (o.Runtime.InitializeTimeout <= std::chrono::milliseconds::zero()) {
    o.Runtime.InitializeTimeout = defaultInitializeTimeoutFromEnv();
  }
  // Installed before the settings profile is applied; otherwise credential settings ignored there
  // would go unreported.
  if (!o.Callbacks.Diagnostics && observability::DiagnosticsToStderrEnabled()) {
    o.Callbacks.Diagnostics = stderrDiagnosticHandler;
  }
  // Text counts as given as soon as it is not empty, so even text of spaces conflicts with a file.
  // A blank file name counts as none.
  if (!o.System.Text.empty() && !platform::IsBlank(o.System.File)) {
    return platform::Fail("client: system prompt text and system prompt file cannot be used together");
  }
  auto skills = normalized(o.Skills);
  if (!skills) return platform::Fail(skills.error());
  o.Skills = std::move(*skills);

  // A handler gets its questions through the "stdio" prompt tool. The name may be left empty and
  // is filled in, but another tool would compete with the handler and is refused.
  if (o.Callbacks.PermissionHandler) {
    if (!o.Runtime.PermissionPromptToolName.empty() && o.Runtime.PermissionPromptToolName != kPromptToolStdio) {
      return platform::Fail("client: permission handler requires permission prompt tool stdio");
    }
    o.Runtime.PermissionPromptToolName = kPromptToolStdio;
  }
  // The executor bypasses in any letter case, so the stored mode and the
  // permit must follow the same reading.
  if (isBypassPermissionsMode(o.Runtime.PermissionMode)) {
    o.Runtime.PermissionMode = permission::kModeBypassPermissions;
    o.Runtime.AllowDangerouslySkipPermissions = true;
  }
  // Written into the environment before the merge, where the options' values win, so a profile
  // cannot switch coordinator mode off again.
  if (o.CoordinatorMode) o.Env[std::string(kEnvCoordinatorMode)] = "1";
  applySettingsProfile(o);
  // Asked after the merge, so a profile's environment can turn partial messages on as well. A
  // value that is not truthy does not reset an option the caller has set.
  if (optionOrProcessEnvTruthy(o.Env, {kEnvIncludePartialMessages})) o.IncludePartialMessages = true;
  applyProviderModelDefaults(o, false, false);

  if (o.OutputFormat && o.OutputFormat->Schema.empty()) {
    return platform::Fail("client: output format schema is required");
  }
  if (!o.MCP.Config.empty()) {
    for (const auto& [name, config] : o.MCP.Servers) {
      // Servers that live in this process cannot be described in a configuration file, so they may
      // accompany one. Other kinds have to come from either the file or the map.
      if (!std::holds_alternative<mcp::SDKServerConfig>(config)) {
        return platform::Fail("client: mcp config path and MCP.Servers cannot be used together");
      }
    }
  }
  if (!o.MCP.Servers.empty()) {
    // The text itself is dropped. Serializing here brings out a server configuration that cannot
    // be expressed now, and not when the session starts.
    auto serialized = mcpconfig::SerializeServers(o.MCP.Servers);
    if (!serialized) return platform::Fail(serialized.error());
  }
  if (o.Runtime.Thinking) {
    if (auto valid = validateThinking(*o.Runtime.Thinking); !valid) return platform::Fail(valid.error());
  }
  for (const auto& [name, server] : o.MCP.SDKServers) {
    // Comes after the checks on the given servers. An entry already under that name wins, and a
    // null server is passed over.
    if (server && !o.MCP.Servers.contains(name)) o.MCP.Servers.emplace(name, mcp::SDKServerConfig{name, server});
  }
  return o;
}

}  // namespace quarn::client
