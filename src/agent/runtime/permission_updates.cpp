// Permission rules from the settings files and the updates a permission
// decision brings: each update is written into the settings file of its
// destination, applied to the host state, and the executor's rule lists are
// computed again from the options, the settings and the host state.

#include "agent/runtime/permission_updates.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agent/runtime/facts.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/tool_config.h"
#include "config/config.h"
#include "config/settings/local_settings_record.h"
#include "config/settings/settings_file.h"
#include "environment/filesystem/filesystem.h"
#include "permission/rules.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/values.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kPermissionsKey = "permissions";
constexpr std::string_view kAdditionalDirectoriesKey = "additionalDirectories";
constexpr std::string_view kDefaultModeKey = "defaultMode";
// Looked up in the managed settings alone, so a user's or project's own file has no say in it.
constexpr std::string_view kManagedRulesOnlyKey = "allowManagedPermissionRulesOnly";

// A list as written: nullopt is written as null, an empty list as [].
using WrittenList = std::optional<std::vector<std::string>>;

jsonvalue::Value listValue(const WrittenList& list) {
  if (!list) return jsonvalue::Value();
  jsonvalue::List out = jsonvalue::List::New(list->size());
  for (const std::string& item : *list) out.Append(jsonvalue::Value(item));
  return jsonvalue::Value(std::move(out));
}

// Replacing a list with no rules therefore writes null, while removing its last rule writes []:
// removeWritten does not pass its result through here.
WrittenList orNull(std::vector<std::string> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// |existing| followed by |extra|: |existing| as it stands when nothing is
// added, else both trimmed and unique, which may leave an empty list.
WrittenList appendWritten(const std::vector<std::string>& existing, const std::vector<std::string>& extra) {
  // The callers in this file hand in lists from settingsStringArray, so a key that is missing from
  // the settings arrives empty and is written as null.
  if (extra.empty()) return orNull(existing);
  return tool::AppendUniqueStrings(existing, extra);
}

// |existing| without the entries in |removed|; rule entries are compared in
// their normalised form. Taking the last entries away leaves [].
WrittenList removeWritten(const std::vector<std::string>& existing, const std::vector<std::string>& removed,
                          bool rules) {
  // An empty list gives null whatever |removed| holds; [] comes out only when there were entries
  // and all of them went.
  if (existing.empty()) return std::nullopt;
  std::set<std::string, std::less<>> drop;
  for (const std::string& r : removed) {
    // Blank entries are skipped, so a removal list of blanks counts as no removal at all.
    std::string t = platform::TrimSpace(r);
    if (!t.empty()) drop.insert(rules ? permission::NormalizeRuleString(t) : std::move(t));
  }
  // Nothing is dropped, but the list still comes back trimmed and without duplicates. Removing
  // nothing from ["Read", " Read "] gives ["Read"].
  if (drop.empty()) return tool::AppendUniqueStrings({}, existing);
  std::vector<std::string> kept;
  for (const std::string& entry : existing) {
    std::string t = platform::TrimSpace(entry);
    if (t.empty()) continue;
    if (drop.contains(rules ? permission::NormalizeRuleString(t) : t)) continue;
    // The trimmed text is kept, not the normalised form used for the comparison, so the rules that
    // stay keep the spelling they were written with.
    kept.push_back(std::move(t));
  }
  return kept;
}

// These are the updates that carry a behaviour, which picks the list they change. Callers ask for
// the behaviour only after this test, so a mode or directory update is not refused for lacking
// one.
bool isRuleUpdateType(std::string_view type) {
  return type == permission::kUpdateAddRules || type == permission::kUpdateRemoveRules ||
         type == permission::kUpdateReplaceRules;
}

}  // namespace

// Reads a list leniently: a value that is no list counts as empty and items that are not strings
// are passed over. ["Read", 5, "Read"] gives ["Read"]. An update that writes the list back writes
// this reduced form.
std::vector<std::string> settingsStringArray(const jsonvalue::Value& value) {
  if (!value.IsList()) return {};
  std::vector<std::string> items;
  for (const jsonvalue::Value& item : value.Items()) {
    if (item.IsString()) items.emplace_back(item.AsString());
  }
  return tool::AppendUniqueStrings({}, items);
}

std::vector<std::string> permissionUpdateRuleStrings(const std::vector<permission::RuleValue>& rules) {
  std::vector<std::string> out;
  for (const permission::RuleValue& rule : rules) {
    // A rule without a text form is left out, so the result can be shorter than |rules|, or empty.
    std::string text = permission::RuleValueToString(rule);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Edits |settings| in memory. The behaviour is checked before the first change, so a failed call
// leaves |settings| as it was. Keys outside the permissions table are not touched.
platform::Result<void> applyPermissionUpdateToSettings(jsonvalue::Object& settings,
                                                       const permission::Update& update) {
  const std::string type = platform::TrimSpace(update.Type);
  // Only the rule updates below use this key, and for them the behaviour of the update has
  // replaced the starting value by then.
  std::string ruleKey(permission::kBehaviorAllow);
  if (isRuleUpdateType(type)) {
    auto behavior = permission::RuleBehavior(update);
    if (!behavior) return platform::Fail(platform::Error::Wrap("runtime: ", behavior.error()));
    ruleKey = *behavior;
  }
  if (settings.IsNull()) settings = jsonvalue::Object::New();
  const jsonvalue::Value& current = settings.Get(kPermissionsKey);
  // A permissions value that is no object cannot be extended, so a new table takes its place.
  jsonvalue::Object permissions = current.IsObject() ? current.AsObject() : jsonvalue::Object::New();
  std::vector<std::string> texts = permissionUpdateRuleStrings(update.Rules);
  if (type == permission::kUpdateSetMode) {
    std::string mode = platform::TrimSpace(update.Mode);
    // A blank mode leaves the default mode already in the settings.
    if (!mode.empty()) permissions.Set(kDefaultModeKey, jsonvalue::Value(mode));
  } else if (type == permission::kUpdateAddRules) {
    permissions.Set(ruleKey, listValue(appendWritten(settingsStringArray(permissions.Get(ruleKey)), texts)));
  } else if (type == permission::kUpdateRemoveRules) {
    // The flag asks for rule comparison, so a rule is found even when the file spells it
    // differently but normalises to the same text. Directories below are compared by their trimmed
    // text only.
    permissions.Set(ruleKey, listValue(removeWritten(settingsStringArray(permissions.Get(ruleKey)), texts, true)));
  } else if (type == permission::kUpdateReplaceRules) {
    permissions.Set(ruleKey, listValue(orNull(tool::AppendUniqueStrings({}, texts))));
  } else if (type == permission::kUpdateAddDirectories) {
    permissions.Set(kAdditionalDirectoriesKey,
                    listValue(appendWritten(settingsStringArray(permissions.Get(kAdditionalDirectoriesKey)),
                                            update.Directories)));
  } else if (type == permission::kUpdateRemoveDirectories) {
    permissions.Set(kAdditionalDirectoriesKey,
                    listValue(removeWritten(settingsStringArray(permissions.Get(kAdditionalDirectoriesKey)),
                                            update.Directories, false)));
  }
  // Stored for every type, so settings that had no permissions table have one afterwards, even if
  // the update set nothing in it.
  settings.Set(kPermissionsKey, jsonvalue::Value(std::move(permissions)));
  return {};
}

// Gives an empty object for a blank path, a missing file or a blank file, since each is a valid
// start for a first write. Content that cannot be read or decoded is an error instead: taken as
// empty, it would become the base of a rewrite that loses what the user had.
platform::Result<jsonvalue::Object> readRuntimeSettingsObject(std::string_view pathView) {
  const std::string path = platform::TrimSpace(pathView);
  if (path.empty()) return jsonvalue::Object::New();
  auto content = platform::ReadRegularFile(path, config::kMaxSettingsFileBytes);
  if (!content) {
    if (platform::IsNotExist(content.error())) return jsonvalue::Object::New();
    return platform::Fail(platform::Error::Wrap("runtime: read settings " + path + ": ", content.error()));
  }
  if (platform::IsBlank(*content)) return jsonvalue::Object::New();
  auto decoded = jsonvalue::DecodeStrict(*content);
  if (!decoded) return platform::Fail(platform::Error::Wrap("runtime: decode settings " + path + ": ", decoded.error()));
  if (!decoded->IsObject()) {
    return platform::Fail("runtime: decode settings " + path + ": the settings are not a JSON object");
  }
  jsonvalue::Object settings = decoded->AsObject();
  // Callers get an object they can set keys on, never a null one.
  return settings.IsNull() ? jsonvalue::Object::New() : settings;
}

// Replays on the record what applyPermissionUpdateToSettings does to the file, for allow rules and
// directories only. Deny rules, ask rules and the mode pass by without a trace. The order of
// |updates| matters: adding "Read" and then removing it leaves nothing, the reverse leaves "Read".
void applyPermissionUpdatesToWrites(settings::LocalSettingsWrites& writes,
                                    const std::vector<permission::Update>& updates) {
  for (const permission::Update& update : updates) {
    const std::string type = platform::TrimSpace(update.Type);
    if (isRuleUpdateType(type)) {
      auto behavior = permission::RuleBehavior(update);
      if (!behavior || *behavior != permission::kBehaviorAllow) continue;
      const std::vector<std::string> texts = permissionUpdateRuleStrings(update.Rules);
      if (type == permission::kUpdateAddRules) {
        writes.Allow = tool::AppendUniqueStrings(writes.Allow, texts);
      } else if (type == permission::kUpdateRemoveRules) {
        // The record's lists have no null form, so the null that removeWritten gives for an empty
        // list becomes an empty list here.
        writes.Allow = removeWritten(writes.Allow, texts, true).value_or(std::vector<std::string>{});
      } else {
        // A replace also forgets what earlier updates recorded, as the file's own list then holds
        // just these rules.
        writes.Allow = tool::AppendUniqueStrings({}, texts);
      }
    } else if (type == permission::kUpdateAddDirectories) {
      writes.AdditionalDirectories = tool::AppendUniqueStrings(writes.AdditionalDirectories, update.Directories);
    } else if (type == permission::kUpdateRemoveDirectories) {
      writes.AdditionalDirectories = removeWritten(writes.AdditionalDirectories, update.Directories, false)
                                         .value_or(std::vector<std::string>{});
    }
  }
}

// Applies |updates| in order to one settings file. |recordIn| is the directory that takes the
// record of the write; when it is empty, nothing is recorded and the raw text is not kept.
platform::Result<void> updateRuntimeSettingsFile(std::string_view path,
                                                 const std::vector<permission::Update>& updates,
                                                 std::string_view recordIn) {
  std::string before;
  auto read = [&](const std::string& file) {
    // The raw text is kept beside the decoded object because the record needs the file as it stood
    // before the edit. A file that cannot be read counts as empty text here;
    // readRuntimeSettingsObject decides whether that is an error.
    if (!recordIn.empty()) before = platform::ReadRegularFile(file, config::kMaxSettingsFileBytes).value_or("");
    return readRuntimeSettingsObject(file);
  };
  return settings::UpdateSettingsFile(path, read, [&](jsonvalue::Object& settings) {
    for (const permission::Update& update : updates) {
      // The first update that fails ends the edit with its error, and the rest are not tried.
      if (auto applied = applyPermissionUpdateToSettings(settings, update); !applied) return applied;
    }
    if (recordIn.empty()) return platform::Result<void>{};
    // Recorded before the write, under the file's lock; a record that
    // cannot be written only means the next session asks again.
    if (auto after = settings::EncodeSettingsObject(settings)) {
      // The record gets the text from before and after the edit, and the same updates are replayed
      // on its lists.
      platform::IgnoreResult(settings::RecordLocalSettingsWrite(
          recordIn, path, before, *after,
          [&](settings::LocalSettingsWrites& writes) { applyPermissionUpdatesToWrites(writes, updates); }));
    }
    return platform::Result<void>{};
  });
}

// ---- The session's side ------------------------------------------------------

SessionPermissions::SessionPermissions(Deps deps)
    : config_(deps.RuntimeConfig),
      configMu_(deps.ConfigMu),
      hostState_(std::move(deps.HostState)),
      tools_(std::move(deps.Tools)),
      bootstrap_(std::move(deps.Bootstrap)),
      settingsConfig_(std::move(deps.SettingsConfig)),
      conversation_(std::move(deps.Conversation)),
      currentPermissionMode_(std::move(deps.CurrentPermissionMode)),
      recordClassifierRequest_(std::move(deps.RecordClassifierRequest)) {}

// Gives no path for a destination that has no file, or for a project destination without a project
// root. persistPermissionUpdates skips such updates, so they reach the host state only.
std::optional<std::string> SessionPermissions::permissionSettingsPath(std::string_view destination) const {
  std::string configDir;
  std::string projectRoot;
  {
    // The lock covers just the copying of both values, and the paths are built after it is
    // released.
    std::shared_lock lock(configMu_);
    configDir = config_.ConfigDir;
    projectRoot = RuntimeProjectRoot(config_);
  }
  if (destination == permission::kDestinationUserSettings) {
    return platform::Join(config::Resolve(configDir), kSettingsFileName);
  }
  if (destination != permission::kDestinationProjectSettings && destination != permission::kDestinationLocalSettings) {
    return std::nullopt;
  }
  if (projectRoot.empty()) return std::nullopt;
  return platform::Join(projectRoot, config::kConfigDirName,
                        destination == permission::kDestinationLocalSettings ? kLocalSettingsFileName
                                                                              : kSettingsFileName);
}

bool SessionPermissions::allowManagedPermissionRulesOnly() const {
  const jsonvalue::Value& flag = config::ReadManagedSettings().Get(kManagedRulesOnlyKey);
  // Only a JSON true switches this on; a missing key or the string "true" does not.
  return flag.IsBool() && flag.AsBool();
}

// Groups the updates by file so that each file is rewritten once, with its updates in their given
// order. Two updates for the local file and one for the user file make two writes. The files
// themselves are taken in the order of their paths.
platform::Result<void> SessionPermissions::persistPermissionUpdates(const std::vector<permission::Update>& updates) {
  const bool managedOnly = allowManagedPermissionRulesOnly();
  std::map<std::string, std::vector<permission::Update>, std::less<>> byFile;
  for (const permission::Update& update : updates) {
    // New rules are kept out of the files when only managed rules may count; removals,
    // replacements, directories and the mode are still written.
    if (managedOnly && update.Type == permission::kUpdateAddRules) continue;
    std::optional<std::string> path = permissionSettingsPath(update.Destination);
    if (!path) continue;
    byFile[*path].push_back(update);
  }
  std::string projectRoot;
  {
    std::shared_lock lock(configMu_);
    projectRoot = RuntimeProjectRoot(config_);
  }
  // Every file is checked before any is written.
  for (const auto& [path, group] : byFile) {
    // A group is created by its first push_back, so it has a first update to ask.
    const std::string& destination = group.front().Destination;
    if (destination != permission::kDestinationProjectSettings &&
        destination != permission::kDestinationLocalSettings) {
      continue;
    }
    // Only project files are held to the project root; the user settings live in the configuration
    // directory.
    if (auto inside = settings::RefuseProjectPathOutside(projectRoot, path); !inside) return inside;
  }
  std::string configDir;
  {
    std::shared_lock lock(configMu_);
    configDir = config::Resolve(config_.ConfigDir);
  }
  for (const auto& [path, group] : byFile) {
    // What qrn writes into the project's local file is recorded, so that it
    // counts in later sessions while the file stays as written.
    const bool local = group.front().Destination == permission::kDestinationLocalSettings;
    // A failure stops the loop, and files already written keep their changes.
    if (auto written = updateRuntimeSettingsFile(path, group, local ? configDir : ""); !written) return written;
  }
  return {};
}

namespace {

// The rule texts of every source of |context|[|key|] but |excluded|.
std::vector<std::string> permissionContextRules(const jsonvalue::Object& context, std::string_view key,
                                                std::string_view excluded) {
  // The table maps the name of a source to its rules. A missing table, or one that is no object,
  // adds nothing.
  const jsonvalue::Value& table = context.Get(key);
  if (!table.IsObject()) return {};
  std::vector<std::string> out;
  for (const jsonvalue::Member& source : table.Members()) {
    if (platform::TrimSpaceView(source.key) == excluded) continue;
    // The host state keeps each source's rules as a list of strings.
    std::vector<std::string> rules =
        jsonvalue::TrimmedStringListValue(source.value).value_or(std::vector<std::string>{});
    // The same rule may come from several sources; installPermissionRules removes the duplicates
    // when it merges.
    out.insert(out.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  }
  return out;
}

std::vector<std::string> permissionContextDirectories(const jsonvalue::Object& context) {
  const jsonvalue::Value& table = context.Get(hoststate::kAdditionalWorkingDirectories);
  if (!table.IsObject()) return {};
  std::vector<std::string> out;
  for (const jsonvalue::Member& entry : table.Members()) {
    std::string path = platform::TrimSpace(entry.key);
    // The key is normally the directory. For a blank key the entry's "path" field stands in, so
    // {"": {"path": "/srv/data"}} gives "/srv/data", and an entry with neither is skipped.
    if (path.empty()) path = platform::TrimSpace(jsonvalue::StringValue(entry.value.Get("path")));
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

// The host state is not one of the settings files, so a change in it has to be forced through
// rather than found by looking at them.
void SessionPermissions::refreshToolPermissionRulesFromHostState() { refreshPermissionRules(true); }

// Takes over the parent's rules and directories table by table. A table the parent has replaces
// the child's whole table, with no merging; one the parent lacks leaves the child's in place.
void SessionPermissions::InheritSessionPermissions(const SessionPermissions& parent) {
  if (!hostState_ || !parent.hostState_) return;
  // Taken before the update below starts, so the parent's state is not read from inside the
  // child's update.
  const jsonvalue::Object from = parent.hostState_->Snapshot().ToolPermissionContext;
  hostState_->Update([&](hoststate::State& state) {
    // The changes are made on a clone that is put back whole at the end.
    jsonvalue::Object context = jsonvalue::CloneMap(state.ToolPermissionContext);
    if (context.IsNull()) context = hoststate::DefaultToolPermissionContext();
    for (std::string_view key : {hoststate::kAlwaysAllowRules, hoststate::kAlwaysDenyRules,
                                 hoststate::kAlwaysAskRules, hoststate::kAdditionalWorkingDirectories}) {
      const jsonvalue::Value& table = from.Get(key);
      if (!table.IsObject()) continue;
      // The rules of the parent's running command or skill stay its own.
      jsonvalue::Object copy = jsonvalue::Object::New();
      for (const jsonvalue::Member& source : table.Members()) {
        // The directory table is keyed by path and not by source, so the test for the command
        // source applies to the rule tables only.
        if (key == hoststate::kAdditionalWorkingDirectories ||
            platform::TrimSpaceView(source.key) != hoststate::kCommandSource) {
          copy.Set(source.key, jsonvalue::CloneValue(source.value));
        }
      }
      context.Set(key, jsonvalue::Value(std::move(copy)));
    }
    state.ToolPermissionContext = std::move(context);
  });
  // Has to follow the update, because installPermissionRules reads the rules from the host state's
  // snapshot.
  refreshPermissionRules(true);
}

// Not forced, so installPermissionRules first compares and leaves the executor and the revision
// alone when the rules in force are the same.
void SessionPermissions::RefreshPermissionRulesFromSettings() { refreshPermissionRules(false); }

void SessionPermissions::refreshPermissionRules(bool force) {
  if (!tools_) {
    // There is no executor to give rules to, but a forced refresh means that the permissions
    // changed, so the revision still moves.
    if (force) permissionReviewRevision_.fetch_add(1);
    return;
  }
  // Copied once a reading begins, for all of its steps.
  std::optional<Config> config;
  auto current = [&]() -> const Config& {
    if (!config) config = settingsConfig_();
    return *config;
  };
  // The callbacks refer to locals of this call, so they must not be kept once Refresh returns. All
  // of them go through current(), so the files, the snapshot and the installed rules come from one
  // configuration.
  settingsRules_.Refresh(
      {
          .Files = [&] { return permissionSettingsFiles(current()); },
          .Load = [&] { return RuntimeSettingsSnapshot(current()); },
          .Install = [&](const settings::Snapshot& snapshot) { installPermissionRules(current(), snapshot, force); },
      },
      force);
}

std::vector<settings::SourceFile> SessionPermissions::permissionSettingsFiles(const Config& config) const {
  std::vector<settings::SourceFile> files = settings::SourceFiles(RuntimeSettingsLoadOptions(config));
  // The managed files are watched; a change of the folder tells of a
  // drop-in added or taken away.
  const std::string managed = config::ManagedSettingsRoot();
  if (!managed.empty()) {
    const std::string dropIns = platform::Join(managed, config::kManagedSettingsDropInDir);
    files.push_back({"", platform::Join(managed, config::kManagedSettingsFile)});
    files.push_back({"", dropIns});
    // Each drop-in is listed beside its folder, because editing a file in place does not change
    // the folder's own modification time.
    for (std::string& f : config::ManagedSettingsDropIns(dropIns)) files.push_back({"", std::move(f)});
  }
  return files;
}

// Merges three layers in order: the options, the settings files, then the host state. |changed|
// set means install without comparing; otherwise the merged lists are first held against those in
// force.
void SessionPermissions::installPermissionRules(const Config& config, const settings::Snapshot& snapshot, bool changed) {
  SettingsPermissionRules rules = PermissionRulesFromSettings(config, snapshot);
  const executor::PermissionConfig& options = config.Tools.Permission;
  // A later layer adds only what is not there yet. Options ["Read"], settings ["Read", "Bash"] and
  // a session rule "Edit" give Read, Bash, Edit.
  std::vector<std::string> allow = tool::AppendUniqueStrings(options.AllowedTools, rules.Allow);
  std::vector<std::string> deny = tool::AppendUniqueStrings(options.DisallowedTools, rules.Deny);
  std::vector<std::string> ask = tool::AppendUniqueStrings(options.AskTools, rules.Ask);
  std::vector<std::string> directories =
      tool::AppendUniqueStrings(options.AdditionalDirectories, rules.AdditionalDirectories);
  if (hostState_) {
    const jsonvalue::Object context = hostState_->Snapshot().ToolPermissionContext;
    // Rules of the command source are left out of all three lists, so those of a running command
    // do not become part of the executor's general rules.
    allow = tool::AppendUniqueStrings(
        allow, permissionContextRules(context, hoststate::kAlwaysAllowRules, hoststate::kCommandSource));
    deny = tool::AppendUniqueStrings(
        deny, permissionContextRules(context, hoststate::kAlwaysDenyRules, hoststate::kCommandSource));
    ask = tool::AppendUniqueStrings(
        ask, permissionContextRules(context, hoststate::kAlwaysAskRules, hoststate::kCommandSource));
    directories = tool::AppendUniqueStrings(directories, permissionContextDirectories(context));
  }
  if (!changed) {
    // A reading that finds what is in force changes nothing, and a review
    // under way keeps its verdict.
    const executor::PermissionRulesSnapshot now = tools_->permissions().permissionRulesSnapshot();
    // Rules are compared as sets, so ["Read", "Bash"] against ["Bash", "Read"] is no change.
    // Directories are compared as lists, where a new order does count.
    changed = permission::ToSet(allow) != now.AllowedTools || permission::ToSet(deny) != now.DisallowedTools ||
              permission::ToSet(ask) != now.AskTools || directories != now.AdditionalDirectories;
    if (!changed) return;
  }
  // The revision moves before the rules do, so the new rules are not in force under the old
  // revision.
  permissionReviewRevision_.fetch_add(1);
  tools_->permissions().SetPermissionRules(allow, deny, ask, directories);
}

// Runs in a fixed order: check, files, host state, mode, executor rules. Each step that can fail
// returns at once, so the later ones do not run.
platform::Result<void> SessionPermissions::ApplyPermissionUpdates(const platform::Context&,
                                                       const std::vector<permission::Update>& updates) {
  if (updates.empty()) return {};
  const std::vector<permission::Update> copies = updates;
  // An unknown behaviour refuses the whole list before any file is touched.
  for (const permission::Update& update : copies) {
    if (!isRuleUpdateType(platform::TrimSpace(update.Type))) continue;
    if (auto behavior = permission::RuleBehavior(update); !behavior) {
      return platform::Fail(platform::Error::Wrap("runtime: ", behavior.error()));
    }
  }
  // Files come first, so a failed write leaves the host state and the executor as they were.
  if (auto persisted = persistPermissionUpdates(copies); !persisted) return persisted;
  if (hostState_) {
    if (auto applied = hostState_->ApplyPermissionUpdates(copies); !applied) return applied;
    // The executor follows the mode the host state now holds.
    if (tools_) {
      for (const permission::Update& update : copies) {
        if (platform::TrimSpace(update.Type) == permission::kUpdateSetMode) {
          // The mode is read back from the host state, which has taken in the whole list by now.
          // One call therefore covers several mode updates, and the loop ends at the first.
          tools_->permissions().SetPermissionMode(hostState_->Snapshot().ToolPermissionMode);
          break;
        }
      }
    }
  }
  // Comes last because the rules are computed from the settings files and the host state, both of
  // which the steps above have just changed.
  refreshToolPermissionRulesFromHostState();
  return {};
}

}  // namespace quarn::runtime
