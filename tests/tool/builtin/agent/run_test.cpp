// The Agent tool's run: agent type, model, turn limit and the three roads,
// with a recording host, option callbacks and a scripted runner.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/agent/internal.h"
#include "tool/builtin/agent/run.h"

namespace quarn::agenttool {
namespace {

using quarn::testing::Obj;

// What the host and callbacks of one call saw.
struct Recorder : Host {
  // putTask, the header callback and the recording runner hold this while they append, so calls
  // from several threads cannot corrupt the vectors. The assertions made after Run returns read
  // them without it.
  std::mutex mu;
  // Pairs of id and task snapshot in call order. One id can appear twice: a background start that
  // fails stores a running record and then a failed one.
  std::vector<std::pair<std::string, jsonvalue::Object>> puts;
  std::vector<jsonvalue::Object> headers;
  std::vector<protocol::AgentRunRequest> runs;
  std::vector<tool::ProgressUpdate> progress;
  // Setting it to false denies both tools in canUseTool, which changes can_read_output_file in the
  // task record and the closing words of the async text.
  bool readable = true;
  // Incremented before use, so the first id of each Recorder is agent-1. The tests spell that id
  // out and therefore need a new Recorder wherever they expect it.
  int ids = 0;

  bool canUseTool(std::string_view name) const override { return readable && (name == "Read" || name == "Bash"); }
  std::string newAgentID() override { return "agent-" + std::to_string(++ids); }
  std::string outputFilePath(const std::string& id) const override { return "/tasks/" + id + ".output"; }
  // The task is cloned because the same object may be changed and stored again later. Without the
  // copy an earlier snapshot could show a later status.
  void putTask(const std::string& id, const jsonvalue::Object& task) override {
    std::lock_guard lock(mu);
    puts.emplace_back(id, jsonvalue::CloneMap(task));
  }

  // The callbacks capture this recorder by pointer, so it must outlive the returned Options.
  // RunAgent, StartBackgroundRun and RunnerName are left unset; a test adds the ones it needs, and
  // which of them are present helps decide the road taken.
  Options options() {
    return Options{
        .AgentTypeAvailable = [](std::string_view type) { return type == "helper" || type == "coder"; },
        .ResolveMaxTurns = [](std::string_view type) -> std::optional<int64_t> {
          if (type == "coder") return 7;
          return std::nullopt;
        },
        .ResolveModel = [](std::string_view model) -> std::string {
          // One size is mapped and everything else gives an empty string, so a resolved model in a
          // request can be told apart from the word in the input.
          if (model == "large") return "provider-large";
          return "";
        },
        .ResolveReminder = [](std::string_view type) -> std::optional<std::string> {
          // The padding is deliberate: the foreground test expects the reminder to reach the
          // runner as "stay in src". The working directory below is padded for the same reason.
          if (type == "coder") return std::string("  stay in src  ");
          return std::nullopt;
        },
        .WriteOutputFile = [this](const jsonvalue::Object& task) -> platform::Result<void> {
          std::lock_guard lock(mu);
          headers.push_back(jsonvalue::CloneMap(task));
          return {};
        },
        .WorkingDirectory = " /work/project "};
  }

  // A runner that records the request and answers |result|.
  AgentRunner answering(protocol::AgentRunResult result) {
    // The answer is captured by value, so the caller's local may change or go away, and each call
    // gets the same answer. The recorder itself is captured by pointer.
    return [this, result](const platform::Context&,
                          const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
      std::lock_guard lock(mu);
      runs.push_back(r);
      return result;
    };
  }
};

// Takes the input as JSON text. Passing an empty id stands for a call without a tool-use id.
tool::Request agentCall(std::string_view input, std::string id = "toolu_1") {
  tool::Request r;
  r.Name = "Agent";
  r.ToolUseID = std::move(id);
  r.Input = Obj(input);
  return r;
}

// Joins the text of the content blocks with nothing between them, so an expected string has to
// cover every block of the result.
std::string text(const tool::Result& r) {
  std::string out;
  for (const auto& b : r.Content) out += b.Text;
  return out;
}

// A refusal is an ordinary result with IsError set, not a platform error, and it must come before
// a task is stored or the runner is called.
TEST(AgentRunTest, RefusalsCreateNoTask) {
  struct Case {
    std::string input;
    bool withTypes;
    bool withRunner;
    std::string want;
  };
  // The last case also lacks a subagent_type, yet the model is what gets reported, so the model
  // check comes first. Its leading space shows that the model is matched without trimming.
  for (const auto& c : std::vector<Case>{
           {R"({"description":"d","prompt":"p"})", true, true, "subagent_type is required"},
           {R"({"description":"d","prompt":"p","subagent_type":"nobody"})", true, true, "Unknown agent type: nobody"},
           {R"({"description":"d","prompt":"p","subagent_type":"helper","isolation":"remote"})", true, false,
            "Agent remote isolation requires an AgentRunner"},
           {R"({"description":"d","prompt":"p","model":" small"})", true, true,
            "model must be one of small, medium, large"},
       }) {
    SCOPED_TRACE(c.input);
    Recorder rec;
    Options env = rec.options();
    if (!c.withTypes) env.AgentTypeAvailable = nullptr;
    // With a runner in place, an empty runs list proves that Run stopped early and not merely that
    // there was nothing to call.
    if (c.withRunner) env.RunAgent = rec.answering({});
    auto result = agenttool::Run(platform::Context::Background(), agentCall(c.input), rec, env);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->IsError);
    EXPECT_EQ(text(*result), c.want);
    // Either a null value or an empty object counts as no structured output.
    EXPECT_TRUE(result->StructuredOutput.IsNull() || result->StructuredOutput.empty());
    EXPECT_TRUE(rec.puts.empty());
    EXPECT_TRUE(rec.runs.empty());
  }
  // Without configured types every type is accepted.
  Recorder rec;
  Options env = rec.options();
  // The type "nobody" is the one refused in the table above; removing the callback is what lets it
  // through.
  env.AgentTypeAvailable = nullptr;
  env.RunAgent = rec.answering({});
  auto any = agenttool::Run(platform::Context::Background(),
                 agentCall(R"({"description":"d","prompt":"p","subagent_type":"nobody"})"), rec, env);
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->IsError) << text(*any);
}

TEST(AgentRunTest, ForegroundRunStoresOneFinalRecord) {
  Recorder rec;
  Options env = rec.options();
  protocol::AgentRunResult answer;
  answer.Result = "Found 3 files";
  // The image block is there to be dropped: the result below holds two blocks, this text and the
  // trailer with the agent id and usage.
  answer.Content = {protocol::ResultContentBlock{.Text = "Found 3 files", .Type = "text"},
                    protocol::ResultContentBlock{.Text = "ignored", .Type = "image"}};
  // The three counts are what the expected total is made of: 10 + 5 + 2 = 17, so cache reads count
  // as tokens too.
  answer.Usage = Obj(R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2})");
  answer.TotalToolUseCount = 2;
  answer.TotalDurationMS = 1234;
  answer.Messages = jsonvalue::List{jsonvalue::Object{{"type", "assistant"}}};
  // The runner named here wins over the RunnerName set on the options below, which is why the
  // output says in_process and not adapter.
  answer.Metadata = Obj(R"({"runner":"in_process","session_id":"agent-1"})");
  // Starts at a value that cannot be right, so a runner that was never called does not pass as
  // having seen zero records.
  std::atomic<size_t> putsDuringRun{99};
  AgentRunner inner = rec.answering(answer);
  env.RunAgent = [&](const platform::Context& ctx, const protocol::AgentRunRequest& r) {
    {
      // The lock must be released before inner runs, because inner takes the same non-recursive
      // mutex and would deadlock. Hence the extra block around these two lines.
      std::lock_guard lock(rec.mu);
      putsDuringRun = rec.puts.size();
    }
    return inner(ctx, r);
  };
  env.RunnerName = "adapter";

  auto result = agenttool::Run(platform::Context::Background(),
                    agentCall(R"({"description":"Find files","prompt":"look around","subagent_type":"coder",
                                 "model":"large","name":"finder","mode":"plan"})"),
                    rec, env);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->IsError);
  EXPECT_EQ(putsDuringRun.load(), 0u) << "no record while the subagent runs";

  ASSERT_EQ(rec.runs.size(), 1u);
  const protocol::AgentRunRequest& run = rec.runs[0];
  EXPECT_EQ(run.AgentID, "agent-1");
  EXPECT_EQ(run.AgentType, "coder");
  EXPECT_EQ(run.Prompt, "look around");
  // The size word "large" has gone through ResolveModel by now; the task record below keeps the
  // word itself as model_size.
  EXPECT_EQ(run.Model, "provider-large");
  EXPECT_EQ(run.MaxTurns, 7) << "the type's configured limit";
  EXPECT_EQ(run.CriticalSystemReminder, "stay in src");
  EXPECT_EQ(run.CWD, "/work/project");
  EXPECT_EQ(run.Mode, "plan");
  EXPECT_EQ(run.Name, "finder");
  EXPECT_EQ(run.QuerySource, "agent:custom");
  EXPECT_EQ(run.OutputFile, "/tasks/agent-1.output");
  EXPECT_FALSE(run.RunInBackground);

  // A foreground run stores its task once, already finished. The background road stores it before
  // the start instead.
  ASSERT_EQ(rec.puts.size(), 1u);
  const jsonvalue::Object& task = rec.puts[0].second;
  EXPECT_EQ(rec.puts[0].first, "agent-1");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("type")), "local_agent");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("status")), "completed");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("result")), "Found 3 files");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("model_size")), "large");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("tool_use_id")), "toolu_1");
  EXPECT_FALSE(task.Get("is_backgrounded").AsBool());
  EXPECT_EQ(jsonvalue::IntValue(task.Get("total_tokens")), 17) << "counted from the usage";
  EXPECT_EQ(jsonvalue::IntValue(task.Get("total_duration_ms")), 1234);
  EXPECT_EQ(task.Get("messages").size(), 1u);
  EXPECT_TRUE(task.Get("end_time").IsPresent());
  ASSERT_EQ(rec.headers.size(), 1u) << "the header is written once, after the record";
  EXPECT_EQ(jsonvalue::StringValue(rec.headers[0].Get("status")), "completed");

  ASSERT_EQ(result->Content.size(), 2u);
  EXPECT_EQ(result->Content[0].Text, "Found 3 files");
  // The trailer repeats the figures from the answer: the 17 summed tokens, 2 tool uses and 1234
  // ms. The text is compared exactly, line breaks included.
  EXPECT_EQ(result->Content[1].Text,
            "agentId: agent-1 (use SendMessage with to: 'agent-1' to continue this agent)\n<usage>total_tokens: "
            "17\ntool_uses: 2\nduration_ms: 1234</usage>");
  // The structured output uses camelCase keys such as toolUseId, while the stored task uses
  // snake_case ones such as tool_use_id. A renamed field has to be looked for in both.
  const jsonvalue::Object& out = result->StructuredOutput;
  EXPECT_EQ(jsonvalue::StringValue(out.Get("status")), "completed");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("taskStatus")), "completed");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("runner")), "in_process");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("toolUseId")), "toolu_1");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("modelSize")), "large");
  EXPECT_TRUE(out.Get("canReadOutputFile").AsBool());
  // The answer gave three of these seven keys. The other four are filled in with null, so a reader
  // finds the same set of keys when the runner reports less.
  EXPECT_EQ(quarn::testing::Json(out.Get("usage")),
            R"({"cache_creation":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":2,"input_tokens":10,"output_tokens":5,"server_tool_use":null,"service_tier":null})");
}

TEST(AgentRunTest, EmptyAnswersAndFailures) {
  Recorder rec;
  Options env = rec.options();
  env.RunAgent = rec.answering({});
  auto blank = agenttool::Run(platform::Context::Background(),
                   agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper"})", ""), rec, env);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->Content[0].Text, "Agent completed");
  EXPECT_EQ(jsonvalue::StringValue(blank->StructuredOutput.Get("taskStatus")), "completed");
  EXPECT_TRUE(blank->StructuredOutput.Has("toolUseId"));
  // The key exists but holds null, and IsAbsent is true for that as well. Has is checked first to
  // tell a null value from a missing key.
  EXPECT_TRUE(blank->StructuredOutput.Get("toolUseId").IsAbsent()) << "null without a tool-use id";
  // Neither the options nor the answer's metadata name a runner here, so the default name is used.
  EXPECT_EQ(jsonvalue::StringValue(blank->StructuredOutput.Get("runner")), "adapter");

  protocol::AgentRunResult emptyText;
  emptyText.Content = {protocol::ResultContentBlock{.Text = "", .Type = ""}};
  // A block that is present wins over the fallback text "x", even when its own text is empty. Its
  // empty type is written as "text".
  EXPECT_EQ(quarn::testing::Json(jsonvalue::Value(agentResultContent(emptyText, "x"))),
            R"([{"text":"","type":"text"}])");
  // With no blocks and a blank fallback, a fixed sentence takes their place, so the content list
  // is not left empty.
  EXPECT_EQ(quarn::testing::Json(jsonvalue::Value(agentResultContent({}, "  "))),
            R"j([{"text":"(Subagent completed but returned no output.)","type":"text"}])j");

  Recorder failing;
  Options fenv = failing.options();
  fenv.RunAgent = [](const platform::Context&,
                     const protocol::AgentRunRequest&) -> platform::Result<protocol::AgentRunResult> {
    return platform::Fail("runner: model unreachable");
  };
  auto failed = agenttool::Run(platform::Context::Background(),
                    agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper"})"), failing, fenv);
  // Unlike a refusal, a runner failure makes the whole call fail. The "Agent failed: " prefix is
  // added to the returned error alone; the record keeps the runner's own message.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Agent failed: runner: model unreachable");
  ASSERT_EQ(failing.puts.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(failing.puts[0].second.Get("status")), "failed");
  EXPECT_EQ(jsonvalue::StringValue(failing.puts[0].second.Get("error")), "runner: model unreachable");
}

// Goes through a start that succeeds, a start that is impossible, and a start whose output file
// the caller cannot read.
TEST(AgentRunTest, BackgroundRoad) {
  // This variable affects the background road, so the test fixes it for its own scope and does not
  // depend on the environment it is run in.
  quarn::testing::ScopedEnv background("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  // Started.
  Recorder rec;
  Options env = rec.options();
  // The runner is configured just to show that a background call leaves it alone.
  env.RunAgent = rec.answering({});
  std::vector<jsonvalue::Object> started;
  env.StartBackgroundRun = [&](const platform::Context&, const jsonvalue::Object& task) {
    // The starter is handed a task that the host must already know, so the order of storing and
    // starting matters.
    EXPECT_EQ(rec.puts.size(), 1u) << "the record is stored before the start";
    started.push_back(task);
    return true;
  };
  auto launched = agenttool::Run(platform::Context::Background(),
                      agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper","run_in_background":true,
                                   "cwd":"/else"})"),
                      rec, env);
  ASSERT_TRUE(launched.has_value());
  EXPECT_FALSE(launched->IsError);
  EXPECT_TRUE(rec.runs.empty()) << "the headless runner runs it, not the call";
  ASSERT_EQ(started.size(), 1u);
  // is_backgrounded tells which road was taken, run_in_background whether that was asked for. Both
  // are true here; the refused start below has the first without the second.
  EXPECT_TRUE(started[0].Get("is_backgrounded").AsBool());
  EXPECT_TRUE(started[0].Get("run_in_background").AsBool());
  // The input's cwd replaces the working directory from the options.
  EXPECT_EQ(jsonvalue::StringValue(started[0].Get("cwd")), "/else");
  const std::string t = text(*launched);
  // The opening and the ending are compared separately, which leaves the text between them free to
  // change.
  EXPECT_TRUE(t.starts_with("Async agent launched successfully.\nagentId: agent-1 (internal ID - do not mention to "
                            "user. Use SendMessage with to: 'agent-1' to continue this agent.)\n"))
      << t;
  EXPECT_TRUE(t.ends_with("outputFile: /tasks/agent-1.output\nIf asked, you can check progress before completion by "
                          "using Read or Bash tail on the output file."))
      << t;
  EXPECT_EQ(jsonvalue::StringValue(launched->StructuredOutput.Get("status")), "async_launched");
  EXPECT_EQ(jsonvalue::StringValue(launched->StructuredOutput.Get("runner")), "adapter");
  EXPECT_EQ(jsonvalue::StringValue(launched->StructuredOutput.Get("cwd")), "/else");

  // No runner and no starter: the background road, and a failed record.
  Recorder none;
  none.readable = false;
  Options nenv = none.options();
  // The input does not ask for the background. With no runner to call, Run falls back to that
  // road, and with no starter either it has to report that nothing was started.
  auto refused = agenttool::Run(platform::Context::Background(),
                     agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper"})"), none, nenv);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->IsError);
  EXPECT_EQ(text(*refused), "agent_runner_unavailable: background agent runner was not started");
  // The task is stored as running before the start is tried, then stored again as failed.
  ASSERT_EQ(none.puts.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(none.puts[0].second.Get("status")), "running");
  EXPECT_TRUE(none.puts[0].second.Get("is_backgrounded").AsBool());
  EXPECT_FALSE(none.puts[0].second.Get("run_in_background").AsBool());
  EXPECT_FALSE(none.puts[0].second.Get("can_read_output_file").AsBool());
  EXPECT_EQ(jsonvalue::StringValue(none.puts[1].second.Get("status")), "failed");
  EXPECT_EQ(jsonvalue::StringValue(none.puts[1].second.Get("result")), "agent_runner_unavailable");
  // The header is written for the running record and not again after the failure, so its status
  // stays at running.
  ASSERT_EQ(none.headers.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(none.headers[0].Get("status")), "running");

  // Not readable: the async text asks to end the response.
  Recorder blind;
  blind.readable = false;
  Options benv = blind.options();
  // Returning true reports a successful start. No runner is set, so this call takes the background
  // road without asking for it.
  benv.StartBackgroundRun = [](const platform::Context&, const jsonvalue::Object&) { return true; };
  auto quiet = agenttool::Run(platform::Context::Background(),
                   agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper"})"), blind, benv);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(text(*quiet).ends_with("agent results will arrive in a subsequent message.")) << text(*quiet);
}

// Two cases in which something other than the agent type shapes the run: coordinator mode forces
// the background, and fork messages stand in for a type.
TEST(AgentRunTest, CoordinatorAndFork) {
  quarn::testing::ScopedEnv background("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  Recorder rec;
  Options env = rec.options();
  env.RunAgent = rec.answering({});
  env.StartBackgroundRun = [](const platform::Context&, const jsonvalue::Object&) { return true; };
  // A runner is available and the input has no run_in_background, so _coordinator_mode alone sends
  // this call to the background.
  auto coord = agenttool::Run(platform::Context::Background(),
                   agentCall(R"({"description":"d","prompt":"p","subagent_type":"helper","model":"large",
                                "_coordinator_mode":true})"),
                   rec, env);
  ASSERT_TRUE(coord.has_value());
  EXPECT_EQ(jsonvalue::StringValue(coord->StructuredOutput.Get("status")), "async_launched");
  // at() throws when nothing was stored, which fails the test cleanly, as no size check comes
  // before it.
  const jsonvalue::Object& task = rec.puts.at(0).second;
  EXPECT_FALSE(task.Has("model")) << "coordinators choose no model";
  EXPECT_TRUE(task.Get("coordinator_mode").AsBool());
  EXPECT_TRUE(task.Get("enable_summarization").AsBool());
  // Set by coordinator mode, since the input never asked for it.
  EXPECT_TRUE(task.Get("run_in_background").AsBool());

  Recorder forkRec;
  Options fenv = forkRec.options();
  fenv.RunAgent = forkRec.answering({});
  tool::Request call = agentCall(R"({"description":"d","prompt":"p","model":"large"})");
  // With types configured, a missing subagent_type is normally refused. These messages turn the
  // same input into a fork of the current conversation.
  call.ForkContextMessages = jsonvalue::List{Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})")};
  auto fork = agenttool::Run(platform::Context::Background(), call, forkRec, fenv);
  ASSERT_TRUE(fork.has_value()) << fork.error().message();
  ASSERT_EQ(forkRec.runs.size(), 1u);
  EXPECT_EQ(forkRec.runs[0].AgentType, "fork");
  EXPECT_TRUE(forkRec.runs[0].IsFork);
  // The "large" in the input is dropped for a fork, so the runner is given no model.
  EXPECT_EQ(forkRec.runs[0].Model, "");
  EXPECT_EQ(forkRec.runs[0].ForkContextMessages.size(), 1u);
  EXPECT_TRUE(fork->StructuredOutput.Get("isFork").AsBool());
  EXPECT_EQ(jsonvalue::IntValue(fork->StructuredOutput.Get("forkContextMessageCount")), 1);
}

TEST(AgentRunTest, RemoteLaunch) {
  Recorder rec;
  Options env = rec.options();
  protocol::AgentRunResult answer;
  // This status makes Run store a remote task that is still running instead of a completed local
  // one.
  answer.Status = "remote_launched";
  answer.Metadata = Obj(R"({"task_id":"r1","session_url":"https://remote/s/1","session_id":"s-1"})");
  env.RunAgent = rec.answering(answer);
  // The input asks for both remote isolation and the background. Isolation wins, and no starter is
  // needed.
  auto result = agenttool::Run(platform::Context::Background(),
                    agentCall(R"({"description":"Remote","prompt":"go far","subagent_type":"helper",
                                 "isolation":"remote","run_in_background":true})"),
                    rec, env);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(rec.runs.size(), 1u) << "remote isolation runs through the runner in the foreground";
  ASSERT_EQ(rec.puts.size(), 1u);
  // The record is filed under the task_id from the runner's metadata, while the locally made id
  // moves to agent_id. Looking the task up by agent-1 would miss it.
  EXPECT_EQ(rec.puts[0].first, "r1");
  const jsonvalue::Object& task = rec.puts[0].second;
  EXPECT_EQ(jsonvalue::StringValue(task.Get("type")), "remote_agent");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("status")), "running");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("agent_id")), "agent-1");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("remote_task_type")), "remote-agent");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("session_id")), "s-1");
  // The text uses both ids: the task is r1, but the output file is still named after agent-1.
  EXPECT_EQ(text(*result),
            "Remote agent launched in the remote runner.\ntaskId: r1\nsessionUrl: https://remote/s/1\noutputFile: "
            "/tasks/agent-1.output\nThe agent is running remotely. You will be notified automatically when it "
            "completes.\nBriefly tell the user what you launched and end your response.");
  EXPECT_EQ(jsonvalue::StringValue(result->StructuredOutput.Get("status")), "remote_launched");
}

TEST(AgentRunTest, ShapingHelpers) {
  // The pair holds the model to request and the size word. Blank input gives two empty strings
  // without touching the resolver, which is null here.
  EXPECT_EQ(resolveAgentModel("  ", nullptr), (std::pair<std::string, std::string>{"", ""}));
  // A blank answer from the resolver falls back to the trimmed input in its own case, "Large",
  // while the size is lowercased to "large".
  EXPECT_EQ(resolveAgentModel(" Large ", [](std::string_view) { return std::string(" "); }),
            (std::pair<std::string, std::string>{"Large", "large"}));
  // A name that is not one of the sizes still goes through the resolver, but leaves the size
  // empty.
  EXPECT_EQ(resolveAgentModel("custom-model", [](std::string_view m) { return std::string(m) + "-x"; }),
            (std::pair<std::string, std::string>{"custom-model-x", ""}));
  // A number built from a double is cut towards zero, so 2.9 gives 2. The parsed 1.5 below gives 0
  // instead, and so does a string, even one made of digits.
  EXPECT_EQ(intFromAny(jsonvalue::Value(2.9)), 2);
  EXPECT_EQ(intFromAny(quarn::testing::Parse("12")), 12);
  EXPECT_EQ(intFromAny(quarn::testing::Parse("1.5")), 0);
  EXPECT_EQ(intFromAny(jsonvalue::Value("7")), 0);
  // The four known counts add up to 1 + 2 + 3 + 4 = 10; the 100 under an unknown key is left out.
  EXPECT_EQ(tokenCountFromUsage(Obj(R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,
                                       "output_tokens":4,"other":100})")),
            10);
  // Blank names count as missing in both places, metadata first and then the argument, before the
  // default is used.
  EXPECT_EQ(agentRunnerName(Obj(R"({"runner":"  "})"), " "), "adapter");
  EXPECT_EQ(agentRunnerName(Obj(R"({"runner":" remote "})"), "adapter"), "remote");
}

}  // namespace
}  // namespace quarn::agenttool
