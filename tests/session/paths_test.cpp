/*
 * Checks how working directories, session ids and agent ids turn into places on disk, and how
 * existing places are found again. A directory is made canonical, its name is reduced to letters,
 * digits and dashes, and a hash is added when the name is too long. Session and agent ids become
 * file names below that directory, so the tests also pin which ids are refused. The search tests
 * build small trees in a temporary directory and set file times by hand where age decides.
 */
#include "session/paths.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "platform/text/text.h"
#include "session/internal.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;

// The length limit is 200 characters, counted after the leading slash has become a dash. A path of
// 200 is kept whole; one of 201 is cut and gets a hash.
TEST(TranscriptLayout, SanitizedProjectNames) {
  const std::string s200(199, 'a');   // "/" + 199 letters: exactly 200
  const std::string s201(200, 'a');   // 201 characters
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/user/proj", "-home-user-proj"},
      {"/", "-"},
      {"", ""},
      {"/" + s200, "-" + s200},
      {"/caf\xc3\xa9", "-caf-"},                       // one code point of two bytes
      {"/a\xff\xfe", "-a--"},                          // each invalid byte counts once
      {"/x_y.z", "-x-y-z"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizePath(c.path), c.want) << c.path;
  // The cut keeps 200 characters, then come a dash and the hash of the whole path, so two long
  // paths that differ only after the cut still get different names. A 64-bit hash takes at most 13
  // digits in base 36, which gives the bound of 200 + 1 + 13 = 214.
  const std::string longPath = "/" + s201;
  const std::string name = SanitizePath(longPath);
  EXPECT_EQ(name, "-" + std::string(199, 'a') + "-" + projectPathHashSuffix(longPath));
  EXPECT_LE(name.size(), 214u);
  // A decomposed accent is composed first, so it too is one "-".
  EXPECT_EQ(SanitizePath(platform::NFC("/cafe\xcc\x81")), "-caf-");
}

TEST(TranscriptLayout, WyhashAgreesWithAnIndependentTranscription) {
  // The child prints one decimal hash per line, for lengths 0 to 200 in that order. Both sides
  // build the input by the same formula, so changing it here means changing it in the script too.
  quarn::testing::Child python({"python3", WYHASH_REFERENCE});
  for (size_t n = 0; n <= 200; ++n) {
    auto line = python.ReadLine(60s);  // a bound only a hang reaches
    ASSERT_TRUE(line.has_value()) << n;
    std::string input;
    // For n = 2 the bytes are 27 and 34: 7*0 + 13*2 + 1 and 7*1 + 13*2 + 1.
    for (size_t i = 0; i < n; ++i) input.push_back(static_cast<char>((7 * i + 13 * n + 1) % 256));
    EXPECT_EQ(std::to_string(zigWyhash(input, 0)), *line) << "length " << n;
  }
  EXPECT_EQ(python.Wait(60s), 0);
  // Base 36 without padding.
  EXPECT_EQ(projectPathHashSuffix(""), "27k1wwwhf13t");
}

TEST(TranscriptLayout, CanonicalPathsResolveLinks) {
  TempDir dir;
  dir.MakeDir("real/proj");
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  // The expectation goes through CanonicalizePath itself because the temporary directory may
  // already lie behind a link.
  const std::string canonicalReal = CanonicalizePath(dir.Join("real/proj").string());
  EXPECT_EQ(CanonicalizePath(dir.Join("link/proj").string()), canonicalReal);
  EXPECT_EQ(ProjectDir(dir.str(), dir.Join("link/proj").string()), ProjectDir(dir.str(), canonicalReal));
  // A blank path stays blank instead of turning into the current directory, and its project
  // directory is then the bare projects folder.
  EXPECT_EQ(CanonicalizePath("  "), "");
  EXPECT_EQ(ProjectDir(dir.str(), " "), dir.Join("projects").string());
  // A missing path keeps its absolute form.
  EXPECT_EQ(CanonicalizePath(dir.Join("real/missing").string()),
            CanonicalizePath(dir.Join("real").string()) + "/missing");
}

// Within a turn's reading a path is made canonical once; a tool call that
// moves a link on the way ends that, and so does the turn's end.
TEST(TranscriptLayout, ACanonicalPathFollowsALinkMovedByAToolCall) {
  TempDir dir;
  dir.MakeDir("a");
  dir.MakeDir("b");
  const std::string link = dir.Join("link").string();
  // A link can't be created over an existing name, so the old one is removed first. The removal
  // takes away the link and leaves its target directory alone.
  auto point = [&](std::string_view target) {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(dir.Join(target), link);
  };
  point("a");
  {
    const config::SettingsReadScope turn;
    EXPECT_EQ(CanonicalizePath(link), std::filesystem::canonical(dir.Join("a")).string());
    {
      // The inner scope has to close before the next lookup. The outer read scope is still open
      // there, so the lookup would otherwise be free to repeat the answer for "a".
      const config::SettingsChangeScope toolCall;
      point("b");
    }
    EXPECT_EQ(CanonicalizePath(link), std::filesystem::canonical(dir.Join("b")).string());
  }
  // Moved with no change scope around it: once the read scope is gone, the link must be resolved
  // afresh.
  point("a");
  EXPECT_EQ(CanonicalizePath(link), std::filesystem::canonical(dir.Join("a")).string());
}

TEST(TranscriptLayout, PathsOfASession) {
  TempDir dir;
  const std::string project = ProjectDir(dir.str(), "/home/user/proj");
  EXPECT_EQ(project, dir.Join("projects/-home-user-proj").string());
  // A blank session id falls back to "default", and blanks around session and agent ids are
  // trimmed before they enter a file name.
  EXPECT_EQ(transcriptPath(dir.str(), "/home/user/proj", " "), project + "/default.jsonl");
  EXPECT_EQ(SessionArtifactsDir(dir.str(), "/home/user/proj", ""), project + "/default");
  EXPECT_EQ(SessionArtifactsDir(dir.str(), "/home/user/proj", " s "), project + "/s");
  EXPECT_EQ(subagentTranscriptPathForProjectDir(project, "s", " a1 "), project + "/s/subagents/agent-a1.jsonl");
}

TEST(TranscriptLayout, SessionAndAgentIDs) {
  // Upper case and surrounding blanks are accepted, but the dashes are required and braces are not
  // allowed.
  EXPECT_TRUE(isValidSessionUUID("0F8FA3A2-1D3B-4C8E-9A4B-0123456789AB"));
  EXPECT_TRUE(isValidSessionUUID(" 0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab "));
  EXPECT_FALSE(isValidSessionUUID("{0F8FA3A2-1D3B-4C8E-9A4B-0123456789AB}"));
  EXPECT_FALSE(isValidSessionUUID("0F8FA3A21D3B4C8E9A4B0123456789AB"));
  // This check is looser than the UUID check: it also admits the empty id, "default" and subagent
  // names, and refuses what could not be a plain file name.
  for (std::string_view ok : {"", "default", "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab", "subagent-0123456789abcdef"}) {
    EXPECT_TRUE(ValidateSessionID(ok).has_value()) << ok;
  }
  // The last id is built with a length of 3, since a view made from the bare literal would end at
  // the NUL and test just "a".
  for (std::string_view bad : {std::string_view("../../x"), std::string_view("a/b"), std::string_view(".."),
                               std::string_view("a\0b", 3)}) {
    auto r = ValidateSessionID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "session: invalid session id " + platform::Quote(bad));
  }
  EXPECT_FALSE(ValidateSessionID(std::string(300, 'a')).has_value());
  for (std::string_view ok : {"a1", "agent_x.y-z", "A"}) EXPECT_TRUE(checkAgentID(ok).has_value());
  // A dot is fine inside an agent id but not in front, which rules out hidden files and "..".
  for (std::string_view bad : {"", ".hidden", "..", "../x", "a/b", "a b"}) {
    auto r = checkAgentID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "session: invalid agent id " + platform::Quote(bad));
  }
  EXPECT_FALSE(checkAgentID(std::string(129, 'a')).has_value());
}

// The assertion leaves this helper only; the calling test runs on after a failure. Access and
// modification time are both set, in whole seconds.
void setMTime(const std::filesystem::path& p, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(TranscriptLayout, SubagentSearchPrefersNewestThenDeepestThenSmallest) {
  TempDir dir;
  const std::string project = dir.str();
  // No subagents directory exists yet. That counts as a search without a find, not as an error.
  auto search = findSubagentTranscriptPathForProjectDir(project, "s", "x");
  ASSERT_TRUE(search.has_value());
  EXPECT_FALSE(search->Found);
  const auto top = dir.WriteFile("s/subagents/agent-x.jsonl", "");
  const auto deep = dir.WriteFile("s/subagents/b/c/agent-x.jsonl", "");
  const auto sibling = dir.WriteFile("s/subagents/a/c/agent-x.jsonl", "");
  // Equal times take age out of the choice. The two files three levels down then beat the top one,
  // and of those a/c sorts before b/c.
  for (const auto& p : {top, deep, sibling}) setMTime(p, 1000);
  search = findSubagentTranscriptPathForProjectDir(project, "s", " x ");
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->Path, sibling.string());
  // A newer time outweighs depth.
  setMTime(top, 2000);
  EXPECT_EQ(findSubagentTranscriptPathForProjectDir(project, "s", "x")->Path, top.string());
}

TEST(TranscriptLayout, FindProjectDirMatchesLongNamesByTheirPrefix) {
  TempDir dir;
  const std::string cwd = dir.MakeDir("work").string();
  EXPECT_EQ(findProjectDir(dir.str(), cwd), "");
  const std::string exact = ProjectDir(dir.str(), cwd);
  std::filesystem::create_directories(exact);
  EXPECT_EQ(findProjectDir(dir.str(), cwd), exact);

  // 251 characters, so the sanitized name is cut: the prefix is a dash and 199 times "q".
  const std::string longCwd = "/" + std::string(250, 'q');
  const std::string prefix = SanitizePath(longCwd).substr(0, 200);
  // A directory sharing the prefix counts only when a transcript in it
  // records this working directory, so another long project is never taken.
  const std::string other = "projects/" + prefix + "-otherhash";
  dir.WriteFile(other + "/0f8fa3a2-1d3b-4c8e-9a4b-00000000000a.jsonl", R"({"cwd":"/elsewhere"})" "\n");
  EXPECT_EQ(findProjectDir(dir.str(), longCwd), "");
  // One matching transcript is enough, even beside one that records another directory, and the
  // hash part of the directory name needn't match.
  dir.WriteFile(other + "/0f8fa3a2-1d3b-4c8e-9a4b-00000000000b.jsonl", R"({"cwd":")" + longCwd + "\"}\n");
  EXPECT_EQ(findProjectDir(dir.str(), longCwd), dir.Join(other).string());
}

}  // namespace
}  // namespace quarn::session
