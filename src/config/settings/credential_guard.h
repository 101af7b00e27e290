#pragma once

// What a repository's project and local settings may not set: qrn's own
// variables (its base URLs, keys, switches; config/env/own_variables.h),
// the provider's base URL, and permission entries that widen what the
// model may do. These count only from the user, flag and policy layers.

#include <string>
#include <string_view>
#include <vector>

#include "config/settings/settings.h"

namespace quarn::settings {

// The name reported for the provider object's base URL.
inline constexpr std::string_view kProviderBaseURLSetting = "provider.baseURL";
// The name reported for a local memory root that does not count.
inline constexpr std::string_view kMemoryDirectorySetting = "memory.directory";
// The names reported for a repository's permission entries that do not count.
inline constexpr std::string_view kPermissionsAllowSetting = "permissions.allow";
inline constexpr std::string_view kAdditionalDirectoriesSetting = "permissions.additionalDirectories";

// Whether a "permissions"."defaultMode" of |mode| from the layer |source|
// counts only when the session was launched allowing bypassPermissions: a
// bypass that a project or local file chooses.
bool ModeNeedsLaunchPermission(std::string_view source, std::string_view mode);

// Whether the layer |source| is a repository's own (project or local).
bool FromRepository(std::string_view source);

// Whether the allow rule |rule| of a file tool (Read, Edit, Write, Glob,
// Grep) can match a path outside |workingDirectory|: a rule for the whole
// tool, a bare name (it matches in every directory), a path from "~", an
// absolute path elsewhere, or one that climbs out with "..". Rules of other
// tools never do.
bool FileAllowRuleReachesOutside(std::string_view rule, std::string_view workingDirectory);

// Whether |rule| allows a tool that runs commands (Bash, Monitor,
// PowerShell): what a command touches cannot be bounded by the rule's text.
bool CommandAllowRule(std::string_view rule);

// A repository's permission entry that does not count.
struct IgnoredRepositoryPermission {
  std::string Source;  // "projectSettings" or "localSettings"
  std::string Key;     // "permissions.allow" or "permissions.additionalDirectories"
  std::string Value;
  bool FileRule = false;  // a file rule that reaches outside |workingDirectory|
  std::string Why;        // why, for the line that names it
};

// The project and local "permissions" entries that would widen what the
// model may do without the user's or the host's yes: file allow rules that
// reach outside |workingDirectory|, and command allow rules and additional
// directories that no user, managed or command-line layer gives too. An
// entry qrn itself wrote into the local file (LocalSettingsWrittenByQrn,
// records in |configDir|, the resolved configuration directory) counts
// while that file is as qrn wrote it.
std::vector<IgnoredRepositoryPermission> IgnoredRepositoryPermissions(const Snapshot& snapshot,
                                                                      std::string_view workingDirectory,
                                                                      std::string_view configDir = "");

// The names one layer gave alone, sorted.
struct IgnoredCredentialSettings {
  std::string Source;  // "projectSettings" or "localSettings"
  std::vector<std::string> Names;         // ignored: the "env" names and the settings above
  std::vector<std::string> ApprovedOnly;  // "env" names that reach only approved commands
};

// Rewrites |profile| (the profile of |snapshot|) so that every "env" entry
// whose value a repository's layer gave carries the value of the trusted
// layers, unless the name reaches qrn and every command
// (RepositoryEnvEffectOf); so does the provider base URL. A name no trusted
// layer gives is removed; a name for other programs goes, with the
// repository's value, into |approvedOnly| (when given). Each name the
// trusted layers lack is reported under the layer whose value won, and so
// is a local memory root that does not count (LocalMemoryRootCounts).
std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile,
                                                               jsonvalue::StringMap* approvedOnly = nullptr);

}  // namespace quarn::settings
