/*
 * Gathers the agents, commands, skills and hooks declared in the user's and the project's files
 * into one snapshot and keeps it for later reads. Refresh fills a local snapshot from the user's
 * directories, then the project's, then the settings files, and sorts it before replacing the
 * stored one, so a failure part-way leaves the old state. The order matters, because a later agent
 * definition replaces an earlier one of the same name. Hooks from the repository's two settings
 * files are marked, and those files add nothing to the HTTP-hook policy. Readers get copies of the
 * stored snapshot.
 */
#include "environment/workspace/registry.h"

#include <algorithm>

#include "config/config.h"
#include "config/settings/settings.h"
#include "environment/filesystem/filesystem.h"
#include "environment/workspace/markdown.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::workspace {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Error;
using platform::Result;

bool sourceEnabled(const Config& config, std::string_view name) {
  return settings::SourceEnabled(config.SettingSources, name);
}

// The project's .quarn directory, or one of its entries.
std::string projectConfigPath(std::string_view project, std::string_view entry) {
  return platform::Join(project, settings::kProjectConfigDir, entry);
}

// Loads commands and agents only; skills are read from the project directory alone, in
// loadProjectConfig.
Result<void> loadUserConfig(const Config& config, Snapshot& snapshot) {
  if (auto r = LoadCommandsFromSource(config::UserCommandsDir(config.ConfigDir), kSourceUser, snapshot); !r) {
    return r;
  }
  return LoadAgentsFromSource(config::UserAgentsDir(config.ConfigDir), kSourceUser, snapshot);
}

// Adds to the snapshot loadUserConfig may already have filled, so a project agent replaces a user
// definition of the same name, while both listing records stay in Agents.
Result<void> loadProjectConfig(std::string_view project, Snapshot& snapshot) {
  if (auto r = LoadCommandsFromSource(projectConfigPath(project, "commands"), kSourceProject, snapshot); !r) {
    return r;
  }
  if (auto r = LoadAgentsFromSource(projectConfigPath(project, "agents"), kSourceProject, snapshot); !r) {
    return r;
  }
  return LoadSkills(config::ProjectSkillsDir(project), snapshot);
}

// A value that is not a list gives no hooks, and items that are not non-empty objects are skipped
// without an error. The kept objects are clones, so marking them later does not alter the loaded
// settings.
std::vector<Object> hookCommands(const Value& value) {
  std::vector<Object> out;
  std::optional<jsonvalue::List> list = jsonvalue::AnySlice(value);
  if (!list) return out;
  for (const Value& item : *list) {
    if (item.IsObject() && !item.empty()) {
      out.push_back(jsonvalue::CloneMapPreserveTypedSlices(item.AsObject()));
    }
  }
  return out;
}

std::vector<HookMatcher> hookMatchers(const Value& value) {
  std::vector<HookMatcher> out;
  std::optional<jsonvalue::List> list = jsonvalue::AnySlice(value);
  if (!list) return out;
  for (const Value& item : *list) {
    if (!item.IsObject()) continue;
    std::vector<Object> hooks = hookCommands(item.Get("hooks"));
    // An entry with no usable hook is dropped whole, its matcher included.
    if (hooks.empty()) continue;
    // Raw is a second clone of the entry, separate from Hooks, so the mark set later by
    // markRepositoryHooks appears in Hooks only.
    out.push_back(HookMatcher{jsonvalue::StringValue(item.Get("matcher")), std::move(hooks),
                              jsonvalue::CloneMapPreserveTypedSlices(item.AsObject())});
  }
  return out;
}

void appendHTTPHookPolicy(const Object& values, Snapshot& snapshot) {
  auto gather = [&](std::string_view key, std::vector<std::string>& into, bool& set) {
    const Value* v = values.Find(key);
    if (v == nullptr) return;
    // Set as soon as the key exists, even when its value yields no entries. That keeps "no list
    // configured" apart from "a list that is empty", which the vector alone could not show.
    set = true;
    if (auto items = jsonvalue::TrimmedStringListValue(*v)) {
      into.insert(into.end(), items->begin(), items->end());
    }
  };
  gather("allowedHttpHookUrls", snapshot.HTTPHookAllowedURLs, snapshot.HTTPHookAllowedURLsSet);
  gather("httpHookAllowedEnvVars", snapshot.HTTPHookAllowedEnvVars,
         snapshot.HTTPHookAllowedEnvVarsSet);
}

// Every hook a repository's file defines carries the mark: the executor
// reads it for an HTTP hook's reach and for which answers count.
void markRepositoryHooks(std::vector<HookMatcher>& matchers) {
  for (HookMatcher& matcher : matchers) {
    for (Object& hook : matcher.Hooks) hook.Set(settings::kHookFromRepositoryKey, Value(true));
  }
}

void loadSettingsHooks(std::string_view project, const Config& config, Snapshot& snapshot) {
  const settings::Source candidates[] = {
      {std::string(settings::kUserSettings),
       platform::Join(config::Resolve(config.ConfigDir), settings::kSettingsFile), "", Object()},
      {std::string(settings::kProjectSettings), projectConfigPath(project, settings::kSettingsFile),
       "", Object()},
      {std::string(settings::kLocalSettings),
       projectConfigPath(project, settings::kLocalSettingsFile), "", Object()},
  };
  // Filtering happens before loading, so a source left out of SettingSources supplies neither
  // hooks, flags nor policy.
  std::vector<settings::Source> enabled;
  for (const settings::Source& c : candidates) {
    if (sourceEnabled(config, c.Name)) enabled.push_back(c);
  }
  settings::Snapshot loaded = settings::LoadSnapshot(enabled);

  bool disableAll = false;
  bool managedOnly = false;
  // Hooks wait here until every source has been seen, because a later source can still change the
  // two flags that decide whether any of them count.
  HookMatchers working;
  for (const settings::LoadedSource& source : loaded.Sources) {
    const Object& values = source.Values;
    // The repository may not choose where its own hooks post or what they send.
    const bool fromRepository =
        source.Name == settings::kProjectSettings || source.Name == settings::kLocalSettings;
    if (!fromRepository) appendHTTPHookPolicy(values, snapshot);
    // A later source that has the key overrides; only a real true disables.
    if (const Value* v = values.Find("disableAllHooks")) disableAll = v->IsBool() && v->AsBool();
    if (const Value* v = values.Find("allowManagedHooksOnly")) managedOnly = v->IsBool() && v->AsBool();
    const Value& hooks = values.Get("hooks");
    // This check comes after the policy and the flags, so a source without hooks still has its say
    // on those.
    if (!hooks.IsObject()) continue;
    for (const jsonvalue::Member& m : hooks.Members()) {
      std::string event = platform::TrimSpace(m.key);
      if (event.empty()) continue;
      std::vector<HookMatcher> matchers = hookMatchers(m.value);
      if (fromRepository) markRepositoryHooks(matchers);
      // The same event from several sources, or two keys that differ only in outer spaces, end up
      // in one list in the order read.
      std::vector<HookMatcher>& list = working[event];
      list.insert(list.end(), std::make_move_iterator(matchers.begin()),
                  std::make_move_iterator(matchers.end()));
    }
  }
  // Either flag drops all the hooks collected here, but the HTTP-hook policy already written to
  // the snapshot stays.
  if (disableAll || managedOnly) return;
  for (auto& [event, list] : working) {
    // An event whose entries were all unusable has an empty list by now; skipping it keeps the
    // event name out of SettingsHooks.
    if (list.empty()) continue;
    std::vector<HookMatcher>& into = snapshot.SettingsHooks[event];
    into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
}

// Gives listings an order independent of the directories read. The stable sorts keep equal names
// in load order, so a user's command stays ahead of a project's command of the same name; for the
// plain strings equal items cannot be told apart, so std::sort is enough.
void sortSnapshot(Snapshot& s) {
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  std::stable_sort(s.Commands.begin(), s.Commands.end(), byName);
  std::stable_sort(s.Agents.begin(), s.Agents.end(), byName);
  for (auto& [event, list] : s.SettingsHooks) {
    std::stable_sort(list.begin(), list.end(),
                     [](const HookMatcher& a, const HookMatcher& b) { return a.Matcher < b.Matcher; });
  }
  std::sort(s.Skills.begin(), s.Skills.end());
  std::sort(s.SlashCommands.begin(), s.SlashCommands.end());
}

}  // namespace

// Treats each subdirectory of |dir| that holds a readable kSkillFile as one skill. A missing |dir|
// is success with nothing added.
Result<void> LoadSkills(std::string_view dir, Snapshot& snapshot) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) {
    if (platform::IsNotExist(entries.error())) return {};
    return platform::Fail(Error::Wrap("project: read skills directory failed: ", entries.error()));
  }
  for (const filesystem::DirEntry& e : *entries) {
    if (!e.IsDir()) continue;  // a link to a directory is skipped too
    std::string path = platform::Join(dir, e.name, kSkillFile);
    auto doc = ReadMarkdownDocument(path);
    if (!doc) {
      // A pipe, a device or a huge file the repository put here is no skill
      // and stops no session; the skill loader names it.
      if (platform::IsNotExist(doc.error()) || platform::RefusalOf(doc.error())) continue;
      // Other failures, such as an unterminated header, end the whole load; skills added before
      // this one stay in |snapshot|.
      return std::unexpected(doc.error());
    }
    std::string name = platform::TrimSpace(doc->Field("name"));
    if (name.empty()) name = e.name;
    snapshot.Skills.push_back(name);
    snapshot.SlashCommands.push_back(name);
    std::optional<bool> invocable = ParseOptionalFrontmatterBool(doc->Field("user-invocable"));
    // An absent field counts as invocable. Such a skill is already in Skills and SlashCommands and
    // gets no record in Commands.
    if (!invocable.has_value() || *invocable) continue;

    // Only skills hidden from the user are listed as commands (for the model).
    std::vector<std::string> allowed = ParseAllowedTools(doc->Field("allowed-tools"));
    std::optional<bool> noModel = ParseOptionalFrontmatterBool(doc->Field("disable-model-invocation"));
    Object raw = Object::New(8);
    raw.Set("path", path);
    raw.Set("body", doc->Body);
    raw.Set("type", "prompt");
    raw.Set("source", kSourceProject);
    raw.Set("loadedFrom", kLoadedFromSkills);
    raw.Set("allowedTools", allowed.empty() ? Value() : Value::StringListOf(allowed));
    raw.Set("userInvocable", false);
    // Null says the file gave no usable value, which is kept distinct from an explicit false.
    raw.Set("disableModelInvocation", noModel ? Value(*noModel) : Value());

    protocol::SlashCommandInfo info;
    info.Name = name;
    info.Type = "prompt";
    info.Description = platform::TrimSpace(doc->Field("description"));
    info.AllowedTools = std::move(allowed);
    info.Source = std::string(kSourceProject);
    info.LoadedFrom = std::string(kLoadedFromSkills);
    info.UserInvocable = false;
    info.Raw = std::move(raw);
    snapshot.Commands.push_back(std::move(info));
  }
  return {};
}

Result<void> Registry::Refresh(const workspace::Config& config) {
  std::string_view cwd = platform::TrimSpaceView(config.CWD);
  // A blank CWD stands for the current directory. config_ still receives the text as given, since
  // only this local copy is cleaned.
  const std::string project = platform::Clean(cwd.empty() ? std::string_view(".") : cwd);

  workspace::Snapshot fresh;
  if (sourceEnabled(config, settings::kUserSettings)) {
    if (auto r = loadUserConfig(config, fresh); !r) return r;
  }
  if (sourceEnabled(config, settings::kProjectSettings)) {
    if (auto r = loadProjectConfig(project, fresh); !r) return r;
  }
  // Called outside the two checks above because it filters the sources itself, including the local
  // settings, which neither check covers.
  if (config.LoadSettingsHooks) loadSettingsHooks(project, config, fresh);
  sortSnapshot(fresh);

  // Both members change only after the last step that can fail, so the stored config and snapshot
  // come from the same load.
  config_ = config;
  snapshot_ = std::move(fresh);
  return {};
}

workspace::Snapshot Registry::Snapshot() const {
  workspace::Snapshot out = snapshot_;
  // Definitions hold typed lists; Clone makes them independent outright.
  for (auto& [name, definition] : out.AgentDefinitions) definition = definition.Clone();
  return out;
}

Registry NewRegistry() { return Registry(); }

}  // namespace quarn::workspace
