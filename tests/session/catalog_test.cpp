/*
 * Tests the session catalog from raw text up to whole directories. The extractor tests pull fields
 * straight out of transcript text, including text that is cut off mid-line. The CatalogTest cases
 * write real transcripts below a temporary config directory and then list or find them by working
 * directory. Listing order depends on file modification times, so writeTranscript sets these
 * explicitly instead of relying on the clock. The worktree tests run a git command, real or
 * scripted.
 */
#include "session/catalog.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "session/internal.h"
#include "session/paths.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Gives an id in UUID form whose last group is n padded to 11 digits plus "a", so sid(1) ends in
// "00000000001a". The fixed width makes ids sort in the order of n, which the tie-break check
// relies on.
std::string sid(int n) { return "0f8fa3a2-1d3b-4c8e-9a4b-" + std::string(11 - std::to_string(n).size(), '0') + std::to_string(n) + "a"; }

// The text is spliced in without escaping, so it must already be valid inside a JSON string. The
// trailing newline lets calls be concatenated into a transcript.
std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("},"cwd":"/p"})" "\n";
}

// A transcript of |content| with modification time |seconds|.
void writeTranscript(const std::string& dir, const std::string& id, const std::string& content, int seconds) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + id + ".jsonl";
  // The temporary stream closes at the end of this statement. The times have to be set after that,
  // or the flush on close would replace them with the current time.
  std::ofstream(path) << content;
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), tv);
}

TEST(CatalogTextTest, FieldExtractors) {
  const std::string text = R"({"customTitle":"a\"b","n":1} {"customTitle": "last","prNumber": "12"} {"prNumber":0})";
  EXPECT_EQ(extractJSONStringField(text, "customTitle"), "a\"b");
  EXPECT_EQ(extractLastJSONStringField(text, "customTitle"), "last");
  EXPECT_EQ(extractJSONStringField(text, "missing"), "");
  // The first prNumber is the quoted "12", so digits inside a string count as a number too.
  EXPECT_EQ(extractJSONIntField(text, "prNumber"), 12);
  EXPECT_EQ(extractJSONIntField(R"({"prNumber" : 7})", "prNumber"), 7);
  EXPECT_EQ(extractLastJSONIntField(R"({"prNumber":5} {"prNumber":9})", "prNumber"), 9);
  // Zero and negative numbers are reported as no value.
  EXPECT_EQ(extractLastJSONIntField(R"({"prNumber":-3})", "prNumber"), std::nullopt);
  EXPECT_EQ(extractJSONIntField(R"({"prNumber":0})", "prNumber"), std::nullopt);
  // The last line is cut in the middle of its type, as can happen at the edge of a window. It is
  // passed over and the latest complete tag wins.
  EXPECT_EQ(extractCatalogTag("{\"type\":\"tag\",\"tag\":\"old\"}\n{\"type\":\"tag\",\"tag\":\"new\"}\n{\"type\":\"ta"), "new");
}

TEST(CatalogTextTest, AnIndexedWindowAnswersAsAPlainSearch) {
  // The text holds several traps for a key search: customTitle with escaped quotes inside another
  // value, the same name as the tail of xcustomTitle, a colon with a space before it, and a
  // gitBranch value that never closes. Both windows have to treat each of them alike.
  const std::string text =
      R"({"customTitle":"a","x":"\"customTitle\":\"inner\"","xcustomTitle":"no"} {"customTitle": "b"} )"
      R"({"prNumber":"12"} {"prNumber": 15} {"prNumber" : 16} {"cwd":"/p\"q"} {"gitBranch":"cut)";
  const FieldWindow plain(text), indexed(text, true);
  for (const char* key : {"customTitle", "prNumber", "cwd", "gitBranch", "missing"}) {
    EXPECT_EQ(extractJSONStringField(plain, key), extractJSONStringField(indexed, key)) << key;
    EXPECT_EQ(extractLastJSONStringField(plain, key), extractLastJSONStringField(indexed, key)) << key;
    EXPECT_EQ(extractJSONIntField(plain, key), extractJSONIntField(indexed, key)) << key;
    EXPECT_EQ(extractLastJSONIntField(plain, key), extractLastJSONIntField(indexed, key)) << key;
  }
  EXPECT_EQ(extractLastJSONStringField(indexed, "customTitle"), "b");
  EXPECT_EQ(extractJSONStringField(indexed, "cwd"), "/p\"q");
  EXPECT_EQ(extractLastJSONIntField(indexed, "prNumber"), 12);  // a quoted number wins
}

// A command name is only a fallback: it gives "/review" when alone but yields to later plain text.
// Bash input is trimmed and prefixed with "! ", while reminders, interruption notices and meta
// messages are skipped. A prompt of 250 characters is cut to 200 plus an ellipsis.
TEST(CatalogTextTest, FirstPrompts) {
  struct Case {
    std::string head, want;
  } cases[] = {
      {userLine("<command-name>/review</command-name>") + userLine("plain text"), "plain text"},
      {userLine("<command-name>/review</command-name>"), "/review"},
      {userLine("<bash-input>  ls -la </bash-input>"), "! ls -la"},
      {userLine("<system-reminder>x</system-reminder>") + userLine("[Request interrupted by user]") + userLine("real"),
       "real"},
      {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})" "\n" + userLine("after meta"), "after meta"},
      {userLine(std::string(250, 'x')), std::string(200, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFirstPromptFromHead(c.head), c.want) << c.head;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving symlinks first means project_ is derived from the real path, not from an alias of
    // the temporary directory.
    cwd_ = std::filesystem::canonical(dir_.MakeDir("work")).string();
    config_ = dir_.Join("config").string();
    project_ = ProjectDir(config_, cwd_);
  }
  // The callback returns no paths, so these listings do not depend on git. The worktree tests
  // build their Catalog without it.
  Catalog catalog() const { return Catalog(config_, [](std::string_view) { return std::vector<std::string>(); }); }

  TempDir dir_;
  std::string cwd_, config_, project_;
};

TEST_F(CatalogTest, HeadAndTailWindows) {
  // The title sits at the very end: found only when the tail window reaches it.
  const std::string title = R"({"type":"custom-title","customTitle":"T"})";
  for (int64_t size : {int64_t{65536}, int64_t{65537}}) {
    std::string content = userLine("first");
    const std::string pad = R"({"type":"x","pad":")";
    // The 3 covers the quote, brace and newline that close the padding line. With it the file
    // comes out at exactly the requested size, which the next assertion confirms.
    const size_t fill = static_cast<size_t>(size) - content.size() - title.size() - pad.size() - 3;
    content += pad + std::string(fill, 'p') + "\"}\n" + title;
    ASSERT_EQ(content.size(), static_cast<size_t>(size));
    const std::string path = dir_.Join("lite.jsonl").string();
    std::ofstream(path, std::ios::trunc) << content;
    auto lite = readSessionLite(path);
    ASSERT_TRUE(lite);
    EXPECT_EQ(lite->Head.size(), 65536u);
    // At 65536 bytes both windows hold the whole file. One byte more and the tail starts at offset
    // 1, while the head loses the brace that closes the title entry.
    EXPECT_EQ(lite->Tail, size == 65536 ? lite->Head : content.substr(1));
    auto entry = parseSessionInfoFromLite("id", *lite, "/proj");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->CustomTitle, "T");
    EXPECT_EQ(entry->FirstPrompt, "first");
    EXPECT_EQ(entry->FileSize, size);
  }
}

TEST_F(CatalogTest, ListingOrderOffsetAndUnlisted) {
  writeTranscript(project_, sid(1), userLine("one"), 1000);
  writeTranscript(project_, sid(2), userLine("two"), 2000);
  writeTranscript(project_, sid(3), userLine("three"), 3000);
  writeTranscript(project_, sid(4), R"({"type":"user","isSidechain":true,"message":{"content":"side"}})" "\n", 4000);
  writeTranscript(project_, sid(5), R"({"type":"user","isMeta":true,"message":{"content":"meta"}})" "\n", 5000);
  writeTranscript(project_, "not-a-session", userLine("x"), 6000);
  // Only three of the six files qualify: session 4 is a sidechain, session 5 has nothing but a
  // meta message, and "not-a-session" is not a valid id. A limit of 0 means no limit.
  auto all = catalog().List(cwd_, 0, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].SessionID, sid(3));
  EXPECT_EQ(all[0].Summary, "three");
  // The file time of 3000 seconds is reported in milliseconds.
  EXPECT_EQ(all[0].LastModified, 3000000);
  EXPECT_EQ(all[2].SessionID, sid(1));
  // The limit comes before the offset. Skipping two of the order 3, 2, 1 leaves session 1.
  auto page = catalog().List(cwd_, 1, 2);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].SessionID, sid(1));
  // An empty directory widens the listing to the projects under the config directory.
  EXPECT_EQ(catalog().List("", 0, 0).size(), 3u);
  // Equal times: the id that sorts last comes first.
  writeTranscript(project_, sid(6), userLine("six"), 3000);
  EXPECT_EQ(catalog().List(cwd_, 1, 0).at(0).SessionID, sid(6));
  EXPECT_EQ(LatestSessionID(config_, cwd_), sid(6));
  auto found = catalog().FindSessionFile(sid(2), cwd_);
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.ProjectDir, project_);
  EXPECT_FALSE(catalog().FindSessionFile(sid(9), cwd_).Found);
  EXPECT_TRUE(catalog().FindSessionFile(sid(2), "").Found);
}

TEST_F(CatalogTest, GitWorktreesAreListedTogether) {
  const std::string repo = cwd_;
  // Name and email are passed inline so the commit works without any user configuration. The empty
  // commit is needed because the new worktree has to check out an existing commit.
  ASSERT_EQ(std::system(("git -C " + repo + " init -q && git -C " + repo +
                         " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init && git -C " + repo +
                         " worktree add -q " + dir_.Join("wt").string() + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string worktree = std::filesystem::canonical(dir_.Join("wt")).string();
  writeTranscript(project_, sid(1), userLine("main"), 1000);
  writeTranscript(ProjectDir(config_, worktree), sid(2), userLine("linked"), 2000);
  auto paths = GitWorktreePaths(repo);
  ASSERT_EQ(paths.size(), 2u);
  auto listed = Catalog(config_).List(repo, 0, 0);
  ASSERT_EQ(listed.size(), 2u);
  // The two sessions live in different project directories but are merged into one order by time,
  // newest first.
  EXPECT_EQ(listed[0].SessionID, sid(2));
  EXPECT_EQ(listed[1].SessionID, sid(1));
  // Passing false leaves out the linked worktree, so only the session of the repository itself
  // remains.
  EXPECT_EQ(Catalog(config_).List(repo, 0, 0, false).size(), 1u);
  EXPECT_TRUE(Catalog(config_).FindSessionFile(sid(2), repo).Found);
}

TEST_F(CatalogTest, ASlowGitFallsBackToTheOwnProject) {
  // This script shadows the real git through PATH. With exec, the sleep takes over the shell's
  // process, so ending that process leaves no sleeping child behind.
  testing::WriteScript(dir_, "bin/git", "exec sleep 60\n");
  ScopedEnv path("PATH", dir_.Join("bin").string() + ":" + std::string(std::getenv("PATH")));
  writeTranscript(project_, sid(1), userLine("main"), 1000);
  const auto start = std::chrono::steady_clock::now();
  auto listed = Catalog(config_).List(cwd_, 0, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(listed.size(), 1u);
  // Well below the 60 seconds of the sleep, so passing shows that the lookup was given up and not
  // waited for.
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quarn::session
