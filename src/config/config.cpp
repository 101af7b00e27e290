/*
 * Locates the configuration directories, reads JSON settings files and merges the managed ones
 * into a single object. A read first asks heldOrComputed, which keeps answers while a read scope
 * serves, then readSettingsFileVersion, which keeps decoded files by version for the life of the
 * process; only when both miss is the file decoded. The scopes and SettingsFilesChanged act on one
 * process-wide HeldSettings, where each drop raises a generation number so that an answer worked
 * out across a change is not kept. Neither cache holds its lock while a file is read.
 */
#include "config/config.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "environment/filesystem/filesystem.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/syntax_error.h"

namespace quarn::config {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// Blank input becomes "", which Resolve takes as not set. NFC makes an "e" followed by a combining
// accent and the single letter "é" give the same path.
std::string normalize(std::string_view s) {
  std::string_view t = platform::TrimSpaceView(s);
  if (t.empty()) return "";
  return platform::NFC(t);
}

std::string processValue(std::string_view name) { return platform::GetenvOr(name, ""); }

std::string underHome(std::string_view home) {
  return platform::NFC(platform::Join(home, kConfigDirName));
}

// The account's home directory as the process sees it; "" when unknown.
std::string homeDir() {
  std::string home = processValue("HOME");
  // Only a wholly blank HOME counts as unknown; otherwise the value is returned untrimmed.
  return platform::IsBlank(home) ? "" : home;
}

// Merges src into dst, which must already hold an object. For example
// {"a":{"x":1},"l":["p"],"n":1} with {"a":{"y":2},"l":["p","q"],"n":2} gives
// {"a":{"x":1,"y":2},"l":["p","q"],"n":2}.
void mergeValue(Value& dst, const Object& src) {
  for (const jsonvalue::Member& m : src) {
    Value* cur = dst.FindMutable(m.key);
    if (cur != nullptr && cur->IsObject() && m.value.IsObject()) {
      mergeValue(*cur, m.value.AsObject());
      continue;
    }
    if (cur != nullptr) {
      // No result means the two values do not merge as lists, and the value from src then replaces
      // the old one below.
      if (std::optional<jsonvalue::List> merged = jsonvalue::MergeSlices(*cur, m.value)) {
        *cur = Value(std::move(*merged));
        continue;
      }
    }
    dst.Set(m.key, jsonvalue::CloneValuePreserveTypedSlices(m.value));
  }
}

}  // namespace

// Each candidate is normalized before the test, so a blank one falls through to the next. With a
// blank explicitDir, no variable set and HOME "/home/u", the answer is "/home/u/.quarn"; without
// HOME it is relative to the working directory.
std::string Resolve(std::string_view explicitDir) {
  if (std::string dir = normalize(explicitDir); !dir.empty()) return dir;
  if (std::string dir = normalize(processValue(kConfigDirEnv)); !dir.empty()) return dir;
  if (std::string home = normalize(processValue("HOME")); !home.empty()) return underHome(home);
  return platform::Join(".", kConfigDirName);
}

std::string ResolveFromMap(const env::Map&, std::string_view explicitDir) { return Resolve(explicitDir); }

std::string ExpandHome(std::string_view path) {
  // Another user's home, as in "~bob/x", is not recognized and comes back unchanged, as does a "~"
  // path when the home is unknown.
  bool tilde = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!tilde) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return platform::Join(home, path.substr(2));
}

std::string BuiltinSkillsDir(std::string_view explicitDir) {
  return platform::Join(Resolve(explicitDir), "skills");
}
std::string UserAgentsDir(std::string_view explicitDir) {
  return platform::Join(Resolve(explicitDir), "agents");
}
std::string UserCommandsDir(std::string_view explicitDir) {
  return platform::Join(Resolve(explicitDir), "commands");
}
// A configuration directory of "/home/u/.quarn/" is cleaned to "/home/u/.quarn", its parent is
// "/home/u", and the result is "/home/u/.agents/skills".
std::string UserSkillsDir(std::string_view explicitDir) {
  // Cleaned first: a trailing "/" must not make the directory its own parent.
  std::string parent = platform::Dir(platform::Clean(Resolve(explicitDir)));
  if (parent.empty()) parent = ".";
  return platform::Join(parent, ".agents", "skills");
}
std::string ProjectSkillsDir(std::string_view projectDir) {
  return platform::Join(projectDir, ".agents", "skills");
}

std::string ManagedSettingsRoot() {
  // Held in a named string because root is a view into it.
  const std::string value = processValue(kManagedSettingsPathEnv);
  std::string_view root = platform::TrimSpaceView(value);
  if (root.empty()) return std::string(kDefaultManagedSettingsRoot);
  return platform::Clean(root);
}
std::string ManagedSettingsRoot(const env::Map&) { return ManagedSettingsRoot(); }

// The order is the one ReadDir gives, as nothing is sorted here. It matters:
// ReadManagedSettingsFrom merges in this order and a later file overrides an earlier one. An
// unreadable directory gives an empty list.
std::vector<std::string> ManagedSettingsDropIns(std::string_view dir) {
  std::vector<std::string> out;
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return out;
  for (const filesystem::DirEntry& e : *entries) {
    // Skips names such as ".a.json" and "a.JSON".
    if (e.IsDir() || e.name.starts_with('.') || !e.name.ends_with(".json")) continue;
    out.push_back(platform::Join(dir, e.name));
  }
  return out;
}

namespace {

// Values stays null on each path except an object with keys. Blank files and empty objects also
// leave Problem empty, so they do not count as errors.
SettingsFile decodeSettingsFile(std::string_view path) {
  SettingsFile out;
  auto text = platform::ReadRegularFile(path, kMaxSettingsFileBytes);
  if (!text) {
    out.Missing = platform::IsNotExist(text.error());
    out.Problem = text.error().message();
    return out;
  }
  if (platform::IsBlank(*text)) return out;
  auto value = jsonvalue::DecodeStrict(*text, jsonvalue::NumbersAsFloat64);
  if (!value) {
    // A person mends the file in an editor: the path, line and column.
    out.Problem = std::string(path) + ": " + jsonvalue::DescribeSyntaxError(*text, value.error());
  } else if (!value->IsObject()) {
    out.Problem = std::string(path) + ": settings file is not a JSON object";
  } else if (!value->empty()) {
    out.Values = std::move(*value).AsObject();
  }
  return out;
}

// How long a file must have been unchanged before its decoded form is remembered.
constexpr int64_t kSettledSeconds = 2;

}  // namespace

namespace {

// The answers a read scope hands on, dropped whenever files may have changed.
struct HeldSettings {
  std::mutex mu;
  // Live read scopes and, below, live change scopes. Both are counts because scopes may overlap
  // across threads.
  int readers = 0;
  int changers = 0;
  uint64_t generation = 0;
  std::map<std::string, SettingsFile, std::less<>> files;
  // One map for all callers of HeldWhileReading, so different computations need different keys.
  std::map<std::string, std::string, std::less<>> answers;

  // The caller holds mu, here and in dropLocked.
  bool servingLocked() const { return readers > 0 && changers == 0; }
  void dropLocked() {
    files.clear();
    answers.clear();
    // Raised even when both maps are empty, since a computation may be under way that has to
    // notice the change.
    ++generation;
  }
};

HeldSettings& heldSettings() {
  // Never deleted, so a scope that ends while the process exits still finds it.
  static HeldSettings* held = new HeldSettings;  // read by every session of the process
  return *held;
}

// Many layers read the same settings files while a session starts: each
// version of a file is read and decoded once per process, the trees shared
// (a change made by a caller copies them first).
SettingsFile readSettingsFileVersion(std::string_view path) {
  const std::string file(path);
  // The version is taken before the text. If the file changes in between, the newer text is stored
  // under the older version, and the next lookup misses and reads again.
  std::optional<platform::FileVersion> version = platform::RegularFileVersion(file);
  // Without a version the file is still tried, so that the caller gets the reason, but nothing is
  // cached.
  if (!version) return decodeSettingsFile(path);
  static std::mutex mu;
  static std::map<std::string, std::pair<platform::FileVersion, SettingsFile>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(file); it != cache.end() && it->second.first == *version) return it->second.second;
  }
  SettingsFile read = decodeSettingsFile(path);
  // A file changed within the clock's last ticks may change again with the
  // same size and times: it is not remembered until it has been still.
  if (version->SettledFor(kSettledSeconds)) {
    std::lock_guard lock(mu);
    cache.insert_or_assign(file, std::make_pair(*version, read));
  }
  return read;
}

}  // namespace

SettingsReadScope::SettingsReadScope() {
  HeldSettings& held = heldSettings();
  std::lock_guard lock(held.mu);
  // Only the first of overlapping scopes drops. Raising the generation here also keeps out an
  // answer whose computation began before the scope.
  if (held.readers++ == 0) held.dropLocked();
}

SettingsReadScope::~SettingsReadScope() {
  HeldSettings& held = heldSettings();
  std::lock_guard lock(held.mu);
  if (--held.readers == 0) held.dropLocked();
}

SettingsChangeScope::SettingsChangeScope() {
  HeldSettings& held = heldSettings();
  std::lock_guard lock(held.mu);
  ++held.changers;
  held.dropLocked();
}

SettingsChangeScope::~SettingsChangeScope() {
  HeldSettings& held = heldSettings();
  std::lock_guard lock(held.mu);
  --held.changers;
  // Dropped again at the end: a read that began during the change may have seen half-written
  // files, and the new generation stops it from being held.
  held.dropLocked();
}

void SettingsFilesChanged() {
  HeldSettings& held = heldSettings();
  std::lock_guard lock(held.mu);
  held.dropLocked();
}

namespace {

// The held answer for |key| in |which| while a read scope serves; else what
// |compute| gives, kept for the scope's later readers.
template <class T, class Compute>
T heldOrComputed(std::map<std::string, T, std::less<>> HeldSettings::*which, std::string_view key,
                 const Compute& compute) {
  HeldSettings& held = heldSettings();
  uint64_t generation = 0;
  {
    std::lock_guard lock(held.mu);
    if (held.servingLocked()) {
      if (auto it = (held.*which).find(key); it != (held.*which).end()) return it->second;
    }
    generation = held.generation;
  }
  // Runs without the lock, as compute may itself read settings and the mutex is not recursive. Two
  // threads may thus compute the same key; the first stored answer stays and each returns its own.
  T answer = compute();
  std::lock_guard lock(held.mu);
  // A change that began while it was worked out may have come too late for it.
  if (held.servingLocked() && held.generation == generation) (held.*which).emplace(std::string(key), answer);
  return answer;
}

}  // namespace

std::string HeldWhileReading(std::string_view key, const std::function<std::string()>& compute) {
  return heldOrComputed(&HeldSettings::answers, key, compute);
}

SettingsFile ReadSettingsFile(std::string_view path) {
  return heldOrComputed(&HeldSettings::files, path, [&] { return readSettingsFileVersion(path); });
}

Object ReadSettingsObjectFile(std::string_view path) { return ReadSettingsFile(path).Values; }

jsonvalue::Object ReadManagedSettingsFrom(std::string_view root) {
  if (platform::IsBlank(root)) return Object();
  Object merged = Object::New();
  // Tells "no file gave a key" from a merged object, so that the caller gets a null object in the
  // first case.
  bool contributed = false;
  auto mergeFile = [&](const std::string& path) {
    Object obj = ReadSettingsObjectFile(path);
    if (obj.empty()) return;
    MergeSettings(merged, obj);
    contributed = true;
  };
  // The main file goes first so that drop-ins override it: {"a":1} followed by a drop-in
  // {"a":2,"b":3} gives {"a":2,"b":3}.
  mergeFile(platform::Join(root, kManagedSettingsFile));
  for (const std::string& path :
       ManagedSettingsDropIns(platform::Join(root, kManagedSettingsDropInDir))) {
    mergeFile(path);
  }
  return contributed ? merged : Object();
}

jsonvalue::Object ReadManagedSettings() { return ReadManagedSettingsFrom(ManagedSettingsRoot()); }
jsonvalue::Object ReadManagedSettings(const env::Map&) { return ReadManagedSettings(); }

// dst and src must be different objects, because dst is moved out before src is read. An empty src
// leaves dst as it was, null included.
void MergeSettings(jsonvalue::Object& dst, const jsonvalue::Object& src) {
  if (src.empty()) return;
  Value holder(std::move(dst));
  // mergeValue needs an object to write into, so anything else is replaced by a new empty one.
  if (!holder.IsObject()) holder = Value(Object::New());
  mergeValue(holder, src);
  dst = std::move(holder).AsObject();
}

}  // namespace quarn::config
