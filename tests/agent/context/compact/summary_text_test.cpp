/*
 * Checks how tagged summary text is reduced to plain text, and how the result is wrapped into a
 * user message with optional transcript, preserved-messages and instruction sentences after it.
 */
#include "agent/context/compact/summary_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::compact {
namespace {

TEST(FormatCompactSummaryTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the first block of each tag is handled: a second analysis or summary pair stays as
  // literal text, and so does an unclosed analysis. Runs of blank lines shrink to one and the ends
  // are trimmed.
  const Case cases[] = {
      {"<analysis>think\nhard</analysis>\n<summary>\n\nthe gist\n\n</summary>", "Summary:\nthe gist"},
      {"<analysis>one</analysis>A<analysis>two</analysis>", "A<analysis>two</analysis>"},
      {"x\n\n\n\ny\n\nz\n", "x\n\ny\n\nz"},
      {"  plain  ", "plain"},
      {"<summary>a</summary> and <summary>b</summary>", "Summary:\na and <summary>b</summary>"},
      {"before <summary> s </summary> after", "before Summary:\ns after"},
      {"<analysis>unclosed", "<analysis>unclosed"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCompactSummary(c.in), c.out) << c.in;
}

TEST(BuildCompactUserSummaryMessageTest, Sections) {
  const std::string plain = BuildCompactUserSummaryMessage("<summary>S</summary>", false, "  ", false);
  // The wording of the opening is left free: it must be nonempty and end at the first blank line.
  // The blank path "  " adds no transcript sentence, so nothing but the summary follows.
  const size_t split = plain.find("\n\n");
  ASSERT_NE(split, std::string::npos);
  const std::string opening = plain.substr(0, split);
  EXPECT_FALSE(opening.empty());
  EXPECT_EQ(plain, opening + "\n\nSummary:\nS");

  const std::string all = BuildCompactUserSummaryMessage("<summary>S</summary>", true, " /t/x.jsonl ", true);
  ASSERT_TRUE(all.starts_with(plain + "\n\n"));
  std::string rest = all.substr(plain.size() + 2);
  // The transcript sentence ends with the trimmed path.
  size_t pathEnd = rest.find("/t/x.jsonl\n\n");
  ASSERT_NE(pathEnd, std::string::npos) << rest;
  rest = rest.substr(pathEnd + std::string("/t/x.jsonl\n\n").size());
  ASSERT_TRUE(rest.starts_with("Recent messages are preserved verbatim.\n")) << rest;
  rest = rest.substr(std::string("Recent messages are preserved verbatim.\n").size());
  EXPECT_FALSE(rest.empty());
  EXPECT_EQ(rest.find('\n'), std::string::npos);

  // The instruction follows directly on the next line.
  const std::string suppressed = BuildCompactUserSummaryMessage("S", true, "", false);
  ASSERT_TRUE(suppressed.starts_with(opening + "\n\nS\n"));
  // The prefix checked above is the opening plus four characters (two newlines, S, newline), so
  // this index holds the first character of the instruction.
  EXPECT_NE(suppressed[opening.size() + 4], '\n');
}

}  // namespace
}  // namespace quarn::compact
