/*
 * Checks the form in which messages are stored in a transcript. The helper diskLine runs the full
 * path: decode a wire message, turn it into an entry, normalize that for disk and encode it as one
 * line of JSON. The remaining tests call the encoder, the normalizers and the parent link
 * accessors directly on hand-built entries. Comparisons are on exact text, so key order and
 * escapes count.
 */
#include "session/entry.h"

#include <gtest/gtest.h>

#include "quarn/protocol/message.h"
#include "session/internal.h"
#include "support/json.h"

namespace quarn::session {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

// The disk line of a wire message.
std::string diskLine(std::string_view wire) {
  auto message = protocol::DecodeMessage(Obj(wire));
  EXPECT_TRUE(message.has_value()) << wire;
  if (!message) return {};
  jsonvalue::Object entry = transcriptEntryFromMessage(*message);
  // A null entry means the message has no place in the transcript. Progress and result messages
  // end here.
  if (entry.IsNull()) return "<none>";
  auto line = encodeTranscriptLine(normalizeTranscriptEntryForDisk(entry));
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

// Session ids are trimmed, and a blank session_id leaves no id at all, even with "sessionId":"old"
// beside it. The meta flag is kept for user messages but dropped for assistant ones. The wire's
// parent_uuid is not taken over, so parentUuid is null, whereas a parentUuid already in disk
// spelling stays "p".
TEST(TranscriptEntry, MessagesInTheirDiskForm) {
  struct Case {
    std::string_view wire, want;
  } cases[] = {
      {R"({"type":"user","uuid":"u1","session_id":" s ","is_meta":true,"parent_uuid":"x","message":{"role":"user","content":"hi"}})",
       R"({"isMeta":true,"message":{"content":"hi","role":"user"},"parentUuid":null,"sessionId":"s","type":"user","uuid":"u1"})"},
      {R"({"type":"user","uuid":"u1","isCompactSummary":"true","is_visible_in_transcript_only":true,"message":{"role":"user","content":"x"}})",
       R"({"isCompactSummary":"true","isVisibleInTranscriptOnly":true,"message":{"content":"x","role":"user"},"parentUuid":null,"type":"user","uuid":"u1"})"},
      {R"({"type":"assistant","uuid":"a1","is_meta":true,"session_id":"   ","sessionId":"old","message":{"role":"assistant","content":[]}})",
       R"({"message":{"content":[],"role":"assistant"},"parentUuid":null,"type":"assistant","uuid":"a1"})"},
      {R"({"type":"system","subtype":"compact_boundary","uuid":"c1","parentUuid":"p"})",
       R"({"compactMetadata":null,"parentUuid":"p","subtype":"compact_boundary","type":"system","uuid":"c1"})"},
      {R"({"type":"system","subtype":"snip_boundary","uuid":"n1","snip_metadata":{"removed_uuids":["a"],"tool_use_id":"t"}})",
       R"({"parentUuid":null,"snipMetadata":{},"subtype":"snip_boundary","type":"system","uuid":"n1"})"},
      {R"({"type":"tool_progress","uuid":"t1","tool_use_id":"x","tool_name":"Bash","elapsed_time_seconds":1})", "<none>"},
      {R"({"type":"result","subtype":"success","uuid":"r1"})", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(diskLine(c.wire), c.want) << c.wire;
}

TEST(TranscriptEntry, LineEncoding) {
  jsonvalue::Object entry = Obj(R"({"b":1,"a":{"d":2,"c":3},"t":"<a&b>\u2028","n":12345678901234567890,"f":1.50})");
  entry.Set("bad", std::string("x\xff"));
  auto line = encodeTranscriptLine(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"a\":{\"c\":3,\"d\":2},\"b\":1,\"bad\":\"x\\ufffd\",\"f\":1.50,\"n\":12345678901234567890,"
                   "\"t\":\"\\u003ca\\u0026b\\u003e\\u2028\"}");
  // Metadata entries carry no parent.
  jsonvalue::Object mode{{"type", "mode"}, {"mode", "normal"}, {"sessionId", "s"}};
  EXPECT_EQ(Json(normalizeTranscriptEntryForDisk(mode)), R"({"mode":"normal","sessionId":"s","type":"mode"})");
}

TEST(TranscriptEntry, LinkAccessors) {
  jsonvalue::Object e = Obj(R"({"parentUuid":" p ","logicalParentUuid":null})");
  EXPECT_EQ(EntryParentUUID(e), "p");
  EXPECT_EQ(EntryLogicalParentUUID(e), "");
  // Setting a blank parent removes the key, which is why only the logical parent is left below.
  SetEntryParentUUID(e, " ");
  SetEntryLogicalParentUUID(e, " l ");
  EXPECT_EQ(Json(e), R"({"logicalParentUuid":"l"})");
  // An empty entry normalizes to null even when a session id is given. A blank session id leaves
  // the existing one in place.
  EXPECT_EQ(normalizeTranscriptEntry(jsonvalue::Object::New(), "s").IsNull(), true);
  EXPECT_EQ(Json(normalizeTranscriptEntry(Obj(R"({"sessionId":"x"})"), "")), R"({"sessionId":"x"})");
}

}  // namespace
}  // namespace quarn::session
