#include "agent/runtime/loop_bridge.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop.h"
#include "support/json.h"
#include "support/session/recording_recorder.h"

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

}  // namespace
}  // namespace quarn::runtime
