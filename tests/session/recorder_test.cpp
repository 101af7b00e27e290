#include "session/recorder.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::session {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

TEST(Recorder, ResolvesIdsAndStampsPayloads) {
  auto r = NewRecorder({.CWD = " ", .Resume = " res "});
  EXPECT_EQ(r->CWD(), ".");
  EXPECT_EQ(r->CurrentSessionID("fb"), "res");
  auto empty = r->PrepareOutboundPayload(jsonvalue::Object(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());

  auto first = r->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "given");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(jsonvalue::StringValue(first->Get("session_id")), "res");
  EXPECT_EQ(jsonvalue::StringValue(first->Get("uuid")).size(), 36u);
  EXPECT_TRUE(first->Get("timestamp").IsString());
  EXPECT_FALSE(first->Has("parentUuid"));

  auto second = r->PrepareOutboundPayload(Obj(R"({"type":"user","session_id":"own","uuid":"u2","timestamp":"t"})"), "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Json(*second), std::string(R"({"parentUuid":")") + jsonvalue::StringValue(first->Get("uuid")) +
                               R"(","session_id":"own","timestamp":"t","type":"user","uuid":"u2"})");
  EXPECT_EQ(r->CurrentSessionID(""), "own");

  auto none = NewRecorder({});
  auto failed = none->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kErrSessionIDEmpty);
}

TEST(PreservedSegment, DecodesAndWalks) {
  EXPECT_FALSE(DecodePreservedSegmentMetadata(Obj(R"({"preservedSegment":{"anchorUuid":"a","headUuid":"h"}})")));
  auto seg = DecodePreservedSegmentMetadata(
      Obj(R"({"preservedSegment":{"anchorUuid":" a ","headUuid":"h","tailUuid":"t"}})"));
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->AnchorUUID, "a");
  std::map<std::string, std::string> parents = {{"t", " m "}, {"m", "h"}};
  auto walk = seg->WalkUUIDs([&](const std::string& u) -> std::optional<std::string> {
    auto it = parents.find(u);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(*walk, (std::set<std::string>{"h", "m", "t"}));
  parents["m"] = "t";  // a loop
  EXPECT_FALSE(seg->WalkUUIDs([&](const std::string& u) -> std::optional<std::string> {
    return parents.at(u);
  }));
}

TEST(PreservedSegment, ZeroAssistantUsageOnACopy) {
  jsonvalue::Object raw = Obj(R"({"type":"assistant","message":{"usage":{"input_tokens":5,"x":1}}})");
  jsonvalue::Object before = raw;
  ZeroAssistantUsage(raw);
  EXPECT_EQ(Json(raw.Get("message").Get("usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0,"x":1})");
  EXPECT_EQ(Json(before), R"({"message":{"usage":{"input_tokens":5,"x":1}},"type":"assistant"})");
}

}  // namespace
}  // namespace quarn::session
