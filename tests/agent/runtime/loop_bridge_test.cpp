#include "agent/runtime/loop_bridge.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop.h"
#include "support/json.h"
#include "support/session/recording_recorder.h"
#include "support/temp_dir.h"
#include "tool/builtin/todowrite/run.h"

namespace quarn::runtime {
namespace {

using quarn::testing::Obj;

// A loop over the session's real conversation record: what the loop records
// and publishes reaches the record, and requests are built from it.
TEST(LoopConversation, LoopRunsOverTheConversationRecord) {
  context::Config config;
  config.Session = std::make_shared<testing::RecordingRecorder>();
  config.Model.Model = "zadivo-mezzo-4-5";
  auto state = context::New(config);
  auto loop = loop::Loop::New(NewLoopConversation(state), {});

  auto prepared = loop->PrepareOutbound(
      Obj(R"({"type":"user","message":{"role":"user","content":"hello"}})"), "sess");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(state->Snapshot().TurnState.Attempt, 1);

  auto request = loop->prepareModelRequest({});
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->Model, "zadivo-mezzo-4-5");
  ASSERT_EQ(request->Messages.size(), 1u);
  EXPECT_EQ(request->Messages[0].Role, "user");

  // A continuation keeps the turn's model override; a user turn drops it.
  state->ApplyTurnModelOverride("zadivo-grando-4-6");
  ASSERT_TRUE(loop->PrepareContinuationOutbound(
                      Obj(R"({"type":"user","message":{"role":"user","content":"more"}})"), "sess")
                  .has_value());
  EXPECT_EQ(loop->prepareModelRequest({})->Model, "zadivo-grando-4-6");
  ASSERT_TRUE(loop->PrepareOutbound(
                      Obj(R"({"type":"user","message":{"role":"user","content":"new"}})"), "sess")
                  .has_value());
  EXPECT_EQ(loop->prepareModelRequest({})->Model, "zadivo-mezzo-4-5");

  loop->conversation().SetStructuredOutputTool(jsonvalue::Object{{"answer", 1}});
  EXPECT_TRUE(state->StructuredOutputTool().IsObject());
  loop->conversation().SeedReadState("/tmp/a.txt", 5);
  EXPECT_EQ(state->Snapshot().ReadFileState.at("/tmp/a.txt"), 5);
}

// The loop's tool runtime is the executor's road: the model's input loses
// the runtime's own keys, the call's mode reaches the deciders, and the todo
// list and changed files are the executor's.
TEST(LoopTools, ToolUsesRunTheExecutorsRoad) {
  testing::TempDir dir;
  executor::Config config;
  config.Workspace.WorkingDirectory = dir.str();
  std::vector<jsonvalue::Object> seen;
  executor::Services services;
  services.Tools.TodoWriteRun = [&](const jsonvalue::List& previous, const tool::Request& request) {
    seen.push_back(request.Input);
    return todowrite::Run(previous, request);
  };
  auto tools = executor::NewRuntime(config, services);
  auto loopTools = NewLoopToolRuntime(tools);

  tool::Request todo;
  todo.Name = "TodoWrite";
  todo.ToolUseID = "toolu_1";
  todo.Input = Obj(R"({"todos":[{"content":"a","status":"pending","activeForm":"A"}],"_is_fork":true})");
  auto ran = loopTools->RunWithProgress(platform::Context::Background(), todo, {}, {});
  ASSERT_TRUE(ran.has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Has("_is_fork"));
  // Stripped, so the tool's own check of unknown fields does not refuse it.
  EXPECT_FALSE(ran->Result.IsError) << (ran->Result.Content.empty() ? "" : ran->Result.Content[0].Text);
  EXPECT_EQ(loopTools->TodosSnapshot().size(), 1u);

  tool::Request unknown;
  unknown.Name = "Nope";
  unknown.ToolUseID = "toolu_2";
  auto missing = loopTools->RunWithProgress(platform::Context::Background(), unknown, {}, {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Result.IsError);
  EXPECT_EQ(missing->Result.Content[0].Text, "<tool_use_error>Error: No such tool available: Nope</tool_use_error>");

  // The call's mode reaches the deciders: "dontAsk" refuses a tool that
  // needs permission.
  loop::PermissionContext dontAsk;
  dontAsk.Mode = "dontAsk";
  tool::Request plan;
  plan.Name = "EnterPlanMode";
  plan.ToolUseID = "toolu_3";
  auto refused = loopTools->RunWithProgress(platform::Context::Background(), plan, {}, dontAsk);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Result.Content[0].Text, "Permission denied because the runtime is in don't ask mode.");
  ASSERT_TRUE(refused->PermissionDenial.has_value());
  EXPECT_EQ(refused->PermissionDenial->ToolUseID, "toolu_3");

  // Files read in full and changed since come from the executor's read state.
  const std::string path = dir.WriteFile("a.txt", "one\n").string();
  tools->readFiles().recordReadFileState(path, tool::SharedText("one\n"), false);
  dir.WriteFile("a.txt", "two\n");
  tools->readFiles().RestoreReadFileState(path, "one\n", 1);
  std::vector<loop::ChangedReadFile> changed = loopTools->DetectChangedReadFiles();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Path, path);
}

}  // namespace
}  // namespace quarn::runtime
