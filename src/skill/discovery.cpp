/*
 * Answers which skills a session offers and which one a name stands for, reading the skill roots
 * again for each question. A question copies its DiscoverConfig into LoadOptions, together with a
 * snapshot of the dynamic roots and activated names taken under the mutex. discoverLocalSkills
 * then gathers bundled skills, the skills below the directories from skillRoots, and MCP prompts,
 * in that order, and filters them by name. Resolving takes the first match, so the gathering order
 * decides which of two skills with the same name wins.
 */
#include "skill/discovery.h"
#include "skill/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "config/config.h"
#include "config/env/env.h"
#include "config/settings/settings.h"
#include "environment/filesystem/filesystem.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "skill/names.h"

namespace quarn::skill {

namespace {

constexpr std::string_view kSkillFileName = "SKILL.md";

// lstat does not follow links, so a dangling link counts as present. A plain file counts too: in a
// linked git worktree .git is a file, not a directory.
bool hasEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Allowed names, disabled names and a skill's own name are compared in this form, so each side has
// to pass through here.
std::string skillKey(std::string_view name) { return platform::ToLower(NormalizeInvocationName(name)); }

// Names that normalise to nothing are dropped. A list of only such names still counts as non-empty
// in filterSkillsByOptions, which tests the raw list, so it admits no skill by name.
std::set<std::string> keysOf(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) {
    std::string key = skillKey(n);
    if (!key.empty()) out.insert(std::move(key));
  }
  return out;
}

// The skills of one root: its entries by name, each a directory (or a link
// to one) holding a SKILL.md not loaded already in this load.
void loadRoot(const SkillRoot& root, const LoadOptions& options, const std::set<std::string>& activated,
              std::unordered_set<std::string>& loaded, std::vector<LocalSkill>& out) {
  // A root that cannot be read adds nothing and is no error: skillRoots lists directories without
  // checking that they exist.
  auto entries = filesystem::ReadDir(root.Path);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::string dir = platform::Join(root.Path, entry.name);
    // A link's entry type does not tell what it points to, so the target is looked up; plain files
    // and links to files are passed over.
    if (entry.type != filesystem::DirEntry::Type::kDirectory &&
        !(entry.type == filesystem::DirEntry::Type::kSymlink && filesystem::IsDirectory(dir))) {
      continue;
    }
    std::string file = platform::Join(dir, kSkillFileName);
    auto real = platform::EvalSymlinks(file);
    if (real) {
      // The skill's file stays inside the skill's own directory: a link to
      // a file elsewhere (a key, a config) would put that file in a prompt.
      auto realDir = platform::EvalSymlinks(dir);
      if (!realDir || !platform::HasPrefixDir(*real, *realDir)) {
        if (realDir) reportRefusedSkill(file + ": it links outside its skill directory");
        continue;
      }
      // Keyed by the resolved path, so a file reached through two roots or through a link is
      // loaded once, with the source and flags of the root read first.
      if (!loaded.insert(*real).second) continue;
    }
    auto skill = readLocalSkill(file, entry.name);
    if (!skill) continue;
    // A skill with path patterns waits until a matching file activates it. The wait is lifted when
    // the root is dynamic, when the caller asks for conditional skills as
    // activateConditionalSkillsForPath does, or when the name is in |activated|, which holds
    // lower-case names.
    if (!skill->Paths.empty() && !root.Dynamic && !options.IncludeConditional &&
        !activated.contains(platform::ToLower(skill->Name))) {
      continue;
    }
    // These three describe the root and not the SKILL.md, so they are set after the file is read.
    skill->Source = root.Source;
    skill->LoadedFrom = root.LoadedFrom;
    skill->AllowUnlisted = root.AllowUnlisted;
    out.push_back(std::move(*skill));
  }
}

// Empty when HOME is unset or blank; projectSkillDirectories then has no home to stop at.
std::string homeDirectory() {
  auto home = platform::Getenv("HOME");
  if (!home || platform::IsBlank(*home)) return {};
  return platform::Clean(platform::TrimSpace(*home));
}

}  // namespace

std::shared_ptr<Discovery> New() { return std::make_shared<Discovery>(); }

// Climbs twice from the working directory: first to the nearest directory holding .git, then again
// to collect candidates, nearest first. With .git in /w/r and a start of /w/r/a, the result is
// /w/r/a/.agents/skills, then /w/r/.agents/skills.
std::vector<std::string> projectSkillDirectories(std::string_view workingDirectory) {
  std::string start = platform::Clean(workingDirectory);
  if (auto abs = platform::Abs(start)) start = *abs;
  const std::string home = homeDirectory();
  std::string gitRoot;
  for (std::string dir = start;;) {
    if (hasEntry(platform::Join(dir, ".git"))) {
      gitRoot = dir;
      break;
    }
    std::string parent = platform::Dir(dir);
    // The parent of the topmost directory is itself, which ends the climb.
    if (parent == dir) break;
    dir = parent;
  }
  std::vector<std::string> out;
  for (std::string dir = start;;) {
    // Outside a repository the climb stops short of home, so home's own .agents/skills is no
    // project root and a start in home gives an empty list. Inside a repository home is no
    // boundary.
    if (gitRoot.empty() && !home.empty() && dir == home) break;
    out.push_back(platform::Join(dir, ".agents", "skills"));
    // Tested after the push, so the repository's top directory is included.
    if (!gitRoot.empty() && dir == gitRoot) break;
    std::string parent = platform::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return out;
}

// The order here is precedence, because resolveIn takes the first match: built-in, user, dynamic,
// project from the nearest upwards, then additional directories.
std::vector<SkillRoot> skillRoots(std::string_view workingDirectory, const LoadOptions& options) {
  const bool simple = simpleMode(options.Env);
  const bool user = settings::SourceEnabled(options.SettingSources, settings::kUserSettings);
  const bool project = settings::SourceEnabled(options.SettingSources, settings::kProjectSettings);
  std::vector<SkillRoot> roots;
  if (user && !simple) {
    roots.push_back({.Path = config::BuiltinSkillsDir(options.ConfigDir), .Source = "bundled", .LoadedFrom = "skills"});
    roots.push_back({.Path = config::UserSkillsDir(options.ConfigDir), .Source = "user", .LoadedFrom = "skills"});
  }
  if (project && !simple) {
    // Shared by both loops. A directory that is dynamic and also lies on the upward path is listed
    // once, and since the dynamic loop runs first it keeps Dynamic.
    std::set<std::string> taken;
    for (const std::string& raw : options.DynamicDirectories) {
      if (platform::IsBlank(raw)) continue;
      std::string dir = platform::Clean(platform::TrimSpace(raw));
      if (!taken.insert(dir).second) continue;
      roots.push_back(
          {.Path = dir, .Source = "project", .LoadedFrom = "skills", .Dynamic = true, .AllowUnlisted = true});
    }
    for (const std::string& raw : projectSkillDirectories(workingDirectory)) {
      std::string dir = platform::Clean(raw);
      if (!taken.insert(dir).second) continue;
      roots.push_back({.Path = dir, .Source = "project", .LoadedFrom = "skills", .AllowUnlisted = true});
    }
  }
  // Neither the setting sources nor simple mode switch these off. They lack AllowUnlisted, so the
  // session's allowed list applies to their skills.
  for (const std::string& raw : options.AdditionalDirectories) {
    if (platform::IsBlank(raw)) continue;
    std::string dir = platform::Clean(platform::TrimSpace(raw));
    roots.push_back({.Path = platform::Join(dir, ".agents", "skills"), .Source = "project", .LoadedFrom = "skills"});
  }
  return roots;
}

// A disabled name loses even when its root has AllowUnlisted. With allowed {a} and disabled {b}, a
// project skill c stays, a user skill c goes, and b goes from every source.
std::vector<LocalSkill> filterSkillsByOptions(std::vector<LocalSkill> skills, const LoadOptions& options) {
  if (options.Disabled) return {};
  if (options.AllowedNames.empty() && options.DisabledNames.empty()) return skills;
  const std::set<std::string> disabled = keysOf(options.DisabledNames);
  const std::set<std::string> allowed = keysOf(options.AllowedNames);
  std::vector<LocalSkill> out;
  for (auto& s : skills) {
    std::string key = skillKey(s.Name);
    if (!key.empty() && disabled.contains(key)) continue;
    if (s.AllowUnlisted || options.AllowedNames.empty() || (!key.empty() && allowed.contains(key))) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<LocalSkill> discoverLocalSkills(std::string_view workingDirectory, const LoadOptions& options) {
  std::vector<LocalSkill> skills;
  std::set<std::string> activated;
  // Lower-cased here because loadRoot looks up the lower-cased skill name.
  for (const auto& n : options.ActivatedConditionalNames) activated.insert(platform::ToLower(n));
  for (LocalSkill& s : bundledSkills()) {
    if (bundledSkillEnabled(workingDirectory, s, options)) skills.push_back(std::move(s));
  }
  std::unordered_set<std::string> loaded;
  for (const SkillRoot& root : skillRoots(workingDirectory, options)) {
    loadRoot(root, options, activated, loaded, skills);
  }
  for (LocalSkill& s : mcpPromptSkillsFromCommands(options.MCPCommands)) skills.push_back(std::move(s));
  return filterSkillsByOptions(std::move(skills), options);
}

// The result holds its own copy of the skill, so it outlives |skills|, which the callers pass as a
// temporary.
std::optional<ResolvedSkill> resolveIn(const std::vector<LocalSkill>& skills, std::string_view name) {
  std::string wanted = NormalizeInvocationName(name);
  std::string lookup = NormalizeInvocationName(wanted);
  if (lookup.empty()) return std::nullopt;
  for (const auto& s : skills) {
    if (platform::EqualFold(s.Name, lookup)) return ResolvedSkill{wanted, std::string(name), s};
  }
  return std::nullopt;
}

// Locks mu_ through two getters, one after the other, so it must not be called with mu_ held:
// std::mutex is not recursive.
LoadOptions Discovery::discoverOptions(const DiscoverConfig& config) {
  LoadOptions o;
  o.ActivatedConditionalNames = ActivatedConditionalNames();
  o.AdditionalDirectories = config.AdditionalDirectories;
  o.AllowedNames = config.AllowedNames;
  o.DisabledNames = config.DisabledNames;
  o.ConfigDir = config.ConfigDir;
  o.ContextWindow = config.ContextWindow;
  o.Disabled = config.Disabled;
  o.DynamicDirectories = DynamicDirectories();
  o.Env = config.Env;
  o.MCPCommands = config.MCPCommands;
  o.Mode = config.Mode;
  o.Settings = config.Settings;
  o.SettingSources = config.SettingSources;
  return o;
}

// With both name lists empty the filter passes everything unless Disabled is set, and that now
// follows simple mode instead of the session's setting. Path-conditional skills still need
// activation or a dynamic root.
LoadOptions Discovery::explicitDiscoverOptions(const DiscoverConfig& config) {
  LoadOptions o = discoverOptions(config);
  o.AllowedNames.clear();
  o.DisabledNames.clear();
  o.Mode = "all";
  o.Disabled = simpleMode(config.Env);
  return o;
}

std::vector<LocalSkill> Discovery::Skills(const DiscoverConfig& config) {
  // Saves the disk reads; the filter would return an empty list anyway.
  if (config.Disabled) return {};
  return discoverLocalSkills(config.WorkingDirectory, discoverOptions(config));
}

std::optional<ResolvedSkill> Discovery::ResolveInvocation(std::string_view name, const DiscoverConfig& config) {
  // An empty name is answered before any root is read.
  if (NormalizeInvocationName(name).empty()) return std::nullopt;
  return resolveIn(Skills(config), name);
}

// Has no early return for config.Disabled, so these skills remain available in a session whose own
// skills are off.
std::vector<LocalSkill> Discovery::ExplicitSkills(const DiscoverConfig& config) {
  return discoverLocalSkills(config.WorkingDirectory, explicitDiscoverOptions(config));
}

std::optional<ResolvedSkill> Discovery::ResolveExplicitInvocation(std::string_view name,
                                                                  const DiscoverConfig& config) {
  if (NormalizeInvocationName(name).empty()) return std::nullopt;
  return resolveIn(ExplicitSkills(config), name);
}

// Copies under the lock and sorts after releasing it. Depth is the number of slashes:
// /w/a/b/.agents/skills has 5 and precedes /w/a/.agents/skills with 4, so the deeper of two skills
// with one name is met first.
std::vector<std::string> Discovery::DynamicDirectories() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    out.assign(dynamicDirs_.begin(), dynamicDirs_.end());
  }
  auto depth = [](const std::string& p) {
    if (p == "." || p == "/") return 0L;
    return static_cast<long>(std::count(p.begin(), p.end(), '/'));
  };
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    long da = depth(a), db = depth(b);
    return da != db ? da > db : a < b;
  });
  return out;
}

std::vector<std::string> Discovery::ActivatedConditionalNames() {
  std::lock_guard lock(mu_);
  return {conditionalSkillNames_.begin(), conditionalSkillNames_.end()};
}

std::map<std::string, std::vector<HookMatcher>, std::less<>> HookMatchers(const ResolvedSkill& resolved) {
  std::map<std::string, std::vector<HookMatcher>, std::less<>> out;
  const LocalSkill& s = resolved.Skill;
  for (const auto& [rawEvent, matchers] : s.Hooks) {
    std::string event = platform::TrimSpace(rawEvent);
    if (event.empty()) continue;
    for (const auto& m : matchers) {
      if (m.Hooks.empty()) continue;
      HookMatcher matcher;
      matcher.Matcher = platform::TrimSpace(m.Matcher);
      for (const auto& h : m.Hooks) matcher.Hooks.push_back(jsonvalue::CloneMap(h));
      matcher.SourceName = s.Name;
      matcher.SourceRoot = s.BaseDir;
      // Appending under the trimmed name merges events whose raw names differ only in surrounding
      // space.
      out[event].push_back(std::move(matcher));
    }
  }
  return out;
}

}  // namespace quarn::skill
