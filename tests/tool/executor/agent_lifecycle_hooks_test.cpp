// The SubagentStart and SubagentStop hooks around every subagent run: the
// pure steps with a recording hook runner, and the executor's wrapped runner
// with its session hooks.

#include <gtest/gtest.h>

#include "executor_harness.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

// Answers SubagentStart with start and any other event with stop, and keeps the requests in order.
// The runner holds this and reads the answers when it is called, so a test may change them after
// wrapping, and the object has to outlive the wrapped runner.
struct RecordingHooks {
  std::vector<AgentHookRequest> asked;
  AgentHookResult start;
  AgentHookResult stop;
  agentHookRunner runner() {
    return [this](const platform::Context&, const AgentHookRequest& r) {
      asked.push_back(r);
      return r.Event == "SubagentStart" ? start : stop;
    };
  }
};

// The padded output path shows trimming, and the message already present shows where the start
// context is inserted.
protocol::AgentRunRequest request(std::string id, std::string type) {
  protocol::AgentRunRequest r;
  r.AgentID = std::move(id);
  r.AgentType = std::move(type);
  r.OutputFile = " /tasks/a.output ";
  r.InitialMessages = jsonvalue::List{Obj(R"({"type":"user","message":{"role":"user","content":"before"}})")};
  return r;
}

TEST(AgentLifecycleHooksTest, StartContextReachesTheRunAndStopMessagesItsMetadata) {
  RecordingHooks hooks;
  // The first context is trimmed and the blank one dropped, which leaves a single entry in the
  // attachment.
  hooks.start.AdditionalContexts = {"  use the tests  ", " "};
  // A start hook cannot hold up the run with this: the runner is still called once.
  hooks.start.BlockingError = "ignored";
  // The empty message is left out, so two go in and one reaches the metadata.
  hooks.stop.Messages = {Obj(R"({"type":"system","text":"stop said"})"), jsonvalue::Object::New()};
  // This has no effect on the outcome, as the wrapped call still returns its result.
  hooks.stop.PreventContinuation = true;
  std::vector<protocol::AgentRunRequest> ran;
  agenttool::AgentRunner inner = [&](const platform::Context&, const protocol::AgentRunRequest& r)
      -> platform::Result<protocol::AgentRunResult> {
    ran.push_back(r);
    protocol::AgentRunResult out;
    // Only the last assistant message counts. Its text blocks are joined by a newline with the
    // outer blanks trimmed and the tool_use skipped, which gives "last", a newline and "line". The
    // user message after it is passed over.
    out.Messages = jsonvalue::List{
        Obj(R"({"type":"assistant","message":{"content":[{"type":"text","text":" first "}]}})"),
        Obj(R"({"type":"assistant","message":{"content":[{"type":"text","text":" last "},{"type":"tool_use"},
              {"type":"text","text":"line"}]}})"),
        Obj(R"({"type":"user","message":{"content":"not mine"}})")};
    out.Metadata = Obj(R"({"runner":"in_process"})");
    return out;
  };
  auto wrapped = withAgentLifecycleHooks(inner, {hooks.runner()});
  // Id and type are padded here, while the hook requests below carry them trimmed.
  auto result = wrapped(platform::Context::Background(), request(" agent-1 ", " helper "));
  ASSERT_TRUE(result.has_value());

  ASSERT_EQ(hooks.asked.size(), 2u);
  EXPECT_EQ(hooks.asked[0].Event, "SubagentStart");
  EXPECT_EQ(Json(hooks.asked[0].Input), R"({"agent_id":"agent-1","agent_type":"helper"})");
  EXPECT_EQ(hooks.asked[0].Match, "helper");
  EXPECT_EQ(hooks.asked[0].ToolUseID, "SubagentStart");
  EXPECT_EQ(hooks.asked[0].TranscriptPath, "");
  EXPECT_EQ(hooks.asked[1].Event, "SubagentStop");
  EXPECT_EQ(Json(hooks.asked[1].Input),
            R"({"agent_id":"agent-1","agent_transcript_path":"/tasks/a.output","agent_type":"helper",)"
            R"("last_assistant_message":"last\nline","stop_hook_active":false})");
  // The start request names the type to match on, while the stop request leaves Match empty and
  // carries the type only in its input.
  EXPECT_EQ(hooks.asked[1].Match, "");
  EXPECT_EQ(hooks.asked[1].ToolUseID, "SubagentStop");
  EXPECT_EQ(hooks.asked[1].TranscriptPath, "/tasks/a.output");

  ASSERT_EQ(ran.size(), 1u);
  ASSERT_EQ(ran[0].InitialMessages.size(), 2u) << "the context comes after the messages already there";
  EXPECT_EQ(Json(ran[0].InitialMessages.At(1)),
            R"({"attachment":{"content":["use the tests"],"hook_event":"SubagentStart","hook_name":"SubagentStart",)"
            R"("tool_use_id":"SubagentStart","type":"hook_additional_context"},"type":"attachment"})");
  // The stop messages are put next to what the runner stored, so its own key survives.
  EXPECT_EQ(Json(result->Metadata),
            R"({"runner":"in_process","subagentStopHookMessages":[{"text":"stop said","type":"system"}]})");
}

TEST(AgentLifecycleHooksTest, NothingRunsForBlankTypesAndErrorsSkipTheStop) {
  RecordingHooks hooks;
  hooks.start.AdditionalContexts = {" "};
  std::vector<protocol::AgentRunRequest> ran;
  auto wrapped = withAgentLifecycleHooks(
      [&](const platform::Context&, const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
        ran.push_back(r);
        // The type picks the failing path, so one wrapped runner can serve the three cases of this
        // test.
        if (r.AgentType == "broken") return platform::Fail("runner: broke");
        return protocol::AgentRunResult{};
      },
      {hooks.runner()});

  // Only the hooks are skipped for a blank type; the runner itself is called and its result comes
  // back.
  ASSERT_TRUE(wrapped(platform::Context::Background(), request("agent-1", "  ")).has_value());
  EXPECT_TRUE(hooks.asked.empty()) << "a blank agent type runs no hooks";

  auto failed = wrapped(platform::Context::Background(), request("agent-2", "broken"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runner: broke");
  ASSERT_EQ(hooks.asked.size(), 1u) << "a runner error skips the stop hooks";
  EXPECT_EQ(hooks.asked[0].Event, "SubagentStart");
  // Only blank contexts: the attachment is still added, with no content.
  EXPECT_EQ(Json(ran.back().InitialMessages.At(1).AsObject().Get("attachment").AsObject().Get("content")), "[]");

  // Without text anywhere, no last message; without messages, no metadata.
  hooks.asked.clear();
  hooks.start.AdditionalContexts.clear();
  auto plain = wrapped(platform::Context::Background(), request("agent-3", "helper"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(hooks.asked.size(), 2u);
  // The key is left out altogether and not sent as an empty string.
  EXPECT_FALSE(hooks.asked[1].Input.Has("last_assistant_message"));
  EXPECT_TRUE(plain->Metadata.IsNull() || plain->Metadata.empty());
  // With no context at all nothing is attached, so the one original message remains. A list
  // holding only blanks did add an attachment above.
  EXPECT_EQ(ran.back().InitialMessages.size(), 1u);
}

// Each step fills a source that outranks the ones before it: Result beats Output, Content beats
// Result, and Messages beat Content.
TEST(AgentLifecycleHooksTest, LastAssistantTextOrder) {
  protocol::AgentRunResult r;
  r.Result = " result ";
  r.Output = "output";
  EXPECT_EQ(lastAssistantText(r), "result");
  r.Content = {protocol::ResultContentBlock{.Text = " block ", .Type = "text"}, protocol::ResultContentBlock{}};
  EXPECT_EQ(lastAssistantText(r), "block");
  // The newest assistant message holds no text, so the search goes back to the one before it.
  r.Messages = jsonvalue::List{Obj(R"({"type":"assistant","text":" direct "})"),
                               Obj(R"({"type":"assistant","message":{}})")};
  EXPECT_EQ(lastAssistantText(r), "direct");
  EXPECT_EQ(assistantTextFromAnyMessage(Obj(R"({"type":"assistant","content":" own "})")), "own");
  // A value that is not an object gives an empty text and no error.
  EXPECT_EQ(assistantTextFromAnyMessage(jsonvalue::Value("text")), "");

  protocol::AgentRunResult kept;
  kept.Metadata = Obj(R"({"a":1})");
  // With nothing to add, the metadata is shared and not copied. Adding b makes a new object,
  // because writing to the shared one would change kept as well.
  EXPECT_TRUE(withMetadata(jsonvalue::Object::New(), kept).Metadata.SharesWith(kept.Metadata));
  EXPECT_EQ(Json(withMetadata(Obj(R"({"b":2})"), kept).Metadata), R"({"a":1,"b":2})");
  EXPECT_EQ(Json(kept.Metadata), R"({"a":1})") << "the original is untouched";
}

TEST(AgentLifecycleHooksTest, ExecutorRunsTheSessionHooksMatchedOnTheType) {
  Config config;
  config.Hooks.Session["SubagentStart"].push_back(testing::CommandHook("helper", "start"));
  config.Hooks.Session["SubagentStop"].push_back(testing::CommandHook("helper", "stop"));
  // Present only to be passed over: its command must not show up among those that ran.
  config.Hooks.Session["SubagentStart"].push_back(testing::CommandHook("other", "never"));
  std::vector<protocol::AgentRunRequest> ran;
  config.Agent.Runner = [&](const platform::Context&,
                            const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
    ran.push_back(r);
    protocol::AgentRunResult out;
    out.Result = "child says hi";
    return out;
  };
  Harness h(config);
  hooks::CommandResult started;
  started.AdditionalContexts = {"project rules apply"};
  // The scripted answer is found by the command name that was given to CommandHook.
  h.hooks->Script("start", started);
  hooks::CommandResult stopped;
  stopped.Messages = {Obj(R"({"type":"system","subtype":"hook","text":"stopped"})")};
  h.hooks->Script("stop", stopped);

  // The runner comes out already wrapped, so the hooks fire on a direct call that never passes
  // through the Agent tool.
  auto runner = h.rt->agents().configuredAgentRunner();
  ASSERT_TRUE(runner);
  auto result = runner(platform::Context::Background(), request("agent-7", "helper"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(h.hooks->Commands(), (std::vector<std::string>{"start", "stop"}));
  auto runs = h.hooks->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(runs[0].Payload.Get("agent_id")), "agent-7");
  EXPECT_EQ(jsonvalue::StringValue(runs[0].Payload.Get("hook_event_name")), "SubagentStart");
  // The runner returned no messages, so the text comes from Result.
  EXPECT_EQ(jsonvalue::StringValue(runs[1].Payload.Get("last_assistant_message")), "child says hi");
  EXPECT_EQ(jsonvalue::StringValue(runs[1].Payload.Get("transcript_path")), "/tasks/a.output");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(Json(ran[0].InitialMessages).contains("project rules apply"));
  EXPECT_EQ(result->Metadata.Get("subagentStopHookMessages").size(), 1u);

  // The variable is set after the runner was built and still takes effect, so it is looked up on
  // each run. The count stays at the 2 of the first run.
  quarn::testing::ScopedEnv simple("QUARN_SIMPLE", "1");
  ASSERT_TRUE(runner(platform::Context::Background(), request("agent-8", "helper")).has_value());
  EXPECT_EQ(h.hooks->Runs().size(), 2u) << "no command hook runs in simple mode";
}

}  // namespace
}  // namespace quarn::executor
