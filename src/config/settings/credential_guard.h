#pragma once

// Settings that can send the user's credentials elsewhere (base URLs,
// keys, custom headers, trusted authorities, client certificates, proxies)
// count only from the user, flag and policy layers: a cloned repository's
// project or local settings must not redirect the user's key.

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

// Whether the environment variable |name| redirects credentials.
bool IsCredentialRedirectEnv(std::string_view name);

// Whether the environment variable |name| changes what a program runs,
// loads or writes: it names code to load or run, a configuration file or
// directory, a library or module search path, interpreter options, a trace
// or log destination, or is a shell function. Judged by the name's form
// (a program's own prefix, the words it is made of), so plain values
// ("NODE_ENV", "RUST_LOG") pass. Like the credential ones, honoured only
// from the trusted layers.
bool IsProgramRunningEnv(std::string_view name);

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
};

// The project and local "permissions" entries that would widen what the
// model may do without the user's or the host's yes: file allow rules that
// reach outside |workingDirectory|, and command allow rules and additional
// directories that no user, managed or command-line layer gives too.
std::vector<IgnoredRepositoryPermission> IgnoredRepositoryPermissions(const Snapshot& snapshot,
                                                                      std::string_view workingDirectory);

// The names one layer gave alone, sorted.
struct IgnoredCredentialSettings {
  std::string Source;  // "projectSettings" or "localSettings"
  std::vector<std::string> Names;
};

// Rewrites |profile| (the profile of |snapshot|) so that every
// credential-redirecting environment entry and the provider base URL carry
// the value of the trusted layers; one that only the project or local
// layer gave is removed and reported under the layer whose value won. A
// local memory root that does not count (LocalMemoryRootCounts) is
// reported too.
std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile);

}  // namespace quarn::settings
