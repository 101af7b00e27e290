/*
 * Checks the rough token count that stands in where no reported usage exists. Text is counted by
 * length, structured content is first rendered to a compact string and then counted the same way,
 * and message estimates add up their blocks. The last test joins both sources: it takes the newest
 * usable reported figure and adds estimates for the messages it does not cover.
 */
#include "agent/context/compact/token_estimate.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/context/compact/internal.h"
#include "fixtures.h"

namespace quarn::compact {
namespace {

using protocol::ReceivedMessage;
using testing::Assistant;
using testing::Msg;
using testing::Obj;
using testing::Parse;

TEST(TokenEstimate, TextAndRendering) {
  struct Case {
    const char* text;
    int64_t tokens;
  };
  // Text is trimmed, then counted as one token per four bytes, rounded up: "abcde" is 5 bytes and
  // gives 2, while "  abcd  " gives 1.
  const Case cases[] = {{"", 0}, {"   ", 0}, {"a", 1}, {"abcde", 2}, {"  abcd  ", 1}, {"abcdefgh", 2}};
  for (const Case& c : cases) EXPECT_EQ(estimateTextTokens(c.text), c.tokens) << c.text;

  EXPECT_EQ(mustStringify(jsonvalue::Value()), "");
  // Keys are rendered in sorted order so that equal objects give equal text. Null renders as
  // nothing, which leaves the bare "c:", and nested lists are flattened with commas and no
  // brackets.
  EXPECT_EQ(mustStringify(Parse(R"({"b":[1,"x",true],"a":{"c":null}})")), "a:c:,b:1,x,true");
  // A parsed number keeps its source spelling, including the trailing zero, so its length matches
  // the text that was received.
  EXPECT_EQ(mustStringify(Parse("2.50")), "2.50");
  EXPECT_EQ(mustStringify(jsonvalue::Value(0.5)), "0.5");
}

TEST(TokenEstimate, TokenCountFromUsage) {
  // Cache tokens count beside input and output: 10 + 5 + 2 = 17. In the next check the input count
  // is a string and is skipped, leaving 3.
  EXPECT_EQ(TokenCountFromUsage(Obj(R"({"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":2})")),
            17);
  EXPECT_EQ(TokenCountFromUsage(Obj(R"({"input_tokens":"10","cache_creation_input_tokens":3})")), 3);
  EXPECT_EQ(TokenCountFromUsage(jsonvalue::Object()), 0);
  // The two fields add up to 18 * 10^18, beyond the int64 range, so the sum must stop at the limit
  // instead of wrapping to the other sign.
  EXPECT_EQ(TokenCountFromUsage(Obj(R"({"input_tokens":9000000000000000000,"output_tokens":9000000000000000000})")),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TokenCountFromUsage(Obj(R"({"input_tokens":-9000000000000000000,"output_tokens":-9000000000000000000})")),
            std::numeric_limits<int64_t>::min());
}

TEST(TokenEstimate, RoughMessageTokensByKind) {
  struct Case {
    const char* name;
    const char* json;
    int64_t tokens;
  };
  // Images and documents cost a flat 2000, as their size cannot be read from text. The tool result
  // list adds its elements one by one: text 1, image 2000, redacted data 2, a nested tool use of
  // "N" plus "abc" 1, and a bare string 2. For attachments, prompt and message each take
  // precedence over content, and the long "z" strings would show up in the total if content were
  // added. System messages cost nothing.
  const Case cases[] = {
      {"user text", R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"abcde"}]}})", 2},
      {"empty text", R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]}})", 0},
      {"image", R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{}}]}})", 2000},
      {"document", R"({"type":"user","message":{"role":"user","content":[{"type":"document"}]}})", 2000},
      // "Bash" + "command:ls" = 14 bytes.
      {"tool use", R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})", 4},
      {"thinking", R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"abcdefgh"}]}})", 2},
      {"tool result list",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"abcd"},{"type":"image"},{"type":"redacted_thinking","data":"abcdefgh"},{"type":"tool_use","name":"N","input":"abc"},"abcde"]}]}})",
       1 + 2000 + 2 + 1 + 2},
      {"tool result string", R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"abcde"}]}})", 2},
      {"tool result empty", R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}})", 0},
      // Compared exactly: "Text" is another type, so the whole element counts
      // ("text:abcd,type:Text", 19 bytes).
      {"element type case", R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"Text","text":"abcd"}]}]}})", 5},
      // "id:abc,type:server_tool_use", 27 bytes.
      {"unknown block", R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"server_tool_use","id":"abc"}]}})", 7},
      {"attachment prompt", R"({"type":"attachment","attachment":{"type":"x","prompt":"abcde","content":"zzzzzzzzzzzz"}})", 2},
      {"attachment prompt list", R"({"type":"attachment","attachment":{"type":"x","prompt":[{"type":"text","text":"abcd"}]}})", 1},
      {"attachment message", R"({"type":"attachment","attachment":{"type":"x","message":"abcdefgh","content":"zzzzzzzzzzzz"}})", 2},
      {"attachment content", R"({"type":"attachment","attachment":{"type":"x","content":[{"type":"image"}]}})", 2000},
      {"system", R"({"type":"system","subtype":"status","status":"long long long text"})", 0},
  };
  for (const Case& c : cases) {
    std::vector<ReceivedMessage> one = {Msg(c.json)};
    EXPECT_EQ(RoughMessageTokens(one), c.tokens) << c.name;
  }
  // A user message without its payload counts the rendering of its raw object.
  ReceivedMessage bare;
  bare.Type = "user";
  bare.Raw = Obj(R"({"type":"user"})");  // "type:user"
  EXPECT_EQ(RoughMessageTokens(std::vector<ReceivedMessage>{bare}), 3);
  // The single-message function must agree with the list version on the same fallback.
  EXPECT_EQ(EstimateMessageTokens(bare), 3);
}

TEST(TokenEstimate, TokenCountWithEstimation) {
  ReceivedMessage text = testing::UserText("abcdefgh");  // 2 tokens
  std::vector<ReceivedMessage> none = {text, text};
  EXPECT_EQ(TokenCountWithEstimation(none), 4);

  const char* usage = R"({"input_tokens":100,"output_tokens":10})";
  std::vector<ReceivedMessage> withUsage = {text, Assistant({}, "abcd", "msg-1", usage), text, text};
  // The reported 110 covers everything up to and including the assistant message, so the first
  // text is not added again; just the two later texts add 2 each.
  EXPECT_EQ(TokenCountWithEstimation(withUsage), 110 + 4);

  // A synthetic model's usage is ignored.
  std::vector<ReceivedMessage> synthetic = {
      text, Assistant({}, "abcd", "msg-1", usage, "", " Synthetic "), text};
  // The model name is matched without regard to case or surrounding spaces. With its usage skipped
  // and no other present, the whole list is estimated.
  EXPECT_EQ(TokenCountWithEstimation(synthetic), 2 + 1 + 2);

  // The usage sits on the last part of a split response: everything after
  // the first part is estimated on top of it.
  std::vector<ReceivedMessage> split = {
      Assistant({}, "abcd", "msg-0", R"({"input_tokens":1})"),
      Assistant({}, "abcd", "msg-1"),
      text,
      Assistant({}, "abcd", "msg-1", usage),
      text,
  };
  // Starting after the first "msg-1" part, the text gives 2, the last part 1 and the final text 2.
  // The older usage of "msg-0" plays no role once a newer one is found.
  EXPECT_EQ(TokenCountWithEstimation(split), 110 + 2 + 1 + 2);
}

}  // namespace
}  // namespace quarn::compact
