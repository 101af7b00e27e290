// Runs of the turn loop whose every message comes back through incoming
// handling, as the agent runtime carries it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/query/loop/run_fixture.h"
#include "protocol/lenient/readers.h"

namespace quarn::loop {
namespace {

using testing::SseTurn;

using IncomingRunTest = RunFixture;

TEST_F(IncomingRunTest, ReplayJustBeforeTheFirstAnswerAndStreamEventsOnlyWhenAsked) {
  // One pass without and one with stream events; the replay must look the same in both.
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    Build(Config{.IncludePartialMessages = partial, .ReplayUserMessages = true});
    // |emitted| outlives Build(), so the first pass has to be cleared away before the second is
    // counted.
    emitted.clear();
    SseTurn turn;
    // The id becomes msg_0 or msg_1, so the two passes don't share an answer.
    turn.Start("msg_" + std::to_string(partial), kRunModel).Text({"Hel", "lo"}).Stop("end_turn");
    fake.Enqueue(testing::StreamReply(turn));
    Prompt();
    auto result = RunQuery();
    ASSERT_TRUE(result.has_value()) << result.error().message();

    EXPECT_TRUE(Emitted(protocol::kMessageStreamRequestStart).empty());
    // The count depends on the turn above, whose text comes in two pieces; changing the pieces
    // changes it.
    EXPECT_EQ(Emitted(protocol::kMessageStreamEvent).size(), partial ? 7u : 0u);
    // The list's size stands for "not found", which the second assertion below rules out.
    size_t firstAnswer = emitted.size();
    for (size_t i = 0; i < emitted.size(); ++i) {
      if (emitted[i].Type == protocol::kMessageAssistant) {
        firstAnswer = i;
        break;
      }
    }
    // Also guards the index below: with an answer at 0, subtracting 1 would wrap around.
    ASSERT_GT(firstAnswer, 0u);
    ASSERT_LT(firstAnswer, emitted.size());
    const auto& replay = emitted[firstAnswer - 1];
    ASSERT_NE(replay.User(), nullptr);
    EXPECT_TRUE(replay.User()->IsReplay);
    // The prompt is replayed once, not once more in another place.
    EXPECT_EQ(Emitted(protocol::kMessageUser).size(), 1u);
  }
}

TEST_F(IncomingRunTest, TurnLimitEndsWithTheErrorResultInPlaceOfTheAttachment) {
  AddEcho();
  // Both turns ask for a tool, so the run would go on if the limit didn't end it.
  for (const char* id : {"msg_1", "msg_2"}) {
    SseTurn turn;
    turn.Start(id, kRunModel)
        .ToolUse(std::string("toolu_") + id, "Echo", {R"({"text":"x"})"})
        .Stop("tool_use");
    fake.Enqueue(testing::StreamReply(turn));
  }
  options.MaxTurns = 1;
  Prompt();
  auto result = RunQuery();
  // Reaching the limit is not a failure of the call: it returns a result marked as stopped.
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->Stopped);
  EXPECT_TRUE(Emitted(protocol::kMessageAttachment).empty());
  auto limits = Emitted(protocol::kMessageResult, "error_max_turns");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_TRUE(lenient::MessageBool(limits[0].Raw.Get("is_error")));
  // The count includes the turn that went over the limit, hence 2 with a limit of 1.
  EXPECT_EQ(jsonvalue::IntValue(limits[0].Raw.Get("num_turns")), 2);
  EXPECT_EQ(jsonvalue::StringValue(limits[0].Raw.Get("errors").At(0)),
            "Reached maximum number of turns (1)");
  EXPECT_EQ(emitted.back().Subtype, "error_max_turns");
}

TEST_F(IncomingRunTest, FailedStructuredOutputAtTheLimitEndsTheRun) {
  // With a limit of 1, the first failed output already ends the run.
  Build(Config{.Env = env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "1"}},
               .JSONSchema = Obj(R"({"type":"object","required":["answer"]})")});
  tool::Definition definition;
  definition.Name = "StructuredOutput";
  definition.Description = "Returns the final answer.";
  // Stands in for the real tool and refuses whatever it is given.
  tools->AddTool(definition, [definition](const tool::Request& request) {
    return platform::Result<tool::ExecutionResult>(tool::NewExecution(
        definition, request, tool::ErrorResult("Output does not match the schema")));
  });
  SseTurn turn;
  turn.Start("msg_1", kRunModel).ToolUse("toolu_so", "StructuredOutput", {"{}"}).Stop("tool_use");
  fake.Enqueue(testing::StreamReply(turn));
  // A spare reply: if the loop wrongly asked again, the request count below would show it.
  fake.Enqueue(testing::StreamReply(turn));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->Stopped);
  EXPECT_EQ(fake.RequestCount(), 1u);
  ASSERT_GE(emitted.size(), 2u);
  EXPECT_EQ(emitted.back().Subtype, "error_max_structured_output_retries");
  // The failed call still gets its tool result, and that user message goes out just before the
  // final error.
  EXPECT_EQ(ToolResults().count("toolu_so"), 1u);
  EXPECT_EQ(emitted[emitted.size() - 2].Type, protocol::kMessageUser);
}

}  // namespace
}  // namespace quarn::loop
