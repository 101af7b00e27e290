/*
 * Checks the built-in summary template, the test for a summary that still holds nothing but its
 * template, and the shortening of long sections before compaction. IsEmpty ignores surrounding
 * whitespace on both sides of its comparison.
 */
#include "memory/summary/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::summary {
namespace {

TEST(SummaryText, TemplateAndEmptiness) {
  const std::string_view t = BuiltinTemplate();
  EXPECT_TRUE(t.starts_with("\n# Session Title\n_"));
  EXPECT_TRUE(t.ends_with("_\n"));
  size_t sections = 0;
  // The template begins with a line feed, so the first header matches at position 0 like the
  // others.
  for (size_t at = t.find("\n# "); at != std::string_view::npos; at = t.find("\n# ", at + 1)) ++sections;
  EXPECT_EQ(sections, 10u);
  EXPECT_TRUE(IsEmpty("\n\n" + std::string(t) + "\n\n"));
  EXPECT_TRUE(IsEmpty(t, ""));
  EXPECT_FALSE(IsEmpty(std::string(t) + "\nreal notes"));
  EXPECT_TRUE(IsEmpty(" # Mine ", "# Mine\n"));
  EXPECT_FALSE(IsEmpty(t, "# Mine"));
}

TEST(SummaryText, TruncateForCompactCutsLongSectionsAtWholeLines) {
  const std::string line(99, 'x');  // 100 bytes with its line feed
  std::string longBody;
  for (int i = 0; i < 90; ++i) longBody += (i ? "\n" : "") + line;  // 8999 bytes
  const std::string content = "intro " + std::string(9000, 'p') + "\n# Long\n" + longBody + "\n# Short\nbrief";
  auto [text, truncated] = TruncateForCompact(content);
  EXPECT_TRUE(truncated);
  std::string kept;
  // Eighty lines of 100 bytes fill the 8000-byte limit exactly. The text before the first header
  // is longer than that and stays whole.
  for (int i = 0; i < 80; ++i) kept += line + "\n";
  EXPECT_EQ(text, "intro " + std::string(9000, 'p') + "\n# Long\n" + kept + "\n[... section truncated for length ...]\n# Short\nbrief");

  // At the limit nothing is cut.
  std::string exact(8000, 'y');
  auto [same, cut] = TruncateForCompact("# S\n" + exact);
  EXPECT_FALSE(cut);
  EXPECT_EQ(same, "# S\n" + exact);
}

}  // namespace
}  // namespace quarn::summary
