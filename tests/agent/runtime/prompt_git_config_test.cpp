/*
 * Compares a reader of git's configuration files with git itself, checks that the start-up status
 * section runs no program named by the configuration, and checks which status lines are hidden.
 * The first two parts build real repositories in a temporary directory and steer git through
 * environment variables, so the order is fixed: clear the variables, build the repository, then
 * add the case's files and variables. The reader may answer "in doubt" (nullopt) instead of
 * guessing, and the tables treat that as a result of its own. The last part works on plain strings
 * and needs no repository.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/runtime/prompt_sections.h"
#include "agent/runtime/prompt_sections_internal.h"
#include "platform/process/process.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_TRUE needs it. A failed git call ends only this helper: the failure
// is recorded with git's error text, and the calling test goes on.
void gitInCase(const std::string& dir, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.args = {"git", "-C", dir};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = platform::Run(platform::Context::Background(), cmd);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
}

// Flattens the settings into one string, so that comparing two of them also gives a readable
// failure message. Three states of StatusBranch are kept apart, with nullopt shown as "no
// boolean", and a false Known adds " unknown" after the name.
std::string describeSettings(const std::optional<GitConfigSettings>& s) {
  if (!s) return "(doubt)";
  std::string branch = !s->StatusBranch ? "no boolean" : *s->StatusBranch ? "true" : "false";
  return "user [" + s->User + "]" + (s->Known ? "" : " unknown") + ", status.branch " + branch;
}

// The default for statusBranch is false because a missing status.branch is reported as false, not
// as nullopt; nullopt is for a value that is no boolean.
GitConfigSettings userNamed(std::string name, std::optional<bool> statusBranch = false) {
  return GitConfigSettings{std::move(name), statusBranch, true};
}

// Each case starts from a fresh repository "r" (with a commit), a HOME of
// its own and a system file of its own ("system", absent unless written);
// "@" in a variable's value is the case's directory. Files are appended to
// (the repository's config keeps what `git init` wrote).
struct GitConfigCase {
  const char* what;
  // Paths are relative to the case's directory, and each is paired with the text to append.
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<GitConfigSettings> expected;  // nullopt: the reader is in doubt
  // A nullopt value removes the variable, as the case without HOME does, while an empty string
  // leaves it set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // Runs after the first commit and before the files are written, so it can prepare links, folders
  // or worktrees that the files then go into.
  std::function<void(const testing::TempDir&)> setup = {};
  // The folder the settings are asked for, relative to the case's directory.
  std::string where = "r";
};

// A definite case is checked twice: git against the table, then the reader against git. A wrong
// expectation and a wrong reader therefore fail on different lines.
TEST(PromptGitConfigTest, FilesGiveWhatGitConfigGives) {
  const std::string repo = "r/.git/config";
  const std::string home = "home/.gitconfig";
  // Expected names have no blanks at their ends, even where the file quotes them: "  In  Quotes "
  // loses its leading two, and "A\vB\f" its form feed. Blanks inside the name count one by one, so
  // the one before the closing quote and the two after it make three, and an unquoted tab turns
  // into a space.
  const GitConfigCase cases[] = {
      {"no setting anywhere", {}, userNamed("")},
      {"the repository's name", {{repo, "[user]\n\tname = Repo User\n"}}, userNamed("Repo User")},
      {"later files win: system, the XDG default, ~/.gitconfig, the repository",
       {{"system", "[user]\nname = Sys\n[status]\nbranch = yes\n"},
        {"home/.config/git/config", "[user]\nname = Dot\n"},
        {home, "[user]\nname = Home\n"},
        {repo, "[user]\nname = Repo\n"}},
       userNamed("Repo", true)},
      {"~/.gitconfig after the XDG file",
       {{"home/.config/git/config", "[user]\nname = Dot\n"}, {home, "[user]\nname = Home\n"}}, userNamed("Home")},
      {"the XDG default alone", {{"home/.config/git/config", "[user]\nname = Dot\n"}}, userNamed("Dot")},
      {"XDG_CONFIG_HOME replaces ~/.config",
       {{"home/.config/git/config", "[user]\nname = Dot\n"}, {"xdg/git/config", "[user]\nname = Xdg\n"}},
       userNamed("Xdg"),
       {{"XDG_CONFIG_HOME", "@/xdg"}}},
      {"an empty XDG_CONFIG_HOME is unset",
       {{"home/.config/git/config", "[user]\nname = Dot\n"}}, userNamed("Dot"), {{"XDG_CONFIG_HOME", ""}}},
      {"GIT_CONFIG_GLOBAL replaces both home files",
       {{home, "[user]\nname = Home\n"}, {"home/.config/git/config", "[user]\nname = Dot\n"},
        {"global", "[user]\nname = Global\n"}},
       userNamed("Global"),
       {{"GIT_CONFIG_GLOBAL", "@/global"}}},
      {"GIT_CONFIG_GLOBAL naming no file", {{home, "[user]\nname = Home\n"}}, userNamed(""),
       {{"GIT_CONFIG_GLOBAL", "@/absent"}}},
      {"the system file alone", {{"system", "[user]\nname = Sys\n"}}, userNamed("Sys")},
      {"GIT_CONFIG_NOSYSTEM skips the system file", {{"system", "[user]\nname = Sys\n"}}, userNamed(""),
       {{"GIT_CONFIG_NOSYSTEM", "true"}}},
      {"GIT_CONFIG_NOSYSTEM empty is false", {{"system", "[user]\nname = Sys\n"}}, userNamed("Sys"),
       {{"GIT_CONFIG_NOSYSTEM", ""}}},
      {"a name in quotes, escapes and blanks",
       {{repo, "[user]\n  name  =   \"  In  Quotes \"  and\t \\\"more\\\"\\t\\\\end  \n"}},
       userNamed("In  Quotes   and  \"more\"\t\\end")},
      {"comments", {{repo, "# [user] name = No\n; name = No\n[user] ; here\nname = Al # cut\n"}}, userNamed("Al")},
      {"comment marks inside quotes", {{repo, "[user]\nname = \"Al # ; kept\" ; cut\n"}}, userNamed("Al # ; kept")},
      {"a continued line keeps the next line's blanks", {{repo, "[user]\nname = Al\\\n   Bert\n"}},
       userNamed("Al   Bert")},
      {"a continuation at the end of the file", {{repo, "[user]\nname = Al\\"}}, userNamed("Al")},
      {"empty quotes before a word", {{repo, "[user]\nname = \"\" x\n"}}, userNamed("x")},
      {"a lone carriage return is a blank, CRLF a newline", {{repo, "[user]\r\nname = A\rB\r\n"}},
       userNamed("A B")},
      {"vertical tab and form feed are kept", {{repo, "[user]\nname = A\vB\f\n"}}, userNamed("A\vB")},
      {"section and key in any case, on one line", {{repo, "[USER] NaMe=Upper\n"}}, userNamed("Upper")},
      {"subsections named user are other sections",
       {{repo, "[user]\nname = Real\n[user \"x\"]\nname = Sub\n[user.x]\nname = Old\n[user \"\"]\nname = E\n"}},
       userNamed("Real")},
      {"a key before any section", {{repo, "name = Loose\n[user]\nname = Kept\n"}}, userNamed("Kept")},
      {"a byte order mark", {{home, "\xEF\xBB\xBF[user]\nname = Bom\n"}}, userNamed("Bom")},
      {"the last of several names", {{home, "[user]\nname = First\n"}, {repo, "[user]\nname = Second\n"}},
       userNamed("Second")},
      {"a name without a value", {{repo, "[user]\n\tname\n"}}, GitConfigSettings{"", false, false}},
      {"an empty name after a real one", {{home, "[user]\nname = Home\n"}, {repo, "[user]\nname =\n"}},
       userNamed("")},
      {"status.branch without a value", {{repo, "[status]\n\tbranch\n"}}, userNamed("", true)},
      {"status.branch as a word", {{home, "[status]\nbranch = on\n"}, {repo, "[status]\nbranch = Off\n"}},
       userNamed("", false)},
      {"status.branch that is no boolean", {{repo, "[status]\nbranch = maybe\n"}}, userNamed("", std::nullopt)},
      {"a symbolic link to a file", {{"elsewhere", "[user]\nname = Linked\n"}}, userNamed("Linked"), {},
       [&](const testing::TempDir& d) {
         // The home folder does not exist yet at this point, and a link cannot be made in a
         // missing folder.
         fs::create_directories(d.Join("home"));
         // The link dangles until the file step writes "elsewhere". Its target is an absolute
         // path, so it does not depend on the folder holding the link.
         fs::create_symlink(d.Join("elsewhere"), d.Join(home));
       }},
      {"a subdirectory", {{repo, "[user]\nname = Repo\n"}}, userNamed("Repo"), {},
       [&](const testing::TempDir& d) { fs::create_directories(d.Join("r/sub/deeper")); }, "r/sub/deeper"},
      {"the worktree's file when the repository turns it on",
       {{repo, "[user]\nname = Repo\n[extensions]\n\tworktreeConfig = true\n"},
        {"r/.git/config.worktree", "[user]\nname = Worktree\n"}},
       userNamed("Worktree")},
      {"the worktree's file is not read otherwise",
       {{repo, "[user]\nname = Repo\n"}, {"r/.git/config.worktree", "[user]\nname = Worktree\n"}},
       userNamed("Repo")},
      {"the switch counts only from the repository's file",
       {{home, "[extensions]\nworktreeConfig\n"}, {repo, "[user]\nname = Repo\n"},
        {"r/.git/config.worktree", "[user]\nname = Worktree\n"}},
       userNamed("Repo")},
      {"a linked worktree reads its own worktree file",
       {{repo, "[user]\nname = Repo\n[extensions]\n\tworktreeConfig\n"},
        {"r/.git/config.worktree", "[user]\nname = Main\n"},
        {"r/.git/worktrees/wt/config.worktree", "[user]\nname = Linked\n"}},
       userNamed("Linked"), {},
       [&](const testing::TempDir& d) { gitInCase(d.Join("r").string(), {"worktree", "add", "-q", "../wt"}); }, "wt"},

      // Doubt: git is asked.
      {"an include", {{home, "[include]\n\tpath = other\n"}, {"home/other", "[user]\nname = Inc\n"}}, std::nullopt},
      {"an includeIf", {{repo, "[includeIf \"gitdir:/\"]\n\tpath = ../../other\n"}, {"other", "[user]\nname = I\n"}},
       std::nullopt},
      {"an old-style include section", {{repo, "[include.x]\n\tpath = y\n"}}, std::nullopt},
      {"GIT_CONFIG_COUNT", {}, std::nullopt,
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "Env"}}},
      {"GIT_CONFIG_PARAMETERS", {}, std::nullopt, {{"GIT_CONFIG_PARAMETERS", "'user.name'='Env'"}}},
      {"GIT_CONFIG", {{"file", "[user]\nname = F\n"}}, std::nullopt, {{"GIT_CONFIG", "@/file"}}},
      {"GIT_DIR", {}, std::nullopt, {{"GIT_DIR", "@/r/.git"}}},
      {"GIT_CEILING_DIRECTORIES", {}, std::nullopt, {{"GIT_CEILING_DIRECTORIES", "@"}}},
      {"GIT_CONFIG_NOSYSTEM that is no boolean", {}, std::nullopt, {{"GIT_CONFIG_NOSYSTEM", "maybe"}}},
      {"a relative GIT_CONFIG_GLOBAL", {}, std::nullopt, {{"GIT_CONFIG_GLOBAL", "global"}}},
      {"a relative XDG_CONFIG_HOME", {}, std::nullopt, {{"XDG_CONFIG_HOME", "xdg"}}},
      {"no HOME", {}, std::nullopt, {{"HOME", std::nullopt}}},
      {"an unterminated quote", {{repo, "[user]\nname = \"open\n"}}, std::nullopt},
      {"an unknown escape", {{repo, "[user]\nname = a\\x\n"}}, std::nullopt},
      {"a blank in a section name", {{repo, "[user ]\nname = a\n"}}, std::nullopt},
      {"a key followed by a word", {{repo, "[user]\nname a\n"}}, std::nullopt},
      {"a key followed by a comment", {{repo, "[user]\nname # c\n"}}, std::nullopt},
      {"a key with an underscore", {{repo, "[user]\nna_me = a\n"}}, std::nullopt},
      {"a NUL byte", {{repo, std::string("[user]\nname = a") + '\0' + "b\n"}}, std::nullopt},
      {"part of a byte order mark", {{home, "\xEF\xBB[user]\nname = a\n"}}, std::nullopt},
      {"another repository extension", {{repo, "[extensions]\n\tfoo = bar\n[user]\nname = R\n"}}, std::nullopt},
      {"a repository format git does not read", {{repo, "[core]\n\trepositoryformatversion = 2\n"}},
       std::nullopt},
      {"a worktree switch that is no boolean", {{repo, "[extensions]\n\tworktreeConfig = maybe\n"}},
       std::nullopt},
      {"a file past the size limit", {{home, "[user]\nname = Big\n" + std::string(1 << 20, '#') + "\n"}},
       std::nullopt},
      {"a named pipe", {}, std::nullopt, {},
       [&](const testing::TempDir& d) {
         fs::create_directories(d.Join("home"));
         // Opening a pipe for reading normally waits for a writer, and none exists here, so a
         // reader that treated it as a plain file would hang instead of failing. The ASSERT leaves
         // only this lambda.
         ASSERT_EQ(::mkfifo(d.Join(home).c_str(), 0600), 0);
       }},
      {"a directory", {}, std::nullopt, {},
       [&](const testing::TempDir& d) { fs::create_directories(d.Join(home)); }},
      {"a repository inside a repository's subdirectory", {}, std::nullopt, {},
       [&](const testing::TempDir& d) {
         // A bare repository has no .git entry; git recognises it by its contents. Going up from
         // objects/sub, git meets r/bare before r, so a search for .git alone would settle on the
         // wrong repository.
         fs::create_directories(d.Join("r/bare"));
         gitInCase(d.Join("r/bare").string(), {"init", "-q", "--bare"});
         // The case starts from this folder, two levels below the bare repository's top.
         fs::create_directories(d.Join("r/bare/objects/sub"));
       },
       "r/bare/objects/sub"},
  };
  for (const GitConfigCase& c : cases) {
    testing::TempDir dir;
    const std::string root = dir.str();
    // Replaces a leading "@" only: with the root /tmp/c, "@/xdg" becomes /tmp/c/xdg, while "xdg"
    // stays relative as the doubt cases need. A nullopt passes through unchanged.
    auto expand = [&](std::optional<std::string> v) {
      if (v && v->starts_with("@")) v = root + v->substr(1);
      return v;
    };
    // Declared after the directory and so destroyed before it, which puts the variables back while
    // the paths they name still exist.
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    // Values inherited from whoever runs the tests would change what git reads or put the reader
    // in doubt, so they are removed before the first git call.
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_COUNT",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG", "GIT_DIR", "GIT_CEILING_DIRECTORIES"}) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    env.push_back(std::make_unique<testing::ScopedEnv>("HOME", root + "/home"));
    // Points git away from the machine's own system file; a case that writes no "system" simply
    // has none.
    env.push_back(std::make_unique<testing::ScopedEnv>("GIT_CONFIG_SYSTEM", root + "/system"));
    fs::create_directories(dir.Join("r"));
    // Naming the branch keeps the result independent of git's default branch name.
    gitInCase(dir.Join("r").string(), {"init", "-q", "-b", "trunk"});
    // The identity is given with -c so that it is not written to the repository's config, where it
    // would spoil the case without any setting. The commit has to exist because the linked
    // worktree is made from it.
    gitInCase(dir.Join("r").string(),
              {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "--allow-empty", "-m", "one"});
    if (c.setup) c.setup(dir);
    // Appending keeps the [core] section from git init. A file that does not exist yet starts from
    // an empty text.
    for (const auto& [path, text] : c.files) dir.WriteFile(path, dir.ReadFile(path).value_or("") + text);
    // Set last, so that variables such as GIT_DIR cannot redirect the git calls that build the
    // repository.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, expand(value)));

    const std::string where = dir.Join(c.where).string();
    const std::optional<GitConfigSettings> fromFiles = gitConfigSettingsFromFiles(where);
    // Doubt is the whole expectation here; git's own answer is not compared, since the table holds
    // none for these cases.
    if (!c.expected) {
      EXPECT_EQ(describeSettings(fromFiles), "(doubt)") << c.what;
      continue;
    }
    const GitConfigSettings fromGit = gitConfigSettingsFromCommand(where);
    EXPECT_EQ(describeSettings(fromGit), describeSettings(c.expected)) << c.what;
    EXPECT_EQ(describeSettings(fromFiles), describeSettings(fromGit)) << c.what;
  }
}

// A repository of another user is git's to refuse or accept (safe.directory).
TEST(PromptGitConfigTest, RepositoryOfAnotherUserIsInDoubt) {
  // Giving a file to another user takes root's rights, and without them the chown below would
  // fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository away";
  testing::TempDir dir;
  // Keeps the runner's own ~/.gitconfig out of the answer.
  testing::ScopedEnv home("HOME", dir.str());
  const std::string repo = dir.Join("r").string();
  fs::create_directories(repo);
  gitInCase(repo, {"init", "-q"});
  // Shows that the repository can be read while root owns it, so the doubt below can only come
  // from the change of owner.
  ASSERT_TRUE(gitConfigSettingsFromFiles(repo).has_value());
  // Either path alone must be enough for doubt, so each is given away and taken back before the
  // next one is tried.
  for (const char* path : {"r", "r/.git"}) {
    // The number only has to differ from root's 0, and no such account needs to exist. A group of
    // -1 leaves the group as it is.
    ASSERT_EQ(::chown(dir.Join(path).c_str(), 12345, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(gitConfigSettingsFromFiles(repo).has_value()) << path;
    ASSERT_EQ(::chown(dir.Join(path).c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
}

// A repository with a tracked file changed since its commit (status cleans
// it through its filter) and a second commit that carries a signature
// header; each case adds a trick that names the script "run.sh", which
// leaves a marker. The start-up section either runs with the trick switched
// off or is left out, and the script never runs.
struct StartupGitCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // appended to
  // Expected both from gitConfigRunsStartupProgram and as an empty section from gitStatusPrompt;
  // the two must agree.
  bool leftOut;
  // Unlike in the table above, "@" is replaced wherever it stands in a value or a file's text.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::function<void(const testing::TempDir&)> setup = {};
};

TEST(PromptGitConfigTest, StartupGitRunsNoProgramOfTheConfiguration) {
  const std::string config = "r/.git/config";
  // A filter counts even where git would not apply it now: behind an includeIf whose folder does
  // not match, or in a worktree file that the repository has not switched on. An include or a
  // config that cannot be read leaves the section out as well.
  const StartupGitCase cases[] = {
      {"a clean filter", {{config, "[filter \"x\"]\n\tclean = @/run.sh\n"}}, true},
      {"a process filter", {{config, "[filter \"x\"]\n\tprocess = @/run.sh\n"}}, true},
      {"a smudge filter in an included file",
       {{config, "[include]\n\tpath = ../../extra.cfg\n"}, {"extra.cfg", "[filter \"x\"]\nsmudge = @/run.sh\n"}},
       true},
      {"a filter behind an includeIf, two files deep",
       {{config, "[includeIf \"gitdir:/nowhere/\"]\n\tpath = @/one.cfg\n"},
        {"one.cfg", "[include]\npath = two.cfg\n"},
        {"two.cfg", "[filter \"x\"]\nclean = @/run.sh\n"}},
       true},
      {"a filter in the worktree file", {{"r/.git/config.worktree", "[filter \"x\"]\nclean = @/run.sh\n"}}, true},
      {"an include that is no readable file", {{config, "[include]\npath = @/adir\n"}}, true,
       {}, [](const testing::TempDir& d) { fs::create_directories(d.Join("adir")); }},
      {"a repository file that does not parse", {{config, "[filter \"x\n"}}, true},
      {"a filter the environment gives", {}, true,
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "filter.x.clean"}, {"GIT_CONFIG_VALUE_0", "@/run.sh"}}},
      {"a filter in a global file the environment names", {{"global.cfg", "[filter \"x\"]\nclean = @/run.sh\n"}},
       true, {{"GIT_CONFIG_GLOBAL", "@/global.cfg"}}},
      {"fsmonitor, hooks, pager, a signature program and a textconv",
       {{config, "[core]\n\tfsmonitor = @/run.sh\n\thooksPath = @/hooks\n\tpager = @/run.sh\n"
                 "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = @/run.sh\n"
                 "[diff \"x\"]\n\ttextconv = @/run.sh\n[diff]\n\texternal = @/run.sh\n"}},
       false, {}, [](const testing::TempDir& d) {
         // Git calls this hook after it writes the index, which a status may do when it refreshes
         // the index. The marker has the same name as the one run.sh leaves, so one check at the
         // end covers both.
         testing::WriteScript(d, "hooks/post-index-change", "touch '" + d.Join("ran").string() + "'\n");
       }},
      {"a submodule's own fsmonitor and filter",
       {}, false, {}, [](const testing::TempDir& d) {
         fs::create_directories(d.Join("s"));
         gitInCase(d.Join("s").string(), {"init", "-q"});
         gitInCase(d.Join("s").string(),
                   {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "--allow-empty", "-m", "s"});
         // Git refuses by default to clone a submodule from a local path, so the file protocol is
         // allowed for this one command.
         gitInCase(d.Join("r").string(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                          d.Join("s").string(), "sub"});
         // The submodule's settings live in its own git directory and are not part of r's
         // configuration, which is why the section is still expected here. They are added after
         // the clone, so that adding the submodule does not run the script itself.
         d.WriteFile("r/.git/modules/sub/config", d.ReadFile("r/.git/modules/sub/config").value_or("") +
                                                       "[core]\n\tfsmonitor = " + d.Join("run.sh").string() +
                                                       "\n[filter \"x\"]\n\tclean = " + d.Join("run.sh").string() +
                                                       "\n");
         // Attributes of the outer repository do not reach into a submodule, so it needs its own
         // file to tie its paths to filter x.
         d.WriteFile("r/sub/.gitattributes", "* filter=x\n");
         d.WriteFile("r/sub/f.txt", "changed\n");
       }},
      {"nothing that runs a program", {{config, "[alias]\n\tst = status\n"}}, false},
  };
  for (const StartupGitCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string root = dir.str();
    auto expand = [&](std::string v) {
      // The search goes on behind the inserted root, so an "@" within the root is not replaced
      // again. With the root "/t", "clean = @/run.sh" has its mark at 8, becomes "clean =
      // /t/run.sh", and the search resumes at 10.
      for (size_t at = v.find('@'); at != std::string::npos; at = v.find('@', at + root.size())) {
        v.replace(at, 1, root);
      }
      return v;
    };
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
                             "GIT_CONFIG", "GIT_DIR", "GIT_COMMON_DIR"}) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    env.push_back(std::make_unique<testing::ScopedEnv>("HOME", root + "/home"));
    env.push_back(std::make_unique<testing::ScopedEnv>("GIT_CONFIG_SYSTEM", root + "/system"));
    // Reads its input to the end first, so that a git feeding it file contents does not fail on a
    // closed pipe before the marker is made.
    testing::WriteScript(dir, "run.sh", "cat >/dev/null; touch '" + dir.Join("ran").string() + "'\n");
    // Plays the part of gpg for the signed commit: git looks for the SIG_CREATED status line on
    // the error output and takes the signature block from standard output.
    testing::WriteScript(dir, "sign.sh",
                         "cat >/dev/null; echo '[GNUPG:] SIG_CREATED D 1 8 00 0 X' >&2\n"
                         "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nfake\\n-----END PGP SIGNATURE-----\\n'\n");
    const std::string repo = dir.Join("r").string();
    fs::create_directories(repo);
    gitInCase(repo, {"init", "-q", "-b", "trunk"});
    // Ties all paths to filter x and diff driver x. Until a case defines them these names have no
    // effect, so the add and the commits below run no script.
    dir.WriteFile("r/.gitattributes", "* filter=x diff=x\n");
    dir.WriteFile("r/f.txt", "one\n");
    gitInCase(repo, {"add", "."});
    gitInCase(repo, {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "-m", "one"});
    // Comes before the signed commit, which then also takes in the submodule that the setup has
    // staged.
    if (c.setup) c.setup(dir);
    // A second commit with a signature header, so that showing signatures
    // would call the signature program.
    gitInCase(repo, {"-c", "user.name=x", "-c", "user.email=x@x", "-c", "gpg.program=" + dir.Join("sign.sh").string(),
                     "commit", "-q", "--allow-empty", "-S", "-m", "signed"});
    // As long as the old text, so the size alone does not show the change: status has to read the
    // file, and that is when a clean filter would run.
    dir.WriteFile("r/f.txt", "two\n");
    // Written only after the last preparing commit; earlier, a filter could leave the marker, or a
    // config that does not parse could stop git, before the code under test is reached.
    for (const auto& [path, text] : c.files) dir.WriteFile(path, dir.ReadFile(path).value_or("") + expand(text));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, expand(value)));

    EXPECT_EQ(gitConfigRunsStartupProgram(repo), c.leftOut);
    const std::string section = gitStatusPrompt(repo);
    EXPECT_EQ(section.empty(), c.leftOut) << section;
    if (!c.leftOut) {
      // Switching the tricks off must not cost the section its content: the changed file still has
      // to be listed.
      EXPECT_NE(section.find("M f.txt"), std::string::npos) << section;
    }
    // Checked for both outcomes, since leaving the section out does not by itself prove that no
    // script ran while that was being decided.
    EXPECT_FALSE(fs::exists(dir.Join("ran")));
  }
}

// The status lines a Read rule hides, whatever form git gives their paths:
// quoted with octal escapes, renamed from or into the folder, a name that
// holds the arrow itself, written from the repository's top.
TEST(PromptGitStatusPathsTest, LinesNamingAHiddenPathAreLeftOut) {
  const std::set<std::string> hiddenPaths = {"/repo/secret", "/repo/secret/k\xc3\xa9y", "/repo/secret/a -> b",
                                             "/repo/secret/new"};
  // Hides a listed path and what lies below it. The added slash keeps a neighbour such as
  // /repo/secretly visible, although it begins with the same letters.
  auto hidden = [&](const std::string& path) {
    for (const std::string& h : hiddenPaths) {
      if (path == h || path.starts_with(h + "/")) return true;
    }
    return false;
  };
  struct Case {
    std::string line;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"## trunk...origin/trunk", true},
      {" M kept.txt", true},
      {"?? secret/", false},
      {" M secret/key", false},
      {"?? \"secret/k\\303\\251y\"", false},
      {"?? \"other\\303\\251.txt\"", true},
      {"R  old.txt -> secret/new", false},
      {"R  secret/key -> out.txt", false},
      {"?? secret/a -> b", false},
      {"R  \"sp ace\" -> \"secret/new\"", false},
      {"?? sub/../secret/x", false},
  };
  for (const Case& c : cases) {
    // A kept line comes back byte for byte, still quoted, and a hidden one leaves an empty string.
    EXPECT_EQ(withoutHiddenStatusPaths(c.line, {"/repo"}, hidden), c.kept ? c.line : "") << c.line;
  }
  // Written from a folder below the top, a path may be either's.
  EXPECT_EQ(withoutHiddenStatusPaths(" M secret/x\n M ok", {"/repo/sub", "/repo"}, hidden), " M ok");
  // Without a predicate nothing is hidden and the text is returned as it came.
  EXPECT_EQ(withoutHiddenStatusPaths(" M secret/x", {"/repo"}, nullptr), " M secret/x");
  // The outer quotes go and the escapes are decoded, giving a real tab, a quote and one backslash.
  EXPECT_EQ(unquoteGitPath("\"tab\\there\\\"q\\\\\""), "tab\there\"q\\");
  // Text that does not begin with a quote is no quoted path, so the quote inside it stays.
  EXPECT_EQ(unquoteGitPath("plain \"name"), "plain \"name");
}

}  // namespace
}  // namespace quarn::runtime
