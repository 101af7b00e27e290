/*
 * Pins how instruction text becomes a body, path globs and include paths, and how those globs and
 * paths are then matched against files. The parsing tests go from whole content with front matter
 * down to the single rules for comments, quotes, braces and code spans. The glob tests check the
 * regular expression text first and then the matching built on the same syntax. The path tests
 * create real directories and links in a temporary directory, because their answers depend on what
 * the disk holds, while the other tests pass only strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "prompt/internal.h"
#include "support/temp_dir.h"

namespace quarn::prompt {
namespace {

using Strings = std::vector<std::string>;

TEST(InstructionParseTest, FrontMatter) {
  // One raw text and the three parts expected of it. Conditional is true just in the rows that end
  // up with at least one glob.
  struct Case {
    std::string raw;
    std::string body;
    Strings globs;
    bool conditional;
  };
  const Case cases[] = {
      {"---\npaths: src/**/*.ts, lib/*.js\n---\nbody\n", "body\n", {"src/**/*.ts", "lib/*.js"}, true},
      {"---\nowner: me\n- not/an/item\npaths:\n  - \"docs/** \" # trailing\n  - src/{a,b}.go\n---\nx",
       "x",
       {"docs", "src/a.go", "src/b.go"},
       true},
      {"---\npaths: [\"**\"]\n---\nall", "all", {}, false},
      {"---\npaths: **, **\n---\nall", "all", {}, false},
      {"---\ntitle: x\n---\nno paths", "no paths", {}, false},
      {"a\r\nb\r\n", "a\r\nb\r\n", {}, false},
      {"---\r\npaths: x/*\r\n---\r\na\r\nb", "a\nb", {"x/*"}, true},
      {"\xEF\xBB\xBF---\npaths: x/*\n---\nbom", "\xEF\xBB\xBF---\npaths: x/*\n---\nbom", {}, false},
      {"---\n---\npaths: a/*\n---\nlate", "late", {"a/*"}, true},
      {"---\nunclosed", "---\nunclosed", {}, false},
      {"---\npaths: a/*\n----extra\nbody", "-extra\nbody", {"a/*"}, true},
  };
  for (const auto& c : cases) {
    NormalizedContent n = normalizeInstructionContent(c.raw);
    // The raw text is streamed into each failure, since the rows have no names.
    EXPECT_EQ(n.Body, c.body) << c.raw;
    EXPECT_EQ(n.Globs, c.globs) << c.raw;
    EXPECT_EQ(n.Conditional, c.conditional) << c.raw;
  }
}

TEST(InstructionParseTest, ValuesCommentsAndBraces) {
  // A # starts a comment only at the start of the text or after white space, and not inside
  // quotes. The space before the comment goes with it.
  EXPECT_EQ(stripInstructionInlineComment("a # c"), "a");
  EXPECT_EQ(stripInstructionInlineComment("a#b"), "a#b");
  EXPECT_EQ(stripInstructionInlineComment("\"a # b\" # c"), "\"a # b\"");
  EXPECT_EQ(stripInstructionInlineComment("# all"), "");
  // Commas split a value unless they stand inside braces. Quotes give no such protection, so "a,b"
  // in quotes falls into two pieces, each with one quote left.
  EXPECT_EQ(splitInstructionPathValue("\"a,b\""), (Strings{"\"a", "b\""}));
  EXPECT_EQ(splitInstructionPathValue("{a,b}/x, c"), (Strings{"{a,b}/x", "c"}));
  EXPECT_EQ(cleanInstructionPathScalar(" 'q' "), "q");
  // Quotes are removed as a pair, so a single quote character is kept as it is.
  EXPECT_EQ(cleanInstructionPathScalar("'"), "'");
  // The leftmost group varies slowest, which fixes the order of the results. An empty alternative
  // counts, so x{,y}z gives xz and xyz, and an unclosed brace is plain text.
  EXPECT_EQ(expandInstructionBraces("{a,b}.{c,d}"), (Strings{"a.c", "a.d", "b.c", "b.d"}));
  EXPECT_EQ(expandInstructionBraces("x{,y}z"), (Strings{"xz", "xyz"}));
  EXPECT_EQ(expandInstructionBraces("no{brace"), (Strings{"no{brace"}));
}

TEST(InstructionParseTest, HTMLComments) {
  struct Case {
    std::string in, out;
  };
  // One comment is removed from a line and a second on that line stays. A comment may run over
  // several lines, and the text after its end joins the text before its start. Whichever opens
  // first wins: a comment inside a code fence is kept, and a fence marker inside an open comment
  // is dropped with it.
  const Case cases[] = {
      {"plain", "plain"},
      {"a <!-- x --> b <!-- y --> c\n", "a  b <!-- y --> c\n"},
      {"a <!-- open\nstill\nend --> tail\nnext\n", "a  tail\nnext\n"},
      {"```\n<!-- kept -->\n```\n<!-- gone -->x\n", "```\n<!-- kept -->\n```\nx\n"},
      {"<!-- open\n```\nclose -->after\n", "after\n"},
      {"<!-- only -->", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripInstructionHTMLComments(c.in), c.out) << c.in;
}

TEST(InstructionParseTest, Includes) {
  // A span closes at a run of backticks as long as the one that opened it, so the last lone
  // backtick has no partner and stays.
  EXPECT_EQ(stripInstructionCodeSpans("a `@x` b ``c`` ` d"), "a  b  ` d");
  const std::string body =
      "see @docs/a.md and @./b.txt#intro\n"
      "mail me@host.com, `@code.md`\n"
      "~~~\n@fenced.md\n~~~\n"
      "@img.png @Makefile @UP.MD @my\\ file.md @~user/x.md @/abs/c.md @\"q.md\"\n";
  // Relative includes start from the directory of the including file, here /p, and come back in
  // order of appearance. The #intro fragment is cut, an escaped space becomes a space, and UP.MD
  // shows that the extension is compared without regard to case. The mail address, the code span,
  // the fenced line, the image, the ~user path and the quoted path give nothing.
  Strings paths = instructionIncludePaths(body, "/p/AGENTS.md");
  EXPECT_EQ(paths, (Strings{"/p/docs/a.md", "/p/b.txt", "/p/Makefile", "/p/UP.MD", "/p/my file.md",
                            "/abs/c.md"}));
  // An empty result means the include is refused: the bare root, a name that starts with another
  // @, or a fragment with no path before it.
  EXPECT_EQ(resolveInstructionIncludePath("/", "/p"), "");
  EXPECT_EQ(resolveInstructionIncludePath("@x", "/p"), "");
  EXPECT_EQ(resolveInstructionIncludePath("#only", "/p"), "");
  EXPECT_TRUE(instructionIncludeTextFile("/a/Dockerfile"));
  EXPECT_TRUE(instructionIncludeTextFile("/a/b.properties"));
  EXPECT_FALSE(instructionIncludeTextFile("/a/b.exe"));
}

TEST(InstructionGlobTest, ToRegexp) {
  EXPECT_EQ(instructionGlobToRegexp("**/a"), "(?:.*/)?a");
  EXPECT_EQ(instructionGlobToRegexp("a/**"), "a/.*");
  EXPECT_EQ(instructionGlobToRegexp("*.t?"), "[^/]*\\.t[^/]");
  EXPECT_EQ(instructionGlobToRegexp("[!x]y"), "[^x]y");
  EXPECT_EQ(instructionGlobToRegexp("[ab"), "\\[ab");
}

TEST(InstructionGlobTest, Matches) {
  // With anywhere set, a pattern may also match the file's own name or a directory above it.
  // Without it the pattern has to cover the whole target.
  struct Case {
    std::string pattern, target;
    bool anywhere, want;
  };
  const Case cases[] = {
      {"src/**/*.ts", "src/a/b.ts", false, true},
      {"src/**/*.ts", "src/b.ts", false, true},
      {"src/**/*.ts", "lib/a/b.ts", false, false},
      {"src/*.ts", "src/a/b.ts", false, false},
      {"/src/*.ts", "src/b.ts", false, false},
      {"[!x]*.md", "y.md", false, true},
      {"[!x]*.md", "x.md", false, false},
      {"a[b*", "a[bc", false, true},
      {"a[]*", "a[]x", false, false},  // an empty class does not compile
      {"é*.md", "éa.md", false, true},
      {"AGENTS.md", "/p/q/AGENTS.md", true, true},
      {"/p/q", "/p/q/AGENTS.md", true, true},
      {"/p/q", "/p/qq/AGENTS.md", true, false},
      {"*.local.md", "/deep/x/AGENTS.local.md", true, true},
      {"*.local.md", "/deep/x/AGENTS.local.md", false, false},
      {"/", "/anything", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instructionGlobPatternMatches(c.pattern, c.target, c.anywhere), c.want)
        << c.pattern << " " << c.target;
  }
  // The file is matched by its path below the root, here src/a/b.ts. The root itself, a file
  // outside it and an empty root match nothing, even with **.
  EXPECT_TRUE(instructionRuleMatches("/w/src/a/b.ts", "/w", {"src/**/*.ts"}));
  EXPECT_FALSE(instructionRuleMatches("/w", "/w", {"**"}));
  EXPECT_FALSE(instructionRuleMatches("/x/src/b.ts", "/w", {"**"}));
  EXPECT_FALSE(instructionRuleMatches("/w/a.ts", "", {"**"}));
}

// A load resolves a file as its resolved directory and its own name: the
// answer is the one of a walk of the whole path, inside a load and out.
TEST(InstructionPathTest, ResolvingThroughTheDirectoryGivesTheWholeWalksAnswer) {
  testing::TempDir dir;
  dir.MakeDir("root/sub");
  dir.WriteFile("root/sub/AGENTS.md", "x");
  dir.WriteFile("root/file", "x");
  std::filesystem::create_directory_symlink(dir.Join("root"), dir.Join("link"));
  // The target of this link is relative to the directory that holds the link, so it has to resolve
  // to root/sub/AGENTS.md even when reached through link.
  std::filesystem::create_symlink("sub/AGENTS.md", dir.Join("root/rel.md"));
  std::filesystem::create_symlink(dir.Join("root/none"), dir.Join("root/dangling"));
  std::filesystem::create_symlink("loop", dir.Join("root/loop"));
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // on its canonical form.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  // Links are followed as far as they lead to something that exists. From there on the remaining
  // names are appended as written, so link/dangling ends in /root/dangling and not in the missing
  // target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"link/sub/AGENTS.md", "/root/sub/AGENTS.md"},   // a linked directory
      {"link/rel.md", "/root/sub/AGENTS.md"},          // a relative link to a file
      {"link/sub/missing.md", "/root/sub/missing.md"}, // a missing file
      {"link/missing/x.md", "/root/missing/x.md"},     // a missing directory
      {"link/dangling", "/root/dangling"},             // a link that leads nowhere
      {"link/dangling/x.md", "/root/dangling/x.md"},
      {"link/loop/x.md", "/root/loop/x.md"},           // a link to itself
      {"link/file/x.md", "/root/file/x.md"},           // a file taken for a directory
      {"link/./sub//AGENTS.md", "/root/sub/AGENTS.md"},
      {"link", "/root"},
  };
  // The first pass runs with no scope and the second inside one, which lives until the end of that
  // pass.
  for (int inLoad = 0; inLoad < 2; ++inLoad) {
    std::optional<PathResolutionScope> load;
    if (inLoad != 0) load.emplace();
    for (const auto& [path, want] : cases) {
      // Each path is asked twice, so that an answer given again within the same scope must equal
      // the first.
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(resolveInstructionPath(dir.Join(path).string()), real + want) << path << " in a load: " << inLoad;
      }
    }
  }
  EXPECT_EQ(resolveInstructionPath("/"), "/");
}

TEST(InstructionPathTest, InsideAndResolve) {
  testing::TempDir dir;
  dir.MakeDir("root/sub");
  // rootx begins with the same letters as root, so a plain text prefix test would wrongly count it
  // as inside.
  dir.MakeDir("rootx");
  std::filesystem::create_directory_symlink(dir.Join("root"), dir.Join("link"));
  EXPECT_TRUE(pathInside(dir.Join("root").string(), dir.Join("root").string()));
  // The file does not exist, yet it still has to be judged by where it would be.
  EXPECT_TRUE(pathInside(dir.Join("root/sub/new.md").string(), dir.Join("root").string()));
  EXPECT_FALSE(pathInside(dir.Join("rootx").string(), dir.Join("root").string()));
  EXPECT_TRUE(pathInside(dir.Join("link/sub").string(), dir.Join("root").string()));
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(resolveInstructionPath(dir.Join("link/missing/x.md").string()), real + "/root/missing/x.md");
  // Cleaning trims white space and reduces the current directory to an empty string, while
  // a//b/../c/ loses its doubled slash, its parent step and its trailing slash.
  EXPECT_EQ(cleanPath(" . "), "");
  EXPECT_EQ(cleanPath("a//b/../c/"), "a/c");
  EXPECT_EQ(basePathName("a/b//"), "b");

  // Exclusions: a bare name, a directory through a link or its target, braces; never managed.
  std::string agents = dir.Join("link/sub/AGENTS.md").string();
  EXPECT_TRUE(instructionExcluded(agents, kMemoryProject, {"AGENTS.md"}));
  EXPECT_FALSE(instructionExcluded(agents, kMemoryManaged, {"AGENTS.md"}));
  EXPECT_TRUE(instructionExcluded(agents, kMemoryLocal, {dir.Join("root").string()}));
  // Here the pattern is the link and the file is named by its real path, the reverse of the check
  // above. Both sides therefore have to be resolved before they are compared.
  EXPECT_TRUE(instructionExcluded(dir.Join("root/sub/AGENTS.md").string(), kMemoryUser,
                                  {dir.Join("link").string()}));
  EXPECT_TRUE(instructionExcluded(agents, kMemoryProject, {"{x,sub}/*.md"}));
  EXPECT_FALSE(instructionExcluded(agents, kMemoryProject, {"{x,y}/*.md"}));

  LoadOptions o;
  o.WorkingDirectory = "/w";
  // Entries are trimmed and joined to the working directory, and blanks are dropped. Duplicates
  // are found after that, so a and /w/a count as one and the first position is kept.
  o.AdditionalDirectories = {"a", " /b/ ", "a", "", "/w/a"};
  EXPECT_EQ(resolveAdditionalDirectories(o), (Strings{"/w/a", "/b"}));
}

}  // namespace
}  // namespace quarn::prompt
