#include "client/session_tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/client_env.h"
#include "client/session_engine.h"
#include "client/session_runtime.h"
#include "platform/context/context.h"
#include "platform/text/text.h"
#include "quarn/client/session.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::client {
namespace {

using testing::Json;
using testing::Obj;

std::string text(const jsonvalue::Object& o, std::string_view key) {
  const jsonvalue::Value* v = o.Find(key);
  return v ? jsonvalue::StringValue(*v) : std::string("<absent>");
}

// "uuid" is random: check its shape, then drop it so the rest compares whole.
jsonvalue::Object withoutUUID(jsonvalue::Object o, std::string_view prefix) {
  std::string uuid = text(o, "uuid");
  EXPECT_TRUE(uuid.starts_with(prefix)) << uuid;
  EXPECT_EQ(uuid.size(), prefix.size() + 16) << uuid;
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << uuid;
  o.Erase("uuid");
  return o;
}

TEST(TaskMessageTest, EachReportBuildsItsMessageByTheKeyTable) {
  protocol::TaskStartedEvent started{.Additional = Obj(R"({"subtype":"spoofed","extra":1,"type":"user"})"),
                                     .AgentID = " a1 ",
                                     .Description = "  ",
                                     .OutputFile = "/tmp/t1.output",
                                     .TaskID = " t1 ",
                                     .TaskType = "local_bash"};
  EXPECT_EQ(Json(withoutUUID(taskStartedObject(started, "s1"), "task-started-")),
            R"({"agent_id":"a1","extra":1,"output_file":"/tmp/t1.output","session_id":"s1",)"
            R"("subtype":"task_started","task_id":"t1","task_type":"local_bash","type":"system"})");

  protocol::TaskProgressEvent progress{.LastToolName = " Bash ", .Summary = "half way", .TaskID = "t1"};
  EXPECT_EQ(Json(withoutUUID(taskProgressObject(progress, "s1"), "task-progress-")),
            R"({"last_tool_name":"Bash","session_id":"s1","subtype":"task_progress","summary":"half way",)"
            R"("task_id":"t1","type":"system","usage":{"duration_ms":0,"tool_uses":0,"total_tokens":0}})");

  protocol::TaskUpdatedEvent updated{.TaskID = "t1"};
  EXPECT_EQ(Json(withoutUUID(taskUpdatedObject(updated, "s1"), "task-updated-")),
            R"({"patch":null,"session_id":"s1","subtype":"task_updated","task_id":"t1","type":"system"})");

  protocol::TaskNotificationEvent notified{.Status = "  ", .TaskID = "t1", .ToolUseID = "tu1", .Usage = Obj("{}")};
  EXPECT_EQ(Json(withoutUUID(taskNotificationObject(notified, "s1"), "task-notification-")),
            R"({"session_id":"s1","status":"completed","subtype":"task_notification","task_id":"t1",)"
            R"("tool_use_id":"tu1","type":"system"})");
}

TEST(TaskMessageTest, UsageAndPatchAreCopiesThatKeepWhatTheReportGave) {
  jsonvalue::Object usage = Obj(R"({"tool_uses":3,"extra":"x"})");
  jsonvalue::Object progress =
      taskProgressObject({.TaskID = "t1", .Usage = usage}, "s1");
  EXPECT_EQ(Json(progress.Get("usage")), R"({"duration_ms":0,"extra":"x","tool_uses":3,"total_tokens":0})");
  EXPECT_EQ(Json(usage), R"({"extra":"x","tool_uses":3})") << "the report's own usage is not changed";

  jsonvalue::Object notification =
      taskNotificationObject({.Status = "failed", .TaskID = "t1", .Usage = Obj(R"({"total_tokens":9})")}, "s1");
  EXPECT_EQ(text(notification, "status"), "failed");
  EXPECT_EQ(Json(notification.Get("usage")), R"({"total_tokens":9})");

  jsonvalue::Object patch = Obj(R"({"status":"running","nested":{"a":1}})");
  jsonvalue::Object message = taskUpdatedObject({.Patch = patch, .TaskID = "t1"}, "s1");
  EXPECT_EQ(Json(message.Get("patch")), Json(patch));
}

TEST(TaskMessageTest, HandlersRecordThenEmitAndNeverFailTheReporter) {
  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  std::vector<platform::Error> readErrors;
  TaskHandlers handlers = newTaskHandlers([&] { return session.outlet("s9"); },
                                          [&](const platform::Error& e) { readErrors.push_back(e); });
  platform::Context ctx = platform::Context::Background();
  handlers.Started(ctx, {.TaskID = "t1"});
  handlers.Progress(ctx, {.TaskID = "t1"});
  handlers.Updated(ctx, {.TaskID = "t1"});
  handlers.Notification(ctx, {.TaskID = "t1"});

  auto emitted = session.taken();
  ASSERT_EQ(emitted.size(), 4u);
  std::vector<std::string> subtypes;
  for (const auto& m : emitted) {
    subtypes.push_back(m.Subtype);
    EXPECT_EQ(m.SessionID, "s9");
  }
  EXPECT_EQ(subtypes, (std::vector<std::string>{"task_started", "task_progress", "task_updated",
                                                "task_notification"}));
  EXPECT_TRUE(readErrors.empty());

  std::vector<std::string> recorded;
  for (const auto& m : session.rt->ConversationState()->Snapshot().Messages) recorded.push_back(m.UUID);
  for (const auto& m : emitted) {
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), m.UUID), recorded.end()) << m.UUID;
  }

  // A report that races the close is dropped before it is recorded.
  TaskHandlers late = newTaskHandlers(
      [&] {
        SessionOutlet closed = session.outlet();
        closed.Active = false;
        return closed;
      },
      [&](const platform::Error& e) { readErrors.push_back(e); });
  late.Notification(ctx, {.TaskID = "t1"});
  EXPECT_TRUE(session.taken().empty());
  EXPECT_EQ(session.rt->ConversationState()->Snapshot().Messages.size(), recorded.size());
  EXPECT_TRUE(readErrors.empty());
}

TEST(SessionStateTest, OnlyTheProcessEnvironmentSwitchesStateMessagesOn) {
  runtime::Config config;
  config.Env = {{std::string(kEnvEmitSessionStateEvents), "1"}};
  SessionRuntime session(std::move(config));
  ASSERT_TRUE(session.rt);
  {
    testing::ScopedEnv off(std::string(kEnvEmitSessionStateEvents), std::nullopt);
    ASSERT_TRUE(emitSessionStateChanged(session.outlet(), "s1", "running").has_value());
    EXPECT_TRUE(session.taken().empty()) << "the session's own map is not consulted";
  }
  testing::ScopedEnv on(std::string(kEnvEmitSessionStateEvents), " Yes ");
  ASSERT_TRUE(emitSessionStateChanged(session.outlet(), "s1", "idle").has_value());
  auto emitted = session.taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].Subtype, "session_state_changed");
  EXPECT_EQ(text(emitted[0].Raw, "state"), "idle");

  SessionOutlet withoutRuntime = session.outlet();
  withoutRuntime.Runtime = nullptr;
  ASSERT_TRUE(emitSessionStateChanged(withoutRuntime, "s1", "idle").has_value());
  EXPECT_TRUE(session.taken().empty());
}

class FilesPersistedTest : public ::testing::Test {
 protected:
  void change(const std::string& name) {
    session_.rt->Tools()->readFiles().recordFilePersistenceCandidate(
        {.Action = "write", .FilePath = session_.dir.Join("project/" + name).string(), .ToolName = "Write",
         .ToolUseID = "tu-" + name});
  }
  platform::Result<void> persist(const FilePersistenceHandler& handler) {
    return emitFilesPersisted(platform::Context::Background(), session_.outlet(), " s1 ", " /work ", handler);
  }

  SessionRuntime session_;
};

TEST_F(FilesPersistedTest, WithoutAHandlerTheCandidatesAreStillDrained) {
  change("a.txt");
  ASSERT_TRUE(persist(nullptr).has_value());
  int calls = 0;
  ASSERT_TRUE(persist([&](const platform::Context&, const FilePersistenceRequest&) {
                ++calls;
                return platform::Result<FilePersistenceResult>(FilePersistenceResult{});
              }).has_value());
  EXPECT_EQ(calls, 0) << "the earlier turn's files are not offered again";
  EXPECT_TRUE(session_.taken().empty());
}

TEST_F(FilesPersistedTest, TheHandlersAnswerBecomesOneMessage) {
  change("a.txt");
  change("b.txt");
  FilePersistenceRequest seen;
  ASSERT_TRUE(persist([&](const platform::Context&, const FilePersistenceRequest& request) {
                seen = request;
                return platform::Result<FilePersistenceResult>(FilePersistenceResult{
                    .Files = {{.Filename = "a.txt", .FileID = "f1"}},
                    .Failed = {{.Filename = "b.txt", .Error = "too big"}}});
              }).has_value());
  EXPECT_EQ(seen.CWD, "/work");
  EXPECT_EQ(seen.SessionID, "s1");
  ASSERT_EQ(seen.Files.size(), 2u);
  EXPECT_EQ(seen.Files[0].ToolUseID, "tu-a.txt");
  EXPECT_EQ(seen.Files[1].Action, "write");

  auto emitted = session_.taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].Subtype, "files_persisted");
  EXPECT_EQ(Json(emitted[0].Raw.Get("files")), R"([{"file_id":"f1","filename":"a.txt"}])");
  EXPECT_EQ(Json(emitted[0].Raw.Get("failed")), R"([{"error":"too big","filename":"b.txt"}])");

  change("c.txt");
  ASSERT_TRUE(persist([](const platform::Context&, const FilePersistenceRequest&) {
                return platform::Result<FilePersistenceResult>(FilePersistenceResult{});
              }).has_value());
  EXPECT_TRUE(session_.taken().empty()) << "nothing persisted and nothing failed says nothing";
}

TEST_F(FilesPersistedTest, AFailingHandlerFailsEveryFileWithItsText) {
  for (std::string_view handlerText : {"  ", " upload refused "}) {
    SCOPED_TRACE(std::string(handlerText));
    change("a.txt");
    change("b.txt");
    ASSERT_TRUE(persist([&](const platform::Context&, const FilePersistenceRequest&) {
                  return platform::Result<FilePersistenceResult>(platform::Fail(std::string(handlerText)));
                }).has_value());
    auto emitted = session_.taken();
    ASSERT_EQ(emitted.size(), 1u);
    jsonvalue::List failed = emitted[0].Raw.Get("failed").AsList();
    ASSERT_EQ(failed.size(), 2u);
    std::string expected = platform::IsBlank(handlerText) ? "file persistence failed" : "upload refused";
    for (const auto& f : failed.Items()) EXPECT_EQ(text(f.AsObject(), "error"), expected);
    EXPECT_EQ(Json(emitted[0].Raw.Get("files")), "[]");
  }
}

TEST(TaskStopTest, TheSnapshotDecidesTheOutcome) {
  struct Case {
    const char* name;
    const char* snapshot;
    bool found;
    const char* error;  // empty: success
    bool notifies;
  };
  const Case cases[] = {
      {"missing", "{}", false, "client: task t1 not found", false},
      {"completed", R"({"status":"completed"})", true, "client: task t1 is not running (status: completed)", false},
      {"blank status", R"({"status":"  "})", true, "client: task t1 is not running (status: unknown)", false},
      {"killed and notified", R"({"status":"killed","notified":"yes"})", true, "", false},
      {"killed", R"({"status":" killed ","notified":false})", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = taskStopOutcome("t1", Obj(c.snapshot), c.found, "s1");
    if (*c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), c.notifies);
  }
}

TEST(TaskStopTest, TheStopNotificationNamesWhatTheSnapshotKnows) {
  struct Case {
    const char* snapshot;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"status":"killed","description":" ","subject":" Build ","result":"r","output_file":" /o ",)"
       R"("metadata":{"tool_use_id":" tu-m "}})",
       R"({"output_file":"/o","session_id":"s1","status":"stopped","subtype":"task_notification",)"
       R"("summary":"Build","task_id":"t1","tool_use_id":"tu-m","type":"system"})"},
      {R"({"status":"killed","result":"done","tool_use_id":"tu-own","metadata":{"tool_use_id":"tu-m"}})",
       R"({"session_id":"s1","status":"stopped","subtype":"task_notification","summary":"done",)"
       R"("task_id":"t1","tool_use_id":"tu-own","type":"system"})"},
      {R"({"status":"killed"})",
       R"({"session_id":"s1","status":"stopped","subtype":"task_notification","task_id":"t1","type":"system"})"},
  };
  for (const Case& c : cases) {
    auto outcome = taskStopOutcome("t1", Obj(c.snapshot), true, "s1");
    ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << c.snapshot;
    EXPECT_EQ(Json(withoutUUID(**outcome, "task-stop-")), c.expected);
  }
}

TEST(TaskControlTest, ChecksComeInOrderBeforeTheRuntimeIsAsked) {
  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  platform::Context ctx = platform::Context::Background();
  SessionOutlet inactive = session.outlet();
  inactive.Active = false;
  SessionOutlet noRuntime = session.outlet();
  noRuntime.Runtime = nullptr;

  EXPECT_TRUE(stopTask(ctx, inactive, " ").error().Is(ErrSessionClosed()));
  EXPECT_EQ(stopTask(ctx, noRuntime, " ").error().message(), "client: task id is required");
  EXPECT_TRUE(stopTask(ctx, noRuntime, "t1").error().Is(ErrSessionClosed()));
  EXPECT_EQ(stopTask(ctx, session.outlet(), " t1 ").error().message(), "client: task t1 not found");

  EXPECT_TRUE(sendTaskMessage(inactive, "", "", "").error().Is(ErrSessionClosed()));
  EXPECT_EQ(sendTaskMessage(noRuntime, "", "hi", "").error().message(), "client: task id is required");
  EXPECT_EQ(sendTaskMessage(noRuntime, "t1", "  ", "").error().message(), "client: message is required");
  EXPECT_TRUE(sendTaskMessage(noRuntime, "t1", "hi", "").error().Is(ErrSessionClosed()));
  EXPECT_EQ(sendTaskMessage(session.outlet(), " t1 ", "hi", "").error().message(), "client: task t1 not found");
  EXPECT_TRUE(session.taken().empty());
}

TEST(EngineTaskHandlersTest, TheEnginesHandlersReachItsQueueUntilItCloses) {
  CleanClientEnv clean;
  Options o;
  o.CWD = clean.project.str();
  o.Model = "m-tasks";
  o.Session.Persist = false;
  o.Provider = DiredizarProvider({.APIKey = "test-key", .BaseURL = "http://127.0.0.1:1"});
  SessionEngine engine(o);
  platform::Context ctx = platform::Context::Background();
  ASSERT_TRUE(engine.start(ctx).has_value());
  executor::LifecycleConfig lifecycle = engine.runtime()->ConfigSnapshot().Tools.Lifecycle;
  ASSERT_TRUE(lifecycle.TaskProgressHandler && lifecycle.TaskStartedHandler && lifecycle.TaskUpdatedHandler &&
              lifecycle.TaskNotificationHandler);

  lifecycle.TaskProgressHandler(ctx, {.TaskID = "t1"});
  auto message = engine.streams().Messages->TryReceive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->Subtype, "task_progress");
  EXPECT_EQ(message->SessionID, engine.currentSessionID());
  EXPECT_EQ(Json(message->Raw.Get("usage")), R"({"duration_ms":0,"tool_uses":0,"total_tokens":0})");

  EXPECT_EQ(engine.control().StopTask(ctx, "t1").error().message(), "client: task t1 not found");
  ASSERT_TRUE(engine.close(ctx).has_value());
  size_t recorded = engine.runtime()->ConversationState()->Snapshot().Messages.size();
  lifecycle.TaskNotificationHandler(ctx, {.TaskID = "t1"});
  EXPECT_EQ(engine.runtime()->ConversationState()->Snapshot().Messages.size(), recorded)
      << "a report after close is neither recorded nor queued";
  EXPECT_FALSE(engine.readError().has_value());
}

}  // namespace
}  // namespace quarn::client
