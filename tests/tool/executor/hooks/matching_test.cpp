/*
 * Checks how a table of matchers becomes the list of hooks to run for an event. MatchQuery derives
 * a text from the event and its payload, PatternMatches tests that text against each matcher's
 * pattern, and MatchCommands then filters the entries by type and condition and merges duplicates.
 * SameCommand is the separate comparison of two entries. Small builders supply the rule functions
 * and the table, and reduce results to command strings so that order is compared too.
 */
#include "tool/executor/hooks/matching.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::hooks {
namespace {

using quarn::testing::Obj;

// Rule contents as the tests need them: "git *" is a prefix rule.
RuleMatchers rules() {
  // Only the star is cut off and the space stays, so `git *` becomes the prefix `git `: `git
  // status` passes, but `github` does not. Content without that ending must equal the whole
  // command.
  auto prefix = [](std::string_view command, std::string_view content) {
    if (content.ends_with(" *")) return command.starts_with(content.substr(0, content.size() - 1));
    return command == content;
  };
  return RuleMatchers{prefix, prefix};
}

bool matches(std::string_view pattern, std::string_view value, std::string_view input = "{}") {
  return PatternMatches(pattern, value, Obj(input), rules());
}

// Plain names are compared whole and case-sensitively, so Notebook does not match NotebookEdit.
// Patterns with other special characters are searched for anywhere, which is why `mcp__.*` accepts
// `x_mcp__srv`. Parentheses also test the tool input: without a command `Bash(git *)` fails,
// though `Bash(*)` passes. In paths one star stays within a directory and two cross directories.
// An empty path is skipped, so the Read row falls through to its pattern field.
TEST(HookPatternTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* value;
    const char* input;
    bool want;
  } cases[] = {
      {"", "Anything", "{}", true},
      {" * ", "Anything", "{}", true},
      {"Edit|Write", "Edit", "{}", true},
      {"Edit|Write", "Write", "{}", true},
      {"Edit|Write", "MultiEdit", "{}", false},
      {"edit|write", "Edit", "{}", false},
      {"Notebook", "NotebookEdit", "{}", false},
      {"mcp__.*", "mcp__srv__tool", "{}", true},
      {"mcp__.*", "x_mcp__srv", "{}", true},
      {"mcp__.*", "Read", "{}", false},
      {"(", "(", "{}", false},  // bad regular expression
      {"Bash(git *)|Read", "Read", "{}", true},
      {"Bash(git *)|Read", "Bash", R"({"command":"git status"})", true},
      {"Bash(git *)|Read", "Bash", R"({"command":"rm -rf x"})", false},
      {"Bash(git *)", "Bash", "{}", false},
      {"Bash(*)", "Bash", "{}", true},
      {"Write(src/**)", "Write", R"({"file_path":"src/a/b.c"})", true},
      {"Write(src/**)", "Write", R"({"file_path":"src"})", false},
      {"Write(src/**)", "Write", R"({"file_path":"lib/a.c"})", false},
      {"Write(*.md, *.txt)", "Write", R"({"file_path":"a.md"})", true},
      {"Write(*.md, *.txt)", "Write", R"({"file_path":"dir/a.md"})", false},
      {"Read(*.md)", "Read", R"({"path":"","pattern":"x.md"})", true},
      {"Grep([)", "Grep", R"({"path":"a"})", false},
      {"WebFetch(domain:x)", "WebFetch", "{}", false},
      {"PowerShell(git *)", "PowerShell", R"({"command":"git log"})", true},
      {"Bash|", "", "{}", true},  // the empty alternative equals the empty text
      {"Bash", "", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.value, c.input), c.want) << c.pattern << " vs " << c.value;
  }
}

TEST(HookMatchQueryTest, QueryByEvent) {
  // For tool events the caller's text is used, trimmed; the session, compaction and file events
  // below ignore it and read the payload.
  EXPECT_EQ(MatchQuery("PreToolUse", " Bash ", Obj("{}")), "Bash");
  EXPECT_EQ(MatchQuery("SessionStart", "", Obj(R"({"source":" resume "})")), "resume");
  EXPECT_EQ(MatchQuery("PreCompact", "", Obj(R"({"trigger":"manual"})")), "manual");
  EXPECT_EQ(MatchQuery("FileChanged", "", Obj(R"({"file_path":"/w/src/app.ts"})")), "app.ts");
  EXPECT_EQ(MatchQuery("FileChanged", "", Obj(R"({"file_path":"/w/src/"})")), "src");
  // A missing path gives a dot, not empty text, so it does not count as the empty query that
  // admits every matcher.
  EXPECT_EQ(MatchQuery("FileChanged", "", Obj(R"({})")), ".");
  // An event without a query field gives empty text even when the payload has other data.
  EXPECT_EQ(MatchQuery("UserPromptSubmit", "", Obj(R"({"prompt":"hi"})")), "");
}

CommandMatcher matcher(std::string pattern, std::vector<std::string_view> entries,
                       std::string source = "", std::string root = "") {
  CommandMatcher m;
  m.Matcher = std::move(pattern);
  for (std::string_view e : entries) m.Hooks.push_back(Obj(e));
  m.SourceName = std::move(source);
  m.SourceRoot = std::move(root);
  return m;
}

// Keeps the order of the matches, so the comparisons below check order as well as selection.
std::vector<std::string> commands(const std::vector<MatchedCommand>& matched) {
  std::vector<std::string> out;
  for (const auto& m : matched) out.push_back(jsonvalue::StringValue(m.Command.Get("command")));
  return out;
}

TEST(HookMatchCommandsTest, SelectsByPatternTypeAndCondition) {
  // Entries b and c can never be picked: the type is compared case-sensitively, and an entry
  // without a type is skipped. Entry d also needs its condition to hold.
  std::vector<CommandMatcher> table = {
      matcher("Edit|Write", {R"({"type":"command","command":"a"})"}),
      matcher("Read", {R"({"type":"Command","command":"b"})", R"({"command":"c"})",
                       R"j({"type":"command","command":"d","if":"Read(*.md)"})j",
                       R"({"type":"command","command":"e"})"}),
      matcher("resume", {R"({"type":"command","command":"f"})"}),
  };
  EXPECT_EQ(commands(MatchCommands("PreToolUse", "Write", Obj("{}"), table, rules())),
            (std::vector<std::string>{"a"}));
  // The file x.md meets the condition of d, so d and e run; with x.c below only e is left.
  EXPECT_EQ(commands(MatchCommands("PreToolUse", "Read", Obj(R"({"file_path":"x.md"})"), table, rules())),
            (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(commands(MatchCommands("PreToolUse", "Read", Obj(R"({"file_path":"x.c"})"), table, rules())),
            (std::vector<std::string>{"e"}));
  EXPECT_EQ(commands(MatchCommands("SessionStart", "", Obj(R"({"source":"resume"})"), table, rules())),
            (std::vector<std::string>{"f"}));
  EXPECT_TRUE(MatchCommands("SessionStart", "", Obj(R"({"source":"startup"})"), table, rules()).empty());
  // An empty query admits every matcher; a condition tests the caller's empty text.
  EXPECT_EQ(commands(MatchCommands("UserPromptSubmit", "", Obj("{}"), table, rules())),
            (std::vector<std::string>{"a", "e", "f"}));
  // The pattern is tested against the base name app.ts, not the full path, and the source name
  // comes back trimmed.
  auto picked = MatchCommands("FileChanged", "", Obj(R"({"file_path":"/w/src/app.ts"})"),
                              {matcher("app\\.ts", {R"({"type":"command","command":"g"})"}, " skill ")},
                              rules());
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].SourceName, "skill");
}

TEST(HookMatchCommandsTest, Deduplication) {
  const char* hook = R"({"type":"command","command":"lint","timeout":5})";
  const char* sameHookOtherTimeout = R"({"type":"command","command":"lint","timeout":9})";
  // Stop has an empty query, so both matchers apply despite their patterns. The entries differ
  // only in timeout and count as one, and the later one wins, hence 9.
  auto last = MatchCommands("Stop", "", Obj("{}"),
                            {matcher("a", {hook}), matcher("b", {sameHookOtherTimeout})}, rules());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(jsonvalue::IntValue(last[0].Command.Get("timeout")), 9);

  // The source root is part of an entry's identity: the same hook from the same source name under
  // two roots runs twice.
  auto twoSkills = MatchCommands("Stop", "", Obj("{}"),
                                 {matcher("", {hook}, "s1", "/r1"), matcher("", {hook}, "s1", "/r2")},
                                 rules());
  EXPECT_EQ(twoSkills.size(), 2u);
  // Three different argument settings, with absent arguments as one of them, make three entries.
  // The two identical callbacks are not merged, which gives five.
  auto twoArgs = MatchCommands(
      "Stop", "", Obj("{}"),
      {matcher("", {R"({"type":"command","command":"python","args":["a.py"]})",
                    R"({"type":"command","command":"python","args":["b.py"]})",
                    R"({"type":"command","command":"python"})",
                    R"({"type":"callback","callback_id":"x"})",
                    R"({"type":"callback","callback_id":"x"})"})},
      rules());
  EXPECT_EQ(twoArgs.size(), 5u);
  // Four entries come down to two; the check covers the number only, not which ones remain.
  auto twoShells = MatchCommands(
      "Stop", "", Obj("{}"),
      {matcher("", {R"({"type":"command","command":"x"})", R"({"type":"command","command":"x","shell":"sh"})",
                    R"({"type":"http","url":"http://h/"})", R"({"type":"http","url":"http://h/"})"})},
      rules());
  EXPECT_EQ(twoShells.size(), 2u);
}

TEST(HookSameCommandTest, ArgsAndOnce) {
  // The flag may be the text "true" or a boolean, and both forms compare equal below. Other words
  // such as "yes" do not set it.
  auto a = Obj(R"({"type":"command","command":"x","once":"true"})");
  EXPECT_TRUE(HookOnce(a));
  EXPECT_FALSE(HookOnce(Obj(R"({"once":"yes"})")));
  EXPECT_TRUE(SameCommand(a, Obj(R"({"type":" command ","command":"x","once":true})")));
  EXPECT_FALSE(SameCommand(a, Obj(R"({"type":"command","command":"x"})")));
  // An empty argument list is not the same as no list.
  EXPECT_FALSE(SameCommand(Obj(R"({"command":"x","args":[]})"), Obj(R"({"command":"x"})")));
  EXPECT_TRUE(SameCommand(Obj(R"({"command":"x","args":["1"]})"), Obj(R"({"command":"x","args":["1"]})")));
  // Arguments that are not strings never compare equal, even to an identical list.
  EXPECT_FALSE(SameCommand(Obj(R"({"command":"x","args":[1]})"), Obj(R"({"command":"x","args":[1]})")));
}

}  // namespace
}  // namespace quarn::hooks
