/*
 * Checks how the sandbox decides which paths may be written and which must stay protected. The
 * first part covers the fixed lists, the git paths and the search timeout. The fixture tests then
 * build a small project and search it for protected names, either with ripgrep, through scripts
 * that stand in for it, or by the directory walk used when the search fails. Some scripts log a
 * line per run, which shows when an earlier result is reused. The last part covers path handling:
 * cleaning, links, globs and the rules for relative entries.
 */
#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"

namespace quarn::sandboxexec {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SandboxDenyWriteTest, WritableDefaults) {
  const std::vector<std::string> fixed{"/dev/stdout", "/dev/stderr",       "/dev/null",
                                       "/dev/tty",    "/dev/dtracehelper", "/dev/autofs_nowait",
                                       "/tmp/quarn",  "/private/tmp/quarn"};
  // The two entries under HOME come after the fixed ones, and the comparison is ordered, so a new
  // default must be added here in its place.
  auto withHome = fixed;
  withHome.insert(withHome.end(), {"/home/u/.npm/_logs", "/home/u/.quarn/debug"});
  EXPECT_EQ(defaultSandboxWritablePathsWithEnvironment(env::Map{{"HOME", " /home/u "}}), withHome);
  // A blank HOME counts as unset and adds nothing, rather than giving paths such as "/.npm/_logs".
  EXPECT_EQ(defaultSandboxWritablePathsWithEnvironment(env::Map{{"HOME", " "}}), fixed);
  // Without a map the process's own HOME is read.
  ScopedEnv home("HOME", "/home/p");
  EXPECT_EQ(defaultSandboxWritablePathsWithEnvironment(std::nullopt).back(), "/home/p/.quarn/debug");
}

TEST(SandboxDenyWriteTest, DefaultDenyPaths) {
  // The order is the configuration directory, the working directory, then the extra directories.
  // The blank extra entry is skipped, and the padded configuration path is trimmed first.
  // /home/u/.agents/skills lies beside the configuration directory, not in it.
  auto paths = defaultSandboxDenyWritePaths("/w", " /home/u/.quarn ", {" ", "/orig"});
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/home/u/.quarn/settings.json", "/home/u/.quarn/skills", "/home/u/.quarn/commands",
                       "/home/u/.quarn/agents", "/home/u/.agents/skills", "/home/u/.quarn/projects",
                       "/w/.quarn/settings.json",
                       "/w/.quarn/settings.local.json", "/w/.zadivo/skills", "/w/.agents/skills",
                       "/orig/.quarn/settings.json", "/orig/.quarn/settings.local.json",
                       "/orig/.zadivo/skills", "/orig/.agents/skills"}));
}

TEST(SandboxDenyWriteTest, GitPaths) {
  TempDir dir;
  dir.WriteFile("bare/config", "");
  // The same directory is passed twice, and its one existing entry still comes back once. Entries
  // that do not exist yet are returned in a separate list.
  auto [present, missing] =
      sandboxBareGitProtectionPaths({dir.Join("bare").string(), dir.Join("bare").string()});
  EXPECT_EQ(present, std::vector<std::string>{dir.Join("bare/config").string()});
  EXPECT_EQ(missing.size(), 4u);
  EXPECT_EQ(missing.front(), dir.Join("bare/HEAD").string());

  // Builds a linked worktree by hand. wt/.git names the feature directory, whose gitdir file names
  // wt/.git in return, and whose commondir "../.." leads to repo/.git. The main repository is
  // accepted because both directions agree.
  dir.MakeDir("repo/.git/worktrees/feature");
  // Resolved first, since the temporary directory may itself be reached through a link and the
  // result is compared with this string.
  std::string repo = std::filesystem::canonical(dir.Join("repo")).string();
  dir.WriteFile("wt/.git", "gitdir: " + repo + "/.git/worktrees/feature\n");
  dir.WriteFile("repo/.git/worktrees/feature/commondir", "../..\n");
  dir.WriteFile("repo/.git/worktrees/feature/gitdir", std::filesystem::canonical(dir.Join("wt")).string() + "/.git\n");
  // A pointer file alone widens nothing: not one shaped as a worktree's,
  // not one naming another worktree's git directory.
  dir.WriteFile("claim/.git", "gitdir: /etc/.git/worktrees/a\n");
  // Points at a real worktree directory, but that directory's gitdir file names wt, so the claim
  // is not returned.
  dir.WriteFile("other/.git", "gitdir: " + repo + "/.git/worktrees/feature\n");
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("claim").string()), "");
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("other").string()), "");
  dir.WriteFile("odd/.git", "GITDIR: ../elsewhere/.git\n");
  dir.WriteFile("short/.git", "gitdir");
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("wt").string()), repo);
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("odd").string()), "");
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("short").string()), "");
  EXPECT_EQ(sandboxWorktreeMainRepository(dir.Join("repo").string()), "");  // a .git directory
  EXPECT_EQ(sandboxWorktreeMainRepository(" "), "");

  RuntimeConfig config;
  std::string r = dir.Join("repo").string();
  auto mandatory = sandboxMandatoryDenyWritePaths({r}, config);
  // The list has three runs: 9 entries from .gitconfig on, 7 from .vscode on, and 7 inside .git.
  // The git entries therefore start at index 9 + 7 = 16, which the slices below rely on.
  ASSERT_EQ(mandatory.size(), 9u + 7u + 7u);
  EXPECT_EQ(mandatory.front(), r + "/.gitconfig");
  EXPECT_EQ(mandatory[9], r + "/.vscode");
  // What decides what git runs or reads: hooks, configuration, where the
  // common directory and the objects are, attributes, the branch.
  const std::vector<std::string> git = {r + "/.git/hooks", r + "/.git/config", r + "/.git/HEAD",
                                        r + "/.git/commondir", r + "/.git/info/attributes",
                                        r + "/.git/objects/info/alternates", r + "/.git/config.worktree"};
  EXPECT_EQ(std::vector<std::string>(mandatory.begin() + 16, mandatory.end()), git);
  // Allowing git configuration lifts the protection from config and config.worktree alone, entries
  // 1 and 6 of the list; hooks and the rest stay.
  config.AllowGitConfig = true;
  mandatory = sandboxMandatoryDenyWritePaths({r}, config);
  EXPECT_EQ(std::vector<std::string>(mandatory.begin() + 16, mandatory.end()),
            (std::vector<std::string>{git[0], git[2], git[3], git[4], git[5]}));
  // A directory without .git gets no git entries and the empty root adds nothing, which leaves 9 +
  // 7 = 16.
  EXPECT_EQ(sandboxMandatoryDenyWritePaths({dir.Join("bare").string(), ""}, config).size(), 16u);
  // A linked worktree's ".git" file is protected itself.
  EXPECT_EQ(sandboxMandatoryDenyWritePaths({dir.Join("wt").string()}, config).back(), dir.Join("wt/.git").string());
}

TEST(SandboxDenyWriteTest, RipgrepTimeout) {
  // Clears the variable for the process, so that a value set on the machine running the test
  // cannot replace the defaults expected below.
  ScopedEnv process("QUARN_GLOB_TIMEOUT_SECONDS", std::nullopt);
  // Zero, negative and unreadable values fall back to 20 seconds. The huge value is cut to
  // 9223372036, the most whole seconds whose nanoseconds fit in a signed 64-bit number.
  struct Case {
    std::optional<env::Map> env;
    int64_t want;
  } cases[] = {
      {std::nullopt, 20},
      {env::Map{{"QUARN_WSL_VERSION", "2"}}, 60},
      {env::Map{{"QUARN_GLOB_TIMEOUT_SECONDS", "0"}}, 20},
      {env::Map{{"QUARN_GLOB_TIMEOUT_SECONDS", "-5"}}, 20},
      {env::Map{{"QUARN_GLOB_TIMEOUT_SECONDS", "soon"}}, 20},
      {env::Map{{"QUARN_GLOB_TIMEOUT_SECONDS", " 5 "}}, 5},
      {env::Map{{"QUARN_GLOB_TIMEOUT_SECONDS", "99999999999999"}}, 9223372036},
  };
  for (const auto& c : cases) EXPECT_EQ(sandboxRipgrepTimeout(c.env).count(), c.want);
  // A map that lacks the variable does not hide the process's value.
  ScopedEnv fromProcess("QUARN_GLOB_TIMEOUT_SECONDS", "7");
  EXPECT_EQ(sandboxRipgrepTimeout(env::Map{}).count(), 7);
}

TEST(SandboxDenyWriteTest, MatchMapping) {
  // A search reports files, while the protection belongs to a directory above them or to the file
  // itself. Names are compared without regard to case, but the result keeps the spelling on disk:
  // /r/x/.Zadivo/Commands/a/b.md gives /r/x/.Zadivo/Commands. The root itself and paths outside it
  // give nothing.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/r/x/.Zadivo/Commands/a/b.md", "/r/x/.Zadivo/Commands"},
      {"/r/.vscode/settings.json", "/r/.vscode"},
      {"/r/sub/.git/hooks/pre-commit", "/r/sub/.git/hooks"},
      {"/r/.git/config", "/r/.git/config"},
      {"/r/sub/.git/info/attributes", "/r/sub/.git/info/attributes"},
      {"/r/a/.bashrc", "/r/a/.bashrc"},
      {"/r", ""},
      {"/elsewhere/.bashrc", ""},
  };
  for (const auto& c : cases) {
    auto got = mapSandboxMandatoryMatch(c.path, "/r");
    // An empty result is turned into "" first, because front() on an empty list is undefined.
    EXPECT_EQ(got.empty() ? "" : got.front(), c.want) << c.path;
  }
}

// A project with dangerous names at several depths.
class SandboxDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("p/a/b/.bashrc", "");
    // One level below the previous file: a/b/.bashrc is at depth 3 and is found, this one is at
    // depth 4 and is not.
    dir_.WriteFile("p/a/b/c/.bashrc", "");
    dir_.WriteFile("p/.zadivo/commands/x.md", "");
    dir_.WriteFile("p/node_modules/pkg/.bashrc", "");
    dir_.WriteFile("p/.idea/workspace.xml", "");
    // Names two protected entries, so a search that obeyed ignore files would miss them.
    dir_.WriteFile("p/.ignore", ".idea/\n.bashrc\n");
    dir_.MakeDir("p/.vscode");
    root_ = std::filesystem::canonical(dir_.Join("p")).string();
  }
  std::vector<std::string> discover(std::string command = "", std::vector<std::string> args = {}) {
    RuntimeConfig config;
    config.Ripgrep.Command = std::move(command);
    config.Ripgrep.Args = std::move(args);
    // The root is passed in two spellings, so the result sizes and run counts in the tests also
    // show that it is searched once.
    return discoverSandboxMandatoryDenyWritePaths(std::nullopt, {root_, root_ + "/"}, config);
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(SandboxDiscoveryTest, RealRipgrep) {
  auto found = discover();
  EXPECT_TRUE(has(found, root_ + "/a/b/.bashrc"));
  EXPECT_FALSE(has(found, root_ + "/a/b/c/.bashrc"));  // deeper than 3
  EXPECT_TRUE(has(found, root_ + "/.zadivo/commands"));
  EXPECT_TRUE(has(found, root_ + "/.idea"));     // the project's ignore file hides nothing
  EXPECT_FALSE(has(found, root_ + "/.vscode"));  // an empty directory: the search lists files
  for (const auto& p : found) EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;
  // The exact size catches extra or repeated entries that the checks by name would let through.
  EXPECT_EQ(found.size(), 3u);
}

TEST_F(SandboxDiscoveryTest, WalkWhenTheSearchFails) {
  // Prints a path before failing, so the test can see that output of a failed search is thrown
  // away: the walk's result must not contain it.
  std::string fails = testing::WriteScript(dir_, "bin/rg-fails", "echo " + root_ + "/.bashrc; exit 2");
  std::string nothing = testing::WriteScript(dir_, "bin/rg-nothing", "exit 1");
  // Writes 20,000,001 bytes, one more than the 20 MB of output that is accepted.
  std::string flood = testing::WriteScript(dir_, "bin/rg-flood", "head -c 20000001 /dev/zero");

  auto walked = discover(fails);
  EXPECT_TRUE(has(walked, root_ + "/a/b/.bashrc"));
  EXPECT_FALSE(has(walked, root_ + "/a/b/c/.bashrc"));
  EXPECT_TRUE(has(walked, root_ + "/.zadivo/commands"));
  EXPECT_TRUE(has(walked, root_ + "/.idea"));
  EXPECT_TRUE(has(walked, root_ + "/.vscode"));  // the walk sees directories
  EXPECT_FALSE(has(walked, root_ + "/.bashrc"));
  for (const auto& p : walked) EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;

  EXPECT_TRUE(discover(nothing).empty());                // status 1: nothing found, no walk
  EXPECT_TRUE(has(discover(flood), root_ + "/.vscode"));  // output past 20 MB: the walk
  // A command that cannot be started is handled like a failed search.
  EXPECT_TRUE(has(discover(dir_.Join("bin/none").string()), root_ + "/.vscode"));
}

// A search is run again whenever the names it can see changed; a change
// it cannot see, or a placeholder created and removed again, reuses the
// previous result.
TEST_F(SandboxDiscoveryTest, RepeatedSearchSeesEveryChange) {
  // The log lies beside the project, not in it, so writing to it does not change the tree being
  // searched.
  const std::string runs = dir_.Join("runs").string();
  // Logs one x and then becomes the real rg with the same arguments, so the results are genuine
  // and the number of x is the number of searches.
  std::string counting = testing::WriteScript(dir_, "bin/rg-counting", "echo x >> '" + runs + "'; exec rg \"$@\"");
  auto count = [&] {
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), 'x');
  };
  const auto first = discover(counting);
  EXPECT_EQ(discover(counting), first);
  EXPECT_EQ(count(), 1);

  dir_.WriteFile("p/a/.gitconfig", "");
  EXPECT_TRUE(has(discover(counting), root_ + "/a/.gitconfig"));
  std::filesystem::remove(dir_.Join("p/a/b/.bashrc"));
  // Two changes are made before one call, which costs one search and takes the count from 2 to 3.
  std::filesystem::rename(dir_.Join("p/.idea"), dir_.Join("p/idea"));
  auto changed = discover(counting);
  EXPECT_FALSE(has(changed, root_ + "/a/b/.bashrc"));
  EXPECT_FALSE(has(changed, root_ + "/.idea"));
  EXPECT_EQ(count(), 3);

  // The new name is visible to the search and causes the fourth run. Once it is removed, the
  // result from before comes back without a fifth, even with new files where the search does not
  // look.
  dir_.WriteFile("p/.bashrc", "");  // a placeholder while a command runs
  EXPECT_TRUE(has(discover(counting), root_ + "/.bashrc"));
  std::filesystem::remove(dir_.Join("p/.bashrc"));
  dir_.WriteFile("p/a/b/c/.bashrc", "");  // deeper than the search
  dir_.WriteFile("p/node_modules/other/.bashrc", "");
  EXPECT_EQ(discover(counting), changed);
  EXPECT_EQ(count(), 4);

  // Arguments of its own may change what the search reads: never reused.
  discover(counting, {"--hidden"});
  discover(counting, {"--hidden"});
  // Both calls searched although they were identical: 4 + 2 = 6.
  EXPECT_EQ(count(), 6);
}

// The session's own variables cannot change the listing, so the search of
// the session's start serves its first command; ripgrep's and the loader's
// variables can, and search again.
TEST_F(SandboxDiscoveryTest, OnlyVariablesTheSearchReadsSearchAgain) {
  const std::string runs = dir_.Join("runs").string();
  std::string counting = testing::WriteScript(dir_, "bin/rg-counting", "echo x >> '" + runs + "'; exec rg \"$@\"");
  auto count = [&] {
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), 'x');
  };
  RuntimeConfig config;
  config.Ripgrep.Command = counting;
  // Sorted: the search lists in no fixed order.
  auto discoverWith = [&](std::optional<env::Map> environment) {
    // The environment is passed as an argument here, where the fixture's discover passes none.
    auto found = discoverSandboxMandatoryDenyWritePaths(environment, {root_}, config);
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto first = discoverWith(std::nullopt);
  EXPECT_EQ(discoverWith(env::Map{{"QUARN_ENTRYPOINT", "qrn"}, {"SOME_SESSION_VARIABLE", "1"}}), first);
  EXPECT_EQ(count(), 1);
  // Setting the variable is enough to search again, even with a blank value that leaves the
  // listing the same.
  EXPECT_EQ(discoverWith(env::Map{{"RIPGREP_CONFIG_PATH", " "}}), first);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(discoverWith(env::Map{{"LD_BIND_NOW", "1"}}), first);
  EXPECT_EQ(count(), 3);
}

// A search that is still running serves a second call over the same tree,
// which waits for it; a tree that changed after the first search began is
// searched again, as is one whose first search failed.
TEST_F(SandboxDiscoveryTest, ASearchUnderWayServesTheSameTreeOnly) {
  // The script gives up waiting after 3000 steps of 0.01 seconds, about 30 seconds, so a gate that
  // never opens cannot hold the test for good.
  const std::string runs = dir_.Join("runs").string(), gate = dir_.Join("gate").string();
  // Waits at the gate, which the test opens; fails when "fail" was there
  // as it started.
  std::string held = testing::WriteScript(
      dir_, "bin/rg-held",
      "f=; [ -e '" + dir_.Join("fail").string() + "' ] && f=1; echo x >> '" + runs + "'; i=0; "
      "while [ ! -e '" + gate + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
      "[ -n \"$f\" ] && exit 2; exec rg \"$@\"");
  auto count = [&] {
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), 'x');
  };
  // Polls the log until n searches have begun or 30 seconds have passed. The changes below mean
  // something only after the first search has started.
  auto started = [&](long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count() >= n;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // searches is the number of runs expected for the two calls together: 1 when the second shares
  // the first's result, 2 when it has to search itself.
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // after the first search began, before the second call
    bool failFirst;
    long searches;
  } cases[] = {
      {"same tree", [] {}, false, 1},
      {"a protected name added", [&] { dir_.WriteFile("p/a/.gitconfig", ""); }, false, 2},
      {"the first search failed", [] {}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the old log the count starts from zero, and without the old gate the next search
    // waits again.
    std::filesystem::remove(runs);
    std::filesystem::remove(gate);
    // The file is named after the case, which keeps a result remembered from an earlier case from
    // answering this one.
    dir_.WriteFile("p/" + c.name, "");  // a tree no earlier case listed
    if (c.failFirst) dir_.WriteFile("fail", "");
    std::vector<std::string> first;
    std::thread ahead([&] { first = discover(held); });
    ASSERT_TRUE(started(1));
    c.meanwhile();
    // The script looks for this file before it logs its run, so by now the first search has seen
    // it. Removing it lets the second search succeed.
    std::filesystem::remove(dir_.Join("fail"));
    // Opened first: the second call finds the first search still running
    // (its own listing is quicker than the first search's end) or done.
    dir_.WriteFile("gate", "");
    const std::vector<std::string> second = discover(held);
    // Joined after the second call, so the two can overlap, and before first goes out of scope,
    // since the thread writes to it.
    ahead.join();
    EXPECT_EQ(count(), c.searches);
    // In the case with an added name, this fails if the second call was given the first search's
    // older result.
    EXPECT_EQ(sorted(second), sorted(discover()));  // what a search of its own finds
  }
}

TEST(SandboxPathsTest, DedupeAndPatterns) {
  TempDir dir;
  dir.MakeDir("data");
  std::filesystem::create_directory_symlink(dir.Join("data"), dir.Join("link"));
  std::string data = std::filesystem::canonical(dir.Join("data")).string();
  std::string b = dir.str() + "/b";
  // The two spellings differ in blanks and in "a/..", and they become one entry. weakly_canonical
  // is used because b does not exist.
  EXPECT_EQ(dedupePaths({" " + dir.str() + "/a/../b ", b, " "}),
            std::vector<std::string>{std::filesystem::weakly_canonical(b).string()});
  // A link that leads out of the place it names is kept as written, never
  // resolved into its target.
  std::string link = dir.Join("link").string();
  // The link and its target stay two entries, in the order first seen; just the repeated link is
  // dropped.
  EXPECT_EQ(dedupePaths({link, data, link}), (std::vector<std::string>{link, data}));
  EXPECT_EQ(normalizeSandboxPathPattern(link + "/*.txt"), link + "/*.txt");
  EXPECT_EQ(normalizeSandboxPathPattern(data + "/./sub/*.txt"), data + "/sub/*.txt");
  EXPECT_EQ(normalizeSandboxPathPattern("/*.txt"), "/*.txt");
  EXPECT_EQ(normalizeSandboxPathPattern(" /x/./y "), "/x/y");
  EXPECT_TRUE(sandboxPathWithin("/a/b/", "/a"));
  // Containment goes by whole components, so a shared beginning of a name is not enough.
  EXPECT_FALSE(sandboxPathWithin("/ab", "/a"));
  // With "/" as the outer path the answer is false, although each absolute path lies below it; a
  // caller that means the whole file system must handle that itself.
  EXPECT_FALSE(sandboxPathWithin("/a", "/"));
  // A link that leads out of the place it names escapes; a plain path does not.
  std::filesystem::create_directory_symlink("/", dir.Join("root"));
  EXPECT_TRUE(sandboxWritePathEscapesBoundary(dir.str() + "/root"));
  // Parts that do not exist yet do not count as an escape, so a new file can be judged before it
  // is created.
  EXPECT_FALSE(sandboxWritePathEscapesBoundary(data + "/new/file"));
}

// Each path keeps the form it had when resolved in two steps: cleaned when
// it escapes its boundary, else its real (or, for the platform, resolved)
// path.
TEST(SandboxPathsTest, DedupeResolvesLikeTheTwoStepForm) {
  TempDir dir;
  dir.MakeDir("data/sub");
  dir.WriteFile("data/file", "");
  // The links cover different cases: a target in the same temporary directory, the file system
  // root, a target that does not exist, and a relative target.
  std::filesystem::create_directory_symlink(dir.Join("data"), dir.Join("link"));
  std::filesystem::create_directory_symlink("/", dir.Join("root"));
  std::filesystem::create_symlink(dir.Join("missing"), dir.Join("dangling"));
  std::filesystem::create_directory_symlink("data/sub", dir.Join("relative"));
  const std::string d = dir.str();
  // Each path is tried alone, so a failure belongs to one form. They include missing tails, a path
  // below a regular file, a component ending in a blank, and a glob.
  for (const std::string& p :
       {d + "/data", d + "/data/sub/new", d + "/data/new/deeper", d + "/link", d + "/link/sub/x/y", d + "/root",
        d + "/root/etc", d + "/dangling", d + "/dangling/x", d + "/data/file/x", d + "/relative/z",
        d + "/data/sub /", d + "/nothing/here", std::string("/"), d + "/data/*.txt"}) {
    const std::string p2 = normalizeSandboxPathPattern(platform::Abs(platform::TrimSpace(p)).value_or(p));
    // The escape test decides first, as resolving a link that leads out would replace the path
    // with its target.
    const std::string want = sandboxWritePathEscapesBoundary(p2) ? platform::Clean(p2) : shellenv::RealPathOrClean(p2);
    EXPECT_EQ(dedupePaths({p}), std::vector<std::string>{want}) << p;
    // The platform form: resolved only where the whole path exists.
    std::string p3 = normalizeSandboxPathPattern(expandSandboxPathWithEnvironment(p, d, std::nullopt));
    // A glob is compared as normalised, without resolving it, since it names no single file.
    if (!sandboxPathHasGlob(p3)) {
      auto resolved = platform::EvalSymlinks(p3);
      p3 = !resolved || resolved->empty() || sandboxWritePathEscapesBoundary(p3) ? platform::Clean(p3)
                                                                                 : platform::Clean(*resolved);
    }
    EXPECT_EQ(normalizeSandboxExecutionPathsForPlatform({p}, d, std::nullopt), std::vector<std::string>{p3}) << p;
  }
}

TEST(SandboxPathsTest, Predicates) {
  TempDir dir;
  dir.WriteFile("f", "");
  dir.MakeDir("allowed/real");
  std::filesystem::create_directory_symlink(dir.Join("allowed/real"), dir.Join("allowed/link"));
  std::string d = std::filesystem::canonical(dir.path()).string();
  EXPECT_TRUE(sandboxHasFileAncestor(d + "/f/x/y"));
  EXPECT_FALSE(sandboxHasFileAncestor(d + "/./allowed/new"));
  // A missing path counts as a directory; an existing regular file does not.
  EXPECT_TRUE(sandboxPathIsDirectory(d + "/missing"));
  EXPECT_FALSE(sandboxPathIsDirectory(d + "/f"));
  EXPECT_TRUE(sandboxPathExists(d + "/allowed/link"));
  // The answer is the link itself, not the longer path that runs through it, and it is empty when
  // no allowed directory covers the path.
  EXPECT_EQ(sandboxSymlinkInAllowedPath(d + "/allowed/link/x", {d + "/allowed"}), d + "/allowed/link");
  EXPECT_EQ(sandboxSymlinkInAllowedPath(d + "/allowed/link/x", {d + "/other"}), "");
  EXPECT_TRUE(sandboxPathAllowedByRead(" /a/b ", {"/x", "/a/"}));
  EXPECT_FALSE(sandboxPathAllowedByRead("/ab", {"/a"}));
  // The first spelling fixes the position, later ones that clean to the same path are dropped, and
  // blank entries vanish.
  EXPECT_EQ(dedupeNormalizedSandboxPaths({" /a/./b", "/a/b/", " ", "", "/c"}),
            (std::vector<std::string>{"/a/b", "/c"}));
  EXPECT_EQ(normalizeSandboxExecutionPathsForPlatform({"real", "allowed/*.txt", "/x/../y", "/y"},
                                                      d + "/allowed", std::nullopt),
            (std::vector<std::string>{d + "/allowed/real", d + "/allowed/allowed/*.txt", "/y"}));

  // Every list of a configuration goes the same way; without a map the
  // configuration's own HOME expands "~".
  RuntimeConfig config;
  config.Environment = env::Map{{"HOME", d}};
  config.AllowRead = {"~/allowed/real"};
  // Listed twice to show that the lists of a configuration lose their duplicates too.
  config.AllowWrite = {"w", "w"};
  config.DenyRead = {"/x/../y"};
  config.DenyWrite = {"~"};
  config.Network.AllowUnixSockets = {"s.sock"};
  RuntimeConfig got = normalizeSandboxRuntimePathsForPlatform(d, std::nullopt, "linux", config);
  EXPECT_EQ(got.AllowRead, std::vector<std::string>{d + "/allowed/real"});
  EXPECT_EQ(got.AllowWrite, std::vector<std::string>{d + "/w"});
  EXPECT_EQ(got.DenyRead, std::vector<std::string>{"/y"});
  EXPECT_EQ(got.DenyWrite, std::vector<std::string>{d});
  EXPECT_EQ(got.Network.AllowUnixSockets, std::vector<std::string>{d + "/s.sock"});
}

TEST(SandboxPathsTest, GlobsAndForms) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"/a/**/x.txt", "/a/x.txt", true}, {"/a/**/x.txt", "/a/b/c/x.txt", true},
      {"/a/*.txt", "/a/b/c.txt", false}, {"/a/[!b]c", "/a/!c", true},
      {"/a/[!b]c", "/a/xc", false},      {"/a/{x,y}", "/a/{x,y}", true},
      {"/a/b?", "/a/bc", true},          {"/a/**", "/a/b/c", true},
  };
  for (const auto& c : cases) {
    auto re = sandboxGlobRegex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->Match(c.path), c.want) << c.pattern << " ~ " << c.path;
  }
  auto bad = sandboxGlobRegex("/a/[]");
  ASSERT_FALSE(bad);
  // rfind from position 0 tests that the message starts this way; the text after it is left open.
  EXPECT_EQ(bad.error().message().rfind("compile sandbox glob \"/a/[]\": ", 0), 0u) << bad.error().message();

  TempDir dir;
  dir.WriteFile("t/a.txt", "");
  dir.WriteFile("t/sub/b.txt", "");
  dir.WriteFile("t/c.md", "");
  std::string t = std::filesystem::canonical(dir.Join("t")).string();
  EXPECT_EQ(expandSandboxGlobPattern(t + "/**/*.txt"),
            (std::vector<std::string>{t + "/a.txt", t + "/sub/b.txt"}));
  EXPECT_TRUE(expandSandboxGlobPattern("/*").empty());  // never the whole file system

  env::Map home{{"HOME", "/home/u"}};
  // An entry starting with "//" is absolute from the file system root, "~" comes from the map's
  // HOME, and a relative one is joined to the base rather than to the working directory. A blank
  // entry gives an empty path.
  struct Form {
    std::string entry, want;
  } forms[] = {
      {"//etc/x", "/etc/x"}, {"~/n", "/home/u/n"}, {"/abs/./p", "/abs/p"}, {"rel", "/base/rel"}, {" ", ""}};
  for (const auto& f : forms) {
    EXPECT_EQ(resolveSandboxFilesystemPathWithEnvironment(f.entry, "/base", "/wd", home), f.want) << f.entry;
  }
  // Permission paths read a single leading slash differently: it means below the given root, and a
  // bare name is joined to the working directory instead.
  EXPECT_EQ(resolveSandboxPermissionPathWithEnvironment("/src", "/root", "/wd", home), "/root/src");
  EXPECT_EQ(resolveSandboxPermissionPathWithEnvironment("src", "/root", "/wd", home), "/wd/src");
  EXPECT_EQ(resolveSandboxPermissionWritePathsWithEnvironment("/out/**", "/root", "/wd", home),
            std::vector<std::string>{"/root/out"});
  // A glob elsewhere cannot be reduced to a directory, so it gives no writable path at all.
  EXPECT_TRUE(resolveSandboxWritePathsWithEnvironment("/a/*.log", "/b", "/wd", home).empty());
  // Cutting the suffix would leave nothing, so the result is "/" and not an empty path.
  EXPECT_EQ(stripSandboxGlobSuffix(" /** "), "/");
}

}  // namespace
}  // namespace quarn::sandboxexec
