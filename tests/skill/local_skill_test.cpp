// SKILL.md files: front matter, the fields read from it, the wire map and
// the rendered prompt.

#include "skill/local_skill.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quarn::skill {
namespace {

// The path is the same for each case, so the base directory is "/skills/greet" throughout; the
// entry argument, not the front matter, decides the skill's name.
LocalSkill parsed(std::string_view text, std::string_view entry = "greet") {
  return parseLocalSkill(text, "/skills/greet/SKILL.md", entry);
}

TEST(SkillFileTest, FrontMatterFields) {
  struct Case {
    std::string name;
    std::string text;
    // ASSERT macros need a function that returns void. A failed ASSERT leaves just the lambda, so
    // the loop below still goes on to the next case.
    std::function<void(const LocalSkill&)> check;
  } cases[] = {
      {"three hyphens in a value end the front matter", "---\ndescription: a---b\n---\nrest",
       [](const LocalSkill& s) {
         // The closing mark is found even in the middle of a line: "a---b" is cut after "a", and
         // the body then starts with "b" and still holds the line that looked like the real end.
         EXPECT_EQ(s.Description, "a");
         EXPECT_TRUE(s.Content.starts_with("b\n---\n")) << s.Content;
       }},
      {"an unquoted 1.0 is a number", "---\nversion: 1.0\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.Version, "1"); }},
      {"a quoted 1.0 stays text", "---\nversion: '1.0'\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.Version, "1.0"); }},
      {"user-invocable yes is not true", "---\nuser-invocable: yes\n---\nx",
       [](const LocalSkill& s) { EXPECT_FALSE(s.UserInvocable); }},
      {"user-invocable without a value", "---\nuser-invocable:\n---\nx",
       [](const LocalSkill& s) { EXPECT_FALSE(s.UserInvocable); }},
      {"no user-invocable key", "---\nname: x\n---\nx", [](const LocalSkill& s) { EXPECT_TRUE(s.UserInvocable); }},
      {"user-invocable True", "---\nUser-Invocable: True\n---\nx",
       [](const LocalSkill& s) { EXPECT_TRUE(s.UserInvocable); }},
      {"disable-model-invocation TRUE", "---\ndisable-model-invocation: TRUE\n---\nx",
       [](const LocalSkill& s) { EXPECT_TRUE(s.DisableModelInvocation); }},
      {"disable-model-invocation 1", "---\ndisable-model-invocation: 1\n---\nx",
       [](const LocalSkill& s) { EXPECT_FALSE(s.DisableModelInvocation); }},
      {"context, model and shell", "---\ncontext: Fork\nmodel: Inherit\nshell: PowerShell\n---\nx",
       [](const LocalSkill& s) {
         // The three keys treat case differently. Context must be exactly "fork", so "Fork" is
         // dropped; the model is kept as written, because only the lower-case "inherit" has a
         // special meaning; the shell is lowered before it is compared.
         EXPECT_EQ(s.Context, "");
         EXPECT_EQ(s.Model, "Inherit");
         EXPECT_EQ(s.Shell, "powershell");
       }},
      {"fork, inherit, zsh", "---\ncontext: fork\nmodel: inherit\nshell: zsh\n---\nx",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.Context, "fork");
         // "inherit" is stored as an empty model, the same as naming none, and a shell that is not
         // accepted also ends up empty rather than failing the load.
         EXPECT_EQ(s.Model, "");
         EXPECT_EQ(s.Shell, "");
       }},
      {"allowed tools as a YAML list", "---\nallowed-tools:\n  - Read\n  - Bash(rg:*)\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"Read", "Bash(rg:*)"})); }},
      {"allowed tools as one text", "---\nallowed-tools: Read, Bash(rg:*)\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"Read", "Bash(rg:*)"})); }},
      {"a blank inside parentheses stays", "---\nallowed-tools: Read, Bash(git status:*) Write\n---\nx",
       [](const LocalSkill& s) {
         // Commas and blanks separate tools only outside parentheses, so "Bash(git status:*)"
         // stays one rule while the blank before "Write" splits.
         EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"Read", "Bash(git status:*)", "Write"}));
       }},
      {"paths with braces", "---\npaths: src/{a,b}/*.txt, docs/**\n---\nx",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.Paths, (std::vector<std::string>{"src/a/*.txt", "src/b/*.txt", "docs"}));
       }},
      {"a path of ** only is no condition", "---\npaths: ['**', '/**']\n---\nx",
       [](const LocalSkill& s) { EXPECT_TRUE(s.Paths.empty()); }},
      {"a colon and a blank are quoted by the retry", "---\ndescription: Use this: carefully\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.Description, "Use this: carefully"); }},
      {"a value with a backtick is quoted by the retry", "---\ndescription: run `make` [fast]: now\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.Description, "run `make` [fast]: now"); }},
      {"broken YAML loads with defaults", "---\n: : [\n---\n# Title\nbody",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.Name, "greet");
         // With no usable front matter the description comes from the first body line, "# Title",
         // without its heading mark, and the name from the entry.
         EXPECT_EQ(s.Description, "Title");
         EXPECT_TRUE(s.UserInvocable);
       }},
      {"not at the start: no front matter", "intro\n---\nname: x\n---\n",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.DisplayName, "");
         // The front matter must open on the very first line; otherwise the whole text is the
         // body, with its "---" lines untouched.
         EXPECT_EQ(s.Content, "intro\n---\nname: x\n---\n");
       }},
      {"CRLF lines", "---\r\ndescription: crlf\r\n---\r\nbody\r\n",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.Description, "crlf");
         // Line ends are normalized in the body too, not just in the front matter.
         EXPECT_EQ(s.Content, "body\n");
       }},
      {"the display name never changes the name", "---\nname: Deployment\n---\nx",
       [](const LocalSkill& s) {
         EXPECT_EQ(s.Name, "greet");
         EXPECT_EQ(s.DisplayName, "Deployment");
       }},
      {"when_to_use before when-to-use", "---\nwhen-to-use: second\nwhen_to_use: first\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.WhenToUse, "first"); }},
      {"argument names drop numerals", "---\narguments: [from to, 2 depth]\n---\nx",
       [](const LocalSkill& s) {
         // The item "from to" is split into two names, and in "2 depth" the numeral is dropped
         // while the name beside it is kept.
         EXPECT_EQ(s.ArgumentNames, (std::vector<std::string>{"from", "to", "depth"}));
       }},
      {"a date stays text", "---\nversion: 2024-01-02\n---\nx",
       [](const LocalSkill& s) { EXPECT_EQ(s.Version, "2024-01-02"); }},
      {"hooks keep matchers with commands", R"(---
hooks:
  PreToolUse:
    - matcher: Bash
      hooks:
        - type: command
          command: check
    - matcher: Read
      hooks: []
  Stop: nope
---
x)",
       [](const LocalSkill& s) {
         // Only one event survives: "Stop" holds a text instead of a list of matchers. Under
         // "PreToolUse" the "Read" matcher is dropped as well, because its command list is empty.
         ASSERT_EQ(s.Hooks.size(), 1u);
         const auto& m = s.Hooks.at("PreToolUse");
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0].Matcher, "Bash");
         EXPECT_EQ(m[0].Hooks[0].Get("command").AsString(), "check");
         // Hooks are the only thing this front matter sets, and the skill then reports that it
         // needs permission.
         EXPECT_TRUE(s.RequiresPermission());
       }},
  };
  for (const auto& c : cases) {
    // The failing line is inside a lambda, so the trace is what names the case in the report.
    SCOPED_TRACE(c.name);
    c.check(parsed(c.text));
  }
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Levels a1..a<levels> of |width| references each to the level before.
std::string aliasLevels(int levels, int width) {
  std::string yaml;
  // Level 1 refers to a0, which the caller must put in front because YAML wants an anchor before
  // its alias. With a width of 2 the first line is "a1: &a1 [*a0, *a0]", and the last level stands
  // for width to the power of levels copies of a0.
  for (int i = 1; i <= levels; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < width; ++j) yaml += (j ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  return yaml;
}

// The description shows what happened: "kept" means the front matter was read, "body" that it was
// refused as a whole and the description fell back to the body.
TEST(SkillFileTest, AFrontMatterThatStandsForTooMuchIsRefusedWhole) {
  struct Case {
    const char* name;
    std::string frontMatter;
    std::string description;  // what the skill ends up with
  };
  // The accepted alias case has the same shape as the refused one but stands for just 10 + 100 +
  // 1000 = 1110 references to a scalar of one byte. The case over the size bound carries a value
  // of 204,800 bytes.
  const Case cases[] = {
      // Each level doubles the one before: thirty levels stand for a billion nodes.
      {"doubling aliases", "a0: &a0 [x, x]\n" + aliasLevels(29, 2) + "description: kept\n", "body"},
      // Eleven thousand nodes, well within their bound, but every alias of
      // the scalar is a copy of its 16 KiB: 160 MB of text.
      {"aliases of a long scalar", "a0: &a0 \"" + std::string(16 << 10, 'x') + "\"\n" + aliasLevels(4, 10) +
                                       "description: kept\n",
       "body"},
      {"deep block nesting", "description: kept\ntags:\n" + repeat("- ", 50000) + "x\n", "body"},
      // The retry reads the too deep value as a quoted text: the other fields stay.
      {"deep flow nesting", "description: kept\ntags: " + repeat("[", 50000) + repeat("]", 50000) + "\n", "kept"},
      {"over the size bound", "description: kept\nnote: " + std::string(200 << 10, 'n') + "\n", "body"},
      // Within the bounds the same shapes read as usual.
      {"shallow nesting", "description: kept\ntags: " + repeat("[", 20) + repeat("]", 20) + "\n", "kept"},
      {"aliases of a short scalar", "a0: &a0 x\n" + aliasLevels(3, 10) + "description: kept\n", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each front matter has to end in a line feed, since the closing mark is appended directly to
    // it.
    LocalSkill s = parsed("---\n" + c.frontMatter + "---\nbody");
    EXPECT_EQ(s.Name, "greet");
    EXPECT_EQ(s.Description, c.description);
  }
}

TEST(SkillFileTest, DescriptionFromTheBody) {
  // Blank lines are skipped, then the heading marks and the blanks around the text are taken off;
  // later lines play no part.
  EXPECT_EQ(descriptionFromBody("\n  \n## Deploy the app  \nmore"), "Deploy the app");
  // A body of nothing but blanks gives a fixed text, so the description is not left empty.
  EXPECT_EQ(descriptionFromBody(" \n\t"), "Skill");
  std::string hundred(100, 'x');
  // A hundred characters still fit; the next case has 99 + 2 = 101 and is cut to 97 plus three
  // dots, which makes 100 again.
  EXPECT_EQ(descriptionFromBody(hundred), hundred);
  std::string long_ = std::string(99, 'y') + "\u00e9\u00e9";
  EXPECT_EQ(descriptionFromBody(long_), std::string(97, 'y') + "...");
}

TEST(SkillFileTest, ReadFromDisk) {
  testing::TempDir dir;
  dir.WriteFile("greet/SKILL.md", "---\ndescription: Greets people\n---\nSay hello");
  // The entry name is passed with blanks around it to show that they are trimmed before it becomes
  // the skill's name.
  auto s = readLocalSkill(dir.Join("greet/SKILL.md").string(), " greet ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "greet");
  EXPECT_EQ(s->BaseDir, dir.Join("greet").string());
  EXPECT_FALSE(readLocalSkill(dir.Join("missing/SKILL.md").string(), "missing"));
  // A path that names a directory gives no skill, just like a missing file.
  EXPECT_FALSE(readLocalSkill(dir.Join("greet").string(), "greet"));
}

TEST(SkillRecordTest, RenderAndMap) {
  // The single text "who" is enough to declare one argument name, which makes "$who" a
  // placeholder. The two variables carry different prefixes, and both are filled.
  LocalSkill s = parsed("---\ndescription: d\narguments: who\n---\nHi $who from ${QUARN_SKILL_DIR} in ${ZADIVO_SESSION_ID}");
  EXPECT_EQ(s.RenderContent("Bob", "sess"),
            "Base directory for this skill: /skills/greet\n\nHi Bob from /skills/greet in sess");
  // Placeholders that arrive in the arguments are not expanded.
  EXPECT_EQ(s.RenderContent("${QUARN_SESSION_ID}", "sess"),
            "Base directory for this skill: /skills/greet\n\nHi ${QUARN_SESSION_ID} from /skills/greet in sess");

  // A skill without a base directory gets no header line, and its directory placeholder stays as
  // written.
  LocalSkill builtin;
  builtin.Content = "in ${QUARN_SKILL_DIR}";
  EXPECT_EQ(builtin.RenderContent("", ""), "in ${QUARN_SKILL_DIR}");

  jsonvalue::Object m = s.ToMap(false);
  EXPECT_EQ(m.Get("name").AsString(), "greet");
  EXPECT_TRUE(m.Has("loadedFrom"));
  EXPECT_FALSE(m.Has("content"));
  // A true value is left out of the map, as are empty hooks, so a reader has to take a missing
  // "userInvocable" as true.
  EXPECT_FALSE(m.Has("userInvocable"));
  EXPECT_FALSE(m.Has("hooks"));
  EXPECT_EQ(m.Get("argumentNames").AsList().size(), 1u);
  s.UserInvocable = false;
  EXPECT_FALSE(s.ToMap(true).Get("userInvocable").AsBool());
  EXPECT_TRUE(s.ToMap(true).Has("content"));
}

// The source decides: "bundled" grants whether it was loaded from "skills" or "bundled", while
// "project" is refused although it was loaded from "skills" too.
TEST(SkillRecordTest, OnlyTheUsersOwnSkillsGrantTools) {
  struct Case {
    std::string source, loadedFrom;
    bool grants;
  } cases[] = {{"bundled", "skills", true}, {"user", "skills", true}, {"bundled", "bundled", true},
               {"project", "skills", false}, {"mcp", "mcp", false}};
  for (const auto& c : cases) {
    LocalSkill s;
    s.Source = c.source;
    s.LoadedFrom = c.loadedFrom;
    EXPECT_EQ(GrantsAllowedTools(s), c.grants) << c.source;
  }
}

}  // namespace
}  // namespace quarn::skill
