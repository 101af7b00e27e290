// The task-list tools through the qrn binary against the fake Diredizar:
// items are created, linked, listed, completed and read back; bad input is
// refused without storing anything; a TaskCreated command hook refuses an
// item; a resumed session rebuilds the list from its transcript; and the
// host's "stop_task" reaches the same store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qrn_host.h"
#include "session/paths.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// Feeds qrn scripted model answers that ask for task tools, then judges the outcome by the
// tool_result blocks qrn sends back in its later requests. Call ids tie the two together, so an id
// must be used once per fake. Replies are served in queue order, which makes each script a
// sequence where later calls depend on earlier ones. A turn must reach its result message before
// its blocks are read. The resume test also carries a transcript from one home directory to
// another, so the rebuilt list can come from that file alone.
struct TaskCall {
  std::string id;
  std::string name;
  std::string input;
};

// One answer per call, each with a message id of its own, then a text.
void enqueueCalls(FakeDiredizar& fake, const std::vector<TaskCall>& calls) {
  for (const TaskCall& c : calls) {
    fake.Enqueue(quarn::testing::StreamReply(
        SseTurn().Start("msg_" + c.id).ToolUse(c.id, c.name, {c.input}).Stop("tool_use")));
  }
  // The closing text ends the turn: ten calls queue eleven replies. calls.back() requires a list
  // with at least one call.
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_end_" + calls.back().id).Text({"done"}).Stop()));
}

// The tool_result block for |id| in the last request that holds it.
jsonvalue::Object resultBlock(const FakeDiredizar& fake, std::string_view id) {
  jsonvalue::Object found;
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      // Content may also be a plain string, which holds no blocks.
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        const jsonvalue::Object b = block.AsObject();
        // The search goes on after a match, because later requests repeat the conversation and the
        // last copy is wanted. An id that was not found leaves the default object.
        if (Str(b.Get("type")) == "tool_result" && Str(b.Get("tool_use_id")) == id) found = b;
      }
    }
  }
  return found;
}

bool isError(const FakeDiredizar& fake, std::string_view id) {
  return resultBlock(fake, id).Get("is_error").AsBool();
}

// Takes the first init message and gives an empty string when there is none.
std::string sessionID(const std::vector<jsonvalue::Object>& lines) {
  for (const auto& m : lines) {
    if (Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == "init") return Str(m.Get("session_id"));
  }
  return "";
}

// Both ids are spliced into the JSON unescaped, so they must hold no quotes or backslashes. An
// answer that is not an error marks the test as failed but still returns, since EXPECT does not
// stop it.
std::string controlError(QrnHost& qrn, std::string_view id, std::string_view taskID) {
  qrn.child().WriteLine(R"({"type":"control_request","request_id":")" + std::string(id) +
                        R"(","request":{"subtype":"stop_task","task_id":")" + std::string(taskID) + R"("}})");
  jsonvalue::Object response = qrn.ControlResponse(id);
  EXPECT_EQ(Str(response.Get("subtype")), "error") << jsonvalue::Stringify(jsonvalue::Value(response));
  return Str(response.Get("error"));
}

TEST(QrnTasksTest, ItemsAreLinkedListedCompletedAndResumed) {
  FakeDiredizar fake;
  enqueueCalls(fake, {
                         {"c1", "TaskCreate", R"({"subject":"Write code","description":"the parser"})"},
                         {"c2", "TaskCreate", R"({"subject":"Test code","description":"its tests"})"},
                         {"u1", "TaskUpdate", R"({"taskId":"2","addBlockedBy":["1"],"owner":"w1"})"},
                         {"l1", "TaskList", "{}"},
                         {"bad1", "TaskCreate", R"({"subject":"x","description":"y","status":"pending"})"},
                         {"bad2", "TaskUpdate", R"({"taskId":"1","status":"Completed"})"},
                         {"u2", "TaskUpdate", R"({"taskId":"1","status":"completed"})"},
                         {"l2", "TaskList", "{}"},
                         {"g1", "TaskGet", R"({"taskId":"9"})"},
                         {"g2", "TaskGet", R"({"taskId":"2"})"},
                     });
  std::string sid;
  std::filesystem::path transcript;
  // Declared outside the block below so that the copied transcript outlives the first host, whose
  // home holds the original.
  const quarn::testing::TempDir keep("qrn-tasks-transcript-");
  {
    QrnHost qrn(fake);
    qrn.child().WriteLine(kInitialize);
    qrn.ControlResponse("init");
    qrn.child().WriteLine(UserLine("plan the work"));
    std::vector<jsonvalue::Object> before;
    // The messages ahead of the result are collected because the init message with the session id
    // is among them.
    qrn.NextResult(&before);
    sid = sessionID(before);

    EXPECT_EQ(ToolResultText(fake, "c1"), "Task #1 created successfully: Write code");
    EXPECT_EQ(ToolResultText(fake, "c2"), "Task #2 created successfully: Test code");
    EXPECT_EQ(ToolResultText(fake, "u1"), "Updated task #2 owner, blockedBy");
    EXPECT_EQ(ToolResultText(fake, "l1"),
              "#1 [pending] Write code\n#2 [pending] Test code (w1) [blocked by #1]");
    EXPECT_TRUE(isError(fake, "bad1"));
    EXPECT_NE(ToolResultText(fake, "bad1").find(R"(unrecognized input field "status")"), std::string::npos)
        << ToolResultText(fake, "bad1");
    // Status values are matched by exact case: "Completed" is refused here, while u2 sends
    // "completed" and succeeds.
    EXPECT_TRUE(isError(fake, "bad2"));
    EXPECT_NE(ToolResultText(fake, "bad2").find("status must be one of pending, in_progress, completed, deleted"),
              std::string::npos)
        << ToolResultText(fake, "bad2");
    EXPECT_EQ(ToolResultText(fake, "u2"), "Updated task #1 status");
    // Nothing of the refused create was stored; a completed blocker is no
    // longer shown.
    EXPECT_EQ(ToolResultText(fake, "l2"), "#1 [completed] Write code\n#2 [pending] Test code (w1)");
    EXPECT_EQ(ToolResultText(fake, "g1"), "Task not found");
    // An unknown task id is an ordinary answer, not a tool error.
    EXPECT_FALSE(isError(fake, "g1"));
    // TaskGet still names #1 as a blocker although it is completed, while TaskList hid it in l2.
    // Completing a task therefore keeps the link and only changes what the list shows.
    EXPECT_EQ(ToolResultText(fake, "g2"), "Task #2: Test code\nStatus: pending\nDescription: its tests\nBlocked by: #1");

    // The host's stop reaches the same store.
    EXPECT_EQ(controlError(qrn, "s1", "nope"), "client: task nope not found");
    // Item 2 is found but was not started, so its text differs from that of the unknown id above.
    // The quoted status shows that the lookup reached the item the model created.
    EXPECT_EQ(controlError(qrn, "s2", "2"), "client: task 2 is not running (status: pending)");
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
    // The subdirectory is named after the project path, so the test looks through them all for the
    // session's file. Doing this after Finish means that qrn has exited and writes no more to it.
    for (const auto& dir : std::filesystem::directory_iterator(qrn.home().Join(".quarn/projects"))) {
      if (std::filesystem::exists(dir.path() / (sid + ".jsonl"))) transcript = dir.path() / (sid + ".jsonl");
    }
    ASSERT_FALSE(transcript.empty()) << "no transcript of " << sid;
    std::filesystem::copy_file(transcript, keep.Join(sid + ".jsonl"));
  }
  const std::filesystem::path kept = keep.Join(sid + ".jsonl");

  // A resumed session lists the restored items before any new one, and the
  // next item is numbered after the highest restored one.
  FakeDiredizar resumed;
  enqueueCalls(resumed, {
                            {"l3", "TaskList", "{}"},
                            {"c3", "TaskCreate", R"({"subject":"Ship it","description":"release"})"},
                        });
  HostOptions options;
  options.args = {"--resume", sid};
  // The second host has a new home and project, so the transcript must go under the directory name
  // derived from the new project path. It has to be there before qrn starts and looks up the
  // session.
  options.beforeStart = [&](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
    const std::filesystem::path dir = session::ProjectDir(home.Join(".quarn").string(), project.str());
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kept, dir / (sid + ".jsonl"));
  };
  QrnHost qrn(resumed, options);
  qrn.child().WriteLine(UserLine("go on"));
  qrn.NextResult();
  EXPECT_EQ(ToolResultText(resumed, "l3"), "#1 [completed] Write code\n#2 [pending] Test code (w1)");
  // The highest restored number is 2, so the new item gets 3.
  EXPECT_EQ(ToolResultText(resumed, "c3"), "Task #3 created successfully: Ship it");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnTasksTest, ATaskCreatedHookThatExitsTwoRefusesTheItem) {
  FakeDiredizar fake;
  enqueueCalls(fake, {
                         {"c1", "TaskCreate", R"({"subject":"Risky","description":"d"})"},
                         {"l1", "TaskList", "{}"},
                     });
  HostOptions options;
  // The hook drains its input with cat, writes its reason to stderr and exits with 2, the status
  // that refuses the item.
  options.projectFiles = {
      {".quarn/settings.json",
       R"({"hooks":{"TaskCreated":[{"hooks":[{"type":"command","command":"cat > /dev/null; echo 'not today' >&2; exit 2"}]}]}})"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("make a task"));
  qrn.NextResult();
  EXPECT_TRUE(isError(fake, "c1"));
  // The hook's blocking text names its command before what it wrote.
  const std::string refused = ToolResultText(fake, "c1");
  // The command stands between "[" and "]: ", so two partial matches check the frame and the
  // reason without repeating the whole command.
  EXPECT_NE(refused.find("TaskCreated hook feedback:\n["), std::string::npos) << refused;
  EXPECT_NE(refused.find("]: not today"), std::string::npos) << refused;
  // The refusal must also leave the store empty, which the error block alone would not show.
  EXPECT_EQ(ToolResultText(fake, "l1"), "No tasks found");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
