/*
 * Checks the exact text returned by the query formatting helpers for shell words, string lists,
 * integers, file sizes, numeric attachment fields and message content. Most of the larger tests
 * run a table of input and expected text through one helper and stream the input or plain text
 * into the check, so a failing row names itself. Values come from Parse where the JSON source text
 * matters and from Value constructors where the C++ type matters. The tests share no state and can
 * run in any order.
 */
#include "agent/query/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "agent/query/internal.h"
#include "attachment_fixture.h"
#include "support/json.h"

namespace quarn::query {
namespace {

using quarn::testing::Parse;

TEST(ShellQuote, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("/usr/local/lib-2_x.y"), "/usr/local/lib-2_x.y");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, the
  // quote is added in double quotes, and the word is opened again: 'it' then "'" then 's'.
  EXPECT_EQ(shellQuote("it's"), R"('it'"'"'s')");
  for (char c : std::string_view(" \t\n'\"\\$&;|<>`*?()[]{}!")) {
    EXPECT_EQ(shellQuote(std::string("x") + c).front(), '\'') << int(c);
  }
  // A shell gives # and ~ their special meaning at the start of a word, so in mid-word they need
  // no quotes.
  EXPECT_EQ(shellQuote("a#b~c"), "a#b~c");
}

TEST(StringSliceFromAny, ListsAndSingles) {
  // Items are trimmed, blank ones dropped, the number 3 becomes its text, and the object is
  // skipped instead of failing the list.
  EXPECT_EQ(StringSliceFromAny(Parse(R"([" a ", "", 3, {"x":1}])")),
            (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(StringSliceFromAny(jsonvalue::Value(" b ")), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(StringSliceFromAny(Parse("[]")).empty());
  EXPECT_TRUE(StringSliceFromAny(Parse("null")).empty());
  EXPECT_TRUE(StringSliceFromAny(jsonvalue::Value::StringListOf({" ", ""})).empty());
}

TEST(FormatInt, GroupsOfThree) {
  // The lowest int64 has no positive counterpart in 64 bits, so grouping by negating first would
  // overflow; its row guards that.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},
      {12345, "12,345"}, {-12345, "-12,345"}, {-1000, "-1,000"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatInt(value), want) << value;
}

TEST(FormatFileSize, UnitsAndRounding) {
  const int64_t GiB = int64_t{1} << 30, TiB = int64_t{1} << 40;
  // The unit is picked before rounding: 1048575 is 1023.999 KB and prints as 1024 KB, not 1.0 MB.
  // Below ten units one decimal is kept, so 10239 gives 10.0 KB while 10240 gives 10 KB. 1280 is
  // exactly 1.25 KB and rounds to the even digit, 1.2.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {-5, "-5 B"},          {1023, "1023 B"},
      {1024, "1.0 KB"},     {1280, "1.2 KB"},      {1536, "1.5 KB"},
      {10239, "10.0 KB"},   {10240, "10 KB"},      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},  {5 * GiB, "5.0 GB"},   {2048 * TiB, "2048 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatFileSize(bytes), want) << bytes;
}

TEST(NumericAttachmentText, IntegersFractionsAndTexts) {
  struct Case {
    jsonvalue::Value Value;
    const char* Grouped;
    const char* Plain;
  };
  // Grouping applies to whole values that fit in int64, which includes 3000.0 and exactly -2^63.
  // Parsed numbers such as 1e3 and 0.50 keep their source spelling. A float32 is widened to double
  // first, hence the long digits of 0.1f. Absent and boolean values count as 0.
  const Case cases[] = {
      {Parse("1500"), "1,500", "1500"},
      {jsonvalue::Value(" 2500 "), "2,500", "2500"},
      {jsonvalue::Value(3000.0), "3,000", "3000"},
      {jsonvalue::Value(0.25), "0.25", "0.25"},
      // Whole but beyond the 64-bit range: the number itself, not a clamped one.
      {jsonvalue::Value(1e21), "1000000000000000000000", "1000000000000000000000"},
      {jsonvalue::Value(-0x1p63), "-9,223,372,036,854,775,808", "-9223372036854775808"},
      {jsonvalue::Value(-0x1p64), "-18446744073709552000", "-18446744073709552000"},
      {jsonvalue::Value::Float32(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {Parse("1e3"), "1e3", "1e3"},
      {Parse("0.50"), "0.50", "0.50"},
      {Parse("-9223372036854775808"), "-9,223,372,036,854,775,808", "-9223372036854775808"},
      {jsonvalue::Value(), "0", "0"},
      {jsonvalue::Value(true), "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numericAttachmentText(c.Value, true), c.Grouped) << c.Plain;
    EXPECT_EQ(numericAttachmentText(c.Value, false), c.Plain) << c.Plain;
  }
}

TEST(NumericAttachmentText, KeysOfAnAttachment) {
  const auto attachment = fixture::DecodedAttachment(R"({"type":"token_usage","used":1500})");
  const std::string_view keys[] = {"used", "total", "remaining"};
  // The result has one entry per key in key order; a missing key gives "0" instead of shortening
  // the list.
  EXPECT_EQ(NumericAttachmentTexts(attachment, keys),
            (std::vector<std::string>{"1500", "0", "0"}));
  EXPECT_EQ(NumericAttachmentValues(attachment, keys),
            (std::vector<std::string>{"1,500", "0", "0"}));
}

TEST(RenderMessageContent, TextOrBlocks) {
  EXPECT_EQ(renderMessageContent(jsonvalue::Value("  hi ")), "hi");
  // A block without a type still counts when it has text, while the image and the bare string are
  // skipped. Texts are trimmed before being joined by a newline.
  EXPECT_EQ(renderMessageContent(Parse(
                R"([{"type":"text","text":"a"},{"type":"image","data":"x"},{"text":"  b "},"c"])")),
            "a\nb");
  EXPECT_EQ(renderMessageContent(Parse(R"({"text":"a"})")), "");
  EXPECT_EQ(renderMessageContent(jsonvalue::Value()), "");
}

}  // namespace
}  // namespace quarn::query
