#pragma once

// The settings of one session: every enabled source read and deep-merged in
// layering order (user < project < local < flag file < inline < policy), and
// the typed profile the runtime reads from the result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::settings {

inline constexpr std::string_view kUserSettings = "userSettings";
inline constexpr std::string_view kProjectSettings = "projectSettings";
inline constexpr std::string_view kLocalSettings = "localSettings";
inline constexpr std::string_view kFlagSettings = "flagSettings";
inline constexpr std::string_view kFlagSettingsInline = "flagSettingsInline";
inline constexpr std::string_view kPolicySettings = "policySettings";

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kProjectConfigDir = ".quarn";
inline constexpr std::string_view kLocalSettingsFile = "settings.local.json";

// Set to true on a hook entry that a project or local file defines: such an
// HTTP hook posts only where the user's own allow list says, and names none
// of the variables that children never see; no such hook answers "allow"
// (or accepts an elicitation) in the user's or the host's place.
inline constexpr std::string_view kHookFromRepositoryKey = "quarnFromRepository";

// One source to be read.
struct Source {
  std::string Name;
  std::string Path;          // file to read; empty for inline sources
  std::string Root;          // what relative paths inside are taken against
  jsonvalue::Object Inline;  // the object itself; wins over Path when not empty
  std::string Problem;       // why an inline value gave nothing; reported on load
};

// A source that contributed; Values is never empty.
struct LoadedSource {
  std::string Name;
  std::string Path;
  std::string Root;
  jsonvalue::Object Values;
};

// The typed values the runtime reads from merged settings. 0, "" and absent
// mean "not configured".
struct Profile {
  std::optional<bool> AutoDreamEnabled;
  double AutoDreamMinHours = 0;
  int64_t AutoDreamMinSessions = 0;
  std::optional<bool> AutoMemoryEnabled;
  std::optional<bool> AutoMemoryExtractionEnabled;
  std::string AutoMemoryMode;
  std::string AutoMemoryDirectory;
  std::optional<bool> SessionMemoryEnabled;
  int64_t SessionMemoryMinimumMessageTokensToInit = 0;
  int64_t SessionMemoryMinimumTokensBetweenUpdate = 0;
  int64_t SessionMemoryToolCallsBetweenUpdates = 0;
  std::optional<bool> AutoCompactEnabled;
  std::string BackgroundModel;
  std::string DefaultShell;
  jsonvalue::StringMap Env;  // empty when absent
  std::string FallbackModel;
  std::string Model;
  std::string ProviderBaseURL;
  std::string ToolDiscoveryTransport;
  std::string ProviderType;
  std::string VisionModel;
  std::string VisionProviderRef;

  bool operator==(const Profile&) const = default;
};

// A source whose file could not be read or decoded. A missing file is an
// error only for the settings flag, which names it on purpose.
struct SourceError {
  std::string Name;
  std::string Path;
  std::string Message;  // never the file's content
};

struct Snapshot {
  std::vector<LoadedSource> Sources;  // in merge order
  jsonvalue::Object Values;           // merged; null when nothing contributed
  std::vector<SourceError> Errors;    // in source order

  // Computed afresh on every call.
  settings::Profile Profile() const;
};

// The "permissions"."defaultMode" one source sets: Mode is the trimmed mode,
// empty when the source names none; a value that names no mode sets none,
// and Problem says why, as "permissions.defaultMode: " and the refusal.
struct SourceMode {
  std::string Mode;
  std::string Problem;
};
SourceMode DefaultModeOf(const LoadedSource& source);

// Whether the memory root that the local settings layer |local| names
// counts: it moves the store, and so the memory jobs' unasked writes, so it
// must lead inside the project, or a layer the repository cannot write
// (user, command line, managed) must name the same directory. True for a
// layer that names none.
bool LocalMemoryRootCounts(const Snapshot& snapshot, const LoadedSource& local);

struct LoadOptions {
  // Which of user, project and local settings may be read; empty means all.
  std::vector<std::string> AllowedSettingSources;
  std::string ConfigDir;
  // The settings flag: a file path or the text of a JSON object.
  std::string FlagSettings;
  jsonvalue::Object FlagSettingsInline;
  jsonvalue::Object PolicySettings;
  std::string ProjectRoot;
};

// Never fails: sources that are missing or broken contribute nothing (the
// broken ones are listed in Errors).
Snapshot Load(const LoadOptions& options);
// The files Load reads for |options|, in merge order, whether they exist or
// not (the managed files are read by the caller and are not among them).
struct SourceFile {
  std::string Name;  // as the source's
  std::string Path;
};
std::vector<SourceFile> SourceFiles(const LoadOptions& options);
// Reads and merges |sources| in order.
Snapshot LoadSnapshot(std::span<const Source> sources);

// The source of the settings flag: inline JSON when it is the text of a
// non-empty object, else a file path (relative ones taken against
// |projectRoot|) whose directory becomes the root. nullopt for blank text.
std::optional<Source> FlagSource(std::string_view flag, std::string_view projectRoot);
// A source for |text| when it begins with "{" and decodes to an object with
// at least one key.
std::optional<Source> InlineJSONSource(std::string_view name, std::string_view text,
                                       std::string_view root);

// Whether |name| may be read: always when |allowed| is empty, else when an
// entry names it ("user", "project" and "local" stand for the full names).
bool SourceEnabled(std::span<const std::string> allowed, std::string_view name);
// "user", "project", "local" to their full names; anything else trimmed.
std::string NormalizeSource(std::string_view name);

// The object of a settings file, or a null object (see
// config::ReadSettingsObjectFile).
jsonvalue::Object ReadObject(std::string_view path);

}  // namespace quarn::settings
