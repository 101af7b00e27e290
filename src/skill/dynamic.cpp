// Skills that touched files reveal: `.agents/skills` directories between a
// file and the working directory become roots, and path-conditional skills
// whose patterns match the file become active. Both only grow.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "config/env/env.h"
#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/regex/glob.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "skill/discovery.h"
#include "skill/internal.h"

namespace quarn::skill {

namespace {

// A check-ignore that hangs (a stuck network file system) must not hold the
// tool call that touched the file.
constexpr auto kGitCheckIgnoreLimit = std::chrono::seconds(5);

// The path of |path| relative to |base|; nullopt when it is outside, ".", or
// cannot be computed.
std::optional<std::string> relativeInside(const std::string& base, const std::string& path) {
  // The test for "../" includes the slash so that a name such as "..cache/x", which does lie
  // inside, is not taken for a step upwards.
  auto rel = platform::Rel(base, path);
  if (!rel || *rel == "." || rel->starts_with("../") || *rel == ".." || platform::IsAbs(*rel)) return std::nullopt;
  return *rel;
}

// Exit status 0 is how git check-ignore reports an ignored path. Without git, outside a
// repository, or for a directory not below the working directory the answer is false, so the skill
// directory stays eligible.
bool isPathGitIgnored(const std::string& dir, const std::string& workingDirectory) {
  auto rel = relativeInside(workingDirectory, dir);
  if (!rel) return false;
  auto git = platform::LookPath("git");
  if (!git) return false;
  platform::Command cmd;
  // -q asks for the exit status alone, and -- keeps a name that begins with a dash from being read
  // as an option.
  cmd.args = {*git, "-C", workingDirectory, "check-ignore", "-q", "--", *rel};
  cmd.timeout = kGitCheckIgnoreLimit;
  cmd.env = quarn::env::SubprocessEnvironment();
  cmd.kill_grace = std::chrono::seconds(0);
  auto ran = platform::Run(platform::Context::Background(), std::move(cmd));
  return ran && ran->status.Success();
}

}  // namespace

std::string skillGlobToRegexp(std::string_view pattern) { return platform::GlobToRegex(pattern); }

// Three kinds of pattern are told apart after the outer slashes are cut: globs, bare names and
// literal paths. "docs/" becomes the bare name "docs" and matches a component at any depth, as in
// "src/docs/a.md".
bool skillPathPatternMatches(std::string_view rawPattern, std::string_view rawPath) {
  std::string_view pattern = rawPattern;
  if (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  std::string_view path = rawPath;
  if (pattern.empty() || path.empty()) return false;
  if (pattern.find_first_of("*?[") != std::string_view::npos) {
    // A glob without a slash may match below any directory: "*.ts" matches "src/a.ts", the
    // optional group taking "src/". A glob with a slash is anchored at the start of the path.
    std::string re = pattern.find('/') == std::string_view::npos ? "^(?:.*/)?" + platform::GlobToRegex(pattern) + "$"
                                                                  : "^" + platform::GlobToRegex(pattern) + "$";
    auto compiled = platform::Regex::Compile(re);
    // A pattern that does not compile matches nothing.
    return compiled && compiled->Match(path);
  }
  if (pattern.find('/') == std::string_view::npos) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (path.substr(start, end == std::string_view::npos ? path.npos : end - start) == pattern) return true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return false;
  }
  // The character after the prefix must be a slash: "src/api" covers "src/api/x.ts" but not
  // "src/apix.ts".
  return path == pattern || (path.starts_with(pattern) && path.size() > pattern.size() && path[pattern.size()] == '/');
}

bool skillPathsMatch(const std::vector<std::string>& patterns, std::string_view rawPath) {
  std::string_view path = rawPath;
  if (path.starts_with("./")) path.remove_prefix(2);
  bool result = false;
  // The last matching pattern decides, so order matters. For "src/gen/a.ts" the list "src",
  // "!src/gen" gives true, then false; reversed, it gives true. A list of negations alone never
  // matches.
  for (const std::string& raw : patterns) {
    std::string_view p = platform::TrimSpaceView(raw);
    bool negate = p.starts_with('!');
    if (negate) p = platform::TrimSpaceView(p.substr(1));
    if (p.empty()) continue;
    if (skillPathPatternMatches(p, path)) result = !negate;
  }
  return result;
}

// Returns only names not yet active. Conditional skills must be included in this load, or loadRoot
// would drop the very ones to be tested. The session's name filter still applies, so a disabled
// skill is not activated.
std::vector<std::string> activateConditionalSkillsForPath(std::string_view workingDirectory, std::string_view path,
                                                          const std::vector<std::string>& activated,
                                                          const LoadOptions& base) {
  const std::string cwd = platform::Clean(workingDirectory);
  auto rel = relativeInside(cwd, platform::Clean(path));
  if (!rel) return {};
  LoadOptions options = base;
  options.ActivatedConditionalNames = activated;
  options.IncludeConditional = true;
  std::set<std::string> taken;
  for (const auto& n : activated) taken.insert(platform::ToLower(n));
  std::vector<std::string> out;
  for (const LocalSkill& s : discoverLocalSkills(cwd, options)) {
    if (s.Paths.empty()) continue;
    std::string key = platform::ToLower(s.Name);
    if (taken.contains(key) || !skillPathsMatch(s.Paths, *rel)) continue;
    taken.insert(key);
    out.push_back(s.Name);
  }
  return out;
}

void Discovery::RecordFilePath(std::string_view rawPath, const DiscoverConfig& config) {
  if (platform::IsBlank(rawPath) || simpleMode(config.Env)) return;
  const std::string cwd = platform::Clean(config.WorkingDirectory);
  const std::string path = platform::Clean(platform::TrimSpace(rawPath));
  // An absolute and a relative path cannot be compared, so such a pair is ignored, like a file
  // outside the working directory.
  if (platform::IsAbs(cwd) != platform::IsAbs(path) || !platform::HasPrefixDir(path, cwd)) return;

  std::vector<std::string> found;
  // Walks from the file's directory up to, but not including, the working directory, whose own
  // skills projectSkillDirectories covers. For /w/a/b/f.ts in /w it visits /w/a/b, then /w/a.
  for (std::string dir = platform::Dir(path); dir != cwd && platform::HasPrefixDir(dir, cwd);) {
    std::string candidate = platform::Clean(platform::Join(dir, ".agents", "skills"));
    bool fresh;
    {
      std::lock_guard lock(mu_);
      // Marking the candidate under the lock lets one caller alone examine it, and later files in
      // the same directory skip the git process and the disk check.
      fresh = checkedDynamicDirs_.insert(candidate).second;
    }
    if (fresh && !isPathGitIgnored(dir, cwd) && filesystem::IsDirectory(candidate)) found.push_back(candidate);
    std::string parent = platform::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  if (!found.empty()) {
    std::lock_guard lock(mu_);
    for (auto& d : found) dynamicDirs_.insert(std::move(d));
  }

  // Runs after the new roots are stored, because discoverOptions reads them back and their skills
  // should take part. It must also run unlocked, since both arguments lock mu_ themselves.
  std::vector<std::string> activated =
      activateConditionalSkillsForPath(cwd, path, ActivatedConditionalNames(), discoverOptions(config));
  if (activated.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& name : activated) {
    // Names keep their own case here; the lookups lower-case them.
    std::string trimmed = platform::TrimSpace(name);
    if (!trimmed.empty()) conditionalSkillNames_.insert(std::move(trimmed));
  }
}

}  // namespace quarn::skill
