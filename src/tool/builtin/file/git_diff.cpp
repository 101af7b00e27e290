// The default git diff of a written file: the tracked change against the
// branch's base, or an untracked file as wholly added. Never an error: any
// failure means there is no diff.

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/builtin/file/codec.h"
#include "tool/builtin/file/env.h"
#include "tool/builtin/file/git_diff_internal.h"
#include "tool/builtin/file/helpers.h"

namespace quarn::file {

namespace {

// Applies to each git command on its own; one diff runs several in a row and can take longer
// altogether.
constexpr auto kGitLimit = std::chrono::seconds(3);
// An untracked file above this size gets no diff, because the bounded read in syntheticGitDiff
// refuses it.
constexpr int64_t kMaxSyntheticBytes = 1'000'000;
constexpr std::string_view kGitHubHost = "github.com";

// Rejects a failed lookup and any path that leaves the root. The prefix test includes the slash,
// so a file named ..notes inside the root is accepted.
bool safeRelativePath(const platform::Result<std::string>& rel) {
  return rel && *rel != ".." && !rel->starts_with("../") && !platform::IsAbs(*rel);
}

// Compares the paths as written, then with symbolic links resolved on both sides. If /link points
// to /work and git reports /work as the root, /link/a.txt first gives ../link/a.txt, which is
// rejected, and then a.txt.
std::optional<std::string> gitRelativePath(const std::string& path, const std::string& root) {
  if (auto rel = platform::Rel(root, path); safeRelativePath(rel)) return *rel;
  auto realPath = platform::EvalSymlinks(path);
  auto realRoot = platform::EvalSymlinks(root);
  if (!realPath || !realRoot) return std::nullopt;
  if (auto rel = platform::Rel(*realRoot, *realPath); safeRelativePath(rel)) return *rel;
  return std::nullopt;
}

// Asks for the branch that origin's HEAD points to, then takes the first usual name that resolves,
// remote branches before local ones. An empty result makes gitDiffRef fall back to HEAD.
std::string defaultGitBranch(const platform::Context& ctx, const std::string& root) {
  if (auto out = runGit(ctx, root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
    return platform::TrimSpace(*out);
  }
  for (const char* name : {"origin/main", "origin/master", "main", "master"}) {
    if (runGit(ctx, root, {"rev-parse", "--verify", name})) return name;
  }
  return "";
}

// Without a recognized origin the result is nullopt; the provider still returns the diff, with no
// repository set.
std::optional<std::string> detectGitHubRepository(const platform::Context& ctx, const std::string& root) {
  auto out = runGit(ctx, root, {"remote", "get-url", "origin"});
  if (!out) return std::nullopt;
  std::string repo = parseGitHubRepository(platform::TrimSpace(*out));
  if (repo.empty()) return std::nullopt;
  return repo;
}

}  // namespace

// A failed start, a timeout and a non-zero exit all become nullopt, so callers can use a command
// as a yes or no question, as with ls-files below. The output is returned untrimmed.
std::optional<std::string> runGit(const platform::Context& ctx, const std::string& dir,
                                  std::vector<std::string> args) {
  platform::Command cmd;
  // A work tree's own config must not start programs on this host: the
  // fsmonitor hook is switched off for every call.
  cmd.args = {"git", "--no-optional-locks", "-c", "core.fsmonitor=false"};
  // The caller's arguments follow git's global options, so they may begin with further "-c"
  // settings as long as these come before the subcommand.
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.dir = dir;
  cmd.timeout = kGitLimit;
  cmd.env = quarn::env::SubprocessEnvironment();
  cmd.kill_grace = platform::Clock::duration::zero();
  auto out = platform::Run(ctx, std::move(cmd));
  if (!out || !out->status.Success()) return std::nullopt;
  return std::move(out->std_out);
}

namespace {

// The "-c" settings that switch every filter driver of the configuration
// off (an empty command is no filter); nullopt when one cannot be named so.
std::optional<std::vector<std::string>> filtersSwitchedOff(const platform::Context& ctx, const std::string& root) {
  // An empty list means there is nothing to switch off and the diff may go ahead; nullopt tells
  // the provider to give up the diff.
  std::vector<std::string> args;
  // No match (or no readable configuration, which the diff then meets too).
  const std::optional<std::string> names =
      runGit(ctx, root, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  if (!names) return args;
  // A driver usually has several keys, such as clean and smudge; the set keeps its name once.
  std::set<std::string, std::less<>> drivers;
  std::string_view rest = *names;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The driver name lies between the first and the last dot, since it may contain dots itself:
    // filter.a.b.clean gives a.b. A key with a single dot names no driver and is skipped.
    const size_t first = name.find('.'), last = name.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;
    const std::string_view driver = name.substr(first + 1, last - first - 1);
    // "-c" takes the text up to its first "=" as the key.
    if (driver.find('=') != std::string_view::npos) return std::nullopt;
    drivers.emplace(driver);
  }
  for (const std::string& driver : drivers) {
    // Each driver adds six arguments, a "-c" and an empty setting for each of the three commands,
    // whether or not the configuration defines them all.
    for (std::string_view command : {"clean", "smudge", "process"}) {
      args.push_back("-c");
      args.push_back(fmt::format("filter.{}.{}=", driver, command));
    }
  }
  return args;
}

}  // namespace

std::string parseGitHubRepository(std::string_view url) {
  if (url.ends_with(".git")) url.remove_suffix(4);
  for (const std::string& prefix : {fmt::format("git@{}:", kGitHubHost), fmt::format("https://{}/", kGitHubHost),
                                    fmt::format("ssh://git@{}/", kGitHubHost)}) {
    if (url.starts_with(prefix)) return std::string(url.substr(prefix.size()));
  }
  return "";
}

// Drops everything before the first hunk header, so the file header lines reach neither the patch
// nor the counts. Output without a hunk gives an empty patch and zero counts.
protocol::GitDiffResult parseRawGitDiff(std::string_view filename, std::string_view output, std::string_view status) {
  protocol::GitDiffResult result;
  std::string patch;
  bool inPatch = false;
  bool first = true;
  size_t start = 0;
  while (true) {
    const size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!inPatch && line.starts_with("@@")) inPatch = true;
    if (inPatch) {
      // The separator goes before each line but the first. Output that ends in a line break yields
      // a last empty line, so the patch keeps that final break.
      if (!first) patch.push_back('\n');
      first = false;
      patch.append(line);
      if (line.starts_with('+') && !line.starts_with("+++")) ++result.Additions;
      if (line.starts_with('-') && !line.starts_with("---")) ++result.Deletions;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  result.Patch = std::move(patch);
  result.Changes = result.Additions + result.Deletions;
  result.Filename = std::string(filename);
  result.Status = std::string(status);
  return result;
}

std::optional<protocol::GitDiffResult> syntheticGitDiff(std::string_view filename, const std::string& path) {
  // Read as a regular file only: a pipe or device named in the tree answers at once.
  auto bytes = platform::ReadRegularFile(path, static_cast<size_t>(kMaxSyntheticBytes));
  // Too large, unreadable or undecodable content all mean that there is no diff.
  if (!bytes) return std::nullopt;
  auto decoded = DecodeTextFile(*bytes);
  if (!decoded) return std::nullopt;
  std::string_view text = decoded->Text;
  // The final line break ends the last line and does not begin another: a and b, each with its
  // break, give n = 2 and the header @@ -0,0 +1,2 @@.
  if (text.ends_with('\n')) text.remove_suffix(1);
  int64_t n = 0;
  std::string body;
  // Tests the text before its last break was cut, so a file holding just one line break counts as
  // one empty added line, while an empty file has none.
  if (!decoded->Text.empty()) {
    size_t start = 0;
    while (true) {
      const size_t end = text.find('\n', start);
      body += "\n+";
      body.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      ++n;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  protocol::GitDiffResult result;
  result.Patch = fmt::format("@@ -0,0 +1,{} @@{}", n, body);
  result.Additions = result.Changes = n;
  result.Status = "added";
  result.Filename = std::string(filename);
  return result;
}

// Diffs start at the merge base, so commits made on the base branch after the fork do not show up
// as changes of this file. When the configured name does not resolve, the result is HEAD; the
// default branch is tried only if no name is set.
std::string gitDiffRef(const platform::Context& ctx, const std::string& root) {
  std::string name = platform::TrimSpace(platform::GetenvOr(kBaseRefEnv, ""));
  if (name.empty()) name = defaultGitBranch(ctx, root);
  if (!name.empty()) {
    if (auto out = runGit(ctx, root, {"merge-base", "HEAD", name})) {
      std::string base = platform::TrimSpace(*out);
      if (!base.empty()) return base;
    }
  }
  return "HEAD";
}

// Finds the work tree from the file's directory, makes the path relative to its root, then chooses
// between a real diff for a tracked file and a synthetic one for an untracked file. Each step that
// fails returns nullopt, never an error.
GitDiffProvider DefaultGitDiffProvider() {
  return [](const platform::Context& ctx,
            const protocol::GitDiffRequest& request) -> platform::Result<std::optional<protocol::GitDiffResult>> {
    const std::string path = platform::Clean(request.FilePath);
    const std::optional<std::string> top = runGit(ctx, platform::Dir(path), {"rev-parse", "--show-toplevel"});
    const std::string trimmed = platform::TrimSpace(top.value_or(""));
    if (!top || trimmed.empty()) return std::nullopt;
    const std::string root = platform::Clean(trimmed);
    auto rel = gitRelativePath(path, root);
    if (!rel) return std::nullopt;
    const std::optional<std::string> repository = detectGitHubRepository(ctx, root);
    // Only the exit status matters here: git fails when the path is not in the index, and control
    // then passes to the synthetic diff.
    if (runGit(ctx, root, {"ls-files", "--error-unmatch", "--", *rel})) {
      const std::string base = gitDiffRef(ctx, root);
      // Diff, text-conversion and filter programs of the work tree's config
      // never run.
      std::optional<std::vector<std::string>> args = filtersSwitchedOff(ctx, root);
      if (!args) return std::nullopt;
      // The filter settings already in args must stand before the subcommand. With a single
      // revision git compares it with the work tree, so edits not yet committed are included.
      args->insert(args->end(), {"diff", "--no-ext-diff", "--no-textconv", base, "--", *rel});
      const std::optional<std::string> out = runGit(ctx, root, std::move(*args));
      // A tracked file that equals its base gives no diff at all, not an empty one.
      if (!out || platform::IsBlank(*out)) return std::nullopt;
      protocol::GitDiffResult diff = parseRawGitDiff(*rel, *out, "modified");
      diff.Repository = repository;
      return diff;
    }
    auto synthetic = syntheticGitDiff(*rel, path);
    if (!synthetic) return std::nullopt;
    synthetic->Repository = repository;
    return std::move(*synthetic);
  };
}

}  // namespace quarn::file
