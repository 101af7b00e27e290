// The host-extension tools through the qrn binary against the fake
// Diredizar, with no host handler configured: Sleep waits and yields to an
// interrupt, PushNotification reports that nothing was delivered,
// RemoteTrigger, Workflow and SendUserMessage refuse, Workflow registers no
// task, and CtxInspect reports the session's context.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// TaskList is included so that a scenario can check whether Workflow left a task behind.
constexpr const char* kHostTools =
    "Sleep,PushNotification,RemoteTrigger,Workflow,SendUserMessage,CtxInspect,ReviewArtifact,Snip,TaskList";

struct HostCall {
  std::string id;
  std::string name;
  // JSON text of the tool's arguments, handed to the scripted turn as it stands.
  std::string input;
};

// N calls need N + 1 replies: each tool_use reply leads to another request carrying the result,
// and the closing text answers the last one. Two calls therefore queue three replies. The list
// must not be empty, since the closing message takes its id from the last call.
void enqueueHostCalls(FakeDiredizar& fake, const std::vector<HostCall>& calls) {
  for (const HostCall& c : calls) {
    fake.Enqueue(quarn::testing::StreamReply(
        SseTurn().Start("msg_" + c.id).ToolUse(c.id, c.name, {c.input}).Stop("tool_use")));
  }
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_end_" + calls.back().id).Text({"done"}).Stop()));
}

// Returns the whole block rather than its text, because is_error sits beside the content. The scan
// does not stop at a match, so the last occurrence wins, where ToolResultText takes the first;
// with no match the object is null.
jsonvalue::Object hostResultBlock(const FakeDiredizar& fake, std::string_view id) {
  jsonvalue::Object found;
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      for (const jsonvalue::Value& block : jsonvalue::SliceValue(message.AsObject().Get("content"))) {
        const jsonvalue::Object b = jsonvalue::MapValue(block);
        if (Str(b.Get("type")) == "tool_result" && Str(b.Get("tool_use_id")) == id) found = b;
      }
    }
  }
  return found;
}

HostOptions hostToolOptions() {
  HostOptions options;
  // RemoteTrigger asks for permission; no host answers here.
  options.args = {"--tools", kHostTools, "--permission-mode", "bypassPermissions"};
  return options;
}

TEST(QrnHostToolsE2ETest, WithoutHostHandlersEachToolAnswersItsOwnWay) {
  FakeDiredizar fake;
  // The order matters for TaskList, which runs after Workflow and would show a task that Workflow
  // had registered. The ids link each call to its row in the expectations below. The empty
  // trigger_id is there to fail a pattern that demands at least one character.
  enqueueHostCalls(fake, {
                             {"s1", "Sleep", R"({"duration_ms":200})"},
                             {"s2", "Sleep", R"({"duration_ms":-1})"},
                             {"p1", "PushNotification", R"({"title":"Build","body":"done"})"},
                             {"r1", "RemoteTrigger", R"({"action":"get","trigger_id":""})"},
                             {"w1", "Workflow", R"({"name":"deploy","steps":["build"]})"},
                             {"l1", "TaskList", "{}"},
                             {"m1", "SendUserMessage", R"({"message":"hi","status":"normal"})"},
                             {"a1", "ReviewArtifact", R"({"artifact":"x","annotations":[{"message":"m","line":2.5}]})"},
                             {"c1", "CtxInspect", "{}"},
                         });
  QrnHost qrn(fake, hostToolOptions());
  qrn.child().WriteLine(kInitialize);
  // Waits for the handshake to finish before the user line goes out. The return value can be
  // ignored because ControlResponse records a test failure itself when no reply comes.
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("use the host tools"));
  // One user line drives all nine calls, so once this returns the fake has recorded every tool
  // result checked below.
  jsonvalue::Object result = qrn.NextResult();
  // The turn succeeds although four of the calls fail: a tool error goes back to the model as a
  // result and does not end the turn.
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(result));

  struct Expectation {
    const char* id;
    bool error;
    std::string text;
  } expected[] = {
      {"s1", false, "Slept for 200ms"},
      {"s2", true, "duration must be non-negative"},
      {"p1", false, "Failed to send notification."},
      {"r1", true, R"(trigger_id must match ^[\w-]+$)"},
      {"w1", true, "Workflow runner is not available"},
      {"m1", true, "SendUserMessage requires a user message handler"},
      {"a1", false, "Review delivered with 1 annotation(s)."},
  };
  for (const Expectation& e : expected) {
    EXPECT_EQ(hostResultBlock(fake, e.id).Get("is_error").AsBool(), e.error) << e.id;
    // Matched as a substring, so any wording around the message is tolerated.
    EXPECT_NE(ToolResultText(fake, e.id).find(e.text), std::string::npos) << e.id << ": " << ToolResultText(fake, e.id);
  }
  // The refused workflow registered nothing.
  EXPECT_EQ(ToolResultText(fake, "l1"), "No tasks found");

  const std::string inspect = ToolResultText(fake, "c1");
  EXPECT_TRUE(inspect.starts_with("Context: ")) << inspect;
  EXPECT_NE(inspect.find(" messages\nOverall context summary\nModel context: "), std::string::npos) << inspect;
  EXPECT_NE(inspect.find("\nPrompt caching: enabled\nSession memory: disabled\nContext collapse: disabled"),
            std::string::npos)
      << inspect;
  // The fragments checked above already hold all five line breaks, two in the first and three in
  // the second. The count thus rules out extra lines and a trailing newline.
  EXPECT_EQ(std::count(inspect.begin(), inspect.end(), '\n'), 5) << inspect;

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnHostToolsE2ETest, AnInterruptEndsALongSleep) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(
      SseTurn().Start("msg_long").ToolUse("z1", "Sleep", {R"({"duration_ms":60000})"}).Stop("tool_use")));
  // Stands ready in case the turn goes on to another request after the sleep is cut short.
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_after").Text({"awake"}).Stop()));
  QrnHost qrn(fake, hostToolOptions());
  qrn.child().WriteLine(kInitialize);
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("sleep a while"));
  // The call is under way once its assistant message is out.
  for (;;) {
    jsonvalue::Object m = ParseLine(qrn.child().ReadLine(20s));
    // ParseLine gives an absent object when the output ends or the read times out, so this check
    // also keeps the loop from running on forever.
    ASSERT_TRUE(m.IsPresent()) << "no assistant message with the sleep";
    if (Str(m.Get("type")) == "assistant") break;
  }
  // Sent only after the assistant message, since an earlier interrupt could hit the turn before
  // there was any sleep to end.
  qrn.child().WriteLine(R"({"type":"control_request","request_id":"stop","request":{"subtype":"interrupt"}})");
  // Well before the sleep's own end.
  jsonvalue::Object result = qrn.NextResult(nullptr, 10s);
  // Only the arrival of a result is checked, not its subtype. The reply to the interrupt request,
  // if it comes first, is skipped by NextResult.
  ASSERT_TRUE(result.IsPresent()) << "the turn did not end after the interrupt";
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnHostToolsE2ETest, MonitorStartsABackgroundTaskThatTheHostHearsOf) {
  FakeDiredizar fake;
  enqueueHostCalls(fake, {
                             {"m1", "Monitor", R"({"command":"echo m1","description":"watch"})"},
                             {"m2", "Monitor", R"({"command":"echo m2","description":""})"},
                         });
  HostOptions options;
  // Allows Monitor by name instead of bypassing permissions as the other scenarios here do, so the
  // call runs without a question this test would have to answer.
  options.args = {"--tools", "Monitor", "--allowed-tools", "Monitor"};
  options.env = {"MONITOR_TOOL=1"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(kInitialize);
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("watch it"));
  std::vector<jsonvalue::Object> lines;
  // The lines before the result are kept because echo finishes quickly and its notification may
  // come before the turn ends; it would otherwise be lost.
  qrn.NextResult(&lines);

  const std::string started = ToolResultText(fake, "m1");
  ASSERT_TRUE(started.starts_with("Monitor started (task monitor-")) << started;
  // The id is the 8 characters of "monitor-" followed by 32 more, 40 in all.
  const std::string taskID = started.substr(std::string("Monitor started (task ").size(), 8 + 32);
  // The search starts at index 8, past the prefix, and requires lowercase hex from there on. An id
  // that is too short fails too, because the cut would then take in the closing parenthesis.
  EXPECT_EQ(taskID.find_first_not_of("0123456789abcdef", 8), std::string::npos) << taskID;
  EXPECT_NE(started.find("). Output file: "), std::string::npos) << started;
  EXPECT_TRUE(hostResultBlock(fake, "m2").Get("is_error").AsBool());
  EXPECT_EQ(ToolResultText(fake, "m2"), "Monitor description cannot be empty.");

  // The task's end reaches the host as a notification.
  auto notified = [&] {
    // Scans the whole captured vector on each call, so lines collected during the turn count as
    // well as those appended later.
    for (const auto& m : lines) {
      if (Str(m.Get("type")) == "system" && Str(m.Get("subtype")) == "task_notification" &&
          Str(m.Get("task_id")) == taskID) {
        return true;
      }
    }
    return false;
  };
  // Tests before reading, so nothing is waited for when the notification is already in. If the
  // output ends or goes quiet, the loop stops and the expectation after it reports the missing
  // task.
  while (!notified()) {
    auto line = qrn.child().ReadLine(20s);
    if (!line) break;
    lines.push_back(ParseLine(line));
  }
  EXPECT_TRUE(notified()) << "no task_notification for " << taskID;
  // Stdin stays open until the notification has been looked for, so the check does not depend on
  // how qrn treats a running task at shutdown.
  qrn.child().CloseStdin();
  // Finish also waits for the process group to empty, so the monitored command must not outlive
  // qrn.
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
