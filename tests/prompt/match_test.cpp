#include <gtest/gtest.h>

#include <filesystem>

#include "prompt/internal.h"
#include "support/temp_dir.h"
#include "prompt/instruction_tree.h"

namespace quarn::prompt {
namespace {

using Strings = std::vector<std::string>;

struct MatchTree : InstructionTree {
  Runtime runtime;
  MatchTree() { project = "w"; }

  Strings match(std::string_view rel, const LoadOptions& o) const {
    Strings out;
    for (const auto& f : runtime.Match(p(rel), o)) out.push_back(f.Path);
    return out;
  }
  Strings match(std::string_view rel) const { return match(rel, options()); }
};

TEST(InstructionMatchTest, NestedAndConditionalRules) {
  MatchTree t;
  t.write("managed/.quarn/rules/m.md", "---\npaths: src/**\n---\nmanaged src");
  t.write("config/rules/u.md", "---\npaths: \"**/*.ts\"\n---\nuser ts");
  t.write("w/AGENTS.md", "root, loaded at start");
  t.write("w/.quarn/rules/ts.md", "---\npaths: src/**/*.ts\n---\nts");
  t.write("w/.quarn/rules/plain.md", "plain, loaded at start");
  t.write("w/src/AGENTS.md", "src @../../outside.md @inner.md");
  t.write("w/src/inner.md", "inner");
  t.write("outside.md", "outside");
  t.write("w/src/a/AGENTS.local.md", "a local");
  t.write("w/src/a/.quarn/rules/any.md", "nested plain");
  t.write("w/src/a/.quarn/rules/b.md", "---\npaths: b.ts\n---\nnested b");
  t.write("w/lib/AGENTS.md", "lib");

  // Directly in the working directory: only conditional rules.
  EXPECT_EQ(t.match("w/x.ts"), (Strings{t.p("config/rules/u.md")}));
  // Two levels down: both directories, outer first, then the rules.
  EXPECT_EQ(t.match("w/src/a/b.ts"),
            (Strings{t.p("managed/.quarn/rules/m.md"), t.p("config/rules/u.md"), t.p("w/src/AGENTS.md"),
                     t.p("w/src/inner.md"), t.p("w/src/a/AGENTS.local.md"), t.p("w/src/a/.quarn/rules/any.md"),
                     t.p("w/src/a/.quarn/rules/b.md"), t.p("w/.quarn/rules/ts.md")}));
  // A sibling directory: no ts rule.
  EXPECT_EQ(t.match("w/lib/c.ts"), (Strings{t.p("config/rules/u.md"), t.p("w/lib/AGENTS.md")}));
  // Outside every root: nothing, though the user glob would match.
  EXPECT_TRUE(t.match("elsewhere/d.ts").empty());

  // Without project settings the nested AGENTS.md goes, its rules stay.
  LoadOptions o = t.options();
  o.AllowedSettingSources = {"localSettings"};
  EXPECT_EQ(t.match("w/src/a/b.ts", o),
            (Strings{t.p("managed/.quarn/rules/m.md"), t.p("w/src/a/AGENTS.local.md"),
                     t.p("w/src/a/.quarn/rules/any.md"), t.p("w/src/a/.quarn/rules/b.md"),
                     t.p("w/.quarn/rules/ts.md")}));

  testing::ScopedEnv off("QUARN_DISABLE_PROJECT_INSTRUCTIONS", "1");
  EXPECT_TRUE(t.match("w/src/a/b.ts").empty());
}

TEST(InstructionMatchTest, RootsAndLinks) {
  MatchTree t;
  t.write("w/extra/AGENTS.md", "extra root itself");
  t.write("w/extra/in/AGENTS.md", "below extra");
  t.write("secret.txt", "secret");
  t.dir.MakeDir("w/linked");
  std::filesystem::create_symlink(t.p("secret.txt"), t.p("w/linked/AGENTS.md"));
  LoadOptions o = t.options();
  o.AdditionalDirectories = {"extra"};
  // The additional directory inside the working directory is the longer root.
  EXPECT_EQ(t.match("w/extra/in/f.txt", o), (Strings{t.p("w/extra/in/AGENTS.md")}));
  // A nested AGENTS.md that links out of its directory is not read.
  EXPECT_TRUE(t.match("w/linked/f.txt").empty());
}

// Managed and user rules match the target relative to the project root, the
// project's own rules relative to their directory, even when the working
// directory lies deeper.
TEST(InstructionMatchTest, ManagedAndUserRulesAreRelativeToTheProjectRoot) {
  MatchTree t;
  t.write("managed/.quarn/rules/m.md", "---\npaths: pkg/lib/*.go\n---\nmanaged go");
  t.write("config/rules/u.md", "---\npaths: lib/*.go\n---\nuser go, never");
  t.write("w/pkg/.quarn/rules/p.md", "---\npaths: lib/*.go\n---\npackage go");
  LoadOptions o = t.options();
  o.WorkingDirectory = t.p("w/pkg");
  EXPECT_EQ(t.match("w/pkg/lib/a.go", o),
            (std::vector<std::string>{t.p("managed/.quarn/rules/m.md"), t.p("w/pkg/.quarn/rules/p.md")}));
}

}  // namespace
}  // namespace quarn::prompt
