// The local micro-compaction projection: the schema-promotion latches, the
// time-based trigger, the boundary that records what was cleared, and
// clearing again after a resume.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context/compact/microcompact.h"
#include "agent/query/loop/loop_fixture.h"
#include "platform/time/time.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;

// The definitions differ in name only, so a change in the schema fingerprint comes from the set of
// names.
provider::ToolDefinition tool(std::string name) {
  provider::ToolDefinition t;
  t.Name = std::move(name);
  t.Description = "d";
  t.InputSchema = jsonvalue::Object{{"type", "object"}};
  return t;
}

// Conversation fills the transcript, Project runs the projection over it as a request would, and
// the two readers look at both results: ClearedCount at the projected messages, Boundaries at what
// was recorded on the way.
struct LocalMicrocompactTest : LoopFixture {
  // Eight Read results in earlier turns, the last answer |minutesAgo| old,
  // then a new user message.
  void Conversation(int64_t minutesAgo) {
    // The extra 30 seconds are slack: 90 minutes and 30 seconds still reads as 90 whole minutes,
    // even if the test takes a moment to run.
    const std::string stamp = platform::FormatRFC3339Nano(
        platform::Now().Add(-(minutesAgo * platform::Minute + 30 * platform::Second)).UTC());
    Record(Msg(R"({"type":"user","uuid":"u0","session_id":"s1","message":{"role":"user","content":"go"}})"));
    for (int i = 1; i <= 8; ++i) {
      // Round 1 gives tool use t1, answer at1 and result rt1. The boundary lists the tool use ids,
      // so the numbers show which rounds were cleared.
      const std::string id = "t" + std::to_string(i);
      Record(Msg(R"({"type":"assistant","uuid":"a)" + id + R"(","timestamp":")" + stamp + R"(","message":{"id":"m)" +
                 id + R"(","role":"assistant","content":[{"type":"tool_use","id":")" + id +
                 R"(","name":"Read","input":{"file_path":"/x"}}]}})"));
      // The 400 characters make each result longer than the marker replacing it, so that clearing
      // saves tokens.
      Record(Msg(R"({"type":"user","uuid":"r)" + id + R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                 id + R"(","content":")" + std::string(400, 'x') + R"("}]}})"));
    }
    Record(Msg(R"({"type":"user","uuid":"u9","session_id":"s1","message":{"role":"user","content":"next"}})"));
  }
  std::vector<protocol::ReceivedMessage> Project(const std::vector<provider::ToolDefinition>& tools,
                                                 std::string_view transport) {
    // The projection expects its caller to hold the loop's mutex, as its name says.
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    const context::MessageList list(Mutable());
    auto out = loop->applyLocalMicrocompactProjectionLocked(list, tools, transport);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    // There are two levels here: an error gives an empty list and a noted failure, while a success
    // without a new list means that nothing changed, so the input is returned.
    return out ? (*out ? **out : list).values() : std::vector<protocol::ReceivedMessage>{};
  }
  std::vector<protocol::ReceivedMessage> Boundaries() {
    std::vector<protocol::ReceivedMessage> out;
    for (const auto& m : Recorded("system")) {
      if (m.Subtype == "microcompact_boundary") out.push_back(m);
    }
    return out;
  }
  static size_t ClearedCount(const std::vector<protocol::ReceivedMessage>& messages) {
    size_t n = 0;
    for (const auto& m : messages) {
      // Counts messages and not blocks, which is the same here because every tool result has a
      // message of its own.
      n += Json(m.Raw).find(compact::kClearedToolResultMarker) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST_F(LocalMicrocompactTest, SchemaPromotionLatchesThenClearsOnAGainedTool) {
  loop::BootstrapFacts facts;
  facts.SessionID = "s1";
  conversation->SetBootstrap(facts);
  Conversation(1);
  const std::vector<provider::ToolDefinition> before{tool("Read"), tool("ToolSearch")};
  // The first request has nothing to compare with, so it only stores the fingerprint and clears
  // nothing.
  EXPECT_EQ(ClearedCount(Project(before, "schema_promotion")), 0u);
  EXPECT_TRUE(state().Request.SchemaPromotionFingerprintLatched);
  EXPECT_EQ(state().Request.SchemaPromotionFingerprint.size(), 64u);
  EXPECT_EQ(ClearedCount(Project(before, "schema_promotion")), 0u);
  EXPECT_TRUE(Boundaries().empty());

  // Other transports leave the latches alone.
  EXPECT_EQ(ClearedCount(Project({tool("Other")}, "")), 0u);
  // Pins an edit so that the check after the clearing can see it dropped.
  conversation->CompactState().PinCacheEdits(0, compact::CacheEditsBlock{.Edits = {compact::CacheEdit{.CacheReference = "x"}}});

  // Copied now, because the projection below replaces the stored fingerprint.
  const std::string fingerprintBefore = state().Request.SchemaPromotionFingerprint;
  const std::vector<provider::ToolDefinition> after{tool("Read"), tool("ToolSearch"), tool("Grep")};
  // Grep is the one gained tool, and that sets off the clearing. Had the call with "Other" touched
  // the latches, the promoted names would differ.
  const auto projected = Project(after, "schema_promotion");
  EXPECT_EQ(ClearedCount(projected), 3u);  // all but the newest five
  ASSERT_EQ(Boundaries().size(), 1u);
  const auto boundary = Boundaries()[0];
  EXPECT_TRUE(boundary.UUID.starts_with("local-microcompact-boundary-"));
  const jsonvalue::Object metadata = boundary.Raw.Get("microcompact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "schema_promotion");
  EXPECT_EQ(Json(metadata.Get("triggers")), R"(["schema_promotion"])");
  // The oldest results go first: eight less the five kept leaves t1 to t3.
  EXPECT_EQ(Json(metadata.Get("compactedToolIds")), R"(["t1","t2","t3"])");
  EXPECT_EQ(Json(metadata.Get("promotedToolNames")), R"(["Grep"])");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("schemaFingerprintBefore")), fingerprintBefore);
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("schemaFingerprintAfter")), state().Request.SchemaPromotionFingerprint);
  EXPECT_GT(jsonvalue::IntValue(metadata.Get("tokensSaved")), 0);
  // The time rule is off in this loop, so no gap is reported.
  EXPECT_FALSE(metadata.Has("gapMinutes"));
  EXPECT_EQ(jsonvalue::StringValue(boundary.Raw.Get("session_id")), "s1");
  EXPECT_TRUE(conversation->CompactState().PinnedCacheEdits().empty());

  // The next request clears the same results again without a new boundary.
  EXPECT_EQ(ClearedCount(Project(after, "schema_promotion")), 3u);
  EXPECT_EQ(Boundaries().size(), 1u);
}

TEST_F(LocalMicrocompactTest, TimeBasedGapAndCombinedTriggers) {
  // The transcript belongs to the conversation, so it outlives the Build below, which only
  // replaces the loop.
  Conversation(1);
  Config config;
  config.EnableTimeBasedMicrocompact = true;
  config.TimeBasedMicrocompactGap = 60 * platform::Minute;
  Build(config);
  EXPECT_EQ(ClearedCount(Project({tool("Read")}, "schema_promotion")), 0u);  // latches; no pause yet
  // The latest answer is 90 minutes old.
  const std::string stamp =
      platform::FormatRFC3339Nano(platform::Now().Add(-(90 * platform::Minute + 30 * platform::Second)).UTC());
  // This answer is recorded last but stamped earlier than the eight before it. The gap is thus
  // measured from the last answer in the list, not from the newest timestamp.
  Record(Msg(R"({"type":"assistant","uuid":"late","timestamp":")" + stamp +
             R"(","message":{"id":"m-late","role":"assistant","content":[{"type":"text","text":"ok"}]}})"));
  Record(Msg(R"({"type":"user","uuid":"u10","message":{"role":"user","content":"again"}})"));
  // Both triggers hold for this request: Grep is new, and 90 minutes exceed the gap of 60. They
  // share one clearing and one boundary, with the time rule listed first.
  const auto projected = Project({tool("Read"), tool("Grep")}, "schema_promotion");
  EXPECT_EQ(ClearedCount(projected), 3u);
  ASSERT_EQ(Boundaries().size(), 1u);
  const jsonvalue::Object metadata = Boundaries()[0].Raw.Get("microcompact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "combined");
  EXPECT_EQ(Json(metadata.Get("triggers")), R"(["time_based","schema_promotion"])");
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("gapMinutes")), 90);
}

TEST_F(LocalMicrocompactTest, TimeBasedAloneAndAResumeClearsAgain) {
  Conversation(90);
  Config config;
  config.EnableTimeBasedMicrocompact = true;
  config.TimeBasedMicrocompactGap = 60 * platform::Minute;
  Build(config);
  // With no tools and no transport, schema promotion cannot be the cause, so the 90-minute pause
  // alone clears the three oldest results.
  EXPECT_EQ(ClearedCount(Project({}, "")), 3u);
  ASSERT_EQ(Boundaries().size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(Boundaries()[0].Raw.Get("microcompact_metadata").Get("trigger")), "time_based");

  // A new loop over the same conversation (a resume) without the time rule
  // clears the recorded ids again and records nothing.
  Build({});
  // The ids come from the recorded boundary, which is why the same three results are cleared
  // although no trigger is active.
  EXPECT_EQ(ClearedCount(Project({}, "")), 3u);
  EXPECT_EQ(Boundaries().size(), 1u);
}

}  // namespace
}  // namespace quarn::loop
