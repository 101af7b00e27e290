/*
 * Checks a rough token estimate with tables of inputs and expected counts, working up from plain
 * text to content blocks, content and whole messages. Text costs its length in UTF-16 units
 * divided by a units-per-token figure, usually 4, and rounded; the higher levels find the text and
 * add up the parts. Some block rows compute their expected value with Rough, so they rely on the
 * first test holding.
 */
#include "provider/token/token.h"

#include <gtest/gtest.h>

namespace quarn::token {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

TEST(TokenTest, Rough) {
  struct Case {
    std::string text;
    int perToken;
    int64_t want;
  };
  std::string chinese;
  // Each character is three bytes in UTF-8 but one UTF-16 unit, so a hundred of them give 100 / 4
  // = 25; counting bytes would give 75.
  for (int i = 0; i < 100; ++i) chinese += "中";
  const std::vector<Case> cases = {
      {"", 4, 0},
      {"abcd", 4, 1},
      {"ab", 4, 1},  // 0.5 rounds away from zero
      {"a", 4, 0},
      {"abcdefghij", 4, 3},  // 2.5 rounds away from zero
      {"abcdefghij", 0, 3},  // below 1 per token means 4
      {"abcdefghij", -2, 3},
      {"\xF0\x9F\x98\x80", 1, 2},  // one emoji is two UTF-16 units
      {"\xF0\x9F\x98\x80", 4, 1},
      {chinese, 4, 25},
      {"\xff\xfe", 1, 2},  // each invalid byte is one replacement character
      {"abcdef", 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rough(c.text, c.perToken), c.want) << c.text << " / " << c.perToken;
  }
}

TEST(TokenTest, FileTypes) {
  struct Case {
    std::string type;
    int want;
  };
  // The type is trimmed, lower-cased and stripped of one leading dot, so "..json" is no longer
  // recognised and gets the default of 4.
  for (const Case& c : std::vector<Case>{{".JSONL", 2}, {"json", 2}, {" .jsonc ", 2}, {"json5", 4},
                                         {"", 4}, {"..json", 4}, {"md", 4}}) {
    EXPECT_EQ(BytesPerTokenForFileType(c.type), c.want) << c.type;
  }
  EXPECT_EQ(RoughForFileType("abcdef", ".json"), 3);
  // Six characters at 4 per token are 1.5, rounded up to 2; as JSON, at 2 per token, they make 3.
  EXPECT_EQ(RoughForFileType("abcdef", "txt"), 2);
}

TEST(TokenTest, Blocks) {
  struct Case {
    std::string name;
    Value block;
    int64_t want;
  };
  // Images and documents cost a flat 2000 whatever their size; by length, the 100000 characters of
  // data would make 25000. A tool call counts its name plus its input as JSON, with "{}" for a
  // missing input. Unknown or untyped blocks count as their whole JSON, with "<" left unescaped:
  // 11 characters / 4 gives 3, where escaping would make it 21 and give 5.
  const std::vector<Case> cases = {
      {"absent", Value(), 0},
      {"bare text", Value("abcdefgh"), 2},
      {"text", Object{{"type", "text"}, {"text", "abcdefgh"}}, 2},
      {"text number", Object{{"type", "text"}, {"text", Value::Number("12345678")}}, 2},
      {"text not a text", Object{{"type", "text"}, {"text", true}}, 0},
      {"image", Object{{"type", "image"}, {"source", Object{{"data", std::string(100000, 'x')}}}}, 2000},
      {"document", Object{{"type", "document"}}, 2000},
      {"thinking", Object{{"type", "thinking"}, {"thinking", "abcd"}}, 1},
      {"redacted", Object{{"type", "redacted_thinking"}, {"data", "abcdefgh"}}, 2},
      {"tool use without input", Object{{"type", "tool_use"}, {"name", "Read"}}, Rough("Read{}", 4)},
      {"tool use", Object{{"type", "tool_use"}, {"name", "Bash"}, {"input", Object{{"command", "ls"}}}},
       Rough(R"(Bash{"command":"ls"})", 4)},
      {"tool result text", Object{{"type", "tool_result"}, {"content", "abcdefgh"}}, 2},
      {"tool result blocks",
       Object{{"type", "tool_result"},
              {"content", List{Object{{"type", "text"}, {"text", "abcd"}}, Object{{"type", "image"}}}}},
       2001},
      {"unknown type", Object{{"type", "x"}}, Rough(R"({"type":"x"})", 4)},
      {"no type", Object{{"a", "<b>"}}, Rough(R"({"a":"<b>"})", 4)},
      {"number", Value(12345678), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoughForBlock(c.block), c.want) << c.name;
  }
}

// Content counts only as a string or a list; a lone block outside a list gives 0. Bare strings
// inside a list count as text, so "abcd" and an image make 1 + 2000. Lists built from objects or
// from strings are treated alike.
TEST(TokenTest, Content) {
  EXPECT_EQ(RoughForContent(Value()), 0);
  EXPECT_EQ(RoughForContent(Value(12)), 0);
  EXPECT_EQ(RoughForContent(Object{{"type", "text"}, {"text", "abcd"}}), 0);
  EXPECT_EQ(RoughForContent(Value("abcdefgh")), 2);
  EXPECT_EQ(RoughForContent(List{"abcd", Object{{"type", "image"}}}), 2001);
  EXPECT_EQ(RoughForContent(Value::ObjectListOf({Object{{"type", "document"}}})), 2000);
  EXPECT_EQ(RoughForContent(Value::StringListOf({"abcd", "abcdefgh"})), 3);
}

TEST(TokenTest, Messages) {
  const Value blocks = List{Object{{"type", "text"}, {"text", "abcdefgh"}}};
  struct Case {
    std::string name;
    Value message;
    int64_t want;
  };
  // Content is looked for under message, then in the message under raw or user. A holder that is
  // not an object is passed over, but a content that is present ends the search even when null.
  // System messages cost nothing. In an attachment the messages list comes before the single
  // message, and entries that are not objects are skipped: 1 + 2 = 3.
  const std::vector<Case> cases = {
      {"user", Object{{"type", "user"}, {"message", Object{{"content", "abcdefgh"}}}}, 2},
      {"assistant blocks", Object{{"type", "assistant"}, {"message", Object{{"content", blocks}}}}, 2},
      {"under raw",
       Object{{"type", "user"}, {"raw", Object{{"message", Object{{"content", "abcdefghabcd"}}}}}}, 3},
      {"under user", Object{{"type", "user"}, {"user", Object{{"message", Object{{"content", "abcd"}}}}}}, 1},
      // A present content wins even when it is null.
      {"null content first",
       Object{{"type", "user"},
              {"message", Object{{"content", Value()}}},
              {"raw", Object{{"message", Object{{"content", "abcd"}}}}}},
       0},
      {"message not an object",
       Object{{"type", "user"}, {"message", "x"}, {"raw", Object{{"message", Object{{"content", "abcd"}}}}}}, 1},
      {"system", Object{{"type", "system"}, {"message", Object{{"content", "abcdefgh"}}}}, 0},
      {"not a map", Value("abcdefgh"), 0},
      {"attachment messages",
       Object{{"type", "attachment"},
              {"attachment",
               Object{{"messages", List{Object{{"content", "abcd"}}, "ignored", Object{{"content", blocks}}}},
                      {"message", Object{{"content", "not used"}}}}}},
       3},
      {"attachment message",
       Object{{"type", "attachment"}, {"attachment", Object{{"message", Object{{"content", "abcdefgh"}}}}}}, 2},
      {"attachment without map", Object{{"type", "attachment"}, {"attachment", "x"}}, 0},
  };
  // Collects every row so that the total for the list can be checked against the sum of the single
  // estimates.
  std::vector<Value> all;
  int64_t sum = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(RoughForAnyMessage(c.message), c.want) << c.name;
    all.push_back(c.message);
    sum += c.want;
  }
  EXPECT_EQ(RoughForAnyMessages(all), sum);
  // No content anywhere gives a null pointer, which keeps it apart from a content that is present
  // but null.
  EXPECT_EQ(messageContent(Object{{"type", "user"}}), nullptr);
}

}  // namespace
}  // namespace quarn::token
