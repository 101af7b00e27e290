/*
 * Checks the system prompt blocks and the instruction prefix that a query carries, and the helpers
 * that gather git, shell and model facts for them. SystemPromptTest builds a runtime from an
 * adjusted PromptConfig and reads the run options it assembles; dispatching a compact boundary
 * message makes the runtime drop what it kept between queries. The PromptGitTest cases leave the
 * runtime out and call gitStatusPrompt and its neighbours on repositories made with real git
 * commands, comparing the text with literals or with a reference built one command at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/runtime/prompt_sections.h"
#include "platform/env/env.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;

struct SystemPromptTest : TurnFixture {
  // Members are constructed before SetUp runs, so even the first runtime is built without this
  // process variable, and simple mode then depends on a test's own config.Env.
  testing::ScopedEnv simple{"QUARN_SIMPLE", std::nullopt};

  // BaseConfig names the project directory but does not create it. create_directories accepts one
  // that already exists, so a test may call this repeatedly.
  Config PromptConfig() {
    Config config = BaseConfig();
    config.Session.CWD = dir.Join("project").string();
    fs::create_directories(config.Session.CWD);
    return config;
  }
  // Assembles the run options afresh on each call, so a second call shows what the runtime kept
  // from the first.
  std::vector<provider::SystemBlock> Blocks() {
    return RuntimeTestPeer::RunOptions(*runtime, Query()).SystemPromptBlocks;
  }
};

TEST_F(SystemPromptTest, BuiltinTextAndBlockTable) {
  std::string_view builtin = builtinSystemPrompt();
  EXPECT_TRUE(builtin.starts_with("\n"));
  EXPECT_GT(builtin.size(), 5000u);
  EXPECT_LT(builtin.size(), 6000u);
  // Works for either signedness of char: a byte of 0x80 or more is negative and fails the first
  // bound, or fails the second. NUL and DEL are refused too.
  EXPECT_TRUE(std::all_of(builtin.begin(), builtin.end(), [](char c) { return c > 0 && c < 0x7f; }));
  size_t at = 0;
  for (std::string_view heading : {"\n# System\n", "\n# Completing tasks\n", "\n# Executing actions with care\n",
                                   "\n# Using your tools\n", "\n# Communication\n"}) {
    // The search starts where the previous heading was found, so a heading that moved ahead of its
    // predecessor gives npos.
    size_t found = builtin.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found;
  }

  struct Case {
    const char* name;
    std::string prompt, append, appendStatic, appendDynamic;
    std::vector<std::pair<std::string, bool>> kinds;  // kind, cache boundary
    std::string firstText;                             // checked when not empty
  };
  // Without a host prompt the built-in text is the first static block, and a static part adds a
  // second one that carries the cache boundary. A host prompt replaces the built-in text: without
  // a static part it is one dynamic block, with any append joined after a blank line; with one it
  // becomes a static block and the plain append is dropped. A static part of three spaces counts
  // as absent.
  const Case cases[] = {
      {"default alone", "", "", "", "", {{"static", false}, {"dynamic", false}}, std::string(builtin)},
      {"default with a static part", "", "", "  Static.  ", "",
       {{"static", false}, {"static", true}, {"dynamic", false}}, std::string(builtin)},
      {"default, blank static part", "", "", "   ", "Dyn.", {{"static", false}, {"dynamic", false}}, ""},
      {"host prompt alone", " Custom. ", "", "", "", {{"dynamic", false}}, "Custom."},
      {"host prompt and append", "Custom.", "Tail.", "", "", {{"dynamic", false}}, "Custom.\n\nTail."},
      {"host prompt and static part", " Custom. ", "ignored", " Static. ", "Dynamic.",
       {{"static", true}, {"dynamic", false}}, "Custom.\n\nStatic."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = PromptConfig();
    config.SystemPrompt = c.prompt;
    config.AppendSystemPrompt = c.append;
    config.AppendSystemPromptStatic = c.appendStatic;
    config.AppendSystemPromptDynamic = c.appendDynamic;
    Build(std::move(config));
    auto blocks = Blocks();
    // ASSERT leaves the whole test on a mismatch, which keeps the loop below within both lists.
    ASSERT_EQ(blocks.size(), c.kinds.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].Kind, c.kinds[i].first) << i;
      EXPECT_EQ(blocks[i].CacheBoundary, c.kinds[i].second) << i;
    }
    if (!c.firstText.empty()) {
      EXPECT_EQ(blocks[0].Text, c.firstText);
    }
  }
  // The static part is sent as given; the host's dynamic part closes the tail.
  Config config = PromptConfig();
  config.AppendSystemPromptStatic = "  Static.  ";
  config.AppendSystemPromptDynamic = "Dyn.";
  Build(std::move(config));
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].Text, "Static.");
  EXPECT_TRUE(blocks[2].Text.starts_with("# Session-specific guidance\n - If you do not understand why"))
      << blocks[2].Text;
  EXPECT_TRUE(blocks[2].Text.ends_with("\n\nDyn."));
}

TEST_F(SystemPromptTest, SimpleModeIsOneDynamicBlock) {
  Config config = PromptConfig();
  // The switch comes from the config, since the fixture clears the process variable. The fixed
  // date lets the whole block be compared exactly.
  config.Env = env::Map{{"QUARN_SIMPLE", "1"}, {"QUARN_OVERRIDE_DATE", "2026-03-04"}};
  config.AppendSystemPromptStatic = "S.";
  config.AppendSystemPromptDynamic = "D.";
  std::string cwd = config.Session.CWD;
  Build(std::move(config));
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Kind, "dynamic");
  EXPECT_EQ(blocks[0].Text, "You are a Quarn agent, running within the Quarn Agent SDK.\n\nCWD: " + cwd +
                                "\nDate: 2026-03-04\n\nS.\n\nD.");
}

TEST_F(SystemPromptTest, DynamicTailSections) {
  Config config = PromptConfig();
  config.Model.Model = "zadivo-mezzo-4-6";
  config.EnableCachedMicrocompact = true;
  // Zero selects the default count: the text checked below speaks of the 5 most recent results.
  config.CachedMicrocompactKeepRecent = 0;
  config.Env = env::Map{{"SHELL", "/usr/bin/zsh"}};
  Build(std::move(config));
  std::string tail = Blocks().back().Text;
  EXPECT_NE(tail.find("# Environment\nYou have been invoked in the following environment: \n"
                      " - Primary working directory: " + dir.Join("project").string() +
                      "\n  - Is a git repository: false\n - Platform: linux\n - Shell: zsh\n - OS Version: "),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("\n - You are powered by the model zadivo-mezzo-4-6.\n - Assistant knowledge cutoff is "
                      "August 2025.\n\n# Function Result Clearing\n\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("The 5 most recent results are always kept."), std::string::npos);
  EXPECT_NE(tail.find("the original tool result may be cleared later."), std::string::npos);
  EXPECT_EQ(tail.find("gitStatus:"), std::string::npos);

  config = PromptConfig();
  config.EnableCachedMicrocompact = true;
  // The microcompact switch alone is not enough: with this query source and no model name the
  // clearing section stays out. The line naming the model goes as well.
  config.PromptCacheQuerySource = "sdk";
  config.Model = {};
  Build(std::move(config));
  tail = Blocks().back().Text;
  EXPECT_EQ(tail.find("# Function Result Clearing"), std::string::npos);
  EXPECT_EQ(tail.find("You are powered by"), std::string::npos);
}

TEST_F(SystemPromptTest, BlankSectionIsCachedUntilACompactBoundary) {
  testing::TempDir bin;
  std::string count = bin.Join("count").string();
  // Each run appends one line and then fails, so the newlines in the count file are the number of
  // runs.
  testing::WriteScript(bin, "git", "echo x >> '" + count + "'\nexit 1\n");
  // Goes ahead of the existing PATH so this git is found first. Declared after bin, it is undone
  // before that directory is removed.
  testing::ScopedEnv path("PATH", bin.str() + ":" + platform::GetenvOr("PATH", ""));
  Build(PromptConfig());
  auto calls = [&]() -> long {
    auto text = bin.ReadFile("count");
    return text ? static_cast<long>(std::count(text->begin(), text->end(), '\n')) : 0L;
  };
  Blocks();
  long first = calls();
  EXPECT_GT(first, 0);
  Blocks();
  Blocks();
  EXPECT_EQ(calls(), first);
  // The outer optional says the section has a cache entry, the inner one is empty because the
  // section came out blank. This tells a remembered blank from a section never computed.
  auto entry = runtime->Bootstrap()->SystemPromptSectionCacheEntry("git_status");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->has_value());

  ASSERT_TRUE(runtime
                  ->DispatchReceivedMessage(Decode(
                      R"({"type":"system","subtype":"compact_boundary","session_id":"sess","uuid":"b1",)"
                      R"("compact_metadata":{"trigger":"auto"}})"))
                  .has_value());
  Blocks();
  EXPECT_GT(calls(), first);
}

TEST_F(SystemPromptTest, InstructionPrefixUnlessTheAgentOmitsIt) {
  Config config = PromptConfig();
  config.Tools.Workspace.WorkingDirectory = dir.Join("project").string();
  config.Project.CWD = config.Tools.Workspace.WorkingDirectory;
  dir.WriteFile("project/AGENTS.md", "  Use tabs.  ");
  // Passed as a copy, because the same config is extended and built again below.
  Build(config);
  auto prefix = RuntimeTestPeer::RunOptions(*runtime, Query()).UserPrefixBlocks;
  ASSERT_EQ(prefix.size(), 1u);
  EXPECT_TRUE(prefix[0].starts_with("<system-reminder>\nCodebase and user instructions"));
  EXPECT_TRUE(prefix[0].ends_with("checked into the codebase):\n\nUse tabs.\n</system-reminder>")) << prefix[0];

  agent::Definition quiet;
  quiet.Description = "quiet";
  quiet.Prompt = "p";
  quiet.OmitAgentMd = true;
  config.AgentDefinitions["quiet"] = quiet;
  // Naming the definition as the main thread's agent puts it in force. AGENTS.md is still on disk,
  // so the empty prefix comes from OmitAgentMd.
  config.Bootstrap.MainThreadAgentType = "quiet";
  Build(config);
  EXPECT_TRUE(RuntimeTestPeer::RunOptions(*runtime, Query()).UserPrefixBlocks.empty());
}

TEST_F(SystemPromptTest, InstructionsReloadAfterACompactBoundary) {
  Config config = PromptConfig();
  config.Project.CWD = dir.Join("project").string();
  config.Tools.Hooks.Session[std::string(hook::kInstructionsLoaded)] = {
      testing::CommandHook("", std::string(hook::kInstructionsLoaded))};
  dir.WriteFile("project/AGENTS.md", "first");
  Build(config);
  auto prefix = [&] { return RuntimeTestPeer::RunOptions(*runtime, Query()).UserPrefixBlocks; };
  ASSERT_EQ(prefix().size(), 1u);
  EXPECT_NE(prefix()[0].find("\n\nfirst\n</system-reminder>"), std::string::npos);

  dir.WriteFile("project/AGENTS.md", "second");
  EXPECT_NE(prefix()[0].find("\n\nfirst\n"), std::string::npos);  // kept until a compaction
  ASSERT_TRUE(runtime
                  ->DispatchReceivedMessage(Decode(
                      R"({"type":"system","subtype":"compact_boundary","session_id":"sess","uuid":"b1",)"
                      R"("compact_metadata":{"trigger":"auto"}})"))
                  .has_value());
  EXPECT_NE(prefix()[0].find("\n\nsecond\n</system-reminder>"), std::string::npos) << prefix()[0];
  // One run in all: loading "first" ran no hook, and only the reload after the boundary did,
  // reporting its cause and file.
  auto runs = RunsOf(hook::kInstructionsLoaded);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Payload.Get("load_reason").AsString(), "compact");
  EXPECT_EQ(runs[0].Payload.Get("file_path").AsString(), dir.Join("project/AGENTS.md").string());
}

TEST_F(SystemPromptTest, ForkSnapshotIsTheParentsView) {
  Config config = PromptConfig();
  config.Env = env::Map{{"QUARN_OVERRIDE_DATE", "2026-05-06"}};
  Build(std::move(config));
  ForkCacheContext fork = runtime->ForkCacheContextSnapshot();
  // The snapshot must equal what the parent itself would send, block for block, with the parent's
  // session ID as the cache key.
  EXPECT_EQ(fork.SystemPromptBlocks, Blocks());
  EXPECT_EQ(fork.SystemPrompt, RuntimeTestPeer::RunOptions(*runtime, Query()).SystemPrompt);
  EXPECT_EQ(fork.UserContext, (std::map<std::string, std::string, std::less<>>{
                                  {"currentDate", "Today's date is 2026-05-06."}}));
  EXPECT_EQ(fork.PromptCacheKey, kTurnSession);
}

// ---- the sections' facts, over real git

std::string runGit(const std::string& dir, std::vector<std::string> args) {
  // A failure is recorded without ending the test, and a command that could not be run at all
  // yields an empty string. The message is git's own error text if it ran, otherwise the launch
  // error.
  platform::Command cmd;
  cmd.args = {"git", "-C", dir};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = platform::Run(platform::Context::Background(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
  return out ? out->std_out : "";
}

// The branch is called trunk so it cannot be confused with main, the fallback for the main branch.
// Name and email are set locally because commit needs them, and the empty commit lets HEAD
// resolve.
std::string newRepository(const testing::TempDir& dir, std::string_view name) {
  std::string repo = dir.Join(name).string();
  fs::create_directories(repo);
  runGit(repo, {"init", "-q", "-b", "trunk"});
  runGit(repo, {"config", "user.name", "Test User"});
  runGit(repo, {"config", "user.email", "t@example.com"});
  runGit(repo, {"commit", "-q", "--allow-empty", "-m", "first commit"});
  return repo;
}

TEST(PromptGitTest, StatusSectionLines) {
  testing::TempDir dir;
  std::string repo = newRepository(dir, "r");
  std::string section = gitStatusPrompt(repo);
  EXPECT_TRUE(section.starts_with("gitStatus: "));
  EXPECT_NE(section.find("\n\nCurrent branch: trunk\n\nMain branch (you will usually use this for PRs): main\n\n"
                         "Git user: Test User\n\nStatus:\n(clean)\n\nRecent commits:\n"),
            std::string::npos)
      << section;
  EXPECT_TRUE(section.ends_with(" first commit"));
  // Six parts separated by blank lines give 5 x 2 = 10 newlines, and the lines under Status and
  // Recent commits add one each. Nothing trails the last commit.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 12);

  // Without origin/HEAD the name keeps its remote prefix. Once origin/HEAD points at develop, that
  // wins over origin/main and the prefix is cut.
  runGit(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(gitMainBranch(repo), "origin/main");
  runGit(repo, {"update-ref", "refs/remotes/origin/develop", "HEAD"});
  runGit(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
  EXPECT_EQ(gitMainBranch(repo), "develop");

  // A status past 2000 bytes is cut there, and the note follows.
  for (int i = 0; i < 80; ++i) dir.WriteFile("r/untracked-file-with-a-long-name-" + std::to_string(i), "x");
  // The 80 names make 3030 bytes of short status: 10 lines of 37 bytes and 70 of 38.
  section = gitStatusPrompt(repo);
  // Skips the 8 bytes of the label and its newline. The opening "gitStatus: " has a space after
  // the colon, so it cannot match.
  size_t start = section.find("Status:\n") + 8;
  size_t note = section.find(kPromptGitStatusTruncationNote);
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(note - start, kPromptGitStatusLimit);
}

TEST(PromptGitTest, RepositoryFlagAndHostileRepositories) {
  testing::TempDir dir;
  // A linked worktree has a .git file instead of a directory; the flag is true even though its
  // target does not exist.
  dir.WriteFile("wt/.git", "gitdir: /nowhere\n");
  {
    // PATH names a directory that was never made, so git cannot be found and the answers must come
    // without it. The scope restores PATH before newRepository needs git.
    testing::ScopedEnv noGit("PATH", dir.Join("empty").string());
    EXPECT_TRUE(isGitRepository(dir.Join("wt").string()));
    EXPECT_FALSE(isGitRepository(dir.Join("plain").string()));
    EXPECT_FALSE(isGitRepository(" "));
  }

  // A repository's fsmonitor program is never run.
  std::string repo = newRepository(dir, "r");
  std::string marker = dir.Join("ran").string();
  std::string monitor = testing::WriteScript(dir, "monitor.sh", "touch '" + marker + "'\n");
  runGit(repo, {"config", "core.fsmonitor", monitor});
  EXPECT_NE(gitStatusPrompt(repo).find("Status:\n(clean)"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));

  // A git that hangs is killed at the limit and the fallbacks stand in.
  setPromptCommandTimeoutForTesting(platform::Duration(std::chrono::milliseconds(300)));
  testing::WriteScript(dir, "bin/git", "sleep 60\n");
  testing::ScopedEnv hung("PATH", dir.Join("bin").string() + ":" + platform::GetenvOr("PATH", ""));
  std::string section = gitStatusPrompt(repo);
  // Set again before the checks so the 300 ms limit does not carry over into later tests of this
  // process.
  setPromptCommandTimeoutForTesting(platform::Duration());
  EXPECT_NE(section.find("Current branch: unknown\n\nMain branch (you will usually use this for PRs): main\n\n"
                         "Git user: unknown\n\nStatus:\n(clean)\n\nRecent commits:\n(none)"),
            std::string::npos)
      << section;
}

// The section as its five facts read when each comes from its own git
// command, one after the other.
std::string sectionFromEachCommand(const std::string& dir) {
  // Gives trimmed output, or an empty string when the command fails, so failure and silence lead
  // to the same fallback. The override keeps git from starting a configured fsmonitor program.
  auto git = [&](std::vector<std::string> args) {
    platform::Command cmd;
    cmd.args = {"git", "-c", "core.fsmonitor=false", "-C", dir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = platform::Run(platform::Context::Background(), cmd);
    return out && out->status.Success() ? platform::TrimSpace(out->std_out) : std::string();
  };
  auto orElse = [](std::string v, std::string fallback) { return v.empty() ? fallback : v; };
  // origin/HEAD decides first: origin/develop loses the 7 characters of "origin/" and reads
  // develop. If it is missing or not symbolic the command fails, and origin/main is tried, then
  // the plain word main.
  std::string main = git({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (main.starts_with("origin/")) main.erase(0, 7);
  if (main.empty()) main = orElse(git({"rev-parse", "--abbrev-ref", "origin/main"}), "main");
  return "gitStatus: This is the git status at the start of the conversation. Note that this status is a "
         "snapshot in time, and will not update during the conversation.\n\nCurrent branch: " +
         orElse(git({"rev-parse", "--abbrev-ref", "HEAD"}), "unknown") +
         "\n\nMain branch (you will usually use this for PRs): " + main +
         "\n\nGit user: " + orElse(git({"config", "user.name"}), "unknown") +
         "\n\nStatus:\n" + orElse(git({"status", "--short"}), "(clean)") +
         "\n\nRecent commits:\n" + orElse(git({"log", "--oneline", "-5"}), "(none)");
}

// The cases run in order on one repository and build on the state earlier ones left, so moving one
// changes what later ones test.
TEST(PromptGitTest, FactsAreWhatEachCommandPrints) {
  testing::TempDir dir;
  std::string repo = newRepository(dir, "r");
  dir.WriteFile("r/tracked.txt", "one\n");
  runGit(repo, {"add", "tracked.txt"});
  runGit(repo, {"commit", "-q", "-m", "second commit"});
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string where = "r";
  } cases[] = {
      {"a fresh repository", [] {}},
      {"a changed and an untracked file", [&] {
         // An unstaged change prints as " M tracked.txt". Trimming the whole output takes the
         // space off this first line, and gitStatusPrompt must do the same.
         dir.WriteFile("r/tracked.txt", "two\n");
         dir.WriteFile("r/new file.txt", "x");
       }},
      {"status prints its branch line itself", [&] { runGit(repo, {"config", "status.branch", "true"}); }},
      {"status.branch as a word git reads", [&] { runGit(repo, {"config", "status.branch", "off"}); }},
      {"status.branch that is no boolean", [&] { runGit(repo, {"config", "status.branch", "maybe"}); }},
      {"a user name without a value",
       [&] {
         runGit(repo, {"config", "--unset", "status.branch"});
         dir.WriteFile("r/.git/config", *dir.ReadFile("r/.git/config") + "[user]\n\tname\n");
       }},
      {"two user names", [&] { runGit(repo, {"config", "--add", "user.name", "Second Name"}); }},
      {"no user name", [&] { runGit(repo, {"config", "--unset-all", "user.name"}); }},
      {"a tag named like the branch", [&] { runGit(repo, {"tag", "trunk"}); }},
      {"a detached head", [&] { runGit(repo, {"checkout", "-q", "--detach"}); }},
      {"another branch", [&] { runGit(repo, {"checkout", "-q", "-b", "feature/x"}); }},
      {"origin/main only", [&] { runGit(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"}); }},
      {"origin/main packed", [&] { runGit(repo, {"pack-refs", "--all"}); }},
      {"origin/main also a local branch", [&] { runGit(repo, {"branch", "origin/main"}); }},
      {"origin/HEAD names develop", [&] {
         runGit(repo, {"update-ref", "refs/remotes/origin/develop", "HEAD"});
         runGit(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
       }},
      {"origin/HEAD a plain reference", [&] {
         // The symbolic reference goes first, then a plain one holding a commit takes its name, so
         // symbolic-ref fails on it.
         runGit(repo, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
         runGit(repo, {"update-ref", "--no-deref", "refs/remotes/origin/HEAD", "HEAD"});
       }},
      {"a subdirectory", [&] { fs::create_directories(dir.Join("r/sub/deeper")); }, "r/sub/deeper"},
      {"a linked worktree", [&] { runGit(repo, {"worktree", "add", "-q", dir.Join("wt").string(), "-b", "side"}); },
       "wt"},
  };
  for (const auto& c : cases) {
    // Must run before either text is made, because the last two changes also create the directory
    // being looked at.
    c.change();
    const std::string where = dir.Join(c.where).string();
    EXPECT_EQ(gitStatusPrompt(where), sectionFromEachCommand(where)) << c.what;
  }
  // A repository that has no commit yet.
  std::string empty = dir.Join("empty").string();
  // With no commit HEAD resolves to nothing, so branch and commits take their fallbacks. No user
  // is set here, so that line depends on the host and only equality can be checked.
  fs::create_directories(empty);
  runGit(empty, {"init", "-q", "-b", "start"});
  dir.WriteFile("empty/a.txt", "a");
  EXPECT_EQ(gitStatusPrompt(empty), sectionFromEachCommand(empty));
}

TEST(PromptFactsTest, Tables) {
  struct Cutoff {
    const char* model;
    const char* want;
  };
  // The lookup ignores case and accepts a date after the version; a name it does not know gives an
  // empty string.
  for (const Cutoff& c : std::initializer_list<Cutoff>{{"ZADIVO-GRANDO-4-5-20250929", "May 2025"},
                                                       {"zadivo-grando-4-1", "January 2025"},
                                                       {"zadivo-mezzo-4-6", "August 2025"},
                                                       {"zadivo-brevo-4-5", "February 2025"},
                                                       {"zadivo-3-unknown", ""}}) {
    EXPECT_EQ(knowledgeCutoffForModel(c.model), c.want) << c.model;
  }
  // Clears the process variable so the empty map below gives unknown on any host.
  testing::ScopedEnv noShell("SHELL", std::nullopt);
  EXPECT_EQ(promptShellLine({{"SHELL", "/usr/bin/zsh"}}), "Shell: zsh");
  EXPECT_EQ(promptShellLine({{"SHELL", "/opt/Pwsh"}}), "Shell: powershell");
  EXPECT_EQ(promptShellLine({{"SHELL", "/bin/fish"}}), "Shell: /bin/fish");
  EXPECT_EQ(promptShellLine({}), "Shell: unknown");
  EXPECT_EQ(normalizeAutoMemoryMode(" Daily-Log "), "daily_log");
  EXPECT_EQ(normalizeAutoMemoryMode("weekly"), "");
  EXPECT_EQ(promptDirectoryKey("/A/b/../C"), "/a/c");
  EXPECT_FALSE(promptOSVersion().empty());
  // The variable disables, so the result is its inverse: 0 gives true and 1 gives false.
  EXPECT_EQ(autoMemoryEnvOverride({{"QUARN_DISABLE_AUTO_MEMORY", "0"}}), std::optional<bool>(true));
  EXPECT_EQ(autoMemoryEnvOverride({{"QUARN_DISABLE_AUTO_MEMORY", "1"}}), std::optional<bool>(false));
  EXPECT_TRUE(autoMemoryRemoteStoreUnavailable({{"QUARN_REMOTE", "1"}, {"QUARN_ENABLE_REMOTE_MEMORY", "1"}}));
  EXPECT_FALSE(autoMemoryRemoteStoreUnavailable(
      {{"QUARN_REMOTE", "1"}, {"QUARN_ENABLE_REMOTE_MEMORY", "1"}, {"QUARN_REMOTE_MEMORY_DIR", "/m"}}));
}

}  // namespace
}  // namespace quarn::runtime
