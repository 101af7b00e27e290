/*
 * Tests the helpers the file tools share: path classification, missing-file hints, whole-text
 * patches, the token budget, change events and git diffs. Most cases call a helper directly with
 * small inputs. The git tests at the end build a real repository in a temporary directory and run
 * the default diff provider on it, first for ordinary changes and then with a configuration full
 * of programs that must not start.
 */
#include "tool/builtin/file/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process/process.h"
#include "support/json.h"
#include "tool/builtin/file/git_diff_internal.h"
#include "file_env_fixture.h"

namespace quarn::file {
namespace {

using testing::Json;

TEST(FilePathsTest, BlockedBinaryMediaMarkdown) {
  // Paths are trimmed and cleaned before the comparison, so the extra ./ and the blanks do not
  // hide a device. Under /proc the descriptor 2 is blocked.
  for (std::string p : {"/dev/./zero", "  /dev/zero ", "/proc/123/fd/2", "/dev/stdin"}) EXPECT_TRUE(IsBlockedDevicePath(p)) << p;
  // Names have to match as a whole: zero2 is not zero, and descriptor 21 is not 2.
  for (std::string p : {"/dev/zero2", "/dev/fd/3", "/dev/null", "/proc/123/fd/21", ""}) EXPECT_FALSE(IsBlockedDevicePath(p)) << p;
  for (std::string p : {"archive.tar.gz", "LIB.DLL", "x.sqlite3"}) EXPECT_TRUE(hasUnsupportedBinaryExtension(p)) << p;
  // Images and PDF files are binary but supported. Only the last path component counts, so a
  // directory named dir.zip does not matter.
  for (std::string p : {"image.PNG", "doc.pdf", "icon.svg", "notes.txt", "dir.zip/file"}) {
    EXPECT_FALSE(hasUnsupportedBinaryExtension(p)) << p;
  }
  EXPECT_TRUE(isMediaReadPath("/a/B.PDF"));
  EXPECT_TRUE(isMediaReadPath("/a/b.webp"));
  EXPECT_FALSE(isMediaReadPath("/a/b.svg"));
  EXPECT_TRUE(IsMarkdownPath("README.MD"));
  EXPECT_FALSE(IsMarkdownPath("notes.txt"));
  // The leading dot of a hidden file counts as the start of its extension, while a dot in a
  // directory name is ignored.
  EXPECT_EQ(fileExtension("/x/.bashrc"), ".bashrc");
  EXPECT_EQ(fileExtension("/x/dir.d/file"), "");
}

TEST(FilePathsTest, ScreenshotSpellingsAndTrailingBlanks) {
  // The blank before AM or PM may be a plain space or the narrow no-break space U+202F. The helper
  // swaps one for the other, in both directions.
  EXPECT_EQ(AlternateScreenshotPath("/s/Shot 1.02.03 PM.png"), "/s/Shot 1.02.03\xe2\x80\xafPM.png");
  EXPECT_EQ(AlternateScreenshotPath("/s/Shot 1.02.03\xe2\x80\xaf" "AM.png"), "/s/Shot 1.02.03 AM.png");
  EXPECT_EQ(AlternateScreenshotPath("/s/Shot PM.jpg"), "");
  // Blanks go from the end of each line, but the line ending itself is kept as it was, be it CR
  // LF, a lone CR or LF.
  EXPECT_EQ(StripTrailingWhitespace("a \t\r\nb  "), "a\r\nb");
  EXPECT_EQ(StripTrailingWhitespace("x  \ry \n\n"), "x\ry\n\n");
  EXPECT_EQ(StripTrailingWhitespace("\n\r\n"), "\n\r\n");
}

TEST(MissingFileMessageTest, Suggestions) {
  testing::TempDir dir;
  dir.WriteFile("proj/src/a.c", "");
  dir.WriteFile("proj/lib/a.ts", "");
  const std::string cwd = dir.Join("proj").string();
  const std::string base = "File does not exist. Note: your current working directory is " + cwd + ".";
  // The path asked for leaves out the proj directory. Placing its remainder, src/a.c, below the
  // working directory finds a file, so that path is offered.
  EXPECT_EQ(MissingFileMessage(dir.Join("src/a.c").string(), cwd), base + " Did you mean " + cwd + "/src/a.c?");
  // No a.js exists, but its directory has a file with the same name and another extension, and
  // that one is suggested.
  EXPECT_EQ(MissingFileMessage(dir.Join("proj/lib/a.js").string(), cwd), base + " Did you mean a.ts?");
  EXPECT_EQ(MissingFileMessage(dir.Join("proj/none.c").string(), cwd), base);
}

jsonvalue::List wholeFilePatch(std::string_view oldText, std::string_view newText) {
  return StructuredPatchForContents(tool::SharedText(oldText), tool::SharedText(newText));
}

TEST(StructuredPatchTest, WholeTexts) {
  // An empty old text has no lines at all, yet its start is still given as 1.
  EXPECT_EQ(Json(wholeFilePatch("", "x\n")),
            R"([{"lines":["+x"],"new_lines":1,"new_start":1,"old_lines":0,"old_start":1}])");
  EXPECT_EQ(Json(wholeFilePatch("a\nb", "a\nc\n")),
            R"([{"lines":["-a","-b","+a","+c"],"new_lines":2,"new_start":1,"old_lines":2,"old_start":1}])");
  // A line feed ends a line and does not open another: the old text has four lines, two empty
  // ones, x and one more empty one.
  EXPECT_EQ(Json(wholeFilePatch("\n\nx\n\n", "\n")),
            R"([{"lines":["-","-","-x","-","+"],"new_lines":1,"new_start":1,"old_lines":4,"old_start":1}])");
  // The first line is the same in both texts and still appears twice, once removed and once added.
  // These patches do not look for common lines.
  EXPECT_EQ(Json(wholeFilePatch("a line longer than fourteen\nx", "a line longer than fourteen\n")),
            R"([{"lines":["-a line longer than fourteen","-x","+a line longer than fourteen"],"new_lines":1,)"
            R"("new_start":1,"old_lines":2,"old_start":1}])");
  EXPECT_EQ(Json(wholeFilePatch("same", "same")), "[]");
}

TEST(ReadTokenBudgetTest, CounterOnlyAboveAQuarter) {
  const auto ctx = platform::Context::Background();
  int asked = 0;
  TokenCounter counter = [&](const platform::Context&, std::string_view) {
    ++asked;
    return std::optional<int64_t>(500);
  };
  // The estimate is a quarter of the length: 40 / 4 = 10 tokens, not above a quarter of the limit
  // of 100, so the counter is not called.
  EXPECT_TRUE(validateReadTokenBudget(ctx, std::string(40, 'a'), ".txt", 100, counter));  // 10 tokens
  EXPECT_EQ(asked, 0);
  auto over = validateReadTokenBudget(ctx, std::string(120, 'a'), ".txt", 100, counter);  // 30 > 25: asked
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(over);
  // The message gives the counter's 500 and not the estimate of 30 that caused the question.
  EXPECT_TRUE(over.error().message().starts_with("File content (500 tokens) exceeds maximum allowed tokens (100)."));
  // A limit of 0 switches the check off. With any limit below 500 the counter's answer would have
  // made it fail.
  EXPECT_TRUE(validateReadTokenBudget(ctx, std::string(1000, 'a'), ".txt", 0, counter));
}

TEST(FileChangeTest, EventsAndDiffObjects) {
  testing::FileEnvFixture fx;
  FileEnv env = fx.Env();
  const auto ctx = platform::Context::Background();
  const auto request = testing::FileRequest("Edit", jsonvalue::Object::New());
  // The two events differ only in the number of replacements. A count of 0 is left out of the
  // metadata, a count of 3 is kept.
  recordFileChange(ctx, env, request, FileChange{"update", "utf-8", true, "LF", tool::SharedText("a"), "/p", 0, tool::SharedText("b")});
  recordFileChange(ctx, env, request, FileChange{"update", "utf-8", true, "LF", tool::SharedText("a"), "/p", 3, tool::SharedText("b")});
  auto changes = fx.Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(Json(changes[0].Metadata), "{}");
  EXPECT_EQ(Json(changes[1].Metadata), R"({"replacements":3})");
  EXPECT_EQ(changes[1].ToolUseID, "toolu_1");
  env.RecordFileChange = nullptr;
  // Without a callback the change is dropped quietly, so hosts need not supply one.
  recordFileChange(ctx, env, request, FileChange{});

  auto provider = [](std::string status, bool produced) -> GitDiffProvider {
    return [=](const platform::Context&, const protocol::GitDiffRequest& r)
               -> platform::Result<std::optional<protocol::GitDiffResult>> {
      if (status == "fail") return platform::Fail("host: no git");
      protocol::GitDiffResult d;
      d.Filename = r.FilePath;
      d.Status = status;
      d.Additions = 1;
      d.Changes = 1;
      d.Patch = "@@ -0,0 +1 @@\n+x";
      return produced ? std::optional(d) : std::nullopt;
    };
  };
  // Having no provider is not an error: the answer is a JSON null, the same as when a provider has
  // no diff to give.
  EXPECT_TRUE(gitDiffOutput(ctx, "/p", "Edit", env)->IsNull());
  env.GitDiffProvider = provider("modified", true);
  EXPECT_EQ(Json(*gitDiffOutput(ctx, "a.txt", "Edit", env)),
            R"({"additions":1,"changes":1,"deletions":0,"filename":"a.txt","patch":"@@ -0,0 +1 @@\n+x","repository":null,"status":"modified"})");
  env.GitDiffProvider = provider("modified", false);
  EXPECT_TRUE(gitDiffOutput(ctx, "a.txt", "Edit", env)->IsNull());
  env.GitDiffProvider = provider("deleted", true);
  // The provider's answer is checked as well. A status other than modified or added becomes an
  // error and is not passed on.
  EXPECT_EQ(gitDiffOutput(ctx, "a.txt", "Edit", env).error().message(), "git diff status must be modified or added");
  env.GitDiffProvider = provider("fail", true);
  EXPECT_EQ(gitDiffOutput(ctx, "a.txt", "Edit", env).error().message(),
            "failed to compute git diff for a.txt: host: no git");
}

TEST(GitDiffParsingTest, RawDiffsRemotesAndUntrackedFiles) {
  const std::string raw = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-old\n+new\n+++plus\n ctx\n";
  auto d = parseRawGitDiff("f", raw, "modified");
  // Everything before the first @@ line is cut away. The line +++plus stays in the patch but is
  // not counted, so one addition and one deletion make two changes.
  EXPECT_EQ(d.Patch, "@@ -1,2 +1,2 @@\n-old\n+new\n+++plus\n ctx\n");
  EXPECT_EQ(d.Additions, 1);
  EXPECT_EQ(d.Deletions, 1);
  EXPECT_EQ(d.Changes, 2);
  EXPECT_EQ(parseGitHubRepository("https://github.com/owner/name.git"), "owner/name");
  EXPECT_EQ(parseGitHubRepository("git@github.com:owner/name"), "owner/name");
  // Only GitHub remotes give an owner and a name. Other hosts give an empty text.
  EXPECT_EQ(parseGitHubRepository("https://example.org/owner/name.git"), "");

  testing::TempDir dir;
  // An untracked file has nothing to be compared with, so its diff is made from its content, with
  // every line an addition.
  auto three = syntheticGitDiff("n.txt", dir.WriteFile("n.txt", "a\nb\nc\n").string());
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Patch, "@@ -0,0 +1,3 @@\n+a\n+b\n+c");
  EXPECT_EQ(three->Additions, 3);
  EXPECT_EQ(three->Status, "added");
  auto empty = syntheticGitDiff("e", dir.WriteFile("e", "").string());
  ASSERT_TRUE(empty);
  // An empty file still gets a hunk header, with a count of 0 and no lines after it.
  EXPECT_EQ(empty->Patch, "@@ -0,0 +1,0 @@");
  // The size limit includes its last byte: 1000000 bytes are accepted and one more gives no diff.
  EXPECT_FALSE(syntheticGitDiff("big", dir.WriteFile("big", std::string(1000001, 'a')).string()));
  EXPECT_TRUE(syntheticGitDiff("edge", dir.WriteFile("edge", std::string(1000000, 'a')).string()));
}

// Gives each test a fresh repository with one committed file of three lines. The name and address
// are set in the repository itself, so that the commit does not depend on the machine's own git
// settings.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
    dir_.WriteFile("tracked.txt", "one\ntwo\nthree\n");
    git({"add", "tracked.txt"});
    git({"commit", "-q", "-m", "first"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto out = platform::Run(platform::Context::Background(), platform::Command{.args = args, .dir = dir_.str()});
    ASSERT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
  }
  std::optional<protocol::GitDiffResult> diff(std::string_view rel) {
    // Asks the real provider with an absolute path. An error fails the test, while an empty answer
    // is a valid one and means there is no diff.
    auto answer = DefaultGitDiffProvider()(platform::Context::Background(),
                                           protocol::GitDiffRequest{dir_.Join(rel).string(), "Edit"});
    EXPECT_TRUE(answer);
    if (!answer) return std::nullopt;
    return *answer;
  }
  testing::TempDir dir_;
};

TEST_F(GitRepoTest, TrackedAndUntrackedFiles) {
  dir_.WriteFile("tracked.txt", "one\n2\nthree\nfour\n");
  {
    // Names a base that this repository does not have. The diff must still come out, and the
    // setting ends with this block.
    testing::ScopedEnv base{std::string(kBaseRefEnv), "nope"};
    auto d = diff("tracked.txt");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Status, "modified");
    EXPECT_EQ(d->Filename, "tracked.txt");
    // Turning two into 2 is one line out and one in, and four is a second line in: 2 additions, 1
    // deletion.
    EXPECT_EQ(d->Additions, 2);
    EXPECT_EQ(d->Deletions, 1);
    EXPECT_TRUE(d->Patch.starts_with("@@ "));
    // No remote is configured yet. The same field is checked again below, after origin has been
    // added.
    EXPECT_FALSE(d->Repository);
  }
  dir_.WriteFile("sub/new.txt", "a\nb\nc\n");
  auto added = diff("sub/new.txt");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Status, "added");
  EXPECT_EQ(added->Filename, "sub/new.txt");
  EXPECT_TRUE(added->Patch.starts_with("@@ -0,0 +1,3 @@"));

  git({"remote", "add", "origin", "git@github.com:owner/repo.git"});
  // Brings the committed text back, so the tracked file no longer differs from the commit.
  git({"checkout", "-q", "--", "tracked.txt"});
  EXPECT_FALSE(diff("tracked.txt")) << "no difference, no diff";
  auto again = diff("sub/new.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Repository, "owner/repo");
}

TEST_F(GitRepoTest, TheWorkTreesOwnProgramsNeverRun) {
  // Any of the programs configured below would create this file if git started it, so its absence
  // at the end covers them all.
  const std::string marker = dir_.Join("ran").string();
  auto hook = dir_.WriteFile("hook.sh", "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod(hook.c_str(), 0755);
  git({"config", "core.fsmonitor", hook.string()});
  // An external diff program would be run in place of git's own diff, and the textconv set below
  // would convert the file before comparing.
  git({"config", "diff.external", hook.string()});
  dir_.WriteFile(".gitattributes", "*.txt diff=conv\n");
  git({"config", "diff.conv.textconv", hook.string()});
  // Filters of the configuration, one of them behind an include.
  dir_.WriteFile(".gitattributes", "*.txt diff=conv filter=one\nsub/* filter=Two\n");
  // The attributes now assign a filter to the tracked file. Git runs a clean filter when it
  // compares a changed work tree file with stored content, so a plain diff would start the hook.
  git({"config", "filter.one.clean", hook.string()});
  git({"config", "filter.one.smudge", hook.string()});
  // Git reads a relative include path from the directory of the including file, which is
  // .git/config here, so ../extra.cfg is this file in the work tree. Filter names keep their case,
  // hence the capital in Two.
  dir_.WriteFile("extra.cfg", "[filter \"Two\"]\n\tprocess = " + hook.string() + "\n");
  git({"config", "include.path", "../extra.cfg"});
  dir_.WriteFile("tracked.txt", "changed\n");
  auto d = diff("tracked.txt");
  // The diff has to be produced all the same: giving no answer would also leave the marker missing
  // and prove nothing.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "modified");
  EXPECT_FALSE(dir_.Exists("ran"));
}

}  // namespace
}  // namespace quarn::file
