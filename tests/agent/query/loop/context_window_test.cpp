/*
 * Checks how the loop learns the size of the context window, reports its use and stops requests
 * that cannot fit. An overflow error from the provider lowers the observed window, and that value
 * then reaches the tools, the compaction settings and the usage report. The report relies on the
 * newest real usage in the conversation, or on the breakdown of the last recorded request when
 * there is none. The plain tests at the end pin down the token estimates, which work at four bytes
 * a token, rounded up.
 */
#include "agent/query/loop/context_window.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop_fixture.h"
#include "provider/errors.h"

namespace quarn::loop {
namespace {

using quarn::testing::Parse;

// Both numbers travel only in the message text, so its wording has to keep the form "actual >
// limit" for the loop to read them.
platform::Error Overflow(int64_t actual, int64_t limit) {
  return provider::NewAPIError(provider::APIError{
      .Provider = "diredizar",
      .StatusCode = 400,
      .Type = "invalid_request_error",
      .Message = fmt::format("prompt is too long: {} tokens > {} maximum", actual, limit)});
}

using ContextWindowTest = LoopFixture;

TEST_F(ContextWindowTest, ObservedWindowOnlyGoesDown) {
  // The steps run in order on one loop, so |want| is the window after all steps so far, not the
  // result of one error alone.
  struct Step {
    int64_t actual, limit, want;
  };
  // Default window 200000: a smaller limit lowers; a larger one, one not
  // below the configured window, or one not below the request changes nothing.
  std::vector<Step> steps = {{210000, 180000, 180000},
                             {210000, 190000, 180000},
                             {250000, 200000, 180000},
                             {170000, 175000, 180000},
                             {200000, 150000, 150000}};
  for (const auto& s : steps) {
    loop->observeProviderContextWindow(Overflow(s.actual, s.limit));
    EXPECT_EQ(loop->observedContextWindow(), s.want) << s.actual << " > " << s.limit;
    // With a window observed, the effective one follows it at every step.
    EXPECT_EQ(loop->effectiveContextWindow(), s.want);
  }
  // The tools are told of the lowered window too.
  EXPECT_EQ(tools->ContextWindow(), 150000);
  // An error of another kind leaves the observed window as it was.
  loop->observeProviderContextWindow(platform::Error("unrelated"));
  EXPECT_EQ(loop->observedContextWindow(), 150000);
}

TEST_F(ContextWindowTest, ReportUsesObservedWindowAndNewestRealUsage) {
  provider::Config model;
  // The padding shows that the report gives the model name trimmed.
  model.Model = " zadivo-grando-4-6 ";
  conversation->SetModel(model);
  loop->observeProviderContextWindow(Overflow(210000, 180000));
  auto settings = loop->autoCompactConfig(32000);
  // The compaction settings receive the observed window as text in their environment, not the
  // default of 200000.
  EXPECT_EQ(settings.Env.at("QUARN_MAX_CONTEXT_TOKENS"), "180000");

  Record(Msg(R"({"type":"user","uuid":"u1","session_id":"s","message":{"role":"user","content":"hello"}})"));
  Record(Msg(R"({"type":"assistant","uuid":"a1","session_id":"s","message":{"id":"m1","role":"assistant","model":"zadivo-grando-4-6",)"
             R"("content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":90000,"output_tokens":0}}})"));
  // The newest entry with usage, but its model is "synthetic", so its 5 tokens are skipped and
  // a1's 90000 are reported.
  Record(Msg(R"({"type":"assistant","uuid":"a2","session_id":"s","message":{"id":"m2","role":"assistant","model":"synthetic",)"
             R"("content":[{"type":"text","text":"API Error"}],"usage":{"input_tokens":5}}})"));
  auto report = loop->ContextUsage();
  EXPECT_EQ(report.Model, "zadivo-grando-4-6");
  EXPECT_EQ(report.MaxTokens, 180000);
  EXPECT_EQ(report.RawMaxTokens, 180000);
  ASSERT_TRUE(report.APIUsage);
  EXPECT_EQ(jsonvalue::IntValue(report.APIUsage->Get("input_tokens")), 90000);
  EXPECT_EQ(report.Percentage, contextUsagePercentage(report.TotalTokens, 180000));
  // 90000 of 180000 is exactly 50 percent. The bound is open upwards because messages after a1 may
  // add to the total.
  EXPECT_GE(report.Percentage, 50);
}

TEST_F(ContextWindowTest, BreakdownDecidesWithoutRealUsage) {
  // "Synthetic" with a capital is still no real model, so this conversation has no usage to
  // report.
  Record(Msg(R"({"type":"assistant","uuid":"a2","session_id":"s","message":{"id":"m2","role":"assistant","model":"Synthetic",)"
             R"("content":[{"type":"text","text":"API Error"}],"usage":{"input_tokens":5}}})"));
  provider::Request request;
  request.System = "0123456789";  // 10 bytes: 3 tokens
  // 4000 bytes at four to a token give the 1000 message tokens expected below.
  request.Messages = {{"user", jsonvalue::Value(std::string(4000, 'x')), "", {}}};
  request.Tools = {{.Name = "Read", .Description = "reads"}};
  // Has to come before ContextUsage(): with no real usage, the report is built from this recorded
  // request.
  loop->recordContextUsageRequest(request);
  auto report = loop->ContextUsage();
  EXPECT_FALSE(report.APIUsage);
  ASSERT_EQ(report.RequestBreakdown.SystemPromptSections.size(), 1u);
  EXPECT_EQ(report.RequestBreakdown.SystemPromptSections[0],
            (ContextUsageEntry{"System prompt", "dynamic", 3}));
  EXPECT_EQ(report.RequestBreakdown.MessageTokens, 1000);
  EXPECT_EQ(report.TotalTokens, contextUsageRequestTokens(report.RequestBreakdown));
  // No overflow was observed here, so the default window holds.
  EXPECT_EQ(report.MaxTokens, 200000);
}

TEST_F(ContextWindowTest, BlockingLimit) {
  provider::Request request;
  request.Model = "m";
  request.MaxTokens = 32000;
  // 760000 bytes are estimated at 190000 tokens, close enough to the 200000 window to be stopped.
  request.Messages = {{"user", jsonvalue::Value(std::string(4 * 190000, 'x')), "", {}}};
  // Automatic compaction on: the request goes out.
  EXPECT_FALSE(loop->blockingLimitAPIErrorMessage("s", false, request).has_value());

  Config off;
  // With automatic compaction off nothing would shrink the request, so the loop answers with an
  // error message of its own.
  off.AutoCompactEnabled = false;
  Build(off);
  auto message = loop->blockingLimitAPIErrorMessage("s", false, request);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->Assistant());
  EXPECT_EQ(message->Assistant()->Error, "invalid_request");
  EXPECT_EQ(quarn::testing::Json(message->Raw).find("Prompt is too long") != std::string::npos, true);
  // The same request passes when the second argument is true.
  EXPECT_FALSE(loop->blockingLimitAPIErrorMessage("s", true, request).has_value());

  // Compaction stays off, so the query source alone lets the request through; the padding shows
  // that it is trimmed.
  off.PromptCacheQuerySource = " compact ";
  Build(off);
  EXPECT_FALSE(loop->blockingLimitAPIErrorMessage("s", false, request).has_value());

  // Starts from a fresh configuration so that the "compact" source isn't carried over; now only
  // the short message can be the reason for passing.
  Config small = Config{};
  small.AutoCompactEnabled = false;
  Build(small);
  request.Messages = {{"user", jsonvalue::Value("short"), "", {}}};
  EXPECT_FALSE(loop->blockingLimitAPIErrorMessage("s", false, request).has_value());
}

TEST(ContextUsagePercentage, Rounding) {
  struct Case {
    int64_t tokens, window;
    double want;
  };
  // Halves round up: 1000 of 200000 is 0.5 and gives 1, while 999 gives 0. More than the window
  // stops at 100, and a window of 0 gives 0 instead of dividing by it.
  for (const auto& c : std::vector<Case>{{100000, 200000, 50}, {1, 1000000, 0}, {300, 200, 100},
                                          {1000, 200000, 1}, {999, 200000, 0}, {0, 100, 0},
                                          {5, 0, 0}})
    EXPECT_EQ(contextUsagePercentage(c.tokens, c.window), c.want) << c.tokens << "/" << c.window;
}

TEST(RoughTokens, BlocksAndMessages) {
  // The spaces around the text are not counted: 10 bytes are two and a half tokens, rounded up to
  // 3.
  EXPECT_EQ(TextTokens("  0123456789  "), 3);
  EXPECT_EQ(TextTokens(""), 0);
  struct Case {
    std::string block;
    int64_t want;
  };
  // Media cost a flat 2000 whatever their size. The tool call counts its name and its input as
  // escaped JSON: 4 + 14 = 18 bytes, so 5 tokens, where an unescaped "<" would give 13 bytes and
  // 4.
  std::vector<Case> cases = {
      {R"({"type":"text","text":"12345678"})", 2},
      {R"({"type":"image","source":{}})", 2000},
      {R"({"type":"document"})", 2000},
      {R"({"type":"thinking","thinking":"1234"})", 1},
      {R"({"type":"tool_use","name":"Bash","input":{"a":"<"}})", 5},  // Bash{"a":"\u003c"}
      {R"({"type":"tool_result","content":[{"type":"text","text":"12345"}]})", 2},
      {R"({"type":"redacted_thinking","data":"12345678"})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(providerBlockTokens(Parse(c.block)), c.want) << c.block;

  // A message with a blank role adds nothing, however long its text.
  std::vector<provider::Message> blankRole = {{" ", jsonvalue::Value("long text here"), "", {}}};
  EXPECT_EQ(ProviderRequestMessages(blankRole), 0);
}

TEST(ProviderRequestMessages, AnchorsAtTheFirstBlockOfTheAnswer) {
  // Input and output are both counted, 100 + 20 = 120.
  auto usage = quarn::testing::Obj(R"({"input_tokens":100,"output_tokens":20})");
  std::vector<provider::Message> messages = {
      {"user", jsonvalue::Value("12345678"), "", {}},
      {"assistant", jsonvalue::Value("1234"), "m1", {}},
      {"user", jsonvalue::Value("1234"), "", {}},  // empty id: stepped over
      {"assistant", jsonvalue::Value("1234"), "m1", usage},
      {"user", jsonvalue::Value("12345678"), "", {}},
  };
  // 120 from usage + everything after the first "m1" block: 1 + 1 + 2.
  EXPECT_EQ(ProviderRequestMessages(messages), 124);
  // Another id ahead of the first "m1" block doesn't move the anchor, so the total is the same.
  messages[0].AssistantID = "m0";
  EXPECT_EQ(ProviderRequestMessages(messages), 124);
}

TEST(ProviderToolTokens, RawSchemaCountsInsteadOfObject) {
  provider::ToolDefinition tool{.Name = "T", .Description = "d"};
  tool.InputSchema = quarn::testing::Obj(R"({"type":"object","properties":{"very_long_property_name":{}}})");
  int64_t withObject = ProviderToolTokens(tool);
  // Both schemas are now set, and the raw text wins: the long property name no longer counts.
  tool.InputJSONSchema = R"({"type":"object"})";
  int64_t withRaw = ProviderToolTokens(tool);
  EXPECT_LT(withRaw, withObject);
  // {"description":"d","input_schema":{"type":"object"},"name":"T"} is 63 bytes.
  EXPECT_EQ(withRaw, 16);
  // The strict flag is part of the counted definition, so setting it makes the count grow.
  tool.Strict = true;
  EXPECT_GT(ProviderToolTokens(tool), withRaw);
}

// Counts are remembered by the definition's text: asking again gives the
// same count, and whatever the count reads is part of what it is known by.
TEST(ProviderToolTokens, RememberedCountsFollowTheDefinition) {
  provider::ToolDefinition tool{.Name = "Remembered", .Description = "d"};
  tool.InputJSONSchema = R"({"type":"object"})";
  const int64_t first = ProviderToolTokens(tool);
  EXPECT_EQ(ProviderToolTokens(tool), first);
  // If the name alone were the key, the old count would come back here.
  tool.Description = "a much longer description than before";
  EXPECT_GT(ProviderToolTokens(tool), first);

  // A text that does not read as JSON leaves the object to be counted.
  provider::ToolDefinition broken{.Name = "Broken", .Description = "d"};
  broken.InputJSONSchema = "{not json";
  broken.InputSchema = quarn::testing::Obj(R"({"type":"object"})");
  const int64_t small = ProviderToolTokens(broken);
  // The raw text is the same broken one as before, so the object schema has to be part of the key
  // as well, or the smaller count would be returned.
  broken.InputSchema = quarn::testing::Obj(R"({"type":"object","properties":{"very_long_property_name":{}}})");
  EXPECT_GT(ProviderToolTokens(broken), small);
}

}  // namespace
}  // namespace quarn::loop
