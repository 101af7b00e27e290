/*
 * Checks two kinds of summary that run beside the turn loop: one for a finished turn and one for a
 * batch of tool calls. For both, a start function builds a request and runs a caller's runner on a
 * task pool, or returns nothing when there is nothing to summarise. The pending value it returns
 * is later consumed or emitted, and there the outcome becomes a protocol message. The tests cover
 * the text clean-up in requests and messages, the cases that start nothing, and how cancellation,
 * runner errors and the end of the pool reach the waiting side.
 */
#include "agent/query/loop/summaries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/query/loop/accumulator.h"
#include "agent/query/loop/loop_fixture.h"
#include "platform/task/task_pool.h"
#include "platform/time/time.h"

namespace quarn::loop {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using Executions = std::vector<std::shared_ptr<const tool::ExecutionResult>>;

// An upper bound for waits on another thread. A passing test returns as soon as the future is
// ready, so the length costs time only on failure.
constexpr auto kDeadline = std::chrono::seconds(30);

// Builds a finished tool call with a fixed input. The result is const, so tests that need other
// fields copy it into a new ExecutionResult and change the copy.
std::shared_ptr<const tool::ExecutionResult> Execution(std::string id, std::string name,
                                                       std::string_view message = "") {
  auto e = std::make_shared<tool::ExecutionResult>();
  e->Request.ToolUseID = std::move(id);
  e->Request.Name = std::move(name);
  e->Request.Input = Obj(R"({"path":"a.txt"})");
  // Without JSON the Message stays as constructed, which lets a test reach the other sources of a
  // tool's output.
  if (!message.empty()) e->Message = Obj(message);
  return e;
}

// The category is trimmed but compared with its case, and whatever is not on the list falls back
// to "completed". So " failed " gives "failed", while "Failed", "done" and the empty string give
// "completed".
TEST(PostTurnSummaryTest, StatusCategories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"completed", "completed"}, {" failed ", "failed"},   {"blocked", "blocked"},
      {"waiting", "waiting"},     {"review_ready", "review_ready"},
      {"Failed", "completed"},    {"done", "completed"},    {"", "completed"}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizePostTurnStatusCategory(in), want) << in;
  }
}

TEST(PostTurnSummaryTest, MessageCarriesEveryKeyAndNoTimestamp) {
  // Several fields are padded with blanks to show the trimming, and NeedsAction is empty to show
  // that its key is written all the same.
  PostTurnSummaryResult result{.StatusCategory = " waiting ",
                               .StatusDetail = " needs review ",
                               .IsNoteworthy = true,
                               .Title = " Title ",
                               .Description = "did things",
                               .RecentAction = "ran tests",
                               .NeedsAction = "",
                               .ArtifactURLs = {" ", " https://x/1 ", ""}};
  auto message = postTurnSummaryMessage(" s1 ", " msg_1-1 ", result);
  ASSERT_TRUE(message.has_value());
  const Object& raw = message->Raw;
  EXPECT_EQ(message->Type, protocol::kMessageSystem);
  ASSERT_NE(message->System(), nullptr);
  ASSERT_NE(message->System()->PostTurnSummary(), nullptr);
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("subtype")), "post_turn_summary");
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("session_id")), "s1");
  EXPECT_TRUE(message->UUID.starts_with("post-turn-summary-"));
  // Sixteen characters follow the 18 of the prefix, which makes 34 in all.
  EXPECT_EQ(message->UUID.size(), std::string("post-turn-summary-").size() + 16);
  // Names the assistant message that the summary is about, apart from the summary's own UUID
  // checked above.
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("summarizes_uuid")), "msg_1-1");
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("status_category")), "waiting");
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("status_detail")), "needs review");
  EXPECT_TRUE(jsonvalue::BoolValue(raw.Get("is_noteworthy")));
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("title")), "Title");
  EXPECT_EQ(jsonvalue::StringValue(raw.Get("needs_action")), "");
  // Presence is checked apart from the value, since an empty string alone would not prove that the
  // key was written.
  EXPECT_TRUE(raw.Has("needs_action"));
  // Of the three entries the blank and the empty one are dropped, and the middle one is trimmed.
  EXPECT_EQ(jsonvalue::StringSliceValue(raw.Get("artifact_urls")),
            (std::vector<std::string>{"https://x/1"}));
  EXPECT_FALSE(raw.Has("timestamp"));

  // Blank URLs only: an empty list, written as a list.
  result.ArtifactURLs = {"  ", ""};
  // Comparing the JSON text tells an empty list from null or a missing key.
  auto empty = postTurnSummaryMessage("s1", "u", result);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(jsonvalue::Stringify(empty->Raw.Get("artifact_urls")), "[]");

  // A blank id leaves nothing for the summary to refer to, so no message is built.
  EXPECT_FALSE(postTurnSummaryMessage("s1", "  ", result).has_value());
}

TEST(PostTurnSummaryTest, SummarisedUUIDIsTheNewestAssistantWithOne) {
  const std::vector<protocol::ReceivedMessage> messages = {
      Msg(R"({"type":"assistant","uuid":"a-1","message":{"role":"assistant","content":[]}})"),
      Msg(R"({"type":"assistant","uuid":" a-2 ","message":{"role":"assistant","content":[]}})"),
      Msg(R"({"type":"user","uuid":"u-1","message":{"role":"user","content":"x"}})"),
      Msg(R"({"type":"assistant","uuid":"  ","message":{"role":"assistant","content":[]}})")};
  // The newest assistant message has a blank uuid and is passed over, and u-1 belongs to a user.
  // That leaves " a-2 ", which comes back trimmed, ahead of the older a-1.
  EXPECT_EQ(lastAssistantMessageUUID(messages), "a-2");
  // With no assistant message in the list the answer is an empty string, not an error.
  EXPECT_EQ(lastAssistantMessageUUID({messages[2]}), "");
}

TEST(ToolUseSummaryTest, RequestCoversTheBatchInOrderAndSkipsWhatCannotBeSummarised) {
  auto malformed = std::make_shared<tool::ExecutionResult>(*Execution("t0", "Read"));
  // The marker in the metadata is what drops this execution: its id "t0" and its name are both
  // usable.
  malformed->Result.Metadata = Object{{std::string(kInternalKindKey), kMalformedToolInputKind}};
  auto blocks = std::make_shared<tool::ExecutionResult>(*Execution("t3", "Grep"));
  protocol::ResultContentBlock text{.Text = "found", .Type = "text"};
  // Additional repeats the "type" key with another value, to show which of the two ends up in the
  // output.
  protocol::ResultContentBlock image{
      .Data = "AAA", .Additional = Object{{"type", "picture"}, {"extra", 1}}, .MIMEType = "image/png",
      .Type = "image"};
  // The default-constructed block in the middle has no content of its own and must not appear in
  // the output.
  blocks->Result.Content = {text, protocol::ResultContentBlock{}, image};
  auto toolUseResult = std::make_shared<tool::ExecutionResult>(*Execution("t4", "Bash"));
  toolUseResult->Result.ToolUseResult = Value(Object{{"stdout", "ok"}});

  // Eight executions go in and five come out. The malformed one, the one without an id and the one
  // with a blank name are left out; the rest keep their order.
  const Executions batch = {
      malformed,
      Execution(" t1 ", " Read ",
                R"({"type":"user","message":{"role":"user","content":[
                  {"type":"text","text":"x"},
                  {"type":" tool_result ","tool_use_id":"t1","content":"file text"}]}})"),
      Execution("t2", "Write",
                R"({"type":"user","message":{"role":"user","content":[
                  {"type":"tool_result","tool_use_id":"t2"}]}})"),
      Execution("", "Read"),
      Execution("t5", "  "),
      blocks,
      toolUseResult,
      Execution("t6", "Glob")};
  // The ids and request.Tools run in parallel: Tools[0] belongs to t1, Tools[2] to t3 and Tools[4]
  // to t6. Both skip the same executions, so the positions stay aligned.
  auto [request, ids] = buildToolUseSummaryRequest(" s1 ", " did it ", " in French ", batch);
  EXPECT_EQ(request.SessionID, "s1");
  EXPECT_EQ(request.LastAssistantText, "did it");
  EXPECT_EQ(request.LanguageContext, "in French");
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t6"}));
  ASSERT_EQ(request.Tools.size(), 5u);
  EXPECT_EQ(request.Tools[0].Name, "Read");
  EXPECT_EQ(jsonvalue::StringValue(request.Tools[0].Input.Get("path")), "a.txt");
  // The output comes from the tool_result block of the message, not from the text block before it.
  // Blanks around the block type and around the execution's id do not prevent the match.
  EXPECT_EQ(jsonvalue::StringValue(request.Tools[0].Output), "file text");
  EXPECT_TRUE(request.Tools[1].Output.IsAbsent());  // a tool_result block without content
  // Two blocks remain of three. For the image, the "type" in Additional wins over the Type field,
  // so "picture" is written and "image" is not.
  EXPECT_EQ(jsonvalue::Stringify(request.Tools[2].Output),
            R"([{"text":"found","type":"text"},{"data":"AAA","extra":1,"mime_type":"image/png","type":"picture"}])");
  // With neither a message nor content blocks, the output is taken from ToolUseResult.
  EXPECT_EQ(jsonvalue::StringValue(request.Tools[3].Output.Get("stdout")), "ok");
  // A tool with no output from any source is still listed, with its output absent.
  EXPECT_TRUE(request.Tools[4].Output.IsAbsent());

  // A batch of nothing but a malformed input gives no summary.
  platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = 1, .maxQueued = 4});
  // This runner would succeed, so a missing summary below can only come from the batch.
  const ToolUseSummaryRunner runner = [](const platform::Context&, const ToolUseSummaryRequest&) {
    return platform::Result<ToolUseSummaryResult>(ToolUseSummaryResult{"x"});
  };
  EXPECT_FALSE(startPendingToolUseSummary(pool, platform::Context::Background(), runner, "s1", "",
                                          "", {malformed}, {})
                   .has_value());
}

TEST(ToolUseSummaryTest, MessageCarriesBothIDKeysAndATimestamp) {
  // The session id and the summary are padded and come out trimmed.
  auto message = toolUseSummaryMessage(" s1 ", "  Read a file ", {"t1", "t2"});
  ASSERT_TRUE(message.has_value());
  ASSERT_NE(message->ToolUseSummary(), nullptr);
  EXPECT_EQ(message->ToolUseSummary()->Summary, "Read a file");
  EXPECT_EQ(message->ToolUseSummary()->PrecedingToolUseIDs,
            (std::vector<std::string>{"t1", "t2"}));
  // The ids are read once through the decoded message and once from the raw object under the
  // camelCase key.
  EXPECT_EQ(jsonvalue::StringSliceValue(message->Raw.Get("precedingToolUseIds")),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(message->SessionID, "s1");
  EXPECT_TRUE(message->UUID.starts_with("tool-use-summary-"));
  const std::string stamp = jsonvalue::StringValue(message->Raw.Get("timestamp"));
  EXPECT_TRUE(platform::ParseRFC3339(stamp).has_value()) << stamp;
  // The trailing Z says that the time is written in UTC.
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;

  // Both parts are required: a summary that is blank after trimming gives no message, and neither
  // does an empty list of tool ids.
  EXPECT_FALSE(toolUseSummaryMessage("s1", "  ", {"t1"}).has_value());
  EXPECT_FALSE(toolUseSummaryMessage("s1", "x", {}).has_value());
}

TEST(ToolUseSummaryTest, LanguageContextIsTheNewestRealUserText) {
  // Three text blocks, the middle one blank, to show how the parts are joined.
  const auto real = Msg(
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":" Bonjour "},
        {"type":"text","text":"  "},{"type":"text","text":"ça va"}]}})");
  const auto meta = Msg(R"({"type":"user","is_meta":true,"message":{"role":"user","content":"meta"}})");
  const auto synthetic =
      Msg(R"({"type":"user","is_synthetic":true,"message":{"role":"user","content":"synthetic"}})");
  // A user message that holds only a tool result has no text of its own, so the search goes on to
  // older messages.
  const auto blank = Msg(R"({"type":"user","message":{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"out"}]}})");
  const auto assistant =
      Msg(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})");
  // The real message is the oldest, so the four after it must all be passed over. The blank block
  // is dropped, the others are joined with a newline and the whole is trimmed once, which is why
  // the blank after "Bonjour" survives before the newline.
  EXPECT_EQ(latestToolUseSummaryLanguageContext({real, assistant, meta, synthetic, blank}),
            "Bonjour \nça va");
  EXPECT_EQ(latestToolUseSummaryLanguageContext({assistant, meta}), "");
}

// A context without an agent definition counts as the main thread. With a definition,
// AgentIsMainThread decides.
TEST(ToolUseSummaryTest, OnlyTheMainThreadSummarises) {
  PermissionContext child;
  child.AgentDefinition = agent::Definition{};
  PermissionContext main = child;
  main.AgentIsMainThread = true;
  EXPECT_TRUE(toolUseSummaryAllowed(PermissionContext{}));
  EXPECT_TRUE(toolUseSummaryAllowed(main));
  EXPECT_FALSE(toolUseSummaryAllowed(child));

  platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = 1, .maxQueued = 4});
  int calls = 0;
  // Counts its calls, so that the end of the test can tell a refused start from one whose result
  // was merely not returned.
  const ToolUseSummaryRunner runner = [&](const platform::Context&, const ToolUseSummaryRequest&) {
    ++calls;
    return platform::Result<ToolUseSummaryResult>(ToolUseSummaryResult{"x"});
  };
  const Executions batch = {Execution("t1", "Read")};
  // The runner and the batch are usable here, so the child context alone causes the refusal.
  EXPECT_FALSE(startPendingToolUseSummary(pool, platform::Context::Background(), runner, "s1", "",
                                          "", batch, child)
                   .has_value());
  // The reverse case: the main thread may summarise, but an empty runner leaves nothing to run.
  EXPECT_FALSE(startPendingToolUseSummary(pool, platform::Context::Background(), {}, "s1", "", "",
                                          batch, main)
                   .has_value());
  auto pending = startPendingToolUseSummary(pool, platform::Context::Background(), runner, "s1",
                                            "", "", batch, main);
  ASSERT_TRUE(pending.has_value());
  // Waits for the runner's outcome, so the counter is read after the runner has done its work.
  auto message = pending->consume(platform::Context::Background());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->ToolUseSummary()->PrecedingToolUseIDs, (std::vector<std::string>{"t1"}));
  // One call for three starts: the two refused ones ran nothing.
  EXPECT_EQ(calls, 1);
}

TEST(ToolUseSummaryTest, StoppingCancelsTheSummarysOwnContextAndNothingIsEmitted) {
  platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = 1, .maxQueued = 4});
  std::promise<void> cancelled;
  const ToolUseSummaryRunner runner = [&](const platform::Context& ctx,
                                          const ToolUseSummaryRequest&) {
    // Blocks until the summary's own context ends. The run's context stays open until the last
    // line of the test, so stop() is what releases the runner.
    ctx.Wait();
    cancelled.set_value();
    return platform::Result<ToolUseSummaryResult>(ToolUseSummaryResult{"late"});
  };
  auto [runCtx, cancelRun] = platform::WithCancel(platform::Context::Background());
  // Kept in an optional because emitting takes the summary out of its slot.
  std::optional<PendingToolUseSummary> slot = startPendingToolUseSummary(
      pool, runCtx, runner, "s1", "", "", {Execution("t1", "Read")}, {});
  ASSERT_TRUE(slot.has_value());
  slot->stop();
  // The promise is set only after ctx.Wait() has returned, so a ready future proves that the
  // cancellation reached the runner.
  ASSERT_EQ(cancelled.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(runCtx.Done());  // only the summary's own context

  // A done context ends the wait with nothing, even with the outcome there.
  auto [done, cancelDone] = platform::WithCancel(platform::Context::Background());
  cancelDone();
  int emitted = 0;
  const MessageEmitter emitter = [&](const protocol::ReceivedMessage&) {
    ++emitted;
    return platform::Result<void>();
  };
  // Having nothing to emit counts as success, not as an error.
  ASSERT_TRUE(emitPendingToolUseSummary(done, slot, emitter).has_value());
  // The slot is emptied although nothing was emitted, so the same summary cannot be taken up again
  // later.
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(emitted, 0);
  cancelRun();
}

TEST(PostTurnSummaryTest, RunnerErrorsAndEmitterErrors) {
  platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = 1, .maxQueued = 4});
  const auto assistant =
      Msg(R"({"type":"assistant","uuid":"a-1","message":{"role":"assistant","content":[]}})");
  const PostTurnSummaryRunner failing = [](const platform::Context&, const PostTurnSummaryRequest&) {
    return platform::Result<PostTurnSummaryResult>(std::unexpected(platform::Error("no")));
  };
  // Keeps a copy of the request, because the reference the runner gets need not outlive its call.
  PostTurnSummaryRequest seen;
  const PostTurnSummaryRunner working = [&](const platform::Context&,
                                            const PostTurnSummaryRequest& request) {
    seen = request;
    return platform::Result<PostTurnSummaryResult>(PostTurnSummaryResult{.Title = "t"});
  };
  // Fails on each call, so a success from the emit function shows that the emitter was not used.
  const MessageEmitter refusing = [](const protocol::ReceivedMessage&) {
    return platform::Result<void>(std::unexpected(platform::Error("emit: closed")));
  };
  const auto ctx = platform::Context::Background();

  // Without an assistant message there is no uuid to refer to, so nothing starts. The next call
  // has the message but an empty runner, with the same outcome.
  EXPECT_FALSE(startPendingPostTurnSummary(pool, ctx, working, "s1", "m", "t", {}, {}).has_value());
  EXPECT_FALSE(startPendingPostTurnSummary(pool, ctx, {}, "s1", "m", "t", {assistant}, {})
                   .has_value());

  // A failing runner still gives a pending summary, since the failure is known only once the task
  // has run. Emitting then drops it without reporting the error.
  auto failed = startPendingPostTurnSummary(pool, ctx, failing, "s1", "m", "t", {assistant}, {});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(emitPendingPostTurnSummary(ctx, failed, refusing).has_value());  // nothing to emit

  auto pending = startPendingPostTurnSummary(pool, ctx, working, " s1 ", " m ", " text ",
                                             {assistant}, {assistant});
  ASSERT_TRUE(pending.has_value());
  // An error of the emitter, unlike one of the runner, goes back to the caller with its text
  // unchanged.
  auto emitted = emitPendingPostTurnSummary(ctx, pending, refusing);
  ASSERT_FALSE(emitted.has_value());
  EXPECT_EQ(emitted.error().message(), "emit: closed");
  EXPECT_EQ(seen.SessionID, "s1");
  EXPECT_EQ(seen.Model, "m");
  EXPECT_EQ(seen.AssistantText, "text");
  // The uuid is not passed in: it is taken from the assistant message in the list.
  EXPECT_EQ(seen.SummarizesUUID, "a-1");
  // Both lists passed to the start hold one message, and the request carries one, so the two are
  // not joined.
  EXPECT_EQ(seen.Messages.size(), 1u);
}

TEST(PostTurnSummaryTest, TheLoopGoingEndsASummaryThatStillRuns) {
  // Held by pointer so that the test can destroy the pool while the pending summary is still
  // alive.
  auto pool = std::make_unique<platform::TaskPool>(1);
  std::promise<void> started;
  const PostTurnSummaryRunner runner = [&](const platform::Context& ctx,
                                           const PostTurnSummaryRequest&) {
    // Signals that the runner is under way. Without this the pool could end while the task was
    // still queued, which is a different case.
    started.set_value();
    ctx.Wait();
    return platform::Result<PostTurnSummaryResult>(std::unexpected(platform::Error("ended")));
  };
  const auto assistant =
      Msg(R"({"type":"assistant","uuid":"a-1","message":{"role":"assistant","content":[]}})");
  // The run's context never ends: only the pool's end stops the runner.
  auto pending = startPendingPostTurnSummary(*pool, platform::Context::Background(), runner, "s1",
                                             "m", "t", {assistant}, {});
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  pool.reset();  // stops the pool and waits for the runner
  // The pending value can still be consumed after the pool is gone: it returns with no message
  // instead of waiting.
  EXPECT_FALSE(pending->consume(platform::Context::Background()).has_value());
}

}  // namespace
}  // namespace quarn::loop
