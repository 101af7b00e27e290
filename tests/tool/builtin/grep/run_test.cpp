/*
 * Follows a grep request through its stages: the input is parsed into options, these become a
 * ripgrep command line, and the output is cut to a window and worded for the model. The first
 * tests call the stage functions directly with tables of input and expected values. The fixture
 * tests then call RunGrep on a small project with the real program, or with scripts that fail or
 * hang. Files are listed newest first, so the fixture sets their ages by hand.
 */
#include "tool/builtin/grep/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "environment/ripgrep/ripgrep.h"
#include "support/json.h"
#include "support/search_tools.h"
#include "support/temp_dir.h"
#include "tool/builtin/grep/definition.h"
#include "tool/builtin/grep/grep_internal.h"
#include "tool/read_state.h"

namespace quarn::grep {
namespace {

using testing::Json;
using testing::Obj;
using testing::ScopedEnv;
using testing::TempDir;

// The 250 is the default head limit, used when the request names none; ManyFilesAreLimited relies
// on it.
tool::Result run(const std::string& wd, std::string_view input, std::vector<std::string> deny = {}) {
  return testing::RunSearchTool<Option>(RunGrep, wd, input, 250, std::move(deny));
}

std::string text(const tool::Result& r) { return testing::ResultText(r); }

// Files written one after another can have nearly equal times, so tests that depend on the order
// set the age themselves.
void setAge(const std::filesystem::path& p, int secondsAgo) {
  testing::SetModifiedAgo(p, std::chrono::seconds(secondsAgo));
}

TEST(GrepInputTest, ReadersAndTheirMessages) {
  struct Case {
    // Booleans may come as strings, but neither "no" nor "False" is accepted. Numbers may too,
    // though not in exponent form such as "1e3". Null means missing for the pattern and is a type
    // error for the other fields tried here.
    std::string input;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"pattern":"x","-n":"no"})", "-n must be a boolean"},
      {R"({"pattern":"x","-n":"False"})", "-n must be a boolean"},
      {R"({"pattern":"x","-i":null})", "-i must be a boolean"},
      {R"({"pattern":"x","head_limit":"ten"})", "head_limit must be a number"},
      {R"({"pattern":"x","head_limit":"1e3"})", "head_limit must be a number"},
      {R"({"pattern":"x","offset":null})", "offset must be a number"},
      {R"({"pattern":"x","limit":3})", R"(unrecognized input field "limit")"},
      {R"({"path":"."})", "missing required pattern"},
      {R"({"pattern":null})", "missing required pattern"},
      {R"({"pattern":5})", "pattern must be a string"},
      {R"({"pattern":"x","path":null})", "path must be a string"},
      {R"({"pattern":"x","glob":3})", "glob must be a string"},
      {R"({"pattern":"x","output_mode":"lines"})",
       R"(output_mode must be "content", "files_with_matches", or "count")"},
      {R"({"pattern":"x","context":"2","-A":"nope"})", ""},  // context wins; -A is never read
  };
  for (const auto& c : cases) {
    auto r = parseGrepInput(Obj(c.input), 250);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input;
    } else {
      // The check must stop the test here, because the error on the next line exists only when
      // parsing failed.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
  }
}

TEST(GrepInputTest, Values) {
  struct Case {
    std::string input;
    // Fractions are cut toward zero: 2.9 gives 2 and -2.5 gives -2. Numeric strings are trimmed
    // first, so " -3 " gives -3. A head limit of 0 is kept and not replaced by the default, and -C
    // overrides -B, so -C 4 with -B 1 yields 4 on both sides.
    int64_t headLimit, offset, before, after;
    bool lineNumbers;
  } cases[] = {
      {R"({"pattern":"x"})", 250, 0, 0, 0, true},
      {R"({"pattern":"x","head_limit":"10","-n":"false"})", 10, 0, 0, 0, false},
      {R"({"pattern":"x","head_limit":2.9,"offset":" -3 "})", 2, -3, 0, 0, true},
      {R"({"pattern":"x","head_limit":0,"-n":false})", 0, 0, 0, 0, false},
      {R"({"pattern":"x","-C":4,"-B":1})", 250, 0, 4, 4, true},
      {R"({"pattern":"x","-B":"1.7","-A":3})", 250, 0, 1, 3, true},
      {R"({"pattern":"x","head_limit":-2.5})", -2, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    auto r = parseGrepInput(Obj(c.input), 250);
    // A failed parse has no options to read, so the test stops and prints the parser's message.
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->HeadLimit, c.headLimit) << c.input;
    EXPECT_EQ(r->Offset, c.offset) << c.input;
    EXPECT_EQ(r->Before, c.before) << c.input;
    EXPECT_EQ(r->After, c.after) << c.input;
    EXPECT_EQ(r->LineNumbers, c.lineNumbers) << c.input;
  }
  // Numbers built by code arrive as native values.
  jsonvalue::Object native{{"pattern", "x"}, {"head_limit", jsonvalue::Value::Uint8(7)}, {"offset", 1.9}};
  // The default of 0 passed here plays no part, since the request carries its own head limit of 7.
  auto r = parseGrepInput(native, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HeadLimit, 7);
  EXPECT_EQ(r->Offset, 1);
  // A negative default is not usable as a limit, so the parser falls back to 250.
  EXPECT_EQ(parseGrepInput(Obj(R"({"pattern":" x "})"), -1)->HeadLimit, 250);
  // Blanks around the pattern are part of the regular expression and must survive parsing.
  EXPECT_EQ(parseGrepInput(Obj(R"({"pattern":" x "})"), -1)->Pattern, " x ");
}

TEST(GrepArgsTest, Table) {
  // These arguments open every command line. Because --hidden makes ripgrep enter dot directories,
  // the version control ones have to be excluded by name.
  const std::vector<std::string> head{"--hidden", "--glob", "!.git",  "--glob",        "!.svn",
                                      "--glob",   "!.hg",   "--glob", "!.bzr",         "--glob",
                                      "!.jj",     "--glob", "!.sl",   "--max-columns", "500"};
  struct Case {
    // Context flags are sent only in content mode. Equal counts before and after merge into one
    // -C, and a count of 0 sends no flag. A pattern that starts with a dash goes behind -e, or
    // ripgrep would read "-foo" as options. A blank type is dropped.
    std::string input;
    std::vector<std::string> rest;
  } cases[] = {
      {R"({"pattern":"x"})", {"-l", "x"}},
      {R"({"pattern":"x","output_mode":"content","context":2,"-A":5})", {"-n", "-C", "2", "x"}},
      {R"({"pattern":"x","output_mode":"content","-B":1,"-A":3})", {"-n", "-B", "1", "-A", "3", "x"}},
      {R"({"pattern":"x","output_mode":"content","-B":2,"-A":2,"-n":false})", {"-C", "2", "x"}},
      {R"({"pattern":"x","output_mode":"content","-A":0})", {"-n", "x"}},
      {R"({"pattern":"x","output_mode":"count","context":3,"-i":true})", {"-i", "-c", "x"}},
      {R"({"pattern":"x","context":3})", {"-l", "x"}},
      {R"({"pattern":"-foo","multiline":"true"})", {"-U", "--multiline-dotall", "-l", "-e", "-foo"}},
      {R"({"pattern":"x","type":"go","glob":"*.ts, *.tsx"})",
       {"-l", "x", "--type", "go", "--glob", "*.ts", "--glob", "*.tsx"}},
      {R"({"pattern":"x","type":"  ","glob":"*.{ts,tsx} *.md"})",
       {"-l", "x", "--glob", "*.{ts,tsx}", "--glob", "*.md"}},
  };
  for (const auto& c : cases) {
    auto o = parseGrepInput(Obj(c.input), 250);
    ASSERT_TRUE(o) << c.input;
    std::vector<std::string> want = head;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    // Whole lists are compared, so the order of the arguments is pinned as well as their presence.
    EXPECT_EQ(grepRipgrepArgs(*o, {}), want) << c.input;
  }
  auto o = parseGrepInput(Obj(R"({"pattern":"x"})"), 250);
  auto args = grepRipgrepArgs(*o, {"secret/**", " ", "!/etc/passwd"});
  std::vector<std::string> tail(args.end() - 4, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--glob", "!**/secret/**", "--glob", "!/etc/passwd"}));
}

TEST(GrepArgsTest, GlobSplitting) {
  struct Case {
    // Commas and whitespace separate patterns, except for a comma inside closed braces, so
    // "*.{ts,tsx}" stays whole. An unclosed brace protects nothing: "{a,b" splits into "{a" and
    // "b". Empty pieces are dropped.
    std::string glob;
    std::vector<std::string> want;
  } cases[] = {
      {"*.ts, *.tsx", {"*.ts", "*.tsx"}},
      {"*.{ts,tsx} *.md", {"*.{ts,tsx}", "*.md"}},
      {"a,,b\t c", {"a", "b", "c"}},
      {"{a,b", {"{a", "b"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitGrepGlobPatterns(c.glob), c.want) << c.glob;
}

TEST(GrepHeadLimitTest, ArraySectionRules) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(std::to_string(i));
  struct Case {
    // The window runs from the offset to offset plus limit, and a negative position counts from
    // the end. With ten items, limit 3 and offset -5 start at 5 and end at -2, which is 8, giving
    // 5, 6, 7. Limit 0 means no limit. A limit is reported as applied when more items than that
    // were left after the offset. The INT64_MAX row makes sure that adding the two does not
    // overflow into a valid range.
    int64_t limit, offset;
    std::vector<std::string> want;
    int64_t applied;
  } cases[] = {
      {3, 0, {"0", "1", "2"}, 3},
      {0, 5, {"5", "6", "7", "8", "9"}, 0},
      {3, 8, {"8", "9"}, 0},
      {5, 5, {"5", "6", "7", "8", "9"}, 0},  // exactly what is left: not applied
      {3, 20, {}, 0},
      {0, -2, {"8", "9"}, 0},
      {-7, 0, {"0", "1", "2"}, -7},
      {3, -5, {"5", "6", "7"}, 3},
      {3, -2, {}, 3},  // end (1) before start (8)
      {INT64_MAX, INT64_MAX, {}, 0},
  };
  for (const auto& c : cases) {
    Window w = applyGrepHeadLimit(items, c.limit, c.offset);
    EXPECT_EQ(w.Items, c.want) << c.limit << "/" << c.offset;
    EXPECT_EQ(w.AppliedLimit, c.applied) << c.limit << "/" << c.offset;
  }
  EXPECT_EQ(formatGrepLimitInfo(250, 0), "limit: 250");
  EXPECT_EQ(formatGrepLimitInfo(0, 5), "offset: 5");
  EXPECT_EQ(formatGrepLimitInfo(3, 2), "limit: 3, offset: 2");
  // Zero leaves a part out of the text, and so does a negative offset.
  EXPECT_EQ(formatGrepLimitInfo(0, -1), "");
}

TEST(GrepDefinitionTest, SchemaAndAnnotations) {
  auto d = Definition();
  EXPECT_EQ(d.Name, "Grep");
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_TRUE(d.RequiresPermission);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(),
            "search file contents with regex (ripgrep)");
  EXPECT_EQ(Json(d.Annotations.Get("diredizar/maxResultSizeChars")), "20000");
  auto raw = InputSchema().RawJSON();
  ASSERT_TRUE(raw);
  std::vector<std::string> order;
  size_t at = 0;
  for (std::string key : {"pattern", "path", "glob", "output_mode", "-B", "-A", "-C", "context", "-n", "-i",
                          "type", "head_limit", "offset", "multiline"}) {
    // Searching from the previous hit makes the loop fail if a property comes earlier than listed.
    // The colon and brace in the search text matter: they match the property named "type" but not
    // the many "type":"string" entries.
    size_t i = raw->find("\"" + key + "\":{", at);
    ASSERT_NE(i, std::string::npos) << key;
    at = i;
  }
  EXPECT_NE(raw->find(R"("enum":["content","files_with_matches","count"])"), std::string::npos);
  EXPECT_NE(raw->find(R"("required":["pattern"],"additionalProperties":false)"), std::string::npos);
}

// A project with a few files searched by the real `rg`.
class GrepRunTest : public ::testing::Test {
 protected:
  // The word needle stands once in a.txt, three times in b.txt and once in s.txt; the count tests
  // build on these numbers. The copy in .git must not turn up in a search. Ages of 60, 3600 and
  // 7200 seconds fix the order a, b, s.
  void SetUp() override {
    dir_.WriteFile("proj/src/a.txt", "one\ntwo\nneedle\nfour\n");
    dir_.WriteFile("proj/src/b.txt", "needle\nneedle\nneedle\n");
    dir_.WriteFile("proj/secret/s.txt", "needle\n");
    dir_.WriteFile("proj/.git/config", "needle\n");
    setAge(dir_.Join("proj/src/a.txt"), 60);
    setAge(dir_.Join("proj/src/b.txt"), 3600);
    setAge(dir_.Join("proj/secret/s.txt"), 7200);
    wd_ = dir_.Join("proj").string();
  }
  TempDir dir_;
  std::string wd_;
  // The glob tool's time limit variable governs this tool too, as RipgrepFailures shows, so it is
  // held without a value here.
  ScopedEnv noLimit_{std::string(ripgrep::kGlobTimeoutEnv), std::nullopt};
};

TEST_F(GrepRunTest, FilesNewestFirstWithoutVCSDirectories) {
  auto r = run(wd_, R"({"pattern":"needle"})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(text(r), "Found 3 files\nsrc/a.txt\nsrc/b.txt\nsecret/s.txt");
  EXPECT_EQ(
      Json(r.StructuredOutput),
      R"({"filenames":["src/a.txt","src/b.txt","secret/s.txt"],"mode":"files_with_matches","numFiles":3})");

  // Naming the working directory as "." changes nothing in the shown paths; the deny rule alone
  // removes the third file.
  auto denied = run(wd_, R"({"pattern":"needle","path":"."})", {"secret/**"});
  EXPECT_EQ(text(denied), "Found 2 files\nsrc/a.txt\nsrc/b.txt");
  // A glob with a directory part is read against the searched directory.
  EXPECT_EQ(text(run(wd_, R"({"pattern":"needle","glob":"src/*.txt"})")),
            "Found 2 files\nsrc/a.txt\nsrc/b.txt");
  auto paged = run(wd_, R"({"pattern":"needle","offset":1,"head_limit":1})");
  // The window is taken from the sorted list a, b, s: skip one, keep one. Two files were left
  // after the offset, more than the limit of 1, so the limit is reported next to the offset.
  EXPECT_EQ(text(paged), "Found 1 file limit: 1, offset: 1\nsrc/b.txt");
  EXPECT_EQ(Json(paged.StructuredOutput.Get("appliedOffset")), "1");
}

// What the deny rules cover never shows, whether an exclusion left it out
// or the result check caught it; the other lines keep their separators.
TEST_F(GrepRunTest, HiddenResultsAndExcludedDirectoriesLeftOut) {
  // Calls RunGrep directly, because the shared helper passes deny patterns only, while these cases
  // need excluded directories and a predicate that hides single files.
  auto runHidden = [&](std::string_view input, std::vector<std::string> directories,
                       std::function<bool(const std::string&)> hidden) {
    tool::Request request;
    request.Input = Obj(input);
    std::vector<Option> options{{{}, std::move(directories), std::move(hidden)}};
    auto r = RunGrep(
        platform::Context::Background(), wd_, [this](std::string_view p) { return tool::ResolvePath(wd_, p); },
        [this](std::string_view p) { return tool::DisplayPath(wd_, p); }, 250, request, options);
    // A failed run becomes a word that the positive checks below do not accept, so it cannot pass
    // as an empty but correct result.
    return r ? text(*r) : std::string("failed");
  };
  const std::string secret = dir_.Join("proj/secret/s.txt").string();
  // The predicate compares absolute paths, so it works only if the tool resolves a result before
  // asking about it.
  auto isSecret = [secret](const std::string& p) { return p == secret; };
  EXPECT_EQ(runHidden(R"({"pattern":"needle"})", {}, isSecret), "Found 2 files\nsrc/a.txt\nsrc/b.txt");
  const std::string content = runHidden(R"({"pattern":"needle","output_mode":"content","-B":1})", {}, isSecret);
  EXPECT_EQ(content.find("secret"), std::string::npos) << content;
  // Parts of the text are searched for, not the whole, since the order of the files in content
  // mode is not fixed.
  EXPECT_NE(content.find("src/a.txt-2-two"), std::string::npos) << content;
  EXPECT_NE(content.find("src/a.txt:3:needle"), std::string::npos) << content;
  const std::string count = runHidden(R"({"pattern":"needle","output_mode":"count"})", {}, isSecret);
  // The total is 1 + 3; the hidden file's match must be missing from the sum as well as from the
  // lines.
  EXPECT_TRUE(count.ends_with("Found 4 total occurrences across 2 files.")) << count;
  EXPECT_EQ(count.find("secret"), std::string::npos) << count;
  // A directory above the search's own, named absolutely, through a link.
  std::filesystem::create_directory_symlink(dir_.Join("proj"), dir_.Join("link"));
  // This predicate hides nothing, so in the next run the directory exclusion has to do the work by
  // itself.
  auto none = [](const std::string&) { return false; };
  // The search goes in through the link while the exclusion names the real directory. Comparing
  // the two as plain text would miss, and the secret file would be listed.
  const std::string linked = runHidden(R"({"pattern":"needle","path":")" + dir_.Join("link").string() + "\"}",
                                      {dir_.Join("proj/secret").string()}, none);
  EXPECT_TRUE(linked.starts_with("Found 2 files\n")) << linked;
  EXPECT_EQ(linked.find("secret"), std::string::npos) << linked;
}

TEST_F(GrepRunTest, ContentAndCount) {
  auto content = run(wd_, R"({"pattern":"needle","path":"src/a.txt","output_mode":"content"})");
  EXPECT_EQ(text(content), "src/a.txt:3:needle");  // a single file keeps its path and line number
  auto context = run(wd_, R"({"pattern":"needle","path":"src","output_mode":"content","-B":1,"glob":"a.*"})");
  // A context line has no colon after its path, so it is shown as ripgrep
  // printed it.
  std::string shown = wd_ + "/src/a.txt-2-two\nsrc/a.txt:3:needle";
  EXPECT_EQ(text(context), shown);
  // Content mode fills the lines and leaves the file fields empty, with numFiles 0. The two lines
  // are the match and its one line of context, so context counts toward numLines.
  EXPECT_EQ(Json(context.StructuredOutput),
            R"({"content":")" + wd_ +
                R"(/src/a.txt-2-two\nsrc/a.txt:3:needle","filenames":[],"mode":"content",)"
                R"("numFiles":0,"numLines":2})");
  auto none = run(wd_, R"({"pattern":"absent","output_mode":"content"})");
  EXPECT_FALSE(none.IsError);
  // The sentence is for the model only; the structured content stays an empty string.
  EXPECT_EQ(text(none), "No matches found");
  EXPECT_EQ(Json(none.StructuredOutput.Get("numLines")), "0");
  EXPECT_EQ(Json(none.StructuredOutput.Get("content")), R"("")");

  auto count = run(wd_, R"({"pattern":"needle","path":"src","output_mode":"count"})");
  // The lines come in ripgrep's order, which its threads decide.
  EXPECT_TRUE(text(count).ends_with("\n\nFound 4 total occurrences across 2 files.")) << text(count);
  EXPECT_NE(text(count).find("src/b.txt:3"), std::string::npos);
  EXPECT_NE(text(count).find("src/a.txt:1"), std::string::npos);
  EXPECT_EQ(Json(count.StructuredOutput.Get("numMatches")), "4");
  auto one = run(wd_, R"({"pattern":"needle","path":"src/a.txt","output_mode":"count"})");
  // One match in one file switches both nouns to the singular, and the path is kept although just
  // a single file was searched.
  EXPECT_EQ(text(one), "src/a.txt:1\n\nFound 1 total occurrence across 1 file.");
  auto pagedCount = run(wd_, R"({"pattern":"needle","path":"src","output_mode":"count","head_limit":1})");
  EXPECT_NE(text(pagedCount).find("\n\nFound "), std::string::npos);
  // Either file's line may be the one that survives the limit, so the number of occurrences is
  // left open and only the ending is compared.
  EXPECT_TRUE(text(pagedCount).ends_with(" across 1 file with pagination = limit: 1.")) << text(pagedCount);
}

TEST_F(GrepRunTest, ManyFilesAreLimited) {
  for (int i = 0; i < 300; ++i) dir_.WriteFile("proj/many/f" + std::to_string(i) + ".txt", "hit\n");
  auto r = run(wd_, R"({"pattern":"hit"})");
  std::string t = text(r);
  // The files are written at nearly the same time, so which 250 are kept is not fixed; the first
  // line is compared without them.
  EXPECT_EQ(t.substr(0, t.find('\n')), "Found 250 files limit: 250");
  EXPECT_EQ(Json(r.StructuredOutput.Get("appliedLimit")), "250");
  EXPECT_EQ(Json(r.StructuredOutput.Get("numFiles")), "250");
  // A limit of 0 returns the full list, and the applied limit is then absent rather than 0.
  auto all = run(wd_, R"({"pattern":"hit","head_limit":0})");
  EXPECT_EQ(Json(all.StructuredOutput.Get("numFiles")), "300");
  EXPECT_FALSE(all.StructuredOutput.Has("appliedLimit"));
}

TEST_F(GrepRunTest, PathErrors) {
  // The working directory holds no entry of that name either, so the message ends without a
  // suggestion.
  auto missing = run(wd_, R"({"pattern":"x","path":")" + dir_.str() + R"(/nowhere"})");
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(text(missing), "Path does not exist: " + dir_.str() +
                               "/nowhere. Note: your current working directory is " + wd_ + ".");
  // A sibling of the working directory that exists below it.
  auto sibling = run(wd_, R"({"pattern":"x","path":")" + dir_.str() + R"(/src"})");
  EXPECT_EQ(text(sibling), "Path does not exist: " + dir_.str() +
                               "/src. Note: your current working directory is " + wd_ + ". Did you mean " +
                               wd_ + "/src?");
  auto relative = run(wd_, R"({"pattern":"x","path":"nowhere"})");
  // A relative path is echoed as the caller wrote it, not in its resolved form.
  EXPECT_EQ(text(relative),
            "Path does not exist: nowhere. Note: your current working directory is " + wd_ + ".");
  auto bad = run(wd_, R"({"pattern":"x","-n":"no"})");
  // Bad input comes back as an error result carrying the parser's message, not as a failed call.
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(text(bad), "-n must be a boolean");
}

TEST_F(GrepRunTest, RipgrepFailures) {
  {
    // The braces end the setting, so the later cases reach their scripts instead of this refusal.
    ScopedEnv off("QUARN_GREP_DISABLE_RG", "yes");
    auto r = run(wd_, R"({"pattern":"needle"})");
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(text(r), "grep failed: ripgrep unavailable: disabled by environment");
  }
  {
    ScopedEnv path(std::string(ripgrep::kPathEnv), testing::WriteScript(dir_, "bin/rg", "echo boom >&2; exit 2"));
    // Ripgrep exits with 1 when nothing matches and with 2 on an error, so 2 must be reported as a
    // failure, along with what the program wrote to its error output.
    EXPECT_EQ(text(run(wd_, R"({"pattern":"needle"})")), "grep failed: ripgrep exited with code 2: boom");
  }
  // Cut by the time limit after some output: the lines, and the model is
  // told they may be incomplete.
  ScopedEnv limit(std::string(ripgrep::kGlobTimeoutEnv), "1");
  // The script prints an absolute path, as a search would, and then outlasts the 1 s limit. The
  // path is still made relative before it is shown.
  ScopedEnv path(std::string(ripgrep::kPathEnv),
                 testing::WriteScript(dir_, "bin/slow", "echo " + wd_ + "/src/a.txt; sleep 30"));
  auto r = run(wd_, R"({"pattern":"needle"})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(text(r), "Found 1 file\nsrc/a.txt\n\n[Search timed out after 1s; results may be incomplete]");
  // This flag lets a program see the cut without reading the note in the text.
  EXPECT_EQ(Json(r.StructuredOutput.Get("timedOut")), "true");
}

}  // namespace
}  // namespace quarn::grep
