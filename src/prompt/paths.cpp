// Which instruction files the settings exclude, whether a rule's globs
// apply to a file, and the path forms both compare.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "config/config.h"
#include "config/settings/settings.h"
#include "platform/path/path.h"
#include "platform/regex/glob.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "prompt/internal.h"

namespace quarn::prompt {

namespace {

constexpr std::string_view kExcludesKey = "agentsMdExcludes";

// Expects a cleaned relative path, where ".." can stand only at the front. The slash in "../"
// matters: "..cache/x" is an ordinary name inside the base.
bool isRelativeOutside(const std::string& rel) {
  return rel == ".." || rel.starts_with("../") || platform::IsAbs(rel);
}

}  // namespace

// Blank input and "." both become empty, so callers can test for an unset path with empty().
std::string cleanPath(std::string_view p) {
  std::string trimmed = platform::TrimSpace(p);
  if (trimmed.empty() || trimmed == ".") return {};
  return platform::Clean(trimmed);
}

std::string normalizeInstructionPath(std::string_view p) {
  auto abs = platform::Abs(p);
  return platform::Clean(abs ? *abs : std::string(p));
}

namespace {

// The paths resolved by the load running on this thread, if any.
thread_local std::map<std::string, ResolvedInstructionPath, std::less<>>* resolvedInLoad = nullptr;

// The longest prefix of |cleaned| whose links resolve, with the missing rest
// joined to it, and whether the whole path exists. An absolute path is its
// resolved parent and its own last element, so that a load's memo walks
// each directory from the root once for all the files in it.
ResolvedInstructionPath resolveCleaned(const std::string& cleaned) {
  // The memo is in use only while a PathResolutionScope is alive on this thread; otherwise each
  // call goes to the disk. Its keys are cleaned paths, so callers clean the path first.
  if (resolvedInLoad != nullptr) {
    if (auto it = resolvedInLoad->find(cleaned); it != resolvedInLoad->end()) return it->second;
  }
  ResolvedInstructionPath out;
  const std::string parent = platform::Dir(cleaned);
  // The file system root and relative paths are resolved in one go. If that fails for a relative
  // path, the search moves up one parent at a time and ends where a path is its own parent.
  if (parent == cleaned || !platform::IsAbs(cleaned)) {
    if (auto resolved = platform::EvalSymlinks(cleaned)) {
      out = {platform::Clean(*resolved), true};
    } else if (parent == cleaned) {
      out = {cleaned, false};
    } else {
      const std::string base = resolveCleaned(parent).Path;
      // If resolving the parent changed nothing, the path keeps its own spelling instead of being
      // joined anew.
      out = {base == parent ? cleaned : platform::Clean(platform::Join(base, platform::Base(cleaned))), false};
    }
  } else {
    const ResolvedInstructionPath dir = resolveCleaned(parent);
    out = {platform::Clean(platform::Join(dir.Path, platform::Base(cleaned))), false};
    struct stat st {};
    // lstat reports a link as a link. An ordinary entry needs no further work, since its parent is
    // already resolved. If /w/link points to /data, then /w/link/f has the parent /data and
    // becomes /data/f. A link whose target is missing keeps its own path with Exists false.
    if (dir.Exists && ::lstat(out.Path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        out.Exists = true;
      } else if (auto resolved = platform::EvalSymlinks(out.Path)) {
        out = {platform::Clean(*resolved), true};
      }
    }
  }
  // Missing paths are stored too, so a file created or a link changed during the load goes
  // unnoticed until the scope ends.
  if (resolvedInLoad != nullptr) resolvedInLoad->emplace(cleaned, out);
  return out;
}

}  // namespace

// The outermost scope on a thread installs its map, and scopes inside it share that one and own
// nothing.
PathResolutionScope::PathResolutionScope() {
  if (resolvedInLoad == nullptr) {
    resolvedInLoad = &resolved_;
    owner_ = true;
  }
}

// Only the owner clears the pointer; if an inner scope did, the rest of the outer load would lose
// its memo. The owner must therefore outlive the inner scopes and be destroyed on the thread that
// created it.
PathResolutionScope::~PathResolutionScope() {
  if (owner_) resolvedInLoad = nullptr;
}

// The longest prefix whose links resolve, with the missing rest joined to
// it; the path itself when no prefix resolves. A parent is resolved as a
// path of its own, so a load's memo serves the files of one directory and
// the directory alike.
std::string resolveInstructionPath(std::string_view p) { return resolveCleaned(platform::Clean(p)).Path; }

// Both sides are resolved first, so a link inside root that leads elsewhere counts as outside.
// root itself counts as inside, and a path that does not exist yet is judged by the part that
// resolves.
bool pathInside(std::string_view path, std::string_view root) {
  std::string p = resolveInstructionPath(path);
  std::string r = resolveInstructionPath(root);
  auto rel = platform::Rel(r, p);
  if (!rel) return false;
  return !isRelativeOutside(*rel);
}

std::string slashPath(std::string_view p) { return platform::Clean(p); }

std::string basePathName(std::string_view p) {
  std::string_view s = p;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

std::string normalizeInstructionPattern(std::string_view p) {
  return slashPath(config::ExpandHome(platform::TrimSpace(p)));
}

std::string instructionGlobToRegexp(std::string_view glob) { return platform::GlobToRegex(glob); }

// A pattern without "*" or "?" is a plain path or name: "src" matches src, src/a.ts and x/src, but
// not srcs/a.ts. With a wildcard the whole target has to match the expression.
bool instructionGlobPatternMatches(std::string_view rawPattern, std::string_view target,
                                   bool matchAnywhere) {
  std::string pattern = normalizeInstructionPattern(rawPattern);
  if (pattern.find_first_of("*?") == std::string::npos) {
    if (target == pattern || basePathName(target) == pattern) return true;
    // Adding a slash to "/" would give "//", which no cleaned path starts with.
    if (pattern == "/") return target.starts_with("/");
    return target.starts_with(pattern + "/");
  }
  if (matchAnywhere && !pattern.starts_with("/") && !pattern.starts_with("**/")) {
    pattern = "**/" + pattern;
  }
  auto re = platform::Regex::Compile("^" + instructionGlobToRegexp(pattern) + "$");
  // A pattern that does not compile matches nothing and raises no error.
  if (!re) return false;
  return re->Match(target);
}

// One matching glob is enough. Globs see the target relative to base: with base /w, /w/src/a.ts is
// tested as src/a.ts. The base itself, targets outside it and a blank base never match. Links are
// not resolved here, so both paths must be spelled through the same directories.
bool instructionRuleMatches(std::string_view target, std::string_view base,
                            const std::vector<std::string>& globs) {
  std::string cleanedBase = cleanPath(base);
  if (globs.empty() || cleanedBase.empty()) return false;
  auto rel = platform::Rel(cleanedBase, cleanPath(target));
  if (!rel || *rel == "." || isRelativeOutside(*rel)) return false;
  for (const auto& glob : globs) {
    if (instructionGlobPatternMatches(glob, *rel, false)) return true;
  }
  return false;
}

// Patterns affect only user, project and local files; for any other memory type the answer is
// false whatever they say.
bool instructionExcluded(std::string_view path, std::string_view memoryType,
                         const std::vector<std::string>& patterns) {
  if (memoryType != kMemoryUser && memoryType != kMemoryProject && memoryType != kMemoryLocal) {
    return false;
  }
  std::string plain = slashPath(path);
  // The path is tested as written and with its links resolved, so a pattern may name either form.
  std::string resolved = resolveInstructionPath(path);
  for (const auto& pattern : patterns) {
    for (const auto& expansion : expandInstructionBraces(pattern)) {
      std::vector<std::string> candidates{expansion};
      // An absolute pattern may itself run through a link, so its resolved form is tried too. A
      // relative one has no fixed place to resolve from.
      if (expansion.starts_with("/")) candidates.push_back(resolveInstructionPath(expansion));
      for (const auto& candidate : candidates) {
        if (instructionGlobPatternMatches(candidate, plain, true) ||
            instructionGlobPatternMatches(candidate, resolved, true)) {
          return true;
        }
      }
    }
  }
  return false;
}

// A missing key, or a value that cannot be read as a list of strings, gives an empty list, and
// then nothing is excluded. Managed settings already present in config are used as they are, and
// are read anew only when null.
std::vector<std::string> instructionExcludePatterns(const LoadOptions& config) {
  settings::LoadOptions options;
  options.AllowedSettingSources = config.AllowedSettingSources;
  options.ConfigDir = config.ConfigDir;
  options.FlagSettings = config.FlagSettingsPath;
  options.FlagSettingsInline = config.FlagSettingsInline;
  options.PolicySettings =
      config.ManagedSettings.IsNull() ? config::ReadManagedSettings() : config.ManagedSettings;
  options.ProjectRoot = config.ProjectRoot;
  settings::Snapshot snapshot = settings::Load(options);
  if (snapshot.Values.IsNull()) return {};
  const jsonvalue::Value* value = snapshot.Values.Find(kExcludesKey);
  if (value == nullptr) return {};
  return jsonvalue::TrimmedStringListValue(*value).value_or(std::vector<std::string>{});
}

// The result can still be empty, when both the working directory and the project root are blank.
std::string instructionWorkingDirectory(const LoadOptions& config) {
  std::string wd = cleanPath(config.WorkingDirectory);
  return wd.empty() ? cleanPath(config.ProjectRoot) : wd;
}

// Relative entries are joined to the working directory. Repeats are looked for after cleaning, so
// "lib" and "./lib" count once, at the place of the first.
std::vector<std::string> resolveAdditionalDirectories(const LoadOptions& config) {
  std::string wd = instructionWorkingDirectory(config);
  std::vector<std::string> out;
  for (const auto& entry : config.AdditionalDirectories) {
    std::string dir = config::ExpandHome(platform::TrimSpace(entry));
    if (platform::IsBlank(dir)) continue;
    if (!platform::IsAbs(dir) && !wd.empty()) dir = platform::Join(wd, dir);
    dir = cleanPath(dir);
    if (dir.empty() || std::find(out.begin(), out.end(), dir) != out.end()) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

// A blank setting falls back to the standard root of the managed settings.
std::string effectiveManagedRoot(const LoadOptions& config) {
  std::string root = cleanPath(config.ManagedRoot);
  return root.empty() ? config::ManagedSettingsRoot() : root;
}

std::string resolvedConfigDir(const LoadOptions& config) { return config::Resolve(config.ConfigDir); }

bool sourceEnabled(const LoadOptions& config, std::string_view source) {
  return settings::SourceEnabled(config.AllowedSettingSources, source);
}

}  // namespace quarn::prompt
