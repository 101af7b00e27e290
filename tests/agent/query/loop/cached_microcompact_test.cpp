// Cached micro-compaction on the loop's side: where "cache_edits" blocks go,
// the pinned blocks, the stage over a real compaction state, and the
// boundary once the provider reports deleted cached tokens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/request_pipeline.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::Parse;

compact::CacheEditsBlock block(std::vector<std::string> refs) {
  compact::CacheEditsBlock b;
  for (auto& ref : refs) b.Edits.push_back(compact::CacheEdit{.CacheReference = std::move(ref)});
  return b;
}

std::string contentAfter(std::string_view content) {
  const jsonvalue::Object payload =
      Obj(std::string(R"({"messages":[{"role":"user","content":)") + std::string(content) + "}]}");
  const auto inserted = insertCachedMicrocompactEditsIntoOutboundPayload(payload, {}, block({"t1"}));
  EXPECT_TRUE(inserted.NewInserted) << content;
  return Json(inserted.Payload.Get("messages").AsList().At(0).Get("content"));
}

TEST(CachedMicrocompactInsertion, BlockPlaces) {
  const std::string edits = R"({"edits":[{"cache_reference":"t1","type":"delete"}],"type":"cache_edits"})";
  EXPECT_EQ(contentAfter(R"([{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"x"},{"type":"tool_result","tool_use_id":"y"}])"),
            Json(Parse(R"([{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"x"},{"type":"tool_result","tool_use_id":"y"},)" +
                       edits + R"(,{"type":"text","text":"."}])")));
  EXPECT_EQ(contentAfter(R"([{"type":"tool_result","tool_use_id":"x"},{"type":"text","text":"B"}])"),
            Json(Parse(R"([{"type":"tool_result","tool_use_id":"x"},)" + edits + R"(,{"type":"text","text":"B"}])")));
  EXPECT_EQ(contentAfter(R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])"),
            Json(Parse(R"([{"type":"text","text":"A"},)" + edits + R"(,{"type":"text","text":"B"}])")));
  EXPECT_EQ(contentAfter(R"("hello")"), Json(Parse("[" + edits + R"(,{"type":"text","text":"hello"}])")));
}

TEST(CachedMicrocompactInsertion, PinnedDedupLastUserAndBadIndexes) {
  const jsonvalue::Object payload = Obj(
      R"({"messages":[{"role":"user","content":"first"},{"role":"assistant","content":"a"},{"role":"user","content":"second"},{"role":"assistant","content":"b"}]})");
  // A pinned block carrying every edit of the new one: the new one goes
  // nowhere; the pinned one stays at its index.
  const std::vector<compact::PinnedCacheEdits> pinned{{0, block({"t1"})}};
  auto dedup = insertCachedMicrocompactEditsIntoOutboundPayload(payload, pinned, block({"t1"}));
  EXPECT_TRUE(dedup.PinnedInserted);
  EXPECT_FALSE(dedup.NewInserted);
  EXPECT_NE(Json(dedup.Payload.Get("messages").AsList().At(0)).find("cache_edits"), std::string::npos);
  // The new block goes into the last user message, past the assistant.
  auto fresh = insertCachedMicrocompactEditsIntoOutboundPayload(payload, {}, block({"t2"}));
  EXPECT_EQ(fresh.Index, 2);
  EXPECT_EQ(Json(payload), Json(Obj(R"({"messages":[{"role":"user","content":"first"},{"role":"assistant","content":"a"},{"role":"user","content":"second"},{"role":"assistant","content":"b"}]})")));
  // Indexes out of range or at an assistant insert nothing.
  const std::vector<compact::PinnedCacheEdits> bad{{-1, block({"a"})}, {9, block({"b"})}, {1, block({"c"})}};
  auto none = insertCachedMicrocompactEditsIntoOutboundPayload(payload, bad, std::nullopt);
  EXPECT_FALSE(none.PinnedInserted);
  EXPECT_TRUE(none.Payload.SharesWith(payload));
}

struct CachedMicrocompactTest : LoopFixture {
  void Configure(std::string source) {
    conversation->SetModel(provider::Config{.Model = "zadivo-mezzo-4-5"});
    Config config;
    config.EnableCachedMicrocompact = true;
    config.CachedMicrocompactTrigger = 2;
    config.CachedMicrocompactKeepRecent = 1;
    config.PromptCacheQuerySource = std::move(source);
    Build(config);
    Record(Msg(R"({"type":"user","uuid":"u0","message":{"role":"user","content":"go"}})"));
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "t" + std::to_string(i);
      Record(Msg(R"({"type":"assistant","uuid":"a)" + id + R"(","message":{"id":"m)" + id +
                 R"(","role":"assistant","content":[{"type":"tool_use","id":")" + id +
                 R"(","name":"Read","input":{"file_path":"/x"}}]}})"));
      Record(Msg(R"({"type":"user","uuid":"r)" + id + R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                 id + R"(","content":"data"}]}})"));
    }
    conversation->CompactState().MarkCachedMicrocompactToolsSentToAPI();
  }
  jsonvalue::Object Apply() {
    const jsonvalue::Object payload = Obj(
        R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","content":[{"type":"text","text":"x"}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"data"}]}]})");
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    return loop->applyCachedMicrocompactLocked(payload);
  }
  IncomingDecision Observe(std::string_view json) {
    auto decision = loop->HandleIncoming(Msg(json));
    EXPECT_TRUE(decision.has_value());
    return decision ? *decision : IncomingDecision{};
  }
};

TEST_F(CachedMicrocompactTest, PlannedBlockIsSentPinnedAndReported) {
  Configure("repl_main_thread");
  const jsonvalue::Object out = Apply();
  const std::string last = Json(out.Get("messages").AsList().At(2).Get("content"));
  EXPECT_NE(last.find(R"("cache_reference":"t1")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("cache_reference":"t2")"), std::string::npos) << last;
  EXPECT_EQ(last.find(R"("cache_reference":"t3")"), std::string::npos) << last;
  ASSERT_EQ(conversation->CompactState().PinnedCacheEdits().size(), 1u);
  EXPECT_EQ(conversation->CompactState().PinnedCacheEdits()[0].UserMessageIndex, 2);
  // The next request carries the pinned block at the same place, once.
  const std::string again = Json(Apply().Get("messages").AsList().At(2).Get("content"));
  EXPECT_EQ(again, last);

  // An assistant answer without more deleted tokens keeps the edits pending.
  Observe(R"({"type":"assistant","uuid":"x1","session_id":"s1","message":{"id":"m9","role":"assistant","content":[{"type":"text","text":"a"}],"usage":{"cache_deleted_input_tokens":0}}})");
  EXPECT_TRUE(conversation->CompactState().PendingCachedMicrocompactBoundary().has_value());
  // The result that reports them records the boundary, shown before it.
  auto decision = Observe(R"({"type":"result","subtype":"success","session_id":"s1","usage":{"cache_deleted_input_tokens":1500}})");
  ASSERT_EQ(decision.Before.size(), 1u);
  const auto& boundary = decision.Before[0];
  EXPECT_EQ(boundary.Subtype, "microcompact_boundary");
  EXPECT_TRUE(boundary.UUID.starts_with("cached-microcompact-boundary-"));
  const jsonvalue::Object metadata = boundary.Raw.Get("microcompact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("tokensSaved")), 1500);
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("cacheDeletedInputTokens")), 1500);
  EXPECT_EQ(Json(metadata.Get("compactedToolIds")), R"(["t1","t2"])");
  EXPECT_EQ(Json(metadata.Get("clearedAttachmentUUIDs")), "[]");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "auto");
  EXPECT_FALSE(conversation->CompactState().PendingCachedMicrocompactBoundary().has_value());
}

TEST_F(CachedMicrocompactTest, AResultWithoutSavedTokensDropsTheEdits) {
  Configure("repl_main_thread");
  Apply();
  auto decision = Observe(R"({"type":"result","subtype":"success","session_id":"s1","usage":{"cache_deleted_input_tokens":0}})");
  EXPECT_TRUE(decision.Before.empty());
  EXPECT_FALSE(conversation->CompactState().PendingCachedMicrocompactBoundary().has_value());
}

TEST_F(CachedMicrocompactTest, OtherQuerySourcesInsertNothing) {
  Configure("sdk");
  const jsonvalue::Object out = Apply();
  EXPECT_EQ(Json(out).find("cache_edits"), std::string::npos);
  EXPECT_TRUE(conversation->CompactState().PinnedCacheEdits().empty());
}

TEST_F(CachedMicrocompactTest, ContextManagementStage) {
  Config config;
  config.APIContextManagement = protocol::ContextManagementConfig{};
  config.APIContextManagement->Edits.push_back(protocol::ContextEditStrategy{.Type = "clear_thinking_20251015"});
  Build(config);
  std::lock_guard lock(LoopTestPeer::Mu(*loop));
  const jsonvalue::Object single = Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})");
  EXPECT_EQ(Json(loop->applyAPIContextManagementLocked(single).Get("context_management")),
            R"({"edits":[{"type":"clear_thinking_20251015"}]})");
  const jsonvalue::Object carried = Obj(R"({"messages":[],"context_management":{"edits":[]}})");
  EXPECT_TRUE(loop->applyAPIContextManagementLocked(carried).SharesWith(carried));
}

}  // namespace
}  // namespace quarn::loop
