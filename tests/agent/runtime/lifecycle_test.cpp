/*
 * Tests the link between tool callbacks and session state: which user message a file checkpoint
 * belongs to, how installed callbacks wrap those already present, and what happens when a
 * checkpoint cannot be recorded. Messages are built as raw JSON and decoded. The last test
 * captures the wrapped change handler from the executor config that the runtime hands over, then
 * calls it directly and watches the recorder, the next handler and the error log.
 */
#include "agent/runtime/lifecycle.h"

#include <gtest/gtest.h>

#include "agent/runtime/runtime.h"
#include "support/session/recording_recorder.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Goes through the decoder, so the tests see messages as it yields them rather than hand-filled
// structs. A tool result is a user message too: the role stays "user" and only the content
// differs, a list with a tool_result block instead of a string. A failed decode is recorded and
// gives an empty message.
protocol::ReceivedMessage userMessage(std::string uuid, bool meta, bool toolResult) {
  jsonvalue::Object inner = jsonvalue::Object::New();
  inner.Set("role", "user");
  if (toolResult) {
    jsonvalue::Object block = jsonvalue::Object::New();
    block.Set("type", "tool_result");
    block.Set("tool_use_id", "toolu_1");
    block.Set("content", "ok");
    jsonvalue::List content = jsonvalue::List::New();
    content.Append(block);
    inner.Set("content", content);
  } else {
    inner.Set("content", "hello");
  }
  jsonvalue::Object raw = jsonvalue::Object::New();
  raw.Set("type", "user");
  raw.Set("uuid", uuid);
  raw.Set("session_id", "s");
  if (meta) raw.Set("is_meta", true);
  raw.Set("message", inner);
  auto decoded = protocol::DecodeMessage(raw);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : protocol::ReceivedMessage{};
}

TEST(LifecycleTest, LatestCheckpointMessageSkipsMetaAndToolResults) {
  // The only eligible message comes first, so the two after it have to be passed over. Its ID is
  // returned trimmed, as "real". Once it is erased no candidate is left and the result is empty.
  std::vector<protocol::ReceivedMessage> messages = {userMessage(" real ", false, false),
                                                     userMessage("meta", true, false),
                                                     userMessage("result", false, true)};
  EXPECT_EQ(LatestCheckpointMessageID(messages), "real");
  messages.erase(messages.begin());
  EXPECT_EQ(LatestCheckpointMessageID(messages), "");
  EXPECT_TRUE(ResumeUserHasToolResult(userMessage("r", false, true)));
  EXPECT_FALSE(ResumeUserHasToolResult(userMessage("r", false, false)));
}

TEST(LifecycleTest, PreviousCallbacksRunFirstAndFailingUpdatesStop) {
  auto bootstrap = bootstrap::New(bootstrap::Options{.SessionID = "s1"});
  executor::Config tools;
  std::vector<std::string> order;
  // This getter yields nothing, so the slug read back further down has to come from the bootstrap
  // state.
  tools.Lifecycle.PlanSlugGetter = [] { return std::optional<std::string>(); };
  tools.Lifecycle.PlanSlugSetter = [&order](const std::string& slug) { order.push_back("prev:" + slug); };
  tools.Permission.UpdateHandler = [](const platform::Context&, const std::vector<permission::Update>&)
      -> platform::Result<void> { return platform::Fail("previous: refused"); };
  // Changes tools in place, so the earlier callbacks must be set before this call; the ones
  // invoked below are the wrappers around them.
  InstallToolLifecycleRegistrars(bootstrap, {}, tools);
  tools.Lifecycle.PlanSlugSetter("brave-otter");
  EXPECT_EQ(order, (std::vector<std::string>{"prev:brave-otter"}));
  EXPECT_EQ(bootstrap->PlanSlug("s1"), std::optional<std::string>("brave-otter"));
  EXPECT_EQ(tools.Lifecycle.PlanSlugGetter(), std::optional<std::string>("brave-otter"));
  // The earlier handler refuses, and its error must come back unchanged.
  auto updated = tools.Permission.UpdateHandler(platform::Context::Background(), {permission::Update{}});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), "previous: refused");
  // The test sets no earlier handler here, and the invocation must still be recorded in the
  // bootstrap state.
  tools.Skills.InvokedHandler(platform::Context::Background(),
                              executor::SkillInvokedEvent{.SkillName = "lint", .SkillPath = "/s"});
  ASSERT_EQ(bootstrap->Snapshot().InvokedSkills.size(), 1u);
}

TEST(LifecycleTest, CheckpointFailureGoesToTheErrorLogAndTheNextHandlerStillRuns) {
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingRecorder> recorder;
  Collaborators collaborators;
  // Keeps a pointer to the recorder, so the test can inspect its calls and make it fail later. The
  // config is a copy because the session ID is overwritten.
  collaborators.NewRecorder = [&recorder](session::Config c) {
    c.SessionID = "s";
    recorder = std::make_shared<testing::RecordingRecorder>(c);
    return recorder;
  };
  std::optional<executor::Config> executorConfig;
  // Stores the executor config as the runtime passes it on, the place where the wrapped
  // ChangeHandler can be fetched.
  collaborators.NewToolExecutor = [&executorConfig](const executor::Config& tools) {
    executorConfig = tools;
    return executor::NewRuntime(tools);
  };
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.CWD = dir.Join("project").string();
  config.EnableFileCheckpointing = true;
  int nextCalls = 0;
  config.Tools.Adapters.File.ChangeHandler = [&nextCalls](const platform::Context&,
                                                          const protocol::FileChangeEvent&) { ++nextCalls; };
  auto built = Runtime::New(std::move(config), collaborators);
  ASSERT_TRUE(built.has_value());
  Runtime& rt = **built;
  auto handler = executorConfig->Adapters.File.ChangeHandler;
  ASSERT_TRUE(static_cast<bool>(handler));
  protocol::FileChangeEvent event{
      .Existed = true, .FilePath = "/tmp/x", .OriginalContent = jsonvalue::SharedText("old")};

  handler(platform::Context::Background(), event);  // no real user message yet: nothing recorded
  EXPECT_TRUE(recorder->CallsOf("RecordFileCheckpoint").empty());
  EXPECT_EQ(nextCalls, 1);

  // Supplies the user message that a checkpoint needs to refer to; without it the handler would
  // skip recording again.
  ASSERT_TRUE(rt.ConversationState()->RecordMessage(userMessage("u-1", false, false)).has_value());
  recorder->FailOn("RecordFileCheckpoint", "session: disk full");
  handler(platform::Context::Background(), event);
  // The recorder lists the failed attempt as a call. The next handler has now run twice, once per
  // event, so the failure did not cut the chain short.
  EXPECT_EQ(recorder->CallsOf("RecordFileCheckpoint").size(), 1u);
  EXPECT_EQ(nextCalls, 2);
  auto log = rt.Bootstrap()->Snapshot().InMemoryErrorLog;
  ASSERT_EQ(log.size(), 1u);
  // The recorder's message is kept whole behind the prefix "file checkpoint: ".
  EXPECT_EQ(log[0].Error, "file checkpoint: session: disk full");
}

}  // namespace
}  // namespace quarn::runtime
