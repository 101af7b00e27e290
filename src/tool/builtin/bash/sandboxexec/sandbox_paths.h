#pragma once

// The path forms of the sandbox configuration that the deny-write discovery
// and the runtime configuration share.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "platform/regex/regex.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

// Trimmed, then lexically cleaned.
std::string cleanSandboxPath(std::string_view path);
// "*", "?", "[" or "]" anywhere.
bool sandboxPathHasGlob(std::string_view path);
// Both cleaned; |path| is |base| or lies below it.
bool sandboxPathWithin(std::string_view path, std::string_view base);
// Whether the path can be examined (links followed).
bool sandboxPathExists(std::string_view path);
// A directory, or a path that cannot be examined.
bool sandboxPathIsDirectory(std::string_view path);
// The cleaned path lies under some cleaned entry of |allowed|.
bool sandboxPathAllowedByRead(std::string_view path, const std::vector<std::string>& allowed);
// Some existing prefix of the path is a regular file, so nothing can exist
// below it.
bool sandboxHasFileAncestor(std::string_view path);
// The first prefix of the path that is a symbolic link lying within an
// allowed path; empty when there is none.
std::string sandboxSymlinkInAllowedPath(std::string_view path, const std::vector<std::string>& allowed);
// Cleaned entries without "." and empty ones, the first of repeats kept.
std::vector<std::string> dedupeNormalizedSandboxPaths(const std::vector<std::string>& paths);
// Each entry expanded against the working directory; patterns kept, plain
// paths resolved completely through links (unresolved when that fails or
// escapes), the first of repeats kept.
std::vector<std::string> normalizeSandboxExecutionPathsForPlatform(
    const std::vector<std::string>& paths, std::string_view workingDirectory,
    const std::optional<env::Map>& environment);
// A copy of |config| whose read, write and Unix-socket path lists went
// through normalizeSandboxExecutionPathsForPlatform; an absent map means
// the configuration's own Environment. Linux is the only platform served.
RuntimeConfig normalizeSandboxRuntimePathsForPlatform(std::string_view workingDirectory,
                                                      const std::optional<env::Map>& environment,
                                                      std::string_view platform, RuntimeConfig config);

// Whether a path that is to become writable resolves (through links of its
// existing part) to somewhere other than itself or a place inside it.
bool sandboxWritePathEscapesBoundary(std::string_view path);
// An absolute path or pattern with the links of its fixed part (before the
// first glob character) resolved: /home/u/link/*.txt with link -> /data
// gives /data/*.txt.
std::string normalizeSandboxPathPattern(std::string_view path);
// Absolute canonical paths (links resolved as far as they exist, unless that
// escapes), blanks dropped, the first of repeats kept.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths);

// Trimmed; blank gives the process's current directory; made absolute and
// cleaned.
std::string normalizeSandboxWorkingDirectory(std::string_view directory);

// The map's HOME when it has exactly that key, else the process's, trimmed;
// the system's record of the user when that is blank; empty when none.
std::string sandboxHomeDirectory(const std::optional<env::Map>& environment);
// All joined with "/" and cleaned, empty elements skipped; all empty: empty.
std::string joinSandboxPath(std::initializer_list<std::string_view> elements);
// "~" and "~/x" against the home directory, "/x" cleaned, anything else
// joined to |base| (relative when |base| is empty); blank gives empty.
std::string expandSandboxPathWithEnvironment(std::string_view path, std::string_view base,
                                             const std::optional<env::Map>& environment);
// A filesystem settings entry, additional directory or socket path: "//x"
// is the absolute /x, "~" forms go against the home directory, "/x" is
// absolute, anything else is relative to |base|.
std::string resolveSandboxFilesystemPathWithEnvironment(std::string_view entry, std::string_view base,
                                                        std::string_view workingDirectory,
                                                        const std::optional<env::Map>& environment);
// A permission rule's content: "//x" is the absolute /x, "/x" is relative to
// the settings source's |root|, anything else to the working directory.
std::string resolveSandboxPermissionPathWithEnvironment(std::string_view content, std::string_view root,
                                                        std::string_view workingDirectory,
                                                        const std::optional<env::Map>& environment);
// The resolved entry without one trailing "/**"; nothing when it is still a
// pattern.
std::vector<std::string> resolveSandboxWritePathsWithEnvironment(std::string_view entry,
                                                                 std::string_view base,
                                                                 std::string_view workingDirectory,
                                                                 const std::optional<env::Map>& environment);
std::vector<std::string> resolveSandboxPermissionWritePathsWithEnvironment(
    std::string_view content, std::string_view root, std::string_view workingDirectory,
    const std::optional<env::Map>& environment);
// One trailing "/**" removed ("/**" alone gives "/").
std::string stripSandboxGlobSuffix(std::string_view path);
// A plain path as it is; a pattern the existing paths it matches.
std::vector<std::string> expandSandboxFilesystemPathsWithEnvironment(
    std::string_view path, const std::optional<env::Map>& environment);
// The existing entries below the pattern's fixed directory that match it;
// never a walk of the whole file system.
std::vector<std::string> expandSandboxGlobPattern(std::string_view pattern);
// The anchored expression of a sandbox glob (no braces; "!" is ordinary in
// a class); "compile sandbox glob %q: %w" when it does not compile.
platform::Result<platform::Regex> sandboxGlobRegex(std::string_view pattern);

}  // namespace quarn::sandboxexec
