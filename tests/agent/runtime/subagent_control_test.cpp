/*
 * Exercises how a running tool call controls subagents, at two levels. The first two tests use a
 * real Runtime: registerHostToolCall makes a call id live, ControlSubagent names that id as its
 * caller, and the function handed back by registration ends it. The other two call
 * runSubagentOperation directly with the callbacks of FakeOps, so the tool request sent and the
 * answer built from the tool's result can be compared as JSON text.
 */
#include "agent/runtime/subagent_control.h"

#include <gtest/gtest.h>

#include "agent/runtime/runtime.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using testing::Json;
using testing::Obj;

// A failed construction is recorded as a non-fatal failure and yields null, so each caller asserts
// on the pointer before using it. The tests declare their TempDir first, so it is destroyed after
// their runtime handle.
std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.Tools.Workspace.WorkingDirectory = dir.str();
  auto runtime = Runtime::New(std::move(config));
  EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message());
  return runtime ? *runtime : nullptr;
}

// Folds both outcomes into one string, so a single equality covers them. The "ok " prefix keeps a
// success apart from an error message, and an unexpected error shows its text in the failure
// output.
std::string errorOf(const platform::Result<jsonvalue::Object>& r) {
  return r ? "ok " + Json(*r) : r.error().message();
}

TEST(SubagentControlTest, EachLiveCallDrivesOneOperation) {
  testing::TempDir dir;
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  platform::Context ctx = platform::Context::Background();
  auto call = platform::WithCancel(ctx);
  auto unregister = runtime->registerHostToolCall(call.ctx, "toolu_1");

  // Ids are matched exactly. Two spaces count as no caller at all, while " toolu_1" is not trimmed
  // to the registered "toolu_1" and so counts as not active.
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "  ", "list", {})), kErrSubagentCallerRequired);
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, " toolu_1", "list", {})), kErrSubagentCallerNotActive);
  // The accepted operation uses up the registration: the same id is refused on the next line
  // although its context is still live and unregister has not run. The refused " toolu_1" attempt
  // before it used up nothing.
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "toolu_1", "list", {})), R"(ok {"tasks":[]})");
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "toolu_1", "list", {})), kErrSubagentCallerNotActive);

  // A call whose context ended cannot be named.
  auto ended = platform::WithCancel(ctx);
  auto unregisterEnded = runtime->registerHostToolCall(ended.ctx, "toolu_2");
  ended.cancel();
  // Cancelling is enough for the refusal, since unregisterEnded has not been called yet.
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "toolu_2", "list", {})), kErrSubagentCallerNotActive);

  // An older call's return leaves the newer registration of its id in place.
  auto older = runtime->registerHostToolCall(ctx, "toolu_3");
  auto newer = runtime->registerHostToolCall(ctx, "toolu_3");
  // The returned function must remove only its own registration. If it erased by id alone, the
  // newer call would be refused on the next line.
  older();
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "toolu_3", "list", {})), R"(ok {"tasks":[]})");
  newer();
  unregister();
  unregisterEnded();

  // A returned call cannot be named.
  auto returned = runtime->registerHostToolCall(ctx, "toolu_4");
  returned();
  EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, "toolu_4", "list", {})), kErrSubagentCallerNotActive);

  // A caller whose own context already ended gets that context's error.
  auto late = runtime->registerHostToolCall(ctx, "toolu_5");
  // toolu_5 stays registered on a live context, so the expected "context canceled" can come only
  // from the context passed to ControlSubagent.
  auto caller = platform::WithCancel(ctx);
  caller.cancel();
  EXPECT_EQ(errorOf(runtime->ControlSubagent(caller.ctx, "toolu_5", "list", {})), "context canceled");
  late();
  runtime->Close();
}

TEST(SubagentControlTest, PlanModeRefusesSpawnAndSendOnly) {
  testing::TempDir dir;
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  runtime->ApplyPermissionMode("plan");
  // Stops the test early if the mode did not take effect, because the refusals below would then
  // have another cause.
  ASSERT_EQ(runtime->CurrentPermissionMode(""), "plan");
  platform::Context ctx = platform::Context::Background();
  struct Case {
    std::string operation;
    std::string want;
  };
  // stop gets past the mode check and fails on ownership instead, and its message shows that the
  // task id " t1 " was trimmed to "t1". Operation names are not normalized: "Stop" and " list" are
  // both unknown.
  for (const auto& c : std::vector<Case>{{"spawn", std::string(kErrSubagentPlanMode)},
                                         {"send", std::string(kErrSubagentPlanMode)},
                                         {"list", R"(ok {"tasks":[]})"},
                                         {"stop", R"(subagent task "t1" is not owned by this session)"},
                                         {"Stop", R"(unknown subagent operation "Stop")"},
                                         {" list", R"(unknown subagent operation " list")"}}) {
    SCOPED_TRACE(c.operation);
    std::string id = "call-" + c.operation;
    // Every case registers its own id, since one registration drives a single operation.
    auto unregister = runtime->registerHostToolCall(ctx, id);
    EXPECT_EQ(errorOf(runtime->ControlSubagent(ctx, id, c.operation, Obj(R"({"task_id":" t1 "})"))), c.want);
    unregister();
  }
  runtime->Close();
}

// The operations over scripted tasks and a tool runner that records its
// requests and answers with |answer|.
struct FakeOps {
  // Both tasks are running and differ in type, so only the type can explain why sh1 is left out or
  // refused. The "extra" key is there to be dropped from listings.
  std::vector<jsonvalue::Object> tasks = {
      Obj(R"({"id":"a1","type":"local_agent","status":"running","description":"d","extra":1})"),
      Obj(R"({"id":"sh1","type":"local_bash","status":"running"})")};
  std::string mode = "default";
  std::vector<tool::Request> requests;
  // Returned by SendMessage whatever its arguments. An empty list stands for a message that nobody
  // accepted.
  std::vector<std::string> delivered = {"a1"};
  tool::Result answer;

  // The callbacks capture this and read the fields when called, so the fake must outlive the
  // returned operations, and later changes to its fields take effect in them.
  SubagentOperations ops() {
    SubagentOperations o;
    o.PermissionContext = [this] { return executor::PermissionContext{.Mode = mode}; };
    o.TaskSnapshots = [this] { return tasks; };
    o.SendMessage = [this](std::string_view, std::string_view) { return delivered; };
    o.RunTool = [this](const platform::Context&, const tool::Request& r,
                       const executor::PermissionContext& pc) -> platform::Result<tool::Result> {
      EXPECT_EQ(pc.Mode, mode);
      requests.push_back(r);
      return answer;
    };
    return o;
  }
};

TEST(SubagentControlTest, OperationsRunTheTaskToolsWithTheirInputs) {
  struct Case {
    std::string operation;
    std::string input;
    // What the fake tool reports as its structured output, from which wantAnswer is built.
    std::string structured;
    std::string wantTool;
    std::string wantInput;
    std::string wantAnswer;
  };
  // spawn overrides its caller: "explorer" becomes "general-purpose" and run_in_background false
  // becomes true. Absent inputs are passed on as null. wait and get both run TaskOutput with
  // timeout 30000 and differ only in block. In answers, unknown keys such as "x" are dropped,
  // missing ones appear as null, and a task that is not an object, here "none", becomes null. The
  // stop answer says "killed" although the tool returned just a task_id.
  std::vector<Case> cases = {
      {"spawn", R"({"description":"d","prompt":"p","subagent_type":"explorer","run_in_background":false})",
       R"({"agentId":"a9","status":"async_launched","description":"d"})", "Agent",
       R"({"description":"d","prompt":"p","run_in_background":true,"subagent_type":"general-purpose"})",
       R"({"data":{"description":"d","status":"async_launched","task_id":"a9"},"is_error":false})"},
      {"spawn", R"({})", R"({})", "Agent",
       R"({"description":null,"prompt":null,"run_in_background":true,"subagent_type":"general-purpose"})",
       R"({"data":{"description":null,"status":null,"task_id":null},"is_error":false})"},
      {"stop", R"({"task_id":" a1 "})", R"({"task_id":"a1"})", "TaskStop", R"({"task_id":"a1"})",
       R"({"data":{"status":"killed","task_id":"a1","task_type":null},"is_error":false})"},
      {"wait", R"({"task_id":"a1"})", R"({"retrieval_status":"success","task":{"task_id":"a1","output":"o","x":1}})",
       "TaskOutput", R"({"block":true,"task_id":"a1","timeout":30000})",
       R"({"data":{"retrieval_status":"success","task":{"agent_id":null,"agent_type":null,"description":null,"error":null,"output":"o","output_file":null,"status":null,"task_id":"a1","task_type":null,"total_tokens":null,"usage":null}},"is_error":false})"},
      {"get", R"({"task_id":"a1"})", R"({"retrieval_status":"not_ready","task":"none"})", "TaskOutput",
       R"({"block":false,"task_id":"a1","timeout":30000})",
       R"({"data":{"retrieval_status":"not_ready","task":null},"is_error":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.input);
    // A fresh fake per case starts with no requests, so a size of one proves that the operation
    // ran exactly one tool.
    FakeOps fake;
    fake.answer.StructuredOutput = Obj(c.structured);
    auto got = runSubagentOperation(platform::Context::Background(), "toolu_9", c.operation, Obj(c.input), fake.ops());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Json(*got), c.wantAnswer);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].Name, c.wantTool);
    EXPECT_EQ(fake.requests[0].ToolUseID, "toolu_9");
    EXPECT_EQ(Json(fake.requests[0].Input), c.wantInput);
  }
}

// The steps share one fake and change it as they go, so their order matters: delivered is emptied
// first, then the mode and the answer are replaced.
TEST(SubagentControlTest, ListSendOwnershipAndToolErrors) {
  FakeOps fake;
  platform::Context ctx = platform::Context::Background();
  auto list = runSubagentOperation(ctx, "c", "list", {}, fake.ops());
  ASSERT_TRUE(list.has_value());
  // The task's "id" comes out as "task_id", and sh1, "type" and "extra" are gone.
  EXPECT_EQ(Json(*list), R"({"tasks":[{"description":"d","status":"running","task_id":"a1"}]})");

  EXPECT_EQ(errorOf(runSubagentOperation(ctx, "c", "send", Obj(R"({"task_id":"a1","message":" hi "})"), fake.ops())),
            R"(ok {"outcome":"queued","task_id":"a1"})");
  fake.delivered.clear();
  EXPECT_EQ(errorOf(runSubagentOperation(ctx, "c", "send", Obj(R"({"task_id":"a1"})"), fake.ops())),
            kErrSubagentMessageNotAccepted);
  // A background shell task is no subagent of this session.
  EXPECT_EQ(errorOf(runSubagentOperation(ctx, "c", "get", Obj(R"({"task_id":"sh1"})"), fake.ops())),
            R"(subagent task "sh1" is not owned by this session)");
  // stop, get and wait are allowed in plan mode.
  fake.mode = "plan";
  // A tool that reports an error still gives a successful result, marked is_error. Its text blocks
  // are joined by newlines with empty ones skipped: "no such task", "" and "try later" become two
  // lines, not three.
  fake.answer = tool::ErrorResult("no such task");
  fake.answer.Content.push_back(protocol::ResultContentBlock{.Text = "", .Type = "text"});
  fake.answer.Content.push_back(protocol::ResultContentBlock{.Text = "try later", .Type = "text"});
  fake.answer.ErrorCode = "task_missing";
  EXPECT_EQ(errorOf(runSubagentOperation(ctx, "c", "wait", Obj(R"({"task_id":"a1"})"), fake.ops())),
            R"(ok {"error_code":"task_missing","is_error":true,"message":"no such task\ntry later"})");
  // A runner that cannot run the tool fails the operation.
  SubagentOperations failing = fake.ops();
  failing.RunTool = [](const platform::Context&, const tool::Request&,
                       const executor::PermissionContext&) -> platform::Result<tool::Result> {
    return platform::Fail("executor: cannot run");
  };
  // Unlike an error reported by the tool, a runner failure comes back as the operation's own
  // error, with its text unchanged.
  EXPECT_EQ(errorOf(runSubagentOperation(ctx, "c", "stop", Obj(R"({"task_id":"a1"})"), failing)),
            "executor: cannot run");
}

}  // namespace
}  // namespace quarn::runtime
