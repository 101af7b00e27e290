// A manual compaction asked of the runtime: the pre-compact hooks, the
// summary request and the boundary that replaces the model-visible list.

#include <gtest/gtest.h>

#include "agent/context/state.h"
#include "agent/runtime/turn_fixture.h"

namespace quarn::runtime {
namespace {

using CompactSessionTest = TurnFixture;

TEST_F(CompactSessionTest, ManualCompactionSummarisesAndRecordsTheBoundary) {
  Prompt();
  ASSERT_TRUE(runtime->RunQuery(platform::Context::Background(), emitter, Query()).has_value());
  emitted.clear();

  auto compacted = runtime->CompactSessionNow(platform::Context::Background(), " keep the API ", emitter, Query());
  ASSERT_TRUE(compacted.has_value()) << compacted.error().message();

  std::vector<std::string> trail;
  protocol::ReceivedMessage boundary;
  for (const auto& m : emitted) {
    if (m.Type != protocol::kMessageSystem) continue;
    if (m.Subtype == "status") trail.push_back(m.Raw.Get("status").IsAbsent() ? "null" : jsonvalue::StringValue(m.Raw.Get("status")));
    if (m.Subtype == "compact_boundary") {
      trail.push_back("boundary");
      boundary = m;
    }
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"compacting", "boundary", "null"}));
  const jsonvalue::Object metadata = boundary.Raw.Get("compact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "manual");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("reason")), "manual_compact");

  // The PreCompact hooks ran with the manual trigger and the instructions.
  auto runs = RunsOf(hook::kPreCompact);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(runs[0].Payload.Get("trigger")), "manual");

  // The summary request: its source, and the instructions in the prompt.
  const auto requests = client->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(requests[1].Metadata.Get("source")), "manual_compact");
  const std::string prompt = testing::Json(requests[1].Messages.back().Content);
  EXPECT_NE(prompt.find("Additional Instructions:\\nkeep the API"), std::string::npos) << prompt.substr(0, 200);

  // The model-visible list now begins at the boundary.
  const auto visible = runtime->ConversationState()->MutableMessages();
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.front().UUID, boundary.UUID);
}

}  // namespace
}  // namespace quarn::runtime
