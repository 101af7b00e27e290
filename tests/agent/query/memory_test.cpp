/*
 * Checks how stored memories become prompt text: the header that tells their age, the list of
 * relevant memories, and a nested memory with its path. The header tests pass the current time in,
 * while the list test swaps the process-wide clock and puts the old one back.
 */
#include "agent/query/memory.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"
#include "memory/memdir/memdir.h"
#include "platform/time/time.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

constexpr int64_t kDayMillis = int64_t{24} * 60 * 60 * 1000;

TEST(MemoryHeader, AgeInWholeDays) {
  const platform::Time now = platform::FromUnixMilli(1700000000000);
  const int64_t nowMs = now.UnixMilli();
  EXPECT_EQ(memdir::MemoryHeader("/m.md", nowMs - 5, now), "Memory (saved today): /m.md:");
  // A time nine days ahead gives a negative age, which counts as today.
  EXPECT_EQ(memdir::MemoryHeader("/m.md", nowMs + kDayMillis * 9, now), "Memory (saved today): /m.md:");
  EXPECT_EQ(memdir::MemoryHeader("/m.md", nowMs - kDayMillis, now), "Memory (saved yesterday): /m.md:");
  // Ages round down: one millisecond short of two days is still one day, hence yesterday.
  EXPECT_EQ(memdir::MemoryHeader("/m.md", nowMs - 2 * kDayMillis + 1, now), "Memory (saved yesterday): /m.md:");
  const std::string old = memdir::MemoryHeader("/m.md", nowMs - 3 * kDayMillis - 1, now);
  EXPECT_TRUE(old.starts_with("This memory is 3 days old.")) << old;
  EXPECT_NE(old.find("point-in-time"), std::string::npos);
  EXPECT_TRUE(old.ends_with("\n\nMemory: /m.md:"));
  // Subtracting the smallest int64 from the current time doesn't fit in 64 bits, yet the header
  // must still take the old-memory form.
  EXPECT_TRUE(memdir::MemoryHeader("/m.md", std::numeric_limits<int64_t>::min(), now)
                  .starts_with("This memory is "));
}

TEST(RelevantMemories, HeadersPathsAndTimes) {
  platform::FakeClock clock(platform::FromUnixMilli(1700000000000));
  platform::WallClock* previous = platform::SetClockForTest(&clock);
  const std::string threeDaysAgo = std::to_string(1700000000000 - 3 * kDayMillis);
  const auto texts = RelevantMemories(DecodedAttachment(R"({"type":"relevant_memories","memories":[
      {"header":"H","path":"/ignored","mtimeMs":5,"content":" c1 "},
      {"path":"/p2","content":"c2"},
      {"path":"/p3","mtimeMs":0,"content":"c3"},
      {"path":"/p4","mtimeMs":null,"mtime_ms":)" + threeDaysAgo + R"(,"content":"c4"},
      {"path":"/p5"},
      "x"]})"));
  // Restored before the assertions, since a failed ASSERT returns at once and would leave the
  // global clock pointing at a dead local.
  platform::SetClockForTest(previous);
  // Six items give four texts: /p5 has no content and "x" is not an object.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "H\n\nc1");
  EXPECT_EQ(texts[1], "/p2\n\nc2");
  // A zero time counts as unknown, so the path stands alone without an age.
  EXPECT_EQ(texts[2], "/p3\n\nc3");
  EXPECT_TRUE(texts[3].starts_with("This memory is 3 days old.")) << texts[3];
  EXPECT_TRUE(texts[3].ends_with("Memory: /p4:\n\nc4"));
}

TEST(NestedMemory, PathAndContent) {
  EXPECT_EQ(NestedMemory(DecodedAttachment(R"({"type":"nested_memory","content":{"path":" /a/AGENTS.md ","content":"rules"}})")),
            "Contents of /a/AGENTS.md:\n\nrules");
  EXPECT_EQ(NestedMemory(DecodedAttachment(R"({"type":"nested_memory","content":{"content":"rules"}})")), "");
}

}  // namespace
}  // namespace quarn::query
