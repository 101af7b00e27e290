// Dispatch of emitted messages: tombstones, the runtime state that applied
// messages change, and the hooks that boundaries, elicitations and results
// trigger.

#include <gtest/gtest.h>

#include "agent/runtime/turn_fixture.h"
#include "agent/runtime/turn_steps.h"

namespace quarn::runtime {
namespace {

using DispatchTest = TurnFixture;

// The answer is dispatched first so that there is something to remove. The tombstone then takes it
// out of the conversation, and its decision carries nothing for the loop to act on.
TEST_F(DispatchTest, TombstoneRemovesItsMessageAndNeverReachesTheLoop) {
  Prompt();
  auto answer = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"assistant","session_id":"sess","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->Emit);
  // Takes a new snapshot on each call and adds 1 for every message with the answer's ID, so a
  // duplicate would show as 2.
  auto count = [this] {
    size_t n = 0;
    for (const auto& m : runtime->ConversationState()->Snapshot().Messages) n += m.UUID == "a1";
    return n;
  };
  ASSERT_EQ(count(), 1u);

  // The target is named by the uuid of the inner message; the tombstone itself has none.
  auto tombstone = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"tombstone","session_id":"sess","message":{"type":"assistant","uuid":"a1","session_id":"sess"}})"));
  ASSERT_TRUE(tombstone.has_value()) << tombstone.error().message();
  EXPECT_FALSE(tombstone->Emit);
  EXPECT_TRUE(tombstone->Before.empty());
  EXPECT_TRUE(tombstone->After.empty());
  EXPECT_TRUE(tombstone->Continuations.empty());
  EXPECT_FALSE(tombstone->Replacement.has_value());
  EXPECT_EQ(count(), 0u);
}

TEST_F(DispatchTest, CommandPermissionsReplaceTheCommandRulesAndOverrideTheModelForTheTurn) {
  // A rule set beforehand, so that the empty list in the attachment has something to replace. An
  // empty list means no rules, not "leave them as they are".
  runtime->HostState()->ReplaceToolAllowRules(hoststate::kCommandSource, std::vector<std::string>{"Bash"});
  Prompt();
  auto applied = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"attachment","session_id":"sess","uuid":"c1","attachment":{"type":"command_permissions","allowedTools":[],"model":" zadivo-other "}})"));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  auto rules = runtime->HostState()->Snapshot().ToolAllowRules;
  // Either form of "no rules" is accepted: the source missing from the map or present with an
  // empty list.
  EXPECT_TRUE(!rules.contains(std::string(hoststate::kCommandSource)) ||
              rules.at(std::string(hoststate::kCommandSource)).empty());
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-other");

  // The override belongs to the turn: starting the next one brings back the configured model, and
  // nothing has to reset it by hand.
  Prompt("next turn");
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), kTurnModel);
}

TEST_F(DispatchTest, CompactBoundaryResetsStateAndAppendsTheCompactionHooks) {
  // Each scripted hook returns one attachment with its own uuid, which lets the order of the
  // appended messages be checked below.
  hooks->Script("SessionStart", HookResult([](auto& r) {
                  r.Messages = {testing::Obj(
                      R"({"type":"attachment","uuid":"s1","attachment":{"type":"hook_success","content":"start"}})")};
                }));
  hooks->Script("PostCompact", HookResult([](auto& r) {
                  r.Messages = {testing::Obj(
                      R"({"type":"attachment","uuid":"p1","attachment":{"type":"hook_success","content":"post"}})")};
                }));
  Prompt();
  // A stale entry, there to show that the boundary empties the cached prompt sections.
  runtime->Bootstrap()->SetSystemPromptSectionCacheEntry("user_context_current_date", "old");
  auto decision = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"system","subtype":"compact_boundary","session_id":"sess","uuid":"b1","summary":" short ","compact_metadata":{"trigger":"manual","pre_tokens":10}})"));
  ASSERT_TRUE(decision.has_value()) << decision.error().message();
  // Other messages may come before them, so only the last two places are fixed: first the
  // SessionStart hook's message, then the PostCompact one.
  ASSERT_GE(decision->After.size(), 2u);
  EXPECT_EQ(decision->After[decision->After.size() - 2].UUID, "s1");
  EXPECT_EQ(decision->After.back().UUID, "p1");
  bootstrap::Snapshot boot = runtime->Bootstrap()->Snapshot();
  EXPECT_TRUE(boot.PendingPostCompaction);
  EXPECT_TRUE(boot.SystemPromptSectionCache.empty());
  auto start = RunsOf(hook::kSessionStart);
  ASSERT_FALSE(start.empty());
  // The last run is the one to look at, as the session may have started before. Its source tells
  // the hook that a compaction caused it.
  EXPECT_EQ(start.back().Payload.Get("source").AsString(), "compact");
  auto post = RunsOf(hook::kPostCompact);
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].Payload.Get("trigger").AsString(), "manual");
  // The summary comes from the boundary message and is trimmed on the way to the hook.
  EXPECT_EQ(post[0].Payload.Get("compact_summary").AsString(), "short");
}

TEST(ElicitationNotificationTest, Texts) {
  struct Case {
    const char* server;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"", " ", "MCP server confirmed elicitation complete"},
      {"", "e1", "MCP server confirmed elicitation e1 complete"},
      {" s ", "", "MCP server \"s\" confirmed elicitation complete"},
      {"s", "e1", "MCP server \"s\" confirmed elicitation e1 complete"},
  };
  for (const Case& c : cases) {
    protocol::ElicitationCompleteMessage done{.MCPServerName = c.server, .ElicitationID = c.id};
    EXPECT_EQ(formatElicitationCompleteNotification(&done), c.want);
  }
  // A null message gives empty text and is not dereferenced.
  EXPECT_EQ(formatElicitationCompleteNotification(nullptr), "");
}

TEST_F(DispatchTest, ElicitationCompleteNotifiesAndModeChangeApplies) {
  // The message has no elicitation ID, so the notification uses the shorter wording with the
  // server name alone.
  auto done = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"system","subtype":"elicitation_complete","session_id":"sess","uuid":"e1","mcp_server_name":"s"})"));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto notes = RunsOf(hook::kNotification);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Payload.Get("message").AsString(), "MCP server \"s\" confirmed elicitation complete");
  EXPECT_EQ(notes[0].Payload.Get("notification_type").AsString(), "elicitation_complete");
  // The value that hooks are matched against is the notification type, so a hook can subscribe to
  // this kind alone.
  EXPECT_EQ(notes[0].Match, "elicitation_complete");

  // The status is trimmed before it is compared, and the new mode ends up in the host state.
  auto mode = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"system","subtype":"status","session_id":"sess","uuid":"m1","status":" permission_mode_changed ","permissionMode":"plan"})"));
  ASSERT_TRUE(mode.has_value()) << mode.error().message();
  EXPECT_EQ(runtime->HostState()->Snapshot().ToolPermissionMode, "plan");
}

TEST_F(DispatchTest, ErrorsAreLoggedFromTheirFirstText) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The first field with text wins, and the result is trimmed. In the second row "error" is empty,
  // so "message" is taken ahead of "content".
  const Case cases[] = {
      {R"({"type":"system","subtype":"api_error","session_id":"sess","uuid":"x1","content":" only content "})",
       "only content"},
      {R"({"type":"system","subtype":"api_error","session_id":"sess","uuid":"x2","error":"","message":"msg","content":"c"})",
       "msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decision = runtime->DispatchReceivedMessage(Decode(c.json));
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    auto log = runtime->Bootstrap()->Snapshot().InMemoryErrorLog;
    ASSERT_FALSE(log.empty());
    // The newest entry is at the end of the log, which matters because both rows share one
    // runtime.
    EXPECT_EQ(log.back().Error, c.want);
    auto stamp = platform::ParseRFC3339(log.back().Timestamp);
    EXPECT_TRUE(stamp.has_value()) << log.back().Timestamp;
  }
}

TEST_F(DispatchTest, ResultsMoveThePromptIDOnlyOnSuccessAndFireStopOnce) {
  // Gives the prompt the uuid "u1", which becomes the last main request ID once a result succeeds.
  auto prepared = runtime->PrepareOutbound(UserMessage("hello", R"("uuid":"u1",)"), kTurnSession);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  // Set by hand so that the test can tell a result that clears the mark from one that leaves it.
  runtime->Bootstrap()->MarkPostCompaction();
  hooks->Script("Stop", HookResult([](auto& r) { r.PreventContinuation = true; }));

  auto failed = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"result","subtype":"error_during_execution","session_id":"sess","uuid":"r0","is_error":true,"duration_ms":5,"total_cost_usd":0.5})"));
  ASSERT_TRUE(failed.has_value()) << failed.error().message();
  bootstrap::Snapshot boot = runtime->Bootstrap()->Snapshot();
  // A failed result moves neither the request ID nor the compaction mark and fires no Stop hook,
  // but its cost is still added, since the tokens were spent.
  EXPECT_EQ(boot.LastMainRequestID, "");
  EXPECT_TRUE(boot.PendingPostCompaction);
  EXPECT_DOUBLE_EQ(boot.Telemetry.TotalCostUSD, 0.5);
  EXPECT_TRUE(RunsOf(hook::kStop).empty());

  // The flag says the Stop hooks have already run, so they must not run again. It arrives as the
  // text "yes" and not as a boolean, and still counts as true.
  auto ran = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"result","subtype":"success","session_id":"sess","uuid":"r1","stop_hooks_ran":"yes"})"));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(RunsOf(hook::kStop).empty());

  auto ok = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"result","subtype":"success","session_id":"sess","uuid":"r2","result":"done"})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  boot = runtime->Bootstrap()->Snapshot();
  EXPECT_EQ(boot.LastMainRequestID, "u1");
  EXPECT_FALSE(boot.PendingPostCompaction);
  EXPECT_TRUE(boot.LastAPICompletionTimestamp.has_value());
  // One run over all three results: the failed one and the flagged one added none.
  EXPECT_EQ(RunsOf(hook::kStop).size(), 1u);
  ASSERT_FALSE(ok->After.empty());
  ASSERT_NE(ok->After.back().Attachment(), nullptr);
  // The scripted PreventContinuation reaches the loop as this attachment, at the end of the
  // messages that follow the result.
  EXPECT_EQ(ok->After.back().Attachment()->Type, "hook_stopped_continuation");
}

// An assistant message flagged as an API error fires StopFailure. It names no error kind, so the
// payload says "unknown", and the answer's own text is passed along.
TEST_F(DispatchTest, StopFailureFiresForAnAPIErrorAnswer) {
  Prompt();
  auto decision = runtime->DispatchReceivedMessage(Decode(
      R"({"type":"assistant","session_id":"sess","uuid":"a9","is_api_error_message":true,"message":{"role":"assistant","content":[{"type":"text","text":"boom"}]}})"));
  ASSERT_TRUE(decision.has_value()) << decision.error().message();
  auto failures = RunsOf(hook::kStopFailure);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Payload.Get("error").AsString(), "unknown");
  EXPECT_EQ(failures[0].Payload.Get("last_assistant_message").AsString(), "boom");
}

TEST(InvokedSkillsTest, NameAndContentRequiredAndContentWhenSkillsIsAbsent) {
  auto decode = [](std::string_view json) {
    auto message = protocol::DecodeMessage(testing::Obj(json));
    EXPECT_TRUE(message.has_value()) << json;
    const protocol::AttachmentMessage* a = message ? message->Attachment() : nullptr;
    EXPECT_NE(a, nullptr) << json;
    return a ? decodeInvokedSkillsAttachment(*a) : std::vector<bootstrap::InvokedSkillInfo>{};
  };
  // Of the four entries only the first has both a name and content. The others lack one of them
  // or, like the 7, are no object, and are skipped without failing the rest.
  auto skills = decode(
      R"({"type":"attachment","attachment":{"type":"invoked_skills","skills":[{"name":"a","content":"x","agent_id":" g ","path":"/p"},{"name":"b"},{"content":"y"},7]}})");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].SkillName, "a");
  // The agent ID is trimmed.
  EXPECT_EQ(skills[0].AgentID, "g");
  EXPECT_EQ(skills[0].SkillPath, "/p");
  // With no "skills" key the list is read from "content", under the same rules.
  auto fromContent = decode(
      R"({"type":"attachment","attachment":{"type":"invoked_skills","content":[{"name":"c","content":"z"}]}})");
  ASSERT_EQ(fromContent.size(), 1u);
  EXPECT_EQ(fromContent[0].SkillName, "c");
}

TEST_F(DispatchTest, RecordLocalMessageRecordsAndMovesTheSession) {
  // The session ID differs from the fixture's "sess", so the checks below can see both the
  // bootstrap state and the recorder move to it.
  auto recorded = runtime->RecordLocalMessage(Decode(
      R"({"type":"system","subtype":"informational","session_id":"sess-2","uuid":"l1","content":"note","level":"info"})"));
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message();
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().SessionID, "sess-2");
  EXPECT_EQ(recorder->CurrentSessionID(""), "sess-2");
  // Recording locally runs no hooks, unlike the dispatch path in the tests above.
  EXPECT_TRUE(hooks->Runs().empty());
}

}  // namespace
}  // namespace quarn::runtime
