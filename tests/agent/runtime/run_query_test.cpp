// Running a query over the real loop: passes, Stop hooks and their
// continuations, the structured-output reminder and its limit, and the run
// options of a pass.

#include <gtest/gtest.h>

#include "agent/runtime/fast_mode.h"
#include "agent/runtime/turn_fixture.h"
#include "agent/context/state.h"
#include "agent/runtime/turn_steps.h"
#include "support/diagnostic_recorder.h"

namespace quarn::runtime {
namespace {

using RunQueryTest = TurnFixture;

// Reads the content out of the raw JSON, not the decoded struct. A message that is not from the
// user gives an empty string, so a caller cannot tell it from a user message whose content is
// empty.
std::string userText(const protocol::ReceivedMessage& m) {
  const protocol::UserMessage* user = m.User();
  if (user == nullptr) return {};
  return jsonvalue::StringValue(m.Raw.Get("message").Get("content"));
}

// Keeps only user messages flagged meta, in the order they were emitted. Hook feedback, budget
// continuations and structured-output reminders all show up this way, so the size of the result
// tells how many times a query was pushed on without a new prompt.
std::vector<std::string> metaUserTexts(const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.User() != nullptr && m.User()->IsMeta) out.push_back(userText(m));
  }
  return out;
}

// Matches on the decoded attachment type and returns copies in their original order, so a test can
// check both how many were sent and what each carried.
std::vector<protocol::ReceivedMessage> attachmentsOf(
    const std::vector<protocol::ReceivedMessage>& messages, std::string_view type) {
  std::vector<protocol::ReceivedMessage> out;
  for (const auto& m : messages) {
    if (m.Attachment() != nullptr && m.Attachment()->Type == type) out.push_back(m);
  }
  return out;
}

// Both entry points, a query and a manual compaction, must give the same error before any request
// or message goes out. The null emitter is tried first, while the loop still exists, because
// dropping the loop is not undone within the test.
TEST_F(RunQueryTest, RefusesWithoutEmitterOrLoop) {
  // The errors of a query and of a manual compaction with |e|.
  auto errors = [this](const loop::MessageEmitter& e) {
    auto ran = runtime->RunQuery(platform::Context::Background(), e, Query());
    auto compacted = runtime->CompactSessionNow(platform::Context::Background(), "", e, Query());
    return std::vector<std::string>{ran ? "" : ran.error().message(),
                                    compacted ? "" : compacted.error().message()};
  };
  // The two-element vector stands for the query error followed by the compaction error. An empty
  // string in either place would mean that the call had succeeded.
  EXPECT_EQ(errors(nullptr), std::vector<std::string>(2, "runtime: message emitter is required"));
  RuntimeTestPeer::DropQueryLoop(*runtime);
  EXPECT_EQ(errors(emitter), std::vector<std::string>(2, "runtime: query loop is not initialized"));
  // The refusals left no trace: the model was not asked and the valid emitter used in the second
  // round received nothing.
  EXPECT_TRUE(client->Requests().empty());
  EXPECT_TRUE(emitted.empty());
}

// The scripted Stop hook would block and force a second pass if it ran. One request, no recorded
// Stop run and no meta message together show that turning tools off skips the hook, rather than
// running it and dropping its answer.
TEST_F(RunQueryTest, DisableToolsRunsOnePassAndNoHook) {
  hooks->Script("Stop", HookResult([](auto& r) { r.BlockingError = "keep going"; }));
  Prompt();
  QueryConfig query = Query();
  query.DisableTools = true;
  auto result = runtime->RunQuery(platform::Context::Background(), emitter, query);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(client->Requests().size(), 1u);
  EXPECT_TRUE(RunsOf(hook::kStop).empty());
  EXPECT_FALSE(result->StopHooksRan);
  EXPECT_TRUE(metaUserTexts(emitted).empty());

  // The same query turned into run options: no pre-compaction hook and no session summary are
  // handed to the loop, while the flag itself is passed through.
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, query);
  EXPECT_FALSE(options.PreCompactHook);
  EXPECT_FALSE(options.SessionSummary.has_value());
  EXPECT_TRUE(options.DisableTools);
}

// Trace: the first answer triggers a Stop hook that blocks with "run the tests", the runtime feeds
// this back as a meta user message, and a second pass runs. Its hook returns nothing, so the query
// ends with two requests and one turn from each pass, which gives NumTurns 2.
TEST_F(RunQueryTest, BlockingStopHookFeedsBackAndSumsTheTurnsOfBothPasses) {
  int calls = 0;
  hooks->Script("Stop", [&calls](const hooks::CommandRun&) {
    return HookResult([&calls](auto& r) {
      // Only the first run blocks. The counter lives outside both lambdas and is captured by
      // reference, because the result is built anew for each hook run and has to see how many came
      // before it.
      if (calls++ == 0) r.BlockingError = "run the tests";
    });
  });
  Prompt();
  auto result = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(client->Requests().size(), 2u);
  EXPECT_EQ(result->NumTurns, 2);
  EXPECT_FALSE(result->Stopped);
  EXPECT_FALSE(result->StopHooksRan);  // the second pass's hooks gave nothing
  // One feedback message for two passes: the hook's text is kept as it is, behind a fixed heading
  // line.
  EXPECT_EQ(metaUserTexts(emitted), (std::vector<std::string>{"Stop hook feedback:\nrun the tests"}));

  auto stops = RunsOf(hook::kStop);
  ASSERT_EQ(stops.size(), 2u);
  // The flag in the payload lets a hook script notice that it is running after a continuation that
  // a Stop hook caused. It is false for the first pass and true for the second.
  EXPECT_FALSE(stops[0].Payload.Get("stop_hook_active").AsBool());
  EXPECT_TRUE(stops[1].Payload.Get("stop_hook_active").AsBool());
  EXPECT_EQ(stops[0].Payload.Get("last_assistant_message").AsString(), "done");
  // The feedback reaches the model in the second request.
  std::string second = testing::Json(client->Requests()[1].Messages.back().Content);
  // The search runs over serialized JSON, where the line break is written as a backslash and an n,
  // hence the doubled backslash in the literal.
  EXPECT_NE(second.find("Stop hook feedback:\\nrun the tests"), std::string::npos) << second;
}

// Prevention ends the query after one pass, with exactly one attachment that explains why. The
// attachment comes either from the hook itself or, when the hook sent none, from the runtime.
TEST_F(RunQueryTest, PreventedContinuationStopsWithOneAttachment) {
  struct Case {
    const char* name;
    bool hookSendsAttachment;
    const char* reason;
    const char* text;
  };
  // " enough " is trimmed to "enough". A reason of only spaces trims to nothing and falls back to
  // the default text. In the last case the hook's own attachment stands, its message "own" is kept
  // and the reason "ignored" appears nowhere, so no second attachment is added.
  const Case cases[] = {
      {"reason", false, " enough ", "enough"},
      {"blank reason", false, "  ", "Stop hook prevented continuation"},
      {"hook sent its own", true, "ignored", "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with new hooks, an empty emitted list and a new client, set before the
    // runtime is built again. Without this the request and attachment counts of one case would
    // carry over into the next.
    hooks = std::make_shared<testing::FakeHooks>();
    emitted.clear();
    client = std::make_shared<testing::ScriptedClient>(AnswerEvents());
    Build(BaseConfig());
    hooks->Script("Stop", HookResult([&c](auto& r) {
                    r.PreventContinuation = true;
                    r.StopReason = c.reason;
                    if (c.hookSendsAttachment) {
                      r.Messages = {testing::Obj(
                          R"({"type":"attachment","attachment":{"type":"hook_stopped_continuation","message":"own"}})")};
                    }
                  }));
    Prompt();
    auto result = runtime->RunQuery(platform::Context::Background(), emitter, Query());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->Stopped);
    // Unlike the blocking case above, the pass that ends the query did get something from its
    // hooks, so this flag is set together with Stopped.
    EXPECT_TRUE(result->StopHooksRan);
    EXPECT_EQ(result->NumTurns, 1);
    EXPECT_EQ(client->Requests().size(), 1u);
    auto stopped = attachmentsOf(emitted, "hook_stopped_continuation");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].Attachment()->Message, c.text);
    // The attachment has to carry the session's id and a UUID of its own, also when the hook sent
    // only a type and a message. A UUID in its usual text form has 36 characters: 32 hex digits
    // and four hyphens.
    EXPECT_EQ(stopped[0].SessionID, kTurnSession);
    EXPECT_EQ(stopped[0].UUID.size(), 36u);
  }
}

// A pass that ends far short of the task budget continues with the loop's
// message; the passes' turns add up.
TEST_F(RunQueryTest, TokenBudgetContinuesThePassesUntilTheRuleStops) {
  Config config = BaseConfig();
  config.Model.TaskBudget = provider::TaskBudget{.Total = 1000};
  Build(std::move(config));
  Prompt();
  auto result = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The number of passes is read from the client instead of being fixed, since it depends on when
  // the budget rule stops. The test only demands more than one and then checks that turns,
  // continuations and Stop runs agree with it.
  const size_t passes = client->Requests().size();
  ASSERT_GT(passes, 1u);
  EXPECT_EQ(result->NumTurns, static_cast<int64_t>(passes));
  std::vector<std::string> continuations = metaUserTexts(emitted);
  // The first pass answers the prompt and every later one answers a continuation message, so there
  // is one message fewer than there are passes.
  ASSERT_EQ(continuations.size(), passes - 1);
  EXPECT_TRUE(continuations[0].starts_with("Stopped at ")) << continuations[0];
  EXPECT_EQ(RunsOf(hook::kStop).size(), passes);  // each pass ends with its Stop hooks
}

// The flag tells whether the hooks returned anything, not whether they were run: one Stop run is
// recorded here and StopHooksRan still stays false.
TEST_F(RunQueryTest, HooksThatSayNothingLeaveStopHooksRanFalse) {
  Prompt();
  auto result = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(RunsOf(hook::kStop).size(), 1u);
  EXPECT_FALSE(result->StopHooksRan);
  EXPECT_FALSE(result->Stopped);
  EXPECT_EQ(result->NumTurns, 1);
}

// Builds the runtime with a JSON schema, so that a query has to end with structured output. A
// plain text answer then leads to a reminder and another pass.
struct StructuredOutputTest : TurnFixture {
  void SetUp() override {
    Config config = BaseConfig();
    config.JSONSchema = testing::Obj(R"({"type":"object"})");
    Build(std::move(config));
  }
};

// The reminder neither overrides a hook that prevented continuation nor
// repeats without end.
TEST_F(StructuredOutputTest, ReminderStopsAfterPreventionAndAfterFiveReminders) {
  // First half: the hook prevents continuation while the structured output is still missing. The
  // prevention wins, so the query returns a stopped result instead of an error, and no reminder is
  // sent.
  hooks->Script("Stop", HookResult([](auto& r) { r.PreventContinuation = true; }));
  Prompt();
  auto prevented = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_TRUE(prevented.has_value()) << prevented.error().message();
  EXPECT_TRUE(prevented->Stopped);
  EXPECT_TRUE(metaUserTexts(emitted).empty());
  EXPECT_EQ(client->Requests().size(), 1u);

  // An empty result silences the hook, which leaves the missing output as the only reason to
  // continue. Clearing the emitted messages keeps the reminder count below to this second query.
  hooks->Script("Stop", hooks::CommandResult{});
  emitted.clear();
  Prompt("again");
  auto missing = runtime->RunQuery(platform::Context::Background(), emitter, Query());
  ASSERT_FALSE(missing.has_value());
  // Running out of reminders is an error of the query, not a stopped result.
  EXPECT_EQ(missing.error().message(), kErrStructuredOutputMissing);
  const std::string reminder = "Stop hook feedback:\n" + std::string(kStructuredOutputReminder);
  EXPECT_EQ(metaUserTexts(emitted), std::vector<std::string>(5, reminder));
  // One request belongs to the prevented query. The second query makes six: its first answer plus
  // one for each of the five reminders. The sixth answer still lacks the output and gets no
  // further reminder.
  EXPECT_EQ(client->Requests().size(), 1u + 6u);
}

// Options are built without running a query, which lets the test look at what a pass would be
// given. The first runtime has fast mode available, the second has it switched off through its
// environment.
TEST_F(RunQueryTest, RunOptionsCarryFastModeThePromptAndTheDate) {
  Config config = BaseConfig();
  // The mixed-case model name still gets fast mode below, so the capital letters do not stand in
  // its way.
  config.Model.Model = "Zadivo-GRANDO-4-6";
  config.AppendSystemPrompt = "Be brief.";
  // The override fixes the date, so the exact text of the user context can be compared on whatever
  // day the test runs.
  config.Env = env::Map{{"QUARN_OVERRIDE_DATE", "2026-01-02"}};
  Build(std::move(config));
  runtime->HostState()->SetFastMode(true);
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  EXPECT_TRUE(options.FastMode);
  EXPECT_TRUE(options.FastModeHeaderLatched);
  // Building the options also writes the latch into the bootstrap state, so this call has a side
  // effect that outlives the returned options.
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().FastModeHeaderLatched, true);
  EXPECT_EQ(options.UserContext.at("currentDate"), "Today's date is 2026-01-02.");
  ASSERT_FALSE(options.SystemPromptBlocks.empty());
  // The appended prompt goes last, after a blank line, both in the final block and in the flat
  // string. The two forms must agree, and the block that holds it is marked dynamic.
  EXPECT_TRUE(options.SystemPromptBlocks.back().Text.ends_with("\n\nBe brief."));
  EXPECT_EQ(options.SystemPromptBlocks.back().Kind, "dynamic");
  EXPECT_TRUE(options.SystemPrompt.ends_with("\n\nBe brief.")) << options.SystemPrompt;
  EXPECT_TRUE(options.PreCompactHook);
  EXPECT_EQ(options.SessionID, kTurnSession);

  // Host state asks for fast mode here as well, but the environment switch overrules it. The mode
  // is off for the pass, the header is not latched and the reported state is "off".
  Config disabled = BaseConfig();
  disabled.Model.Model = "Zadivo-GRANDO-4-6";
  disabled.Env = env::Map{{std::string(kDisableFastModeEnv), "1"}};
  auto fresh = Runtime::New(std::move(disabled));
  ASSERT_TRUE(fresh.has_value());
  (*fresh)->HostState()->SetFastMode(true);
  loop::RunOptions off = RuntimeTestPeer::RunOptions(**fresh, Query());
  EXPECT_FALSE(off.FastMode);
  EXPECT_FALSE(off.FastModeHeaderLatched);
  EXPECT_EQ((*fresh)->fastMode().FastModeState(), "off");

  // The date is cached as a prompt section until a compaction clears it.
  auto cached = runtime->Bootstrap()->SystemPromptSectionCacheEntry("user_context_current_date");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, "Today's date is 2026-01-02.");
}

// A fork has to repeat its parent's prompt exactly, since a cached prefix is reused only when it
// is the same. The prompt, the blocks, the user context and the prefix blocks therefore come from
// the fork context and are not rebuilt from this configuration.
TEST_F(RunQueryTest, ForkCacheContextReplacesThePromptFields) {
  Config config = BaseConfig();
  ForkCacheContext fork;
  fork.SystemPrompt = "parent prompt";
  fork.SystemPromptBlocks = {provider::SystemBlock{.Text = "parent prompt", .Kind = "static"}};
  fork.UserContext = {{"currentDate", "Today's date is then."}};
  fork.UserPrefixBlocks = {"parent prefix"};
  config.ForkCacheContext = fork;
  Build(std::move(config));
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  EXPECT_EQ(options.SystemPrompt, "parent prompt");
  EXPECT_EQ(options.SystemPromptBlocks, fork.SystemPromptBlocks);
  EXPECT_EQ(options.UserContext, fork.UserContext);
  EXPECT_EQ(options.UserPrefixBlocks, fork.UserPrefixBlocks);
  // The loop can also ask for the blocks through a function that takes the permission state. It
  // has to return the parent's blocks too, otherwise a later request could differ from the
  // parent's prefix.
  EXPECT_EQ(options.SystemPromptBlocksFunc(loop::PermissionContext{}), fork.SystemPromptBlocks);
}

// Hook output becomes compaction instructions: " keep the API " is trimmed, the context made only
// of spaces is dropped, and what remains is joined by a blank line into "keep the API\n\nand the
// tests".
TEST_F(RunQueryTest, PreCompactHookMessagesGetTheCompactionSessionID) {
  hooks->Script("PreCompact", HookResult([](auto& r) {
                  r.Outputs = {{.Command = "PreCompact", .Stdout = " keep the API ", .Succeeded = true}};
                  r.AdditionalContexts = {"  ", "and the tests"};
                  r.Messages = {testing::Obj(
                      R"({"type":"attachment","attachment":{"type":"hook_success","content":"ok"}})")};
                }));
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  ASSERT_TRUE(options.PreCompactHook);
  // The padded session id " sess " is trimmed before it is stamped on the hook's message, which
  // came without one.
  auto result = options.PreCompactHook(
      platform::Context::Background(),
      loop::PreCompactHookRequest{.SessionID = " sess ", .Trigger = "Manual", .CustomInstructions = {}});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->CustomInstructions, "keep the API\n\nand the tests");
  ASSERT_EQ(result->Messages.size(), 1u);
  EXPECT_EQ(result->Messages[0].SessionID, "sess");
  auto runs = RunsOf(hook::kPreCompact);
  ASSERT_EQ(runs.size(), 1u);
  // The hook payload carries "auto" for the trigger spelled "Manual" in the request. The key for
  // custom instructions is present even though none were given.
  EXPECT_EQ(runs[0].Payload.Get("trigger").AsString(), "auto");
  EXPECT_TRUE(runs[0].Payload.Has("custom_instructions"));
}

// Diagnostics and the compact-boundary bookkeeping see a message only once
// the caller's emitter took it.
TEST_F(RunQueryTest, QueryEmitterObservesOnlyWhatTheCallerTook) {
  testing::DiagnosticRecorder diagnostics;
  Config config = BaseConfig();
  config.Diagnostics = diagnostics.Handler();
  Build(std::move(config));
  const auto boundary = Decode(
      R"({"type":"system","subtype":"compact_boundary","session_id":"sess","uuid":"b1","compact_metadata":{"trigger":"auto"}})");
  const platform::Error refused("host: stream closed");
  // The wrapper calls the caller's emitter first and hands its error back unchanged. Since this
  // one refuses the boundary, neither the diagnostic nor the metadata write may follow.
  auto failing = RuntimeTestPeer::QueryEmitter(
      *runtime, [&refused](const protocol::ReceivedMessage&) -> platform::Result<void> {
        return std::unexpected(refused);
      });
  auto sent = failing(boundary);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "host: stream closed");
  EXPECT_TRUE(diagnostics.Names().empty());
  EXPECT_TRUE(recorder->CallsOf("ReAppendMetadata").empty());

  // The same boundary through an emitter that accepts it: one diagnostic event and one
  // ReAppendMetadata call. The emitted list holds a single message because the refused attempt
  // never reached that emitter.
  ASSERT_TRUE(RuntimeTestPeer::QueryEmitter(*runtime, emitter)(boundary).has_value());
  EXPECT_EQ(diagnostics.Names(), std::vector<std::string>{"compact_boundary"});
  auto reappended = recorder->CallsOf("ReAppendMetadata");
  ASSERT_EQ(reappended.size(), 1u);
  EXPECT_EQ(reappended[0].SessionID, kTurnSession);
  EXPECT_EQ(emitted.size(), 1u);
}

// A host that stops taking messages ends the query with the host's own error text. No Stop hook
// runs, since the pass did not finish, and the diagnostics still close the query with an error
// event after its start event.
TEST_F(RunQueryTest, AFailingEmitterEndsTheQueryWithItsError) {
  testing::DiagnosticRecorder diagnostics;
  Config config = BaseConfig();
  config.Diagnostics = diagnostics.Handler();
  Build(std::move(config));
  Prompt();
  auto result = runtime->RunQuery(
      platform::Context::Background(),
      [](const protocol::ReceivedMessage&) -> platform::Result<void> {
        return platform::Fail("host: stream closed");
      },
      Query());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "host: stream closed");
  EXPECT_TRUE(RunsOf(hook::kStop).empty());
  std::vector<std::string> names = diagnostics.Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "query_start");
  EXPECT_EQ(names.back(), "query_error");
}

// Recorded messages are matched by UUID with the spaces trimmed on both sides: a stored " b " is
// found by "b", and a stored "a" by " a".
TEST(ContinuationDedupeTest, ByTrimmedUUIDNeverForABlankOne) {
  auto message = [](std::string uuid) {
    protocol::ReceivedMessage m;
    m.UUID = std::move(uuid);
    return m;
  };
  context::State list(context::Config{});
  list.ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{message("a"), message(" b ")});
  EXPECT_TRUE(runtimeMutableMessageRecorded(list, message(" a")));
  EXPECT_TRUE(runtimeMutableMessageRecorded(list, message("b")));
  EXPECT_FALSE(runtimeMutableMessageRecorded(list, message("c")));
  // The list now holds a blank UUID, which equals the trimmed "  ". It still must not match, or
  // one message without an id would make every other such message look recorded already.
  list.ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{message("a"), message(" b "), message("")});
  EXPECT_FALSE(runtimeMutableMessageRecorded(list, message("  ")));
}

}  // namespace
}  // namespace quarn::runtime
