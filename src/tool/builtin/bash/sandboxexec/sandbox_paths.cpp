/*
 * Turns path text from settings, permission rules and the command's surroundings into the forms
 * the sandbox works with. The resolve functions give each source its own meaning for a leading "/"
 * or "//" and hand the rest to the "~" and relative expansion. Normalization then resolves
 * symbolic links, but keeps the configured path when the resolved one would escape its boundary.
 * Containment is decided purely on cleaned text, so callers that care about links must resolve
 * them first. Nothing is cached: the file system, the working directory and HOME are read at each
 * call that needs them.
 */
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "environment/filesystem/filesystem.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/regex/glob.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// Both arguments must be cleaned already. The check for a separator right after |dir| keeps /a/bc
// from counting as below /a/b.
bool strictlyBelow(std::string_view path, std::string_view dir) {
  // The root already ends in the separator, so the general test below would look for a second "/"
  // and fail.
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// On macOS /tmp and /var are links into /private, so /tmp/x and /private/tmp/x name the same
// place. Other paths, /tmp itself among them, give an empty string, which callers read as no
// second form.
std::string privateForm(const std::string& p) {
  if (p.starts_with("/tmp/") || p.starts_with("/var/")) return "/private" + p;
  return {};
}

// Runs of slashes count as one separator: "/a//b/" has 2 components and "/" has 0.
size_t componentCount(std::string_view path) {
  size_t n = 0;
  for (size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i < path.size()) ++n;
    while (i < path.size() && path[i] != '/') ++i;
  }
  return n;
}

std::string absoluteOrSelf(std::string_view path) {
  auto abs = platform::Abs(path);
  return abs ? std::move(*abs) : std::string(path);
}

}  // namespace

std::string cleanSandboxPath(std::string_view path) { return platform::Clean(platform::TrimSpace(path)); }

bool sandboxPathHasGlob(std::string_view path) {
  return path.find_first_of("*?[]") != std::string_view::npos;
}

bool sandboxPathWithin(std::string_view path, std::string_view base) {
  std::string p = cleanSandboxPath(path), b = cleanSandboxPath(base);
  if (b == "/") return p == "/";
  return p == b || strictlyBelow(p, b);
}

namespace {

// The boundary check reads such a path as it is.
bool cleanAbsoluteSandboxPath(const std::string& p) {
  // All three conditions mean that the trimming, Abs and Clean in sandboxWritePathEscapesBoundary
  // would change nothing, so a caller holding the canonical form can go straight to
  // canonicalFormEscapes.
  return platform::IsAbs(p) && p == platform::Clean(p) && p == platform::TrimSpaceView(p);
}

// Whether the clean absolute |p| escapes, given |c|, its canonical form.
bool canonicalFormEscapes(const std::string& p, const std::string& c) {
  if (c == p) return false;
  std::string q = privateForm(p);
  // The move into /private is the one change of place that is accepted: /tmp/x resolving to
  // /private/tmp/x stays inside.
  if (!q.empty() && c == q) return false;
  // The root or a top-level directory such as /data is too broad a target, wherever the link was.
  if (c == "/" || componentCount(c) < 2) return true;
  // The path resolves to one of its own ancestors, as /a/b/c to /a/b, which would widen the access
  // to everything beside it.
  if (strictlyBelow(p, c)) return true;
  if (!q.empty() && strictlyBelow(q, c)) return true;
  if (strictlyBelow(c, p) || (!q.empty() && strictlyBelow(c, q))) return false;
  // Somewhere unrelated, for example /home/u/l resolving to /srv/data/d.
  return true;
}

}  // namespace

bool sandboxWritePathEscapesBoundary(std::string_view path) {
  auto abs = platform::Abs(platform::TrimSpace(path));
  if (!abs) return false;
  std::string p = platform::Clean(*abs);
  auto canonical = shellenv::CanonicalPathWithExistingParent(p);
  // Without a canonical form there is nothing to compare, and the path is reported as not
  // escaping.
  if (!canonical || canonical->empty()) return false;
  return canonicalFormEscapes(p, platform::Clean(*canonical));
}

std::string normalizeSandboxPathPattern(std::string_view raw) {
  std::string path = cleanSandboxPath(raw);
  if (path.empty() || !sandboxPathHasGlob(path)) return path;
  size_t i = path.find_first_of("*?[]");
  if (i == 0) return path;
  // A name cut by the glob is not a real path element, so the fixed part stops at the directory
  // before it. In /a/link/lo*.txt it is /a/link, and the remainder /lo*.txt is put back after the
  // resolved directory.
  std::string fixed = path[i - 1] == '/' ? path.substr(0, i - 1) : platform::Dir(path.substr(0, i));
  if (fixed.empty() || fixed == "/") return path;
  // An escaping directory leaves the pattern as written, so that it does not silently start
  // matching in another tree.
  if (sandboxWritePathEscapesBoundary(fixed)) return path;
  auto resolved = platform::EvalSymlinks(fixed);
  if (!resolved || platform::IsBlank(*resolved)) return path;
  return platform::Clean(*resolved + path.substr(fixed.size()));
}

namespace {

// The cleaned |p| when it escapes its boundary, else its real path (links
// resolved as far as the path exists). A clean absolute path is resolved
// once: where its canonical form can be formed, that is also the real path,
// both ending at the deepest existing ancestor.
std::string dedupeForm(const std::string& p) {
  if (cleanAbsoluteSandboxPath(p)) {
    auto canonical = shellenv::CanonicalPathWithExistingParent(p);
    if (canonical && !canonical->empty()) {
      std::string c = platform::Clean(*canonical);
      return canonicalFormEscapes(p, c) ? p : c;
    }
  }
  return sandboxWritePathEscapesBoundary(p) ? platform::Clean(p) : shellenv::RealPathOrClean(p);
}

}  // namespace

std::vector<std::string> dedupePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : paths) {
    std::string trimmed = platform::TrimSpace(entry);
    if (trimmed.empty()) continue;
    // Made absolute first, because the fixed part of a pattern is cut off and resolved as a path
    // of its own.
    std::string p = normalizeSandboxPathPattern(absoluteOrSelf(trimmed));
    p = dedupeForm(p);
    // insert copies |p| into the set, so it can still be moved into the result.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

bool sandboxPathExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool sandboxPathIsDirectory(std::string_view path) {
  struct stat st;
  // |st| holds nothing usable after a failed call, so the failure test has to come first.
  return ::stat(std::string(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

bool sandboxPathAllowedByRead(std::string_view path, const std::vector<std::string>& allowed) {
  std::string p = cleanSandboxPath(path);
  for (const auto& a : allowed) {
    std::string b = cleanSandboxPath(a);
    // Uses strictlyBelow directly, so an allowed "/" covers every absolute path.
    if (p == b || strictlyBelow(p, b)) return true;
  }
  return false;
}

namespace {

// Each prefix of the cleaned path from the root, "." elements skipped.
template <class Visit>
void walkPrefixes(std::string_view path, Visit&& visit) {
  std::string cleaned = cleanSandboxPath(path);
  // A relative path starts at ".": "a/b" is visited as "./a" and "./a/b", while "/a/b" gives "/a"
  // and "/a/b". The root itself is not visited.
  std::string prefix = cleaned.starts_with("/") ? "" : ".";
  size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == '/') ++i;
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    std::string element = cleaned.substr(i, j - i);
    i = j;
    if (element.empty() || element == ".") continue;
    prefix += "/" + element;
    if (!visit(prefix)) return;
  }
}

}  // namespace

// Links are followed, and the walk stops at the first prefix that cannot be examined. The whole
// path is the last prefix, so a path that is itself a regular file also gives true.
bool sandboxHasFileAncestor(std::string_view path) {
  bool found = false;
  walkPrefixes(path, [&](const std::string& prefix) {
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) found = true;
    return !found;
  });
  return found;
}

std::string sandboxSymlinkInAllowedPath(std::string_view path, const std::vector<std::string>& allowed) {
  std::string link;
  walkPrefixes(path, [&](const std::string& prefix) {
    struct stat st;
    // lstat shows the link itself, where stat would report its target and no link would ever be
    // found.
    if (::lstat(prefix.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      for (const auto& a : allowed) {
        // A link outside the allowed paths is passed over and the walk goes on below it, so a
        // later link can still be returned.
        if (sandboxPathWithin(prefix, a)) {
          link = prefix;
          return false;
        }
      }
    }
    return true;
  });
  return link;
}

// Works on the text alone, so two names of one place through a link both stay.
std::vector<std::string> dedupeNormalizedSandboxPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : paths) {
    std::string p = cleanSandboxPath(entry);
    if (p.empty() || p == ".") continue;
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> normalizeSandboxExecutionPathsForPlatform(
    const std::vector<std::string>& paths, std::string_view workingDirectory,
    const std::optional<env::Map>& environment) {
  std::string base = platform::TrimSpace(workingDirectory);
  // Relative entries need a base, so the process's directory stands in for a blank one and "/" for
  // a directory that cannot be determined.
  if (base.empty()) base = platform::Abs(".").value_or("/");
  if (base.empty()) base = "/";
  base = absoluteOrSelf(base);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : paths) {
    std::string p = expandSandboxPathWithEnvironment(entry, base, environment);
    if (p.empty()) continue;
    p = normalizeSandboxPathPattern(p);
    // A pattern names no single file, so only its fixed part, resolved just above, can go through
    // links.
    if (!sandboxPathHasGlob(p)) {
      auto resolved = platform::EvalSymlinks(p);
      if (!resolved || resolved->empty()) {
        p = platform::Clean(p);
      } else {
        // An existing clean absolute path is its own deepest existing
        // ancestor: its canonical form is the resolved one.
        std::string c = platform::Clean(*resolved);
        const bool escapes =
            cleanAbsoluteSandboxPath(p) ? canonicalFormEscapes(p, c) : sandboxWritePathEscapesBoundary(p);
        p = escapes ? platform::Clean(p) : std::move(c);
      }
    }
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

RuntimeConfig normalizeSandboxRuntimePathsForPlatform(std::string_view workingDirectory,
                                                      const std::optional<env::Map>& environment,
                                                      std::string_view, RuntimeConfig config) {
  // Presence decides, not content: a given but empty map still takes precedence over the
  // configuration's own.
  const std::optional<env::Map> map = environment ? environment : config.Environment;
  for (auto* list : {&config.AllowRead, &config.AllowWrite, &config.DenyRead, &config.DenyWrite,
                     &config.Network.AllowUnixSockets}) {
    *list = normalizeSandboxExecutionPathsForPlatform(*list, workingDirectory, map);
  }
  return config;
}

std::string normalizeSandboxWorkingDirectory(std::string_view directory) {
  std::string dir = platform::TrimSpace(directory);
  if (dir.empty()) {
    auto cwd = platform::Abs(".");
    dir = cwd ? *cwd : std::string();
    if (dir.empty()) return {};
  }
  return platform::Clean(absoluteOrSelf(dir));
}

std::string sandboxHomeDirectory(const std::optional<env::Map>& environment) {
  std::string home;
  if (environment) {
    if (auto it = environment->find("HOME"); it != environment->end()) home = it->second;
  }
  // A HOME that is in the map but blank does not fall back to the process's value; it goes on to
  // the user record below.
  if (!environment || !environment->contains("HOME")) home = platform::GetenvOr("HOME", "");
  home = platform::TrimSpace(home);
  if (!home.empty()) return home;
  // The record lives in storage owned by the C library that later calls may overwrite, so the text
  // is copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return platform::TrimSpace(pw->pw_dir);
  }
  return {};
}

std::string joinSandboxPath(std::initializer_list<std::string_view> elements) {
  std::vector<std::string> parts;
  for (auto e : elements) {
    // Dropping empty elements keeps the result relative when the base is empty: {"", "a"} gives
    // "a".
    if (!e.empty()) parts.emplace_back(e);
  }
  if (parts.empty()) return {};
  return platform::Clean(platform::Join(parts));
}

std::string expandSandboxPathWithEnvironment(std::string_view raw, std::string_view base,
                                             const std::optional<env::Map>& environment) {
  std::string path = platform::TrimSpace(raw);
  if (path.empty()) return {};
  // Only the user's own home form is expanded. "~bob/x" is an ordinary name and with base /w
  // becomes /w/~bob/x; "~/x" ends up below the base in the same way when no home is known.
  if (path == "~" || path.starts_with("~/")) {
    std::string home = sandboxHomeDirectory(environment);
    if (!home.empty()) return path == "~" ? platform::Clean(home) : joinSandboxPath({home, path.substr(2)});
  } else if (path.starts_with("/")) {
    return platform::Clean(path);
  }
  return joinSandboxPath({base, path});
}

std::string resolveSandboxFilesystemPathWithEnvironment(std::string_view raw, std::string_view base,
                                                        std::string_view workingDirectory,
                                                        const std::optional<env::Map>& environment) {
  std::string entry = platform::TrimSpace(raw);
  if (entry.empty()) return {};
  // Has to come before the single "/" and relative cases; "//etc/x" loses one slash and becomes
  // /etc/x.
  if (entry.starts_with("//")) return cleanSandboxPath(entry.substr(1));
  if (entry == "~" || entry.starts_with("~/")) {
    return expandSandboxPathWithEnvironment(entry, workingDirectory, environment);
  }
  if (entry.starts_with("/")) return cleanSandboxPath(entry);
  return expandSandboxPathWithEnvironment(entry, base, environment);
}

std::string resolveSandboxPermissionPathWithEnvironment(std::string_view raw, std::string_view root,
                                                        std::string_view workingDirectory,
                                                        const std::optional<env::Map>& environment) {
  std::string content = platform::TrimSpace(raw);
  if (content.empty()) return {};
  if (content.starts_with("//")) return cleanSandboxPath(content.substr(1));
  if (!content.starts_with("/"))
    return expandSandboxPathWithEnvironment(content, workingDirectory, environment);
  std::string r = platform::TrimSpace(root);
  if (r.empty()) r = std::string(workingDirectory);
  // Unlike in a filesystem entry, one leading "/" is relative here: "/src" with root /p gives
  // /p/src. A blank root was replaced by the working directory just above.
  return joinSandboxPath({r, std::string_view(content).substr(1)});
}

std::string stripSandboxGlobSuffix(std::string_view raw) {
  std::string path = platform::TrimSpace(raw);
  // Cutting the three characters here would leave an empty string, which callers treat as no path.
  if (path == "/**") return "/";
  if (path.ends_with("/**")) path.resize(path.size() - 3);
  return path;
}

std::vector<std::string> resolveSandboxWritePathsWithEnvironment(std::string_view entry,
                                                                 std::string_view base,
                                                                 std::string_view workingDirectory,
                                                                 const std::optional<env::Map>& environment) {
  std::string p = resolveSandboxFilesystemPathWithEnvironment(entry, base, workingDirectory, environment);
  if (p.empty()) return {};
  p = stripSandboxGlobSuffix(p);
  if (sandboxPathHasGlob(p)) return {};
  return {p};
}

std::vector<std::string> resolveSandboxPermissionWritePathsWithEnvironment(
    std::string_view content, std::string_view root, std::string_view workingDirectory,
    const std::optional<env::Map>& environment) {
  std::string p = resolveSandboxPermissionPathWithEnvironment(stripSandboxGlobSuffix(content), root,
                                                              workingDirectory, environment);
  if (p.empty() || sandboxPathHasGlob(p)) return {};
  return {p};
}

std::vector<std::string> expandSandboxFilesystemPathsWithEnvironment(std::string_view raw,
                                                                     const std::optional<env::Map>&) {
  std::string path = platform::TrimSpace(raw);
  if (path.empty()) return {};
  if (!sandboxPathHasGlob(path)) return {path};
  return expandSandboxGlobPattern(path);
}

platform::Result<platform::Regex> sandboxGlobRegex(std::string_view raw) {
  std::string pattern = platform::Clean(raw);
  // "[!a]" keeps its "!" as one of the class, as the sandbox's own rules read it.
  std::string re = "^" + platform::GlobToRegex(pattern, {.BangNegatesClass = false});
  // Anchored at both ends, so a match has to cover the whole path and not just a part of it.
  auto compiled = platform::Regex::Compile(re + "$");
  if (!compiled) {
    return std::unexpected(platform::Error(
        "compile sandbox glob " + platform::Quote(pattern) + ": " + compiled.error().message(),
        compiled.error()));
  }
  return compiled;
}

namespace {

// Descends to the bottom of the tree whatever the depth of the pattern, so the cost follows the
// size of |dir|. A directory that cannot be read adds nothing and does not stop the rest.
void collectMatches(const std::string& dir, const platform::Regex& re, std::vector<std::string>& out) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = platform::Join(dir, e.name);
    if (re.Match(path)) out.push_back(path);
    if (e.IsDir()) collectMatches(path, re, out);
  }
}

}  // namespace

std::vector<std::string> expandSandboxGlobPattern(std::string_view raw) {
  std::string pattern = expandSandboxPathWithEnvironment(raw, "", std::nullopt);
  // The links of the fixed part are resolved before the walk, so the paths collected below it
  // begin with the same text the expression expects.
  pattern = normalizeSandboxPathPattern(platform::Clean(absoluteOrSelf(pattern)));
  size_t glob = pattern.find_first_of("*?[]");
  if (glob == std::string::npos) return {};
  size_t slash = pattern.rfind('/', glob);
  std::string base = slash == std::string::npos || slash == 0 ? "/" : pattern.substr(0, slash);
  if (platform::Clean(base) == "/") return {};
  if (!filesystem::IsDirectory(base)) return {};
  auto re = sandboxGlobRegex(pattern);
  if (!re) return {};
  std::vector<std::string> found;
  collectMatches(base, *re, found);
  // Matches that resolve to the same path are merged here.
  return dedupePaths(found);
}

}  // namespace quarn::sandboxexec
