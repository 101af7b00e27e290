// The skill listing within its character budget.

#include <gtest/gtest.h>

#include "skill/discovery.h"
#include "skill/internal.h"
#include "support/temp_dir.h"

namespace quarn::skill {
namespace {

// Checks how skills are presented to the model when space is short. A budget comes from an
// environment variable or the context window, each description is built and capped, and
// descriptions are then cut or dropped until the list fits, with bundled skills exempt. The last
// test runs the whole path from SKILL.md files to sorted entries.
ListingCandidate candidate(std::string name, std::string description, std::string source = "project") {
  return ListingCandidate{std::move(description), std::move(name), std::move(source)};
}

TEST(SkillListingTest, Budget) {
  testing::ScopedEnv a("QUARN_SKILL_TOOL_CHAR_BUDGET", std::nullopt);
  testing::ScopedEnv b("SLASH_COMMAND_TOOL_CHAR_BUDGET", std::nullopt);
  EXPECT_EQ(listingCharBudget(0), 8000);
  // The budget is 4 percent of the window, rounded down: 200000 gives 8000, 1000 gives 40, and 24
  // gives 0.96 and so 0. A window of 0 falls back to 8000.
  EXPECT_EQ(listingCharBudget(200000), 8000);
  EXPECT_EQ(listingCharBudget(24), 0);
  EXPECT_EQ(listingCharBudget(1000), 40);
  {
    // Zero is no valid budget, so the second variable is asked next; its 3000 then outranks the
    // window.
    testing::ScopedEnv zero("QUARN_SKILL_TOOL_CHAR_BUDGET", "0");
    testing::ScopedEnv slash("SLASH_COMMAND_TOOL_CHAR_BUDGET", " 3000 ");
    EXPECT_EQ(listingCharBudget(200000), 3000);
  }
  testing::ScopedEnv own("QUARN_SKILL_TOOL_CHAR_BUDGET", "+120");
  EXPECT_EQ(listingCharBudget(0), 120);
}

TEST(SkillListingTest, DescriptionsAndCuts) {
  LocalSkill s;
  s.Description = " Does it ";
  s.WhenToUse = " when asked ";
  EXPECT_EQ(listingDescription(s), "Does it - when asked");
  // At 251 characters the text is cut to 249 plus the ellipsis, 250 in all. The ellipsis counts as
  // one character, though it takes three bytes in UTF-8.
  s.Description = std::string(251, 'd');
  s.WhenToUse.clear();
  EXPECT_EQ(listingDescription(s), std::string(249, 'd') + "\u2026");
  s.Description = std::string(250, 'd');
  EXPECT_EQ(listingDescription(s), s.Description);

  testing::ScopedEnv budget("QUARN_SKILL_TOOL_CHAR_BUDGET", std::nullopt);
  testing::ScopedEnv slash("SLASH_COMMAND_TOOL_CHAR_BUDGET", std::nullopt);
  const std::string long_(60, 'x');
  // Three non-bundled skills of names "a", "b", "c": overhead 5 + 6 + 6 = 17.
  // Window 1925 -> budget 77 -> share (77 - 17) / 3 = 20.
  std::vector<ListingCandidate> three{candidate("a", long_), candidate("b", "short"), candidate("c", long_)};
  auto cut = formatListingWithinBudget(three, 1925);
  // A share of 20 leaves 19 characters and the ellipsis. It is also the smallest share that still
  // shows descriptions: at (76 - 17) / 3, rounded down to 19, even "short" is dropped.
  EXPECT_EQ(cut[0].Description, std::string(19, 'x') + "\u2026");
  EXPECT_EQ(cut[1].Description, "short");
  // Window 1900 -> budget 76 -> share 19: names only.
  auto names = formatListingWithinBudget(three, 1900);
  for (const auto& e : names) EXPECT_EQ(e.Description, "") << e.Name;
  // Bundled skills keep their descriptions and stay out of the share.
  std::vector<ListingCandidate> mixed{candidate("a", long_, "bundled"), candidate("b", long_)};
  auto kept = formatListingWithinBudget(mixed, 1900);
  EXPECT_EQ(kept[0].Description, long_);
  EXPECT_EQ(kept[1].Description, "");
  // With only bundled skills there is nobody to divide a share among, and even a budget of 4
  // leaves the texts whole.
  std::vector<ListingCandidate> bundled{candidate("a", long_, "bundled"), candidate("b", long_, "bundled")};
  EXPECT_EQ(formatListingWithinBudget(bundled, 100)[1].Description, long_);
  // Fitting: nothing is cut.
  EXPECT_EQ(formatListingWithinBudget(three, 200000)[0].Description, long_);
}

TEST(SkillListingTest, EntriesFromDisk) {
  testing::ScopedHome home;
  testing::ScopedEnv budget("QUARN_SKILL_TOOL_CHAR_BUDGET", std::nullopt);
  testing::ScopedEnv slash("SLASH_COMMAND_TOOL_CHAR_BUDGET", std::nullopt);
  testing::TempDir project;
  project.MakeDir(".git");
  project.WriteFile(".agents/skills/alpha/SKILL.md", "---\ndescription: lower\n---\nx");
  project.WriteFile(".agents/skills/Zeta/SKILL.md", "---\ndescription: upper\nwhen_to_use: always\n---\nx");
  project.WriteFile(".agents/skills/hidden/SKILL.md", "---\ndescription: h\ndisable-model-invocation: true\n---\nx");
  // With a blank description and an empty body there is no text to show, so the listing falls back
  // to "Skill".
  project.WriteFile(".agents/skills/blank/SKILL.md", "---\ndescription: '  '\n---\n\n");
  DiscoverConfig c;
  c.WorkingDirectory = project.str();
  c.Env = env::Map{};
  auto entries = New()->ListingEntries(c);
  // The auto-memory gate decides whether "remember" is listed, so it is removed before counting.
  std::erase_if(entries, [](const ListingEntry& e) { return e.Name == "remember"; });
  ASSERT_EQ(entries.size(), 3u);
  // Sorting goes by character code, which puts the capital in "Zeta" before "alpha".
  EXPECT_EQ(entries[0].Name, "Zeta");
  EXPECT_EQ(entries[0].Description, "upper - always");
  EXPECT_EQ(entries[1].Name, "alpha");
  EXPECT_EQ(entries[2].Name, "blank");
  EXPECT_EQ(entries[2].Description, "Skill");
  c.Disabled = true;
  EXPECT_TRUE(New()->ListingEntries(c).empty());
}

}  // namespace
}  // namespace quarn::skill
