/*
 * Pins down the table of built-in tools, the lookup of the tools visible by default and the filter
 * that drops shell tools. DefaultBuiltinDefinitions gives the rows as plain data, and
 * DefaultVisible and DefaultVisibleRank judge by the name alone. FilterBuiltinDefinitions takes
 * such rows with a ShellCapabilities, which the last test gets from CurrentShellCapabilities for a
 * given environment map or builds by hand. That lookup also reads the process environment, so the
 * order of the ScopedEnv objects in the last test matters.
 */
#include "tool/defaults/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "support/temp_dir.h"

namespace quarn::defaults {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

bool hasName(const std::vector<tool::Definition>& defs, std::string_view name) {
  return std::any_of(defs.begin(), defs.end(), [&](const auto& d) { return d.Name == name; });
}

TEST(DefaultsTest, TableHoldsFortyToolsWithTheirRows) {
  auto defs = DefaultBuiltinDefinitions();
  ASSERT_EQ(defs.size(), 40u);
  EXPECT_EQ(defs.front().Name, "Agent");
  EXPECT_EQ(defs.back().Name, "SyntheticOutput");
  std::set<std::string> names;
  for (const auto& d : defs) {
    names.insert(d.Name);
    EXPECT_EQ(d.Source, "builtin") << d.Name;
    // A row carries neither handler nor schema at this stage, so it can't be called as it comes
    // from the table.
    EXPECT_FALSE(d.Handler) << d.Name;
    EXPECT_TRUE(d.InputSchema.IsNull()) << d.Name;
    EXPECT_FALSE(d.Description.empty()) << d.Name;
  }
  // The set drops repeats, so 40 names from 40 rows means that no two rows share one.
  EXPECT_EQ(names.size(), 40u);

  // Returns a copy of the row. The iterator is dereferenced unchecked, so ask only for names the
  // table holds.
  auto find = [&](std::string_view name) {
    return *std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.Name == name; });
  };
  auto bash = find("Bash");
  EXPECT_TRUE(bash.RequiresPermission && bash.CancelSiblingsOnError);
  EXPECT_FALSE(bash.ConcurrencySafe);
  EXPECT_EQ(bash.InterruptBehavior, "cancel");
  EXPECT_EQ(bash.Annotations.Get("diredizar/maxResultSizeChars"), jsonvalue::Value(30000));
  EXPECT_FALSE(bash.Annotations.Has("readOnlyHint"));

  auto read = find("Read");
  EXPECT_EQ(read.Annotations.Get("readOnlyHint"), jsonvalue::Value(true));
  EXPECT_FALSE(read.Annotations.Has("diredizar/maxResultSizeChars"));

  auto skill = find("Skill");
  // The size limit can stand under either of two key prefixes. Skill has only the quarn one, Bash
  // has the diredizar one, and ToolSearch has both with different values, 100000 and 0.
  EXPECT_EQ(skill.Annotations.Get("quarn/maxResultSizeChars"), jsonvalue::Value(100000));
  EXPECT_FALSE(skill.Annotations.Has("diredizar/maxResultSizeChars"));
  EXPECT_TRUE(skill.Annotations.Has("quarn/searchHint"));

  auto search = find("ToolSearch");
  EXPECT_EQ(search.Annotations.Get("diredizar/maxResultSizeChars"), jsonvalue::Value(100000));
  EXPECT_EQ(search.Annotations.Get("quarn/maxResultSizeChars"), jsonvalue::Value(0));
  EXPECT_FALSE(search.Annotations.Has("diredizar/searchHint"));

  auto result = find("read_result");
  EXPECT_TRUE(result.IsRead);
  EXPECT_EQ(result.Annotations.Get("idempotentHint"), jsonvalue::Value(true));
  EXPECT_EQ(result.Annotations.Get("openWorldHint"), jsonvalue::Value(false));
  EXPECT_EQ(result.Annotations.Get("diredizar/alwaysLoad"), jsonvalue::Value(true));

  auto structured = find("StructuredOutput");
  auto synthetic = find("SyntheticOutput");
  // These two rows have to agree in description and annotations, so a change to one belongs in the
  // other too.
  EXPECT_TRUE(structured.Hidden && synthetic.Hidden);
  EXPECT_FALSE(structured.ModelInputSchema);
  EXPECT_EQ(structured.Description, synthetic.Description);
  EXPECT_EQ(structured.Annotations, synthetic.Annotations);
  EXPECT_EQ(synthetic.Annotations.Get("openWorldHint"), jsonvalue::Value(false));
}

TEST(DefaultsTest, EachCallGivesItsOwnAnnotations) {
  auto first = DefaultBuiltinDefinitions();
  auto second = DefaultBuiltinDefinitions();
  // The write must not reach a table made before it or one made after it, which shared annotation
  // objects would allow.
  first[0].Annotations.Set("changed", true);
  EXPECT_FALSE(second[0].Annotations.Has("changed"));
  EXPECT_FALSE(DefaultBuiltinDefinitions()[0].Annotations.Has("changed"));
}

// Names are neither trimmed nor case-folded, and a row in the table, such as StructuredOutput, may
// still be invisible by default.
TEST(DefaultsTest, DefaultVisibilityComparesExactly) {
  struct Case {
    std::string_view name;
    bool visible;
  } cases[] = {{"Bash", true},       {"bash", false},      {" Bash", false},
               {"Glob", false},      {"TodoWrite", false}, {"StructuredOutput", false},
               {"read_result", true}, {"PowerShell", true}, {"ToolSearch", true}};
  for (const auto& c : cases) EXPECT_EQ(DefaultVisible(c.name), c.visible) << c.name;
  EXPECT_EQ(DefaultVisibleRank("Agent"), 0);
  // An unknown name gets a large rank and not a negative one, so it sorts behind Agent at 0.
  EXPECT_EQ(DefaultVisibleRank("nope"), 17);
  int ranked = 0;
  // Counting over the real table makes the total fall short if a visible name loses its row.
  for (const auto& d : DefaultBuiltinDefinitions()) ranked += DefaultVisible(d.Name) ? 1 : 0;
  EXPECT_EQ(ranked, kDefaultVisibleCount);
}

TEST(DefaultsTest, ShellGatesFollowCapabilitiesAndEnvironment) {
  TempDir dir;
  auto pwsh = dir.WriteFile("bin/pwsh", "#!/bin/sh\n");
  // The stub needs the executable bit for a PATH search to accept it as a program.
  ASSERT_EQ(chmod(pwsh.c_str(), 0755), 0);
  const std::string path = dir.Join("bin").string();
  auto defs = DefaultBuiltinDefinitions();

  ScopedEnv use(std::string(kUsePowerShellToolEnv), std::nullopt);
  env::Map noPwsh{{"PATH", "/nonexistent"}, {std::string(kUsePowerShellToolEnv), "yes"}};
  // Asking for PowerShell is not enough when PATH leads to no pwsh, so one of the 40 rows goes.
  EXPECT_EQ(FilterBuiltinDefinitions(defs, CurrentShellCapabilities(noPwsh)).size(), 39u);

  env::Map yes{{"PATH", path}, {std::string(kUsePowerShellToolEnv), "yes"}};
  auto kept = FilterBuiltinDefinitions(defs, CurrentShellCapabilities(yes));
  EXPECT_EQ(kept.size(), 40u);
  EXPECT_TRUE(hasName(kept, "PowerShell"));

  ScopedEnv processOn(std::string(kUsePowerShellToolEnv), "1");
  // A blank entry in the map still counts as an answer and hides the 1 set in the process, which
  // gives 39. With the key absent, as in fromProcess, the process value applies and all 40 stay.
  env::Map blank{{"PATH", path}, {std::string(kUsePowerShellToolEnv), ""}};
  auto dropped = FilterBuiltinDefinitions(defs, CurrentShellCapabilities(blank));
  EXPECT_EQ(dropped.size(), 39u);
  EXPECT_FALSE(hasName(dropped, "PowerShell"));
  EXPECT_TRUE(hasName(dropped, "Bash"));
  env::Map fromProcess{{"PATH", path}};
  EXPECT_EQ(FilterBuiltinDefinitions(defs, CurrentShellCapabilities(fromProcess)).size(), 40u);

  // Built by hand, so the Windows outcome can be checked on another system. PowerShell stays here
  // although the map says 0.
  ShellCapabilities windows{"windows", false, env::Map{{std::string(kUsePowerShellToolEnv), "0"}},
                            true};
  auto win = FilterBuiltinDefinitions(defs, windows);
  EXPECT_FALSE(hasName(win, "Bash"));
  EXPECT_TRUE(hasName(win, "PowerShell"));

  // Gates are keyed by name: a foreign Bash is gated too, other tools pass.
  tool::Definition foreign;
  foreign.Name = "Bash";
  tool::Definition other;
  other.Name = "Custom";
  auto foreignKept = FilterBuiltinDefinitions({foreign, other}, windows);
  ASSERT_EQ(foreignKept.size(), 1u);
  EXPECT_EQ(foreignKept[0].Name, "Custom");
}

}  // namespace
}  // namespace quarn::defaults
