/*
 * Tests the rules that replace old tool results with a short marker, triggered either by the
 * number of results or by the idle time since the last assistant message. The planners choose ids
 * and the projection applies a given list of ids; both return new messages and report the ids
 * cleared and the tokens freed. The last test runs the same inputs through the variants for shared
 * messages, which return replacements by index, and requires the same outcome. Most expected token
 * counts follow from about four bytes per token.
 */
#include "agent/context/compact/microcompact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context/compact/internal.h"
#include "agent/context/compact/state.h"
#include "fixtures.h"

namespace quarn::compact {
namespace {

using protocol::ReceivedMessage;
using testing::Assistant;
using testing::Json;
using testing::Msg;
using testing::ToolResult;
using testing::UserText;

// The content of the first tool result of a user message, as JSON.
std::string ResultContent(const ReceivedMessage& m) {
  // The content is encoded as JSON, so a plain text comes back with its quotes.
  return Json(m.Raw.Get("message").Get("content").At(0).Get("content"));
}

// One assistant message with a tool use per id, then one result message per id.
std::vector<ReceivedMessage> Turn(const std::vector<std::string>& ids, const char* name = "Bash",
                                  std::string_view timestamp = "") {
  std::vector<testing::ToolUseSpec> uses;
  for (const std::string& id : ids) uses.push_back({id, name});
  // The assistant message sits at index 0 and the results follow in the order of the ids, so the
  // result of the first id is at index 1. Assertions below rely on these positions.
  std::vector<ReceivedMessage> out = {Assistant(uses, "", "", "", timestamp)};
  for (const std::string& id : ids) out.push_back(ToolResult(id));
  return out;
}

// The fold over the comma operator appends the parts from left to right, so the arguments are
// given in conversation order.
template <class... V>
std::vector<ReceivedMessage> Concat(V... parts) {
  std::vector<ReceivedMessage> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// The marker carries its JSON quotes, so it can be compared with encoded content and also passed
// to ToolResult as content.
const char* const kCleared = "\"[Old tool result content cleared]\"";

TEST(ToolResultMicrocompact, KeepsTheMostRecent) {
  State s;
  std::vector<ReceivedMessage> six = Turn({"t1", "t2", "t3", "t4", "t5", "t6"});
  ToolResultMicrocompactPlan plan = s.PlanToolResultMicrocompact(six, 5, false);
  ASSERT_TRUE(plan.Cleared);
  EXPECT_EQ(plan.ClearedIDs, std::vector<std::string>{"t1"});
  // The text has 16 bytes, and at four bytes per token that frees 4.
  EXPECT_EQ(plan.TokensFreed, 4);  // "some output text"
  ASSERT_EQ(plan.Messages.size(), six.size());
  EXPECT_EQ(ResultContent(plan.Messages[1]), kCleared);
  EXPECT_EQ(ResultContent(plan.Messages[2]), R"("some output text")");
  // The given messages are left alone, and the new one decodes with the marker.
  EXPECT_EQ(ResultContent(six[1]), R"("some output text")");
  // The typed block must agree with the raw JSON, so the replaced message is decoded again and not
  // merely patched in Raw.
  EXPECT_EQ(plan.Messages[1].User()->Message.Content[0].Get<protocol::ToolResultBlock>()->Content,
            kCleared);

  // Five results do not exceed the five to keep, so nothing is cleared.
  EXPECT_FALSE(s.PlanToolResultMicrocompact(Turn({"t1", "t2", "t3", "t4", "t5"}), 5, false).Cleared);
  // keep 0 means 5.
  EXPECT_EQ(s.PlanToolResultMicrocompact(six, 0, false).ClearedIDs, std::vector<std::string>{"t1"});
  // A second run over the result clears nothing more.
  EXPECT_FALSE(s.PlanToolResultMicrocompact(plan.Messages, 5, false).Cleared);
  EXPECT_FALSE(s.PlanToolResultMicrocompact({}, 5, false).Cleared);
}

TEST(ToolResultMicrocompact, SparesTheCurrentTurn) {
  State s;
  std::vector<ReceivedMessage> messages =
      Concat(std::vector<ReceivedMessage>{UserText("first")}, Turn({"a1", "a2", "a3"}),
             std::vector<ReceivedMessage>{UserText("second"), UserText("reminder", true)},
             Turn({"a4", "a5"}));
  // The current turn begins at "second", as the reminder is a meta message and not a real prompt.
  // a4 and a5 are spared, and they also use up the keep of 1, so none of a1 to a3 is held back.
  ToolResultMicrocompactPlan spared = s.PlanToolResultMicrocompact(messages, 1, true);
  EXPECT_EQ(spared.ClearedIDs, (std::vector<std::string>{"a1", "a2", "a3"}));
  // Without sparing, a5 alone is kept as the most recent result.
  ToolResultMicrocompactPlan all = s.PlanToolResultMicrocompact(messages, 1, false);
  EXPECT_EQ(all.ClearedIDs, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  // Without a real prompt there is no current turn, so nothing is spared.
  std::vector<ReceivedMessage> noPrompt = Turn({"b1", "b2"});
  EXPECT_EQ(s.PlanToolResultMicrocompact(noPrompt, 1, true).ClearedIDs,
            std::vector<std::string>{"b1"});
}

TEST(ToolResultMicrocompact, CompactableNames) {
  struct Case {
    const char* name;
    bool compactable;
  };
  // Case and outer blanks do not matter, and forms with a hyphen or underscore pass, as
  // "file-read" and "web_fetch" show. Word order does count: "read_file" is refused.
  const Case cases[] = {
      {"Bash", true},       {" GREP ", true},     {"file-read", true}, {"FileEdit", true},
      {"web_fetch", true},  {"WebSearch", true},  {"shell", true},     {"PowerShell", false},
      {"Agent", false},     {"read_file", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCompactableToolName(c.name), c.compactable) << c.name;
    State s;
    // The newer Read result takes the single place to keep. x1 is therefore cleared exactly when
    // its tool is compactable; otherwise y1 is the only candidate and stays.
    std::vector<ReceivedMessage> messages = Concat(Turn({"x1"}, c.name), Turn({"y1"}, "Read"));
    EXPECT_EQ(s.PlanToolResultMicrocompact(messages, 1, false).Cleared, c.compactable) << c.name;
  }
}

TEST(ToolResultMicrocompact, BlockTypeCaseAndContentEstimates) {
  struct Case {
    const char* content;
    int64_t tokens;
  };
  // An image or a document counts as 2000 tokens and text as its trimmed bytes divided by four,
  // rounded up: 40 bytes and an image give 10 + 2000, and "abcd" with a document gives 2001. Bare
  // strings and numbers inside a list add nothing. An object is measured as key:value text, so
  // "a:bcd" has 5 bytes and gives 2.
  const Case cases[] = {
      {R"([{"type":"text","text":"0123456789012345678901234567890123456789"},{"type":"image"}])",
       2010},
      {R"([{"type":" TEXT ","text":"  abcd  "},{"type":"document"},"skipped",7])", 2001},
      {R"([{"type":"other","k":"vvvv"}])", 5},  // "k:vvvv,type:other": 17 bytes
      {R"("")", 0},
      {R"({"a":"bcd"})", 2},
      {R"(12345)", 2},
  };
  for (const Case& c : cases) {
    std::vector<ReceivedMessage> messages = {
        Assistant({{"t1"}}),
        Msg(std::string(R"({"type":"user","message":{"role":"user","content":[)"
                        R"({"type":"Tool_Result","tool_use_id":" t1 ","content":)") +
            c.content + "}]}}")};
    // The block's type is written in mixed case and its id is padded with blanks, yet the plain id
    // still finds it.
    ProjectedMicrocompact p = ProjectToolResultMicrocompact(messages, std::vector<std::string>{"t1"});
    EXPECT_EQ(p.TokensFreed, c.tokens) << c.content;
    EXPECT_EQ(p.ClearedIDs, std::vector<std::string>{"t1"});
    EXPECT_EQ(ResultContent(p.Messages[1]), kCleared) << c.content;
  }
}

TEST(ProjectToolResultMicrocompactTest, IdsAndNonCompactableTools) {
  std::vector<ReceivedMessage> messages = Concat(Turn({"a1"}, "Agent"), Turn({"r1", "r2"}, "Read"));
  ProjectedMicrocompact none = ProjectToolResultMicrocompact(messages, {});
  EXPECT_TRUE(none.ClearedIDs.empty());
  EXPECT_EQ(none.TokensFreed, 0);
  ASSERT_EQ(none.Messages.size(), messages.size());

  // The ids are trimmed, the blank one is ignored and the repeated r2 is cleared and counted once.
  std::vector<std::string> ids = {" r2 ", "a1", "", "r2"};
  ProjectedMicrocompact p = ProjectToolResultMicrocompact(messages, ids);
  EXPECT_EQ(p.ClearedIDs, std::vector<std::string>{"r2"});
  // Both replaced results count, 4 tokens each. The Agent result is thus included in the total
  // although its id is missing from ClearedIDs.
  EXPECT_EQ(p.TokensFreed, 8);
  EXPECT_EQ(ResultContent(p.Messages[1]), kCleared);  // the Agent result is cleared too
  EXPECT_EQ(ResultContent(p.Messages[3]), R"("some output text")");
  EXPECT_EQ(ResultContent(p.Messages[4]), kCleared);
}

TEST(TimeBasedMicrocompact, IdleGap) {
  const platform::Time now = platform::Date(2026, 3, 1, 12, 0, 0);
  auto at = [&](int minutesAgo) {
    return platform::FormatRFC3339Nano(now.Add(-minutesAgo * platform::Minute));
  };
  auto messages = [&](const std::string& ts) {
    // The last assistant message has a timestamp that cannot be parsed, so the idle time has to
    // come from the earlier one. A blank |ts| leaves no usable timestamp at all.
    return Concat(Turn({"t1", "t2"}, "Bash", ts), std::vector<ReceivedMessage>{Assistant({}, "done", "", "", "bad")});
  };
  State s;
  struct Case {
    std::string timestamp;
    bool enabled;
    bool cleared;
    int64_t idle;
  };
  // The zero gap passed below stands for 60 minutes, and the limit is inclusive: 60 clears and 59
  // does not. When nothing is cleared the idle time is reported as 0, even after 59 minutes.
  const Case cases[] = {
      {at(59), true, false, 0},
      {at(61), true, true, 61},
      {at(60), true, true, 60},
      {at(61), false, false, 0},
      {at(-5), true, false, 0},  // later than now
      {"", true, false, 0},      // no parsable timestamp at all
  };
  for (const Case& c : cases) {
    TimeBasedMicrocompactPlan p =
        s.PlanTimeBasedMicrocompact(messages(c.timestamp), now, c.enabled, platform::Duration(), 1);
    EXPECT_EQ(p.Cleared, c.cleared) << c.timestamp;
    EXPECT_EQ(p.IdleMinutes, c.idle) << c.timestamp;
    if (c.cleared) {
      EXPECT_EQ(p.ClearedIDs, std::vector<std::string>{"t1"});
    }
  }
  // The timestamp is trimmed, fractions are allowed, and a custom gap applies.
  std::string ts = " " + platform::FormatRFC3339Nano(now.Add(-10 * platform::Minute - platform::Millisecond)) + " ";
  TimeBasedMicrocompactPlan custom = s.PlanTimeBasedMicrocompact(messages(ts), now, true, 10 * platform::Minute, 1);
  EXPECT_TRUE(custom.Cleared);
  // The gap is 10 minutes and one millisecond; the idle time is cut to whole minutes.
  EXPECT_EQ(custom.IdleMinutes, 10);
}

// Over shared messages the rules clear what they clear over values, and a
// list that takes the replacements in their places is the projected list.
TEST(SharedMessageRules, AgreeWithTheRulesOverValues) {
  const platform::Time now = platform::Date(2026, 3, 1, 12, 0, 0);
  // 90 minutes lies beyond the default gap, so the rule based on time has something to clear as
  // well.
  const std::string old = platform::FormatRFC3339Nano(now.Add(-90 * platform::Minute));
  struct Case {
    const char* name;
    std::vector<ReceivedMessage> messages;
    std::vector<std::string> ids;
    int64_t keep;
  };
  // The ids feed the projection alone, while the planners choose their own from |keep|. Padded,
  // blank, unknown and non-compactable ids are included, as is an empty conversation.
  const std::vector<Case> cases = {
      {"oldest cleared", Turn({"t1", "t2", "t3", "t4", "t5", "t6"}, "Bash", old), {"t1", "t2"}, 5},
      {"current turn spared",
       Concat(Turn({"a1", "a2"}, "Read", old), std::vector<ReceivedMessage>{UserText("now")}, Turn({"a3"})),
       {" a3 ", "", "a1"}, 1},
      {"already cleared",
       Concat(std::vector<ReceivedMessage>{Assistant({{"c1"}, {"c2"}}, "", "", "", old)},
              std::vector<ReceivedMessage>{ToolResult("c1", kCleared), ToolResult("c2", kCleared)}),
       {"c1"}, 1},
      {"other tools", Concat(Turn({"g1"}, "Agent", old), Turn({"g2", "g3"}, "Grep", old)), {"g1", "g3"}, 1},
      {"nothing", {}, {"x"}, 1},
  };
  State s;
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<const ReceivedMessage>> shared;
    // Each message is copied into shared storage, so both variants start from equal input and
    // c.messages stays available for the comparison.
    for (const ReceivedMessage& m : c.messages) shared.push_back(std::make_shared<const ReceivedMessage>(m));

    ToolResultMicrocompactPlan plan = s.PlanToolResultMicrocompact(c.messages, c.keep, true);
    ToolResultClearingPlan clearing = s.PlanToolResultClearing(shared, c.keep, true);
    EXPECT_EQ(clearing.Cleared, plan.Cleared) << c.name;
    EXPECT_EQ(clearing.ClearedIDs, plan.ClearedIDs) << c.name;
    EXPECT_EQ(clearing.TokensFreed, plan.TokensFreed) << c.name;

    TimeBasedMicrocompactPlan timed = s.PlanTimeBasedMicrocompact(c.messages, now, true, platform::Duration(), c.keep);
    ToolResultClearingPlan timedClearing = s.PlanTimeBasedClearing(shared, now, true, platform::Duration(), c.keep);
    EXPECT_EQ(timedClearing.Cleared, timed.Cleared) << c.name;
    EXPECT_EQ(timedClearing.ClearedIDs, timed.ClearedIDs) << c.name;
    EXPECT_EQ(timedClearing.TokensFreed, timed.TokensFreed) << c.name;
    EXPECT_EQ(timedClearing.IdleMinutes, timed.IdleMinutes) << c.name;

    ProjectedMicrocompact projected = ProjectToolResultMicrocompact(c.messages, c.ids);
    // The last argument asks for the replacement messages; with false, further down, the same ids
    // and tokens are counted but no message is built.
    ClearedToolResults replaced = ClearToolResults(shared, c.ids, true);
    EXPECT_EQ(replaced.ClearedIDs, projected.ClearedIDs) << c.name;
    EXPECT_EQ(replaced.TokensFreed, projected.TokensFreed) << c.name;
    std::vector<ReceivedMessage> applied = c.messages;
    // Each index is a position in the shared list. Replacing in place keeps the length and order,
    // so messages that were not replaced can stay shared.
    for (const auto& [index, message] : replaced.Replacements) applied[index] = message;
    ASSERT_EQ(applied.size(), projected.Messages.size()) << c.name;
    // Comparing the raw JSON of every position also proves that no message outside the
    // replacements differs from the projection.
    for (size_t i = 0; i < applied.size(); ++i) EXPECT_EQ(Json(applied[i].Raw), Json(projected.Messages[i].Raw)) << c.name;

    ClearedToolResults counted = ClearToolResults(shared, c.ids, false);
    EXPECT_EQ(counted.ClearedIDs, projected.ClearedIDs) << c.name;
    EXPECT_EQ(counted.TokensFreed, projected.TokensFreed) << c.name;
    EXPECT_TRUE(counted.Replacements.empty()) << c.name;
  }
}

}  // namespace
}  // namespace quarn::compact
