#pragma once

// Where the user's configuration lives, and what the machine's managed
// (policy) settings say.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::config {

inline constexpr std::string_view kConfigDirEnv = "QUARN_CONFIG_DIR";
inline constexpr std::string_view kManagedSettingsPathEnv = "QUARN_MANAGED_SETTINGS_PATH";
inline constexpr std::string_view kDefaultManagedSettingsRoot = "/etc/quarn-agent-sdk";
inline constexpr std::string_view kConfigDirName = ".quarn";
// Settings files sit where a repository or an operator decides; one that is
// a link to a device or a pipe would read forever or block, so only regular
// files of a bounded size count.
inline constexpr size_t kMaxSettingsFileBytes = 16 << 20;
inline constexpr std::string_view kManagedSettingsFile = "managed-settings.json";
inline constexpr std::string_view kManagedSettingsDropInDir = "managed-settings.d";

// The configuration directory: |explicitDir| when it is not blank, else
// $QUARN_CONFIG_DIR, else $HOME/.quarn, else the account's home/.quarn, else
// ".quarn". Trimmed and in NFC; an explicit or QUARN_CONFIG_DIR value is not
// cleaned or expanded.
std::string Resolve(std::string_view explicitDir);

// As Resolve: the session's environment map is not consulted. It can be
// filled from a project's settings "env", and neither its QUARN_CONFIG_DIR
// nor its HOME may move the user's configuration (transcripts, credentials,
// traces) into a directory that a repository chooses.
std::string ResolveFromMap(const env::Map& environment, std::string_view explicitDir);

// "~", "~/x" and "~\x" with the home directory expanded; anything else as is.
std::string ExpandHome(std::string_view path);

std::string BuiltinSkillsDir(std::string_view explicitDir);   // <config>/skills
std::string UserAgentsDir(std::string_view explicitDir);      // <config>/agents
std::string UserCommandsDir(std::string_view explicitDir);    // <config>/commands
std::string UserSkillsDir(std::string_view explicitDir);      // <config>/../.agents/skills
// <project>/.agents/skills, the project's own skills.
std::string ProjectSkillsDir(std::string_view projectDir);

// The managed settings root: $QUARN_MANAGED_SETTINGS_PATH trimmed and
// cleaned, else /etc/quarn-agent-sdk. Only the process environment counts, so
// a settings file cannot point the policy somewhere else; the map overload
// exists for callers that hold one and ignores it.
std::string ManagedSettingsRoot();
std::string ManagedSettingsRoot(const env::Map& environment);

// managed-settings.json, then every drop-in of managed-settings.d in byte
// order, deep-merged; a null object when no file contributes a key.
jsonvalue::Object ReadManagedSettings();
jsonvalue::Object ReadManagedSettings(const env::Map& environment);
// The same under an explicit root.
jsonvalue::Object ReadManagedSettingsFrom(std::string_view root);

// The drop-in files of |dir|: non-directories named "*.json" (lower case)
// that do not begin with ".", sorted by byte order, as full paths.
std::vector<std::string> ManagedSettingsDropIns(std::string_view dir);

// Deep merge of settings layers: objects merge key by key, lists become their
// ordered union (MergeSlices), anything else is replaced by a copy of |src|.
void MergeSettings(jsonvalue::Object& dst, const jsonvalue::Object& src);

// A settings file decoded whole (trailing data is an error), numbers as
// 64-bit floats: its object, or a null object when the file is missing, not
// a regular file (a device or pipe, say), unreadable, blank, not JSON, not
// an object or an object without keys.
jsonvalue::Object ReadSettingsObjectFile(std::string_view path);

// One settings file read as ReadSettingsObjectFile reads it, with why it
// gives nothing.
struct SettingsFile {
  jsonvalue::Object Values;  // null unless an object with keys
  bool Missing = false;      // the file does not exist
  // Why a file gives nothing: unreadable (missing included), not JSON, not an
  // object; empty for a blank file or an object (empty or not).
  std::string Problem;
};
SettingsFile ReadSettingsFile(std::string_view path);

// Many consumers read the same settings files while a session starts and
// while a turn runs. While a SettingsReadScope lives (on any thread),
// ReadSettingsFile looks at each file once and hands every later reader that
// answer, until something that may have changed the files happens: a
// SettingsChangeScope begins or ends (a tool call, a hook, a background
// command) or SettingsFilesChanged is called (a settings file written by the
// runtime, a request of the host). While a change scope lives, and outside
// every read scope, each read looks at the file again.
class SettingsReadScope {
 public:
  SettingsReadScope();
  ~SettingsReadScope();
  SettingsReadScope(const SettingsReadScope&) = delete;
  SettingsReadScope& operator=(const SettingsReadScope&) = delete;
};
class SettingsChangeScope {
 public:
  SettingsChangeScope();
  ~SettingsChangeScope();
  SettingsChangeScope(const SettingsChangeScope&) = delete;
  SettingsChangeScope& operator=(const SettingsChangeScope&) = delete;
};
void SettingsFilesChanged();
// What |compute| gives for |key|, computed once while a read scope serves,
// as a settings file is read once, and afresh everywhere else: for answers
// the files decide, such as the canonical form of the working directory.
std::string HeldWhileReading(std::string_view key, const std::function<std::string()>& compute);

}  // namespace quarn::config
