/*
 * Checks which sed commands pass without approval, first through validateSedConstraints on whole
 * parsed commands, then through the allowlist on single sed calls. Nothing is run or edited.
 */
#include "tool/builtin/bash/safety/sed_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::bash {
namespace {

// acceptEdits is the mode handed to the check, and pass is whether the command gets through
// without approval.
struct SedCase {
  std::string command;
  bool acceptEdits;
  bool pass;
};

TEST(BashSedConstraintsTest, Table) {
  // Neither mode includes the other. Without acceptEdits, line printing with -n and numeric
  // addresses passes, as does a substitution that names no file. With it, a substitution may name
  // a file or use -i, but "sed -n '1p' file" no longer passes.
  const std::vector<SedCase> cases = {
      {"sed -n '1,5p' file", false, true},
      {"sed -n '1p;3p' a b", false, true},
      {"sed -n -E '10p' file", false, true},
      {"sed -n '$p' file", false, false},
      {"sed -n '/x/p' file", false, false},
      {"sed '1,5p' file", false, false},
      {"sed -n 1p file -e 2p", false, false},
      {"sed 's/a/b/g'", false, true},
      {"cat f | sed 's/a/b/g'", false, true},
      {"sed 's/a/b/g' file", false, false},
      {"sed -i 's/a/b/' file", false, false},
      {"sed -i 's/a/b/g' file", true, true},
      {"sed 's/a/b/2' file", true, true},
      {"sed -i.bak 's/a/b/' file", true, true},
      {"sed -n '1p' file", true, false},
      {"sed -i 's/a/b/w out' file", true, false},
      {"sed -i 's/a/b/;s/c/d/' file", true, false},
      {"sed -i 's|a|b|' file", true, false},
      {"sed -ew 's/a/b/'", true, false},
      {"sedx 's/a/b/' file", false, true},
      {"sed\t-n '1p' f", false, false},
      {"timeout 5 sed -n '1p' f", false, true},
      {"ls && sed 's/a/b/' f", false, false},
  };
  for (const auto& c : cases) {
    auto r = validateSedConstraints(ParsedCommand(c.command), c.acceptEdits);
    EXPECT_EQ(r.has_value(), c.pass) << c.command << " acceptEdits " << c.acceptEdits;
    if (!r) {
      EXPECT_EQ(r.error().message(), kSedNeedsApproval);
    }
  }
}

TEST(BashSedConstraintsTest, DangerousExpressionsAreNeverAllowed) {
  const std::vector<std::string> expressions = {
      "1~2p", ",5p", "1,+3p", "$!d", "w out", "1e", "s/a/b/e", "s/a/b/ w x", "y/abc/xyz/w", "1{p}",
      "1p\n2p", "s/\xc3\xa9/e/", "s#a#b#w", "s/a/b/W", "1 w out", "/x/ w out", "e ls"};
  // Each expression is tried in both modes, with -n and without, so that one refused as a print
  // command cannot slip through as an edit.
  for (const auto& e : expressions) {
    EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed -n '" + e + "'", false)) << e;
    EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed '" + e + "'", true)) << e;
  }
  EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed 's#a#b#'", false));
  EXPECT_TRUE(SedCommandIsAllowedByAllowlist("sed -E 's/a(b)/\\1/g'", false));
  // A tab after sed is refused although the shell would split there just the same.
  EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed\t-n 1p f", false));
  EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed -e", false));
  EXPECT_FALSE(SedCommandIsAllowedByAllowlist("sed -n '1p", false));
}

}  // namespace
}  // namespace quarn::bash
