/*
 * Turns the places settings can come from into one merged object, plus a list of what went wrong
 * on the way. Load builds the candidate sources in a fixed order, drops the ones not enabled, and
 * hands the rest to LoadSnapshot, which reads each and merges it onto the result so far.
 * SourceFiles walks the same candidate list without reading the files, so the two agree on which
 * files count. Layering rests on the order of that list alone, so a new source must be inserted at
 * its rank.
 */
#include "config/settings/settings.h"

#include "config/config.h"
#include "config/settingsvalidation/settingsvalidation.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/syntax_error.h"

namespace quarn::settings {
namespace {

using jsonvalue::Object;

// The prefix covers both "flagSettings" and "flagSettingsInline", so one test serves the file and
// the inline form.
bool startsWithFlagSettings(std::string_view name) { return name.starts_with(kFlagSettings); }

// A source contributes when its inline object, or else its file, has keys.
// A file that gives nothing although it should (unreadable, not JSON, not an
// object) is an error of its source; a missing file only for flag settings.
// A blank file and an empty object are fine.
std::optional<LoadedSource> loadSource(const Source& source, std::vector<SourceError>& errors) {
  // A Problem set when the source was built ends the matter: Inline and Path are not looked at.
  if (!source.Problem.empty()) {
    errors.push_back({platform::TrimSpace(source.Name), "", source.Problem});
    return std::nullopt;
  }
  Object values = source.Inline;
  std::string path = platform::TrimSpace(source.Path);
  if (values.empty() && !path.empty()) {
    config::SettingsFile file = config::ReadSettingsFile(path);
    values = std::move(file.Values);
    if (values.empty() && !file.Problem.empty() && (!file.Missing || startsWithFlagSettings(source.Name))) {
      errors.push_back({platform::TrimSpace(source.Name), path, std::move(file.Problem)});
    }
  }
  // Also reached after an error was recorded above: the error stays in the list and the source is
  // dropped, which keeps LoadedSource::Values non-empty.
  if (values.empty()) return std::nullopt;
  std::string root = platform::TrimSpace(source.Root);
  // User, project and local sources arrive without a root and get their file's directory:
  // /p/.quarn/settings.json gives /p/.quarn. This must happen before path is moved into the
  // result.
  if (root.empty() && !path.empty()) root = platform::Dir(path);
  return LoadedSource{platform::TrimSpace(source.Name), std::move(path), std::move(root),
                      std::move(values)};
}

}  // namespace

// Case counts: " user " becomes "userSettings", but "User" comes back unchanged.
std::string NormalizeSource(std::string_view name) {
  std::string_view t = platform::TrimSpaceView(name);
  if (t == "user") return std::string(kUserSettings);
  if (t == "project") return std::string(kProjectSettings);
  if (t == "local") return std::string(kLocalSettings);
  return std::string(t);
}

// Both sides are normalized, so the entry "project" matches "projectSettings" and the reverse. A
// list of unknown words is not empty, and so enables none of the three.
bool SourceEnabled(std::span<const std::string> allowed, std::string_view name) {
  if (allowed.empty()) return true;
  std::string want = NormalizeSource(name);
  for (const std::string& entry : allowed) {
    if (NormalizeSource(entry) == want) return true;
  }
  return false;
}

Object ReadObject(std::string_view path) {
  std::string_view p = platform::TrimSpaceView(path);
  if (p.empty()) return Object();
  return config::ReadSettingsObjectFile(p);
}

// Broken or empty text gives nullopt without a message, unlike FlagSource, which keeps the reason
// in Problem.
std::optional<Source> InlineJSONSource(std::string_view name, std::string_view text,
                                       std::string_view root) {
  std::string_view t = platform::TrimSpaceView(text);
  if (!t.starts_with('{')) return std::nullopt;
  auto value = jsonvalue::DecodeStrict(t, jsonvalue::NumbersAsFloat64);
  if (!value || !value->IsObject() || value->empty()) return std::nullopt;
  return Source{platform::TrimSpace(name), "", platform::TrimSpace(root),
                std::move(*value).AsObject()};
}

std::optional<Source> FlagSource(std::string_view flag, std::string_view projectRoot) {
  std::string_view t = platform::TrimSpaceView(flag);
  if (t.empty()) return std::nullopt;
  // Text that opens an object is inline JSON, whole or broken: its decoding
  // error says what is wrong, where a file of that name would only be missing.
  if (t.starts_with('{')) {
    auto value = jsonvalue::DecodeStrict(t, jsonvalue::NumbersAsFloat64);
    // Has the same name as the source loadSources makes from FlagSettingsInline, so a snapshot can
    // hold two sources of this name.
    Source out{std::string(kFlagSettingsInline), "", platform::TrimSpace(projectRoot), Object()};
    if (!value) {
      out.Problem = "invalid inline JSON: " + jsonvalue::DescribeSyntaxError(t, value.error());
    } else if (!value->IsObject()) {
      out.Problem = "invalid inline JSON: not an object";
    } else {
      // For "{}" Inline stays empty with no Path and no Problem, and loadSource drops the source
      // without an error.
      out.Inline = std::move(*value).AsObject();
    }
    return out;
  }
  // Anything else names a file.
  std::string path(t);
  // With the root /p, "conf/a.json" becomes /p/conf/a.json; with a blank root it stays relative.
  if (!path.starts_with('/') && !platform::IsBlank(projectRoot)) {
    path = platform::Join(projectRoot, path);
  }
  path = platform::Clean(path);
  // Taken before path is moved into the Source below.
  std::string root = platform::Dir(path);
  return Source{std::string(kFlagSettings), std::move(path), std::move(root), Object()};
}

SourceMode DefaultModeOf(const LoadedSource& source) {
  const jsonvalue::Value& permissions = source.Values.Get("permissions");
  if (!permissions.IsObject()) return {};
  const Object object = permissions.AsObject();
  const jsonvalue::Value* mode = object.Find("defaultMode");
  if (mode == nullptr) return {};
  // A mode nobody knows starts the session in the default mode, not in
  // whatever the tools make of an unknown word.
  if (std::string problem = settingsvalidation::DefaultModeProblem(*mode); !problem.empty()) {
    return {"", "permissions.defaultMode: " + problem};
  }
  // The value is known to be a string here, since DefaultModeProblem refuses other types. It lets
  // a blank string pass, which trims to an empty Mode without a Problem.
  return {platform::TrimSpace(mode->AsString()), ""};
}

Snapshot LoadSnapshot(std::span<const Source> sources) {
  Snapshot snapshot;
  Object merged = Object::New();
  for (const Source& source : sources) {
    std::optional<LoadedSource> loaded = loadSource(source, snapshot.Errors);
    if (!loaded) continue;
    // Merge first: the next line moves the values out of loaded.
    config::MergeSettings(merged, loaded->Values);
    snapshot.Sources.push_back(std::move(*loaded));
  }
  // merged starts as an empty object, not a null one, so it is handed over only when it has keys;
  // otherwise Values stays null.
  if (!merged.empty()) snapshot.Values = std::move(merged);
  return snapshot;
}

namespace {

// The sources Load reads for |options|, in merge order.
std::vector<Source> loadSources(const LoadOptions& options) {
  std::vector<Source> sources;
  sources.push_back(Source{std::string(kUserSettings),
                           platform::Join(config::Resolve(options.ConfigDir), kSettingsFile), "",
                           Object()});
  std::string projectRoot;
  if (std::string_view root = platform::TrimSpaceView(options.ProjectRoot); !root.empty()) {
    projectRoot = platform::Clean(root);
    sources.push_back(Source{std::string(kProjectSettings),
                             platform::Join(projectRoot, kProjectConfigDir, kSettingsFile), "",
                             Object()});
    sources.push_back(Source{std::string(kLocalSettings),
                             platform::Join(projectRoot, kProjectConfigDir, kLocalSettingsFile),
                             "", Object()});
  }
  std::string inlineRoot = projectRoot;
  if (std::optional<Source> flag = FlagSource(options.FlagSettings, projectRoot)) {
    // An inline object given beside a flag file shares that file's directory as its root, else the
    // project root. Read it before flag is moved into the list.
    if (!platform::IsBlank(flag->Root)) inlineRoot = flag->Root;
    sources.push_back(std::move(*flag));
  }
  if (!options.FlagSettingsInline.empty()) {
    sources.push_back(
        Source{std::string(kFlagSettingsInline), "", inlineRoot, options.FlagSettingsInline});
  }
  if (!options.PolicySettings.empty()) {
    sources.push_back(Source{std::string(kPolicySettings), "", "", options.PolicySettings});
  }
  // Filtering comes last, so switching off the project source changes neither the order of the
  // others nor the root that a relative flag path is joined to.
  std::vector<Source> kept;
  kept.reserve(sources.size());
  for (Source& source : sources) {
    if (source.Name == kPolicySettings || startsWithFlagSettings(source.Name) ||
        SourceEnabled(options.AllowedSettingSources, source.Name)) {
      kept.push_back(std::move(source));
    }
  }
  return kept;
}

}  // namespace

// The temporary vector lives until LoadSnapshot returns, so the span over it stays valid.
Snapshot Load(const LoadOptions& options) { return LoadSnapshot(loadSources(options)); }

std::vector<SourceFile> SourceFiles(const LoadOptions& options) {
  std::vector<SourceFile> files;
  for (const Source& source : loadSources(options)) {
    if (source.Inline.empty() && !platform::IsBlank(source.Path)) {
      files.push_back({platform::TrimSpace(source.Name), platform::TrimSpace(source.Path)});
    }
  }
  return files;
}

}  // namespace quarn::settings
