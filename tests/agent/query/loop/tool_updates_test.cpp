/*
 * Runs tool uses through a streaming scheduler and checks what the loop does with the results. A
 * request added to the scheduler reaches the Echo handler through the `RunTool` callback.
 * `streamRemainingToolUpdates` then waits for the results, passes each to the emitter and records
 * it, and `observeToolStreamUpdates` takes the returned updates afterwards. The last test uses a
 * fake scheduler to check the answer given to discarded uses.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/query/loop/loop_fixture.h"
#include "tool/result_message.h"

namespace quarn::loop {
namespace {

struct ToolUpdatesTest : LoopFixture {
  // The base set-up has to come first: `AddTool` needs `tools`, which this struct doesn't create.
  void SetUp() override {
    LoopFixture::SetUp();
    tool::Definition echo;
    echo.Name = "Echo";
    echo.ConcurrencySafe = true;
    // `echo` is captured by value because the handler runs long after this local is gone.
    tools->AddTool(echo, [echo](const tool::Request& request) {
      tool::Result result;
      protocol::ResultContentBlock text;
      text.Type = "text";
      text.Text = jsonvalue::StringValue(request.Input.Get("text"));
      result.Content.push_back(std::move(text));
      auto done = tool::NewExecution(echo, request, result);
      // The id alone selects the denial. The use still returns its text, so one execution carries
      // both a result and a denial.
      if (request.ToolUseID == "t-denied") {
        done.PermissionDenial = protocol::PermissionDenial{"Echo", request.ToolUseID, request.Input};
      }
      return platform::Result<tool::ExecutionResult>(std::move(done));
    });
  }

  // The callbacks hold `this`, so a scheduler built from this config must not outlive the fixture.
  // The tests keep it in a local variable.
  StreamingConfig schedulerConfig() {
    return StreamingConfig{
        .FindTool = [this](std::string_view name) { return tools->FindTool(name); },
        .RunTool =
            [this](const platform::Context& ctx, const tool::Request& request,
                   const tool::ProgressCallback& progress) {
              return tools->RunWithProgress(ctx, request, progress, {});
            },
        .WorkingDirectory = [this] { return tools->CurrentDirectory(); }};
  }

  static tool::Request echoRequest(std::string id, std::string text) {
    tool::Request r;
    r.AssistantUUID = "msg-1";
    r.ToolUseID = std::move(id);
    r.Name = "Echo";
    r.Input = jsonvalue::Object{{"text", std::move(text)}};
    return r;
  }
};

TEST_F(ToolUpdatesTest, RemainingResultsAreEmittedRecordedAndDenialsKept) {
  // The two tool_use ids match the requests added below, which is how the results find the uses
  // they answer.
  Record(Msg(R"({"type":"assistant","uuid":"msg-1","session_id":"s","message":{"id":"msg","content":[)"
             R"({"type":"tool_use","id":"t-ok","name":"Echo","input":{"text":"a"}},)"
             R"({"type":"tool_use","id":"t-denied","name":"Echo","input":{"text":"b"}}]}})"));
  auto scheduler = NewStreamingSchedulerFactory()(platform::Context{}, schedulerConfig());
  scheduler->Add(echoRequest("t-ok", "a"));
  scheduler->Add(echoRequest("t-denied", "b"));

  std::vector<std::string> emitted;
  MessageEmitter emitter = [&](const protocol::ReceivedMessage& m) -> platform::Result<void> {
    // `Stringify` gives JSON, so each collected id keeps its quotes, as in the expected strings
    // below.
    emitted.push_back(jsonvalue::Stringify(m.Raw.Get("message").Get("content").At(0).Get("tool_use_id")));
    return {};
  };
  auto updates = loop->streamRemainingToolUpdates(platform::Context{}, scheduler.get(), emitter);
  ASSERT_TRUE(updates.has_value());
  // Concurrency-safe uses may finish in either order.
  std::sort(emitted.begin(), emitted.end());
  EXPECT_EQ(emitted, (std::vector<std::string>{R"("t-denied")", R"("t-ok")"}));
  EXPECT_TRUE(state().Turn.PendingToolUses.empty());
  // One assistant message plus one result for each of the two uses.
  EXPECT_EQ(Mutable().size(), 3u);

  loop->observeToolStreamUpdates(*updates);
  const auto denials = conversation->Snapshot().PermissionDenials;
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_EQ(denials[0].ToolUseID, "t-denied");

  // A null scheduler is valid input and counts as having nothing left to wait for: success with an
  // empty list.
  auto none = loop->streamRemainingToolUpdates(platform::Context{}, nullptr, emitter);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The emitter's error comes back with its message unchanged. The result it refused isn't recorded,
// so the conversation doesn't hold a message that the receiver failed to get.
TEST_F(ToolUpdatesTest, EmitterErrorEndsTheWait) {
  auto scheduler = NewStreamingSchedulerFactory()(platform::Context{}, schedulerConfig());
  scheduler->Add(echoRequest("t1", "a"));
  MessageEmitter failing = [](const protocol::ReceivedMessage&) -> platform::Result<void> {
    return platform::Fail("runtime: closed");
  };
  auto updates = loop->streamRemainingToolUpdates(platform::Context{}, scheduler.get(), failing);
  ASSERT_FALSE(updates.has_value());
  EXPECT_EQ(updates.error().message(), "runtime: closed");
  EXPECT_TRUE(Mutable().empty());
}

TEST_F(ToolUpdatesTest, FakeSchedulerAnswersDiscardedUsesWithFallbackError) {
  auto scheduler = testing::FakeStreamingSchedulerFactory()(platform::Context{}, schedulerConfig());
  scheduler->Add(echoRequest("t1", "a"));
  scheduler->Discard();
  // A second discard must not answer the use again: one request gives one update. Its content is
  // the fallback text, marked as an error, in place of the echoed "a".
  scheduler->Discard();
  auto ready = scheduler->CompletedUpdates();
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->size(), 1u);
  const auto block = (*ready)[0].Message.Raw.Get("message").Get("content").At(0);
  EXPECT_EQ(jsonvalue::StringValue(block.Get("content")), kStreamingFallbackDiscarded);
  EXPECT_TRUE(block.Get("is_error").AsBool());
}

}  // namespace
}  // namespace quarn::loop
