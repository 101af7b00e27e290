#include "tool/builtin/planmode/tools.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"
#include "tool/builtin/planmode/definition.h"

namespace quarn::planmode {
namespace {

tool::Request request(jsonvalue::Object input, std::string agent = "") {
  tool::Request r;
  r.ToolUseID = "toolu_1";
  r.AssistantUUID = "uuid-of-the-main-conversation";
  r.AgentName = std::move(agent);
  r.Input = input.IsNull() ? jsonvalue::Object::New() : std::move(input);
  return r;
}

std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content.front().Text; }

// Plan-mode state and plan files kept in memory, as the executor keeps them
// on disk.
struct Session {
  bool active = false;
  std::string modePath;
  std::map<std::string, std::string> files;
  std::string failWrite;
  std::string failChoose;

  EnterOperations enter() {
    EnterOperations ops;
    ops.EnsureFilePath = [this](const tool::Request&) -> platform::Result<std::string> {
      if (!failChoose.empty()) return std::unexpected(platform::Error(failChoose));
      return std::string("/plans/p.md");
    };
    ops.PlanFileExists = [this](const std::string& p) { return files.contains(p); };
    ops.SetMode = [this](const std::string& p) {
      active = true;
      modePath = p;
    };
    return ops;
  }
  ExitOperations exit() {
    ExitOperations ops;
    ops.ClearMode = [this](const std::string& p) {
      active = false;
      modePath = p;
    };
    ops.EnsureFilePath = enter().EnsureFilePath;
    ops.IsActive = [this] { return active; };
    ops.ReadPlan = [this](const std::string& p) -> platform::Result<std::string> { return files[p]; };
    ops.WritePlan = [this](const std::string& p, const std::string& t) -> platform::Result<void> {
      if (!failWrite.empty()) return std::unexpected(platform::Error(failWrite));
      files[p] = t;
      return {};
    };
    return ops;
  }
};

const platform::Context kCtx = platform::Context::Background();

TEST(PlanToolsTest, Enter) {
  testing::ScopedEnv interview(std::string(kInterviewPhaseEnv), std::nullopt);
  Session s;
  // An unknown key fails before anything else, even in an agent context.
  auto unknown = *RunEnter(kCtx, s.enter(), request(jsonvalue::Object{{"mode", "x"}}, "worker"));
  EXPECT_TRUE(unknown.IsError);
  EXPECT_EQ(text(unknown), "unrecognized input field \"mode\"");
  auto agent = *RunEnter(kCtx, s.enter(), request(jsonvalue::Object{{"slug", "x"}}, "worker"));
  EXPECT_EQ(text(agent), "EnterPlanMode tool cannot be used in agent contexts");
  EXPECT_FALSE(s.active);

  auto first = *RunEnter(kCtx, s.enter(), request({}));
  EXPECT_FALSE(first.IsError);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.modePath, "/plans/p.md");
  EXPECT_EQ(first.StructuredOutput.Get("planFilePath").AsString(), "/plans/p.md");
  EXPECT_FALSE(first.StructuredOutput.Get("planExists").AsBool());
  EXPECT_EQ(first.StructuredOutput.Get("message").AsString(),
            "Entered plan mode. You should now focus on exploring the codebase and designing an implementation "
            "approach.");
  EXPECT_NE(text(first).find("6. When ready, use ExitPlanMode"), std::string::npos) << text(first);
  s.files["/plans/p.md"] = "written in between";
  EXPECT_TRUE(RunEnter(kCtx, s.enter(), request({}))->StructuredOutput.Get("planExists").AsBool());

  Session failing;
  failing.failChoose = "cannot choose";
  EXPECT_EQ(text(*RunEnter(kCtx, failing.enter(), request({}))), "cannot choose");
  EXPECT_FALSE(failing.active);
}

TEST(PlanToolsTest, InterviewPhaseShortensTheTexts) {
  {
    testing::ScopedEnv off(std::string(kInterviewPhaseEnv), "no");
    EXPECT_NE(EnterDefinition().Description.find("## What Happens in Plan Mode"), std::string::npos);
  }
  testing::ScopedEnv on(std::string(kInterviewPhaseEnv), " YES ");
  EXPECT_EQ(EnterDefinition().Description.find("## What Happens in Plan Mode"), std::string::npos);
  Session s;
  std::string t = text(*RunEnter(kCtx, s.enter(), request({})));
  EXPECT_TRUE(t.starts_with("Entered plan mode.")) << t;
  EXPECT_EQ(t.find("ExitPlanMode"), std::string::npos) << t;
  EXPECT_NE(t.find("plan file"), std::string::npos) << t;
}

TEST(PlanToolsTest, ExitInputChecks) {
  auto prompts = [](jsonvalue::List items) { return jsonvalue::Object{{"allowedPrompts", jsonvalue::Value(items)}}; };
  struct Case {
    jsonvalue::Object input;
    std::string want;  // "" when the check passes
  } cases[] = {
      {jsonvalue::Object{{"plan", 1}}, "plan must be a string"},
      {jsonvalue::Object{{"planFilePath", true}}, "planFilePath must be a string"},
      {jsonvalue::Object{{"allowed_prompts", jsonvalue::List::New()}},
       "allowed_prompts is not recognized; use allowedPrompts"},
      {jsonvalue::Object{{"allowedPrompts", "run tests"}}, "allowedPrompts must be an array"},
      {prompts({jsonvalue::Value("x")}), "allowedPrompts[0] must be an object"},
      {prompts({jsonvalue::Object{{"tool", "Read"}, {"prompt", "x"}}}), "allowedPrompts[0].tool must be \"Bash\""},
      {prompts({jsonvalue::Object{{"tool", "Bash"}, {"prompt", "ok"}}, jsonvalue::Object{{"tool", "Bash"}}}),
       "allowedPrompts[1].prompt must be a string"},
      {jsonvalue::Object{{"allowedPrompts", jsonvalue::Value()}, {"plan", jsonvalue::Value()}}, ""},
      {prompts({jsonvalue::Object{{"tool", "Bash"}, {"prompt", "run tests"}}}), ""},
  };
  for (const auto& c : cases) {
    Session s;  // not in plan mode: a failed check is reported before that
    auto r = *RunExit(kCtx, s.exit(), request(c.input));
    EXPECT_TRUE(r.IsError);
    if (c.want.empty()) {
      EXPECT_TRUE(text(r).starts_with("You are not in plan mode.")) << text(r);
    } else {
      EXPECT_EQ(text(r), c.want);
    }
  }
}

TEST(PlanToolsTest, Exit) {
  Session s;
  auto outside = *RunExit(kCtx, s.exit(), request(jsonvalue::Object{{"plan", "valid"}}));
  EXPECT_EQ(text(outside),
            "You are not in plan mode. This tool is only for exiting plan mode after writing a plan. If your plan "
            "was already approved, continue with implementation.");
  EXPECT_TRUE(s.files.empty());

  // An empty plan in the input is written and approved plainly.
  s.active = true;
  auto empty = *RunExit(kCtx, s.exit(), request(jsonvalue::Object{{"plan", ""}}));
  EXPECT_FALSE(empty.IsError);
  EXPECT_EQ(text(empty), "User has approved exiting plan mode. You can now proceed.");
  EXPECT_TRUE(empty.StructuredOutput.Get("planWasEdited").AsBool());
  EXPECT_TRUE(s.files.contains("/plans/p.md"));
  EXPECT_FALSE(s.active);

  // Without "plan" the file is read; no edit flag.
  s.active = true;
  s.files["/plans/p.md"] = "  1. Do it\n";
  auto read = *RunExit(kCtx, s.exit(), request(jsonvalue::Object{{"_has_task_tool", true}}));
  EXPECT_EQ(read.StructuredOutput.Get("plan").AsString(), "  1. Do it\n");
  EXPECT_EQ(read.StructuredOutput.Get("filePath").AsString(), "/plans/p.md");
  EXPECT_FALSE(read.StructuredOutput.Get("isAgent").AsBool());
  EXPECT_FALSE(read.StructuredOutput.Has("planWasEdited"));
  EXPECT_TRUE(read.StructuredOutput.Get("hasTaskTool").AsBool());
  EXPECT_NE(text(read).find("Your plan has been saved to: /plans/p.md"), std::string::npos);
  EXPECT_TRUE(text(read).ends_with("\n\n## Approved Plan:\n1. Do it")) << text(read);

  s.active = true;
  auto edited = *RunExit(kCtx, s.exit(), request(jsonvalue::Object{{"plan", "new"}}));
  EXPECT_TRUE(text(edited).ends_with("## Approved Plan (edited by user):\nnew")) << text(edited);

  // Agents get the short answer, by flag or by their conversation.
  for (auto req : {request(jsonvalue::Object{{"_is_agent", "TRUE"}}), request({}, "worker")}) {
    s.active = true;
    auto agent = *RunExit(kCtx, s.exit(), req);
    EXPECT_EQ(text(agent), "User has approved the plan. There is nothing else needed from you now. Please respond "
                           "with \"ok\"");
    EXPECT_TRUE(agent.StructuredOutput.Get("isAgent").AsBool());
  }

  // A failed write leaves plan mode on.
  s.active = true;
  s.failWrite = "failed to write plan /plans/p.md: no space";
  auto failed = *RunExit(kCtx, s.exit(), request(jsonvalue::Object{{"plan", "x"}}));
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(text(failed), "failed to write plan /plans/p.md: no space");
  EXPECT_TRUE(s.active);
}

TEST(PlanToolsTest, Verify) {
  struct Case {
    jsonvalue::Object input;
    std::string status;
    bool verified;
  } cases[] = {
      {jsonvalue::Object::New(), "verified", true},
      {jsonvalue::Object{{"status", " Not Started "}}, "not_started", true},
      {jsonvalue::Object{{"status", "In-Complete"}}, "in_complete", true},
      {jsonvalue::Object{{"status", "partial"}}, "partial", false},
      {jsonvalue::Object{{"status", "BLOCKED"}}, "blocked", false},
      {jsonvalue::Object{{"status", "partial"}, {"verified", true}}, "partial", true},
      {jsonvalue::Object{{"verified", "false"}}, "verified", false},
      {jsonvalue::Object{{"verified", 0}}, "verified", false},
  };
  for (const auto& c : cases) {
    auto r = *RunVerify(kCtx, nullptr, request(c.input));
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(r.StructuredOutput.Get("status").AsString(), c.status);
    EXPECT_EQ(r.StructuredOutput.Get("verified").AsBool(), c.verified) << c.status;
  }

  jsonvalue::Object stored;
  VerificationRecorder recorder = [&](jsonvalue::Object& record) {
    record.Set("id", "verify-plan-1");
    stored = record;
  };
  auto r = *RunVerify(kCtx, recorder,
                      request(jsonvalue::Object{{"evidence", "a.go, ,b.go"}, {"notes", "  ran tests "}, {"plan", " "}}));
  EXPECT_EQ(text(r), "Plan execution verification recorded.");
  const auto& out = r.StructuredOutput;
  EXPECT_EQ(out.Get("id").AsString(), "verify-plan-1");  // what the recorder added is returned
  EXPECT_EQ(out.Get("notes").AsString(), "ran tests");
  EXPECT_FALSE(out.Has("plan"));
  auto evidence = out.Get("evidence");
  ASSERT_TRUE(evidence.IsStringList());
  EXPECT_EQ(*evidence.AsStringList(), (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_EQ(out, stored);
  for (std::string_view key : {"verification_recorded", "verification_started", "verification_completed"}) {
    EXPECT_TRUE(out.Get(key).AsBool()) << key;
  }
  for (std::string_view key : {"verification_nudge_needed", "pending_plan_verification",
                               "requires_background_runtime"}) {
    EXPECT_TRUE(out.Get(key).IsBool() && !out.Get(key).AsBool()) << key;
  }
  EXPECT_EQ(out.Get("source").AsString(), "headless");
  std::string at(out.Get("checked_at").AsString());
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(out.Get("completed_at").AsString(), at);
}

TEST(PlanToolsTest, Definitions) {
  auto exit = ExitDefinition();
  EXPECT_TRUE(exit.RequiresPermission && exit.Deferred && exit.ConcurrencySafe);
  EXPECT_FALSE(exit.Annotations.Has("readOnlyHint"));
  EXPECT_EQ(exit.Annotations.Get("diredizar/searchHint").AsString(),
            "present plan for approval and start coding (plan mode only)");
  EXPECT_EQ(*exit.ModelInputSchema().RawJSON(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)"
            R"("allowedPrompts":{"description":"Prompt-based permissions needed to implement the plan. These )"
            R"(describe categories of actions rather than specific commands.","type":"array","items":{"type":)"
            R"("object","properties":{"tool":{"description":"The tool this prompt applies to","type":"string",)"
            R"("enum":["Bash"]},"prompt":{"description":"Semantic description of the action, e.g. \"run )"
            R"(tests\", \"install dependencies\"","type":"string"}},"required":["tool","prompt"],)"
            R"("additionalProperties":false}}},"additionalProperties":{}})");
  auto enter = EnterDefinition();
  EXPECT_TRUE(enter.Annotations.Get("readOnlyHint").AsBool());
  EXPECT_TRUE(enter.RequiresPermission && enter.Deferred);
  auto verify = VerifyDefinition();
  EXPECT_FALSE(verify.RequiresPermission || verify.Deferred);
  EXPECT_EQ(verify.Annotations.Get("diredizar/maxResultSizeChars").AsInt64(), 100000);
  EXPECT_NE(verify.ModelInputSchema().RawJSON()->find(R"("evidence":{"description":"Files or checks used as )"
                                                      R"(evidence.","type":"array","items":{"type":"string"}})"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn::planmode
