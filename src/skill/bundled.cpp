// The built-in skills as records, which of them a load includes, and the
// auto-memory gate of the "remember" skill.

#include "config/config.h"
#include "config/env/env.h"
#include "config/settings/settings.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "skill/bundled/definitions.h"
#include "skill/discovery.h"
#include "skill/internal.h"
#include "skill/names.h"

namespace quarn::skill {

namespace {

std::string skillKeyOf(std::string_view name) { return platform::ToLower(NormalizeInvocationName(name)); }

// An empty mode counts as "only" when names are allowed. Any mode other than "all" and "only", the
// empty one without names included, falls back to the skill's own default.
bool bundledSkillSelected(const LocalSkill& skill, const LoadOptions& options) {
  std::string mode = platform::TrimSpace(options.Mode);
  if (mode.empty() && !options.AllowedNames.empty()) mode = "only";
  if (mode == "all") return true;
  if (mode == "only") {
    if (options.AllowedNames.empty() || options.Disabled) return false;
    const std::string key = skillKeyOf(skill.Name);
    for (const auto& n : options.AllowedNames) {
      // Both sides are normalised and lowercased, so case does not matter. The empty-key check
      // stops a name that normalises to nothing from matching an equally empty entry.
      if (!key.empty() && skillKeyOf(n) == key) return true;
    }
    return false;
  }
  return skill.EnabledByDefault;
}

// The given map wins over the process environment, even with an empty value. The flag tells a
// variable set to an empty string from one that is not set, which the returned string alone
// cannot.
std::string envValue(const env::Map& environment, std::string_view name, bool* defined) {
  auto it = environment.find(name);
  if (it != environment.end()) {
    *defined = true;
    return it->second;
  }
  auto v = platform::Getenv(name);
  *defined = v.has_value();
  return v.value_or(std::string());
}

// The settings objects the gate reads, in order.
std::vector<jsonvalue::Object> gateSettings(std::string_view workingDirectory, const LoadOptions& options) {
  // Order matters: the caller lets later objects override earlier ones, so this runs from user to
  // project to local, with the settings option last.
  std::vector<jsonvalue::Object> out;
  auto add = [&](const std::string& path) {
    jsonvalue::Object o = config::ReadSettingsObjectFile(path);
    if (!o.IsNull()) out.push_back(std::move(o));
  };
  if (settings::SourceEnabled(options.SettingSources, "userSettings")) {
    add(platform::Join(config::Resolve(options.ConfigDir), "settings.json"));
  }
  if (settings::SourceEnabled(options.SettingSources, "projectSettings")) {
    add(platform::Join(workingDirectory, ".quarn", "settings.json"));
  }
  if (settings::SourceEnabled(options.SettingSources, "localSettings")) {
    add(platform::Join(workingDirectory, ".quarn", "settings.local.json"));
  }
  std::string flag = platform::TrimSpace(options.Settings);
  // The option is either inline JSON or a path. JSON that does not decode, or an empty object,
  // adds nothing; a bare word without a slash, a backslash or a ".json" ending is ignored.
  if (flag.starts_with('{')) {
    auto decoded = jsonvalue::DecodeStrict(flag);
    if (decoded && decoded->IsObject() && !decoded->AsObject().empty()) out.push_back(decoded->AsObject());
  } else if (flag.ends_with(".json") || flag.find_first_of("/\\") != std::string::npos) {
    add(config::ExpandHome(flag));
  }
  return out;
}

}  // namespace

std::vector<LocalSkill> bundledSkills() {
  std::vector<LocalSkill> out;
  for (const bundled::Definition& d : bundled::Definitions()) {
    LocalSkill s;
    s.Name = d.Name;
    s.Description = d.Description;
    s.ArgumentHint = d.ArgumentHint;
    s.AllowedTools = d.AllowedTools;
    s.Content = d.Content;
    s.Context = d.Context;
    s.DisableModelInvocation = d.DisableModelInvocation;
    s.EnabledByDefault = d.EnabledByDefault;
    s.UserInvocable = d.UserInvocable;
    s.WhenToUse = d.WhenToUse;
    s.Source = "bundled";
    s.LoadedFrom = "bundled";
    // The "bundled:" prefix marks a skill that has no file on disk, so this value must not be
    // opened as a path.
    s.Path = "bundled:" + d.Name;
    out.push_back(std::move(s));
  }
  return out;
}

bool autoMemoryEnabled(std::string_view workingDirectory, const LoadOptions& options) {
  const env::Map environment = options.Env.value_or(env::Map{});
  bool defined = false;
  std::string disable = envValue(environment, "QUARN_DISABLE_AUTO_MEMORY", &defined);
  if (env::Truthy(disable)) return false;
  // An explicit false value turns memory on at once, ahead of the simple mode, the remote checks
  // and all settings files.
  if (env::DefinedFalsy(disable, defined)) return true;
  if (env::LookupTruthy(environment, "QUARN_SIMPLE")) return false;
  // A remote run keeps memory only if it is both enabled there and given a directory; missing
  // either one turns it off.
  if (env::LookupTruthy(environment, "QUARN_REMOTE") &&
      (!env::LookupTruthy(environment, "QUARN_ENABLE_REMOTE_MEMORY") ||
       env::FirstNonEmpty(environment, {"QUARN_REMOTE_MEMORY_DIR"}).empty())) {
    return false;
  }
  // On by default, and the last object with a boolean decides: false in the user file and true in
  // the local one gives true. Within one object "memory.enabled" beats "autoMemoryEnabled", and an
  // object with neither leaves the value alone.
  bool enabled = true;
  for (const jsonvalue::Object& o : gateSettings(workingDirectory, options)) {
    const jsonvalue::Value& memory = o.Get("memory");
    if (memory.IsObject() && memory.AsObject().Get("enabled").IsBool()) {
      enabled = memory.AsObject().Get("enabled").AsBool();
    } else if (o.Get("autoMemoryEnabled").IsBool()) {
      enabled = o.Get("autoMemoryEnabled").AsBool();
    }
  }
  return enabled;
}

bool bundledSkillEnabled(std::string_view workingDirectory, const LocalSkill& skill, const LoadOptions& options) {
  // Selection comes first, so the environment and the settings files are read only for a
  // "remember" skill that was selected.
  if (!bundledSkillSelected(skill, options)) return false;
  if (platform::EqualFold(skill.Name, "remember")) return autoMemoryEnabled(workingDirectory, options);
  return true;
}

}  // namespace quarn::skill
