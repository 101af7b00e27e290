/*
 * Runs the glob tool's RunGlob on a temporary project through a shared search helper and compares
 * the model-facing text with the structured output. The fixture gives its files spaced
 * modification times, because results are listed oldest first. The environment steers the search:
 * variables switch hidden and ignored files on or off, set a time limit and name the ripgrep
 * program, so the failure cases swap in a script or a missing path. The pattern splitter and the
 * tool definition are tested on their own, without the project.
 */
#include "tool/builtin/glob/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "environment/ripgrep/ripgrep.h"
#include "support/json.h"
#include "support/search_tools.h"
#include "support/temp_dir.h"
#include "tool/builtin/glob/definition.h"
#include "tool/read_state.h"

namespace quarn::glob {
namespace {

using testing::Json;
using testing::Obj;
using testing::ScopedEnv;
using testing::TempDir;

// The 100 is the result cap that LimitOfOneHundred runs into; `deny` holds path patterns whose
// matches must not be listed.
tool::Result run(const std::string& wd, std::string_view input, std::vector<std::string> deny = {}) {
  return testing::RunSearchTool<Option>(RunGlob, wd, input, 100, std::move(deny));
}

std::string text(const tool::Result& r) { return testing::ResultText(r); }

void setAge(const std::filesystem::path& p, int secondsAgo) {
  testing::SetModifiedAgo(p, std::chrono::seconds(secondsAgo));
}

// The leading newline belongs to the note, so a truncated listing holds one more newline than a
// plain one of the same length.
constexpr std::string_view kNote =
    "\n(Results are truncated. Consider using a more specific path or pattern.)";

class GlobRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wd_ = dir_.Join("proj").string();
    dir_.WriteFile("proj/README.md", "");
    dir_.WriteFile("proj/docs/new.md", "");
    dir_.WriteFile("proj/.hidden/h.md", "");
    dir_.WriteFile("proj/build/out.md", "");
    // An .ignore file works in a plain directory, while ripgrep reads .gitignore only inside a git
    // repository, which this project is not.
    dir_.WriteFile("proj/.ignore", "build/\n");
    dir_.WriteFile("proj/code.txt", "");
    // The files are written almost at once, so their ages are set by hand; 3000, 2000, 1000 and 10
    // seconds fix the order README, .hidden, build, docs.
    setAge(dir_.Join("proj/README.md"), 3000);
    setAge(dir_.Join("proj/docs/new.md"), 10);
    setAge(dir_.Join("proj/.hidden/h.md"), 2000);
    setAge(dir_.Join("proj/build/out.md"), 1000);
  }
  TempDir dir_;
  std::string wd_;
  // These three variables are held without a value during a test, so that settings in the
  // developer's shell cannot change what is found.
  ScopedEnv noLimit_{std::string(ripgrep::kGlobTimeoutEnv), std::nullopt};
  ScopedEnv noIgnore_{"QUARN_GLOB_NO_IGNORE", std::nullopt};
  ScopedEnv hidden_{"QUARN_GLOB_HIDDEN", std::nullopt};
};

TEST_F(GlobRunTest, OldestFirstWithHiddenAndIgnoredFiles) {
  auto r = run(wd_, R"({"pattern":"**/*.md"})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(text(r), "README.md\n.hidden/h.md\nbuild/out.md\ndocs/new.md");
  auto& s = r.StructuredOutput;
  EXPECT_EQ(Json(s.Get("filenames")), R"(["README.md",".hidden/h.md","build/out.md","docs/new.md"])");
  EXPECT_EQ(Json(s.Get("numFiles")), "4");
  EXPECT_EQ(Json(s.Get("truncated")), "false");
  // The duration differs from run to run, so just its type is checked.
  EXPECT_TRUE(s.Get("durationMs").IsSignedInt());

  // Both switches are on by default, as the first half shows; "0" and "off" are two spellings that
  // turn them off, which drops build/ and .hidden/.
  ScopedEnv honourIgnore("QUARN_GLOB_NO_IGNORE", "0");
  ScopedEnv noHidden("QUARN_GLOB_HIDDEN", "off");
  // A path of blanks counts as no path, so the working directory is searched.
  EXPECT_EQ(text(run(wd_, R"({"pattern":"**/*.md","path":"  "})")), "README.md\ndocs/new.md");
}

TEST_F(GlobRunTest, PathsAndPatterns) {
  // Results are shown relative to the working directory, not to the searched one: docs/new.md, not
  // new.md.
  EXPECT_EQ(text(run(wd_, R"({"pattern":"*.md","path":"docs"})")), "docs/new.md");
  // A rule may be a glob or a bare directory with a trailing slash; either one removes what lies
  // below it.
  EXPECT_EQ(text(run(wd_, R"({"pattern":"**/*.md"})", {"docs/**", ".hidden/"})), "README.md\nbuild/out.md");
  // A pattern with a directory part is read against the searched directory,
  // wherever the runtime itself runs.
  EXPECT_EQ(text(run(wd_, R"({"pattern":"docs/*.md"})")), "docs/new.md");
  EXPECT_EQ(text(run(dir_.str(), R"({"pattern":"docs/*.md","path":"proj"})")), "proj/docs/new.md");
  // An absolute pattern searches its fixed leading directories.
  auto abs = run(wd_, R"({"pattern":")" + wd_ + R"(/docs/**/*.md"})");
  EXPECT_EQ(text(abs), "docs/new.md");
  auto none = run(wd_, R"({"pattern":"*.rs"})");
  EXPECT_FALSE(none.IsError);
  // Finding nothing is a success: the text says so, and the structured list is empty rather than
  // absent.
  EXPECT_EQ(text(none), "No files found");
  EXPECT_EQ(Json(none.StructuredOutput.Get("filenames")), "[]");
  EXPECT_EQ(Json(none.StructuredOutput.Get("numFiles")), "0");
}

TEST_F(GlobRunTest, Refusals) {
  struct Case {
    // A null pattern counts as missing, but a null path is a type error. The suggestion in the
    // last row appears because docs is absent beside the project yet exists inside it.
    std::string input, want;
  } cases[] = {
      {R"({"pattern":"*","limit":5})", R"(unrecognized input field "limit")"},
      {R"({"path":"."})", "missing required pattern"},
      {R"({"pattern":null})", "missing required pattern"},
      {R"({"pattern":1})", "pattern must be a string"},
      {R"({"pattern":"*","path":null})", "path must be a string"},
      {R"({"pattern":"*","path":"code.txt"})", "Path is not a directory: code.txt"},
      {R"({"pattern":"*","path":"gone"})",
       "Directory does not exist: gone. Note: your current working directory is " + wd_ + "."},
      {R"({"pattern":"*","path":")" + dir_.str() + R"(/docs"})",
       "Directory does not exist: " + dir_.str() + "/docs. Note: your current working directory is " + wd_ +
           ". Did you mean " + wd_ + "/docs?"},
  };
  for (const auto& c : cases) {
    auto r = run(wd_, c.input);
    EXPECT_TRUE(r.IsError) << c.input;
    EXPECT_EQ(text(r), c.want) << c.input;
    EXPECT_TRUE(r.StructuredOutput.IsNull()) << c.input;
  }
}

TEST_F(GlobRunTest, LimitOfOneHundred) {
  // Adding 1000 gives every name the same width, f1000 to f1149.
  for (int i = 0; i < 150; ++i) dir_.WriteFile("proj/many/f" + std::to_string(i + 1000) + ".c", "");
  auto r = run(wd_, R"({"pattern":"many/*.c"})");
  std::string t = text(r);
  ASSERT_TRUE(t.ends_with(kNote)) << t;
  // That is 99 newlines between the paths plus the one that opens the note.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 100);  // 100 paths, the note on its own line
  EXPECT_EQ(Json(r.StructuredOutput.Get("truncated")), "true");
  EXPECT_EQ(Json(r.StructuredOutput.Get("numFiles")), "100");

  // Exactly 100 files remain, the edge case: a full list that lost nothing must not be called
  // truncated.
  for (int i = 100; i < 150; ++i)
    std::filesystem::remove(dir_.Join("proj/many/f" + std::to_string(i + 1000) + ".c"));
  auto exact = run(wd_, R"({"pattern":"many/*.c"})");
  EXPECT_FALSE(text(exact).ends_with(kNote));
  EXPECT_EQ(Json(exact.StructuredOutput.Get("truncated")), "false");
  EXPECT_EQ(Json(exact.StructuredOutput.Get("numFiles")), "100");
}

TEST_F(GlobRunTest, RipgrepFailuresAndTimeLimit) {
  {
    ScopedEnv missing(std::string(ripgrep::kPathEnv), dir_.Join("no-rg").string());
    auto r = run(wd_, R"({"pattern":"*"})");
    EXPECT_TRUE(r.IsError);
    // Only the start of the message is compared, since the reason after it may differ between
    // systems.
    EXPECT_EQ(text(r).rfind("glob failed: ripgrep unavailable: ", 0), 0u) << text(r);
  }
  ScopedEnv limit(std::string(ripgrep::kGlobTimeoutEnv), "1");
  {
    // The script sleeps far beyond the 1 s limit and prints nothing, so there is no partial result
    // to return and the timeout becomes an error.
    ScopedEnv path(std::string(ripgrep::kPathEnv), testing::WriteScript(dir_, "bin/silent", "sleep 30"));
    EXPECT_EQ(text(run(wd_, R"({"pattern":"*"})")), "glob failed: ripgrep timed out after 1s");
  }
  // Paths printed before the time limit come back marked as truncated.
  ScopedEnv path(std::string(ripgrep::kPathEnv), testing::WriteScript(dir_, "bin/slow", "echo README.md; sleep 30"));
  auto r = run(wd_, R"({"pattern":"*"})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(text(r), "README.md" + std::string(kNote));
  EXPECT_EQ(Json(r.StructuredOutput.Get("truncated")), "true");
}

TEST(GlobBaseDirectoryTest, Table) {
  struct Case {
    // The cut falls at the last slash before the first wildcard, so "/a/b[0-9]/c" gives "/a" and
    // "b[0-9]/c". Without a wildcard the last segment is the rest, and without a leading directory
    // the base is empty.
    std::string pattern, base, rest;
  } cases[] = {
      {"/src/app/**/*.ts", "/src/app", "**/*.ts"},
      {"/*.txt", "/", "*.txt"},
      {"/etc/hosts", "/etc", "hosts"},
      {"/a//b/{x,y}", "/a/b", "{x,y}"},
      {"*.md", "", "*.md"},
      {"/a/b[0-9]/c", "/a", "b[0-9]/c"},
  };
  for (const auto& c : cases) {
    auto [base, rest] = ExtractGlobBaseDirectory(c.pattern);
    EXPECT_EQ(base, c.base) << c.pattern;
    EXPECT_EQ(rest, c.rest) << c.pattern;
  }
}

TEST(GlobDefinitionTest, SchemaAndAnnotations) {
  auto d = Definition();
  EXPECT_EQ(d.Name, "Glob");
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_TRUE(d.RequiresPermission);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "find files by name pattern or wildcard");
  EXPECT_EQ(Json(d.Annotations.Get("diredizar/maxResultSizeChars")), "100000");
  EXPECT_EQ(Json(d.Annotations.Get("readOnlyHint")), "true");
  auto raw = InputSchema().RawJSON();
  ASSERT_TRUE(raw);
  // A match at position 0 pins the beginning of the schema text, including the order of its keys.
  EXPECT_EQ(
      raw->find(
          R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{"pattern":)"),
      0u);
  EXPECT_NE(raw->find(R"("required":["pattern"],"additionalProperties":false})"), std::string::npos);
}

}  // namespace
}  // namespace quarn::glob
