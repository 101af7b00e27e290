/*
 * Feeds decoded protocol messages to the extraction functions and checks which written memory
 * files they report, how they count and search past a cursor, and what the prompt holds. The
 * helpers build each message from JSON text and run it through the protocol decoder, so the tests
 * work on what decoding really yields. A tool call and its outcome are separate messages tied by
 * an id, and the cursor is a message UUID set after decoding.
 */
#include "memory/extraction/extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace quarn::extraction {
namespace {

protocol::ReceivedMessage decoded(std::string_view json) {
  auto m = protocol::DecodeMessage(quarn::testing::Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m.value_or(protocol::ReceivedMessage{});
}

// The input is spliced in as raw JSON, so it must be valid by itself; id and tool go between
// quotes without escaping.
protocol::ReceivedMessage use(std::string_view id, std::string_view tool, std::string_view input) {
  return decoded(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" +
                 std::string(id) + R"(","name":")" + std::string(tool) + R"(","input":)" + std::string(input) +
                 "}]}}");
}

protocol::ReceivedMessage result(std::string_view id, bool isError) {
  return decoded(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                 std::string(id) + R"(","content":"done","is_error":)" + (isError ? "true" : "false") + "}]}}");
}

TEST(ExtractMemoryPaths, OnlyWritesThatSucceeded) {
  const std::vector<protocol::ReceivedMessage> messages = {
      use("a", "Write", R"({"file_path":"/m/memory/a.md","content":"x"})"), result("a", false),
      use("b", "Edit", R"({"file_path":"/m/memory/a.md","old_string":"x","new_string":"y"})"), result("b", false),
      use("c", "Edit", R"({"file_path":"/m/MEMORY.md","old_string":"x","new_string":"y"})"), result("c", false),
      // Denied or failed: nothing was written.
      use("d", "Write", R"({"file_path":"/m/memory/denied.md","content":"x"})"), result("d", true),
      // No result at all.
      use("e", "Write", R"({"file_path":"/m/memory/pending.md","content":"x"})"),
      use("f", "NotebookEdit", R"({"file_path":"/m/memory/nb.md"})"), result("f", false),
      use("g", "Write", R"({"file_path":42})"), result("g", false),
      use("h", "Write", R"({"file_path":" /m/memory/b.md"})"), result("h", false),
  };
  // a.md is written by a and edited by b but listed once. The successful edit of MEMORY.md is left
  // out, as are the NotebookEdit call and the path that is a number. The leading space in the path
  // of h is kept, not trimmed.
  EXPECT_EQ(ExtractMemoryPaths(messages), (std::vector<std::string>{"/m/memory/a.md", " /m/memory/b.md"}));
}

protocol::ReceivedMessage withUUID(protocol::ReceivedMessage m, std::string uuid) {
  m.UUID = std::move(uuid);
  return m;
}

TEST(ExtractionCursor, CountsAndWritesAfterTheCursor) {
  const std::vector<protocol::ReceivedMessage> messages = {
      withUUID(decoded(R"({"type":"user","message":{"role":"user","content":"one"}})"), "u1"),
      withUUID(use("a", "Write", R"({"file_path":"/m/memory/a.md"})"), "a1"),
      withUUID(decoded(R"({"type":"system","subtype":"status","status":null})"), "s1"),
      withUUID(decoded(R"({"type":"user","message":{"role":"user","content":"two"}})"), "u2"),
      withUUID(use("b", "Write", R"({"file_path":"/elsewhere/b.md"})"), "a2"),
  };
  // An empty cursor counts from the start: two user and two assistant messages make 4, and the
  // system status s1 does not count.
  EXPECT_EQ(CountModelVisibleMessagesSince(messages, ""), 4);
  EXPECT_EQ(CountModelVisibleMessagesSince(messages, "a1"), 2);
  EXPECT_EQ(CountModelVisibleMessagesSince(messages, "a2"), 0);
  EXPECT_EQ(CountModelVisibleMessagesSince(messages, "compacted-away"), 4);
  auto inMemory = [](std::string_view path) { return path.starts_with("/m/memory/"); };
  // The calls in this list have no results, so here the request alone counts as a write.
  EXPECT_TRUE(HasMemoryWritesSince(messages, "", inMemory));
  EXPECT_TRUE(HasMemoryWritesSince(messages, "u1", inMemory));
  EXPECT_FALSE(HasMemoryWritesSince(messages, "a1", inMemory));
  // An unknown cursor gives false here, though the count above treats the same cursor as the start
  // of the list.
  EXPECT_FALSE(HasMemoryWritesSince(messages, "compacted-away", inMemory));
}

TEST(ExtractionPrompt, CountTopicAndManifest) {
  const std::string prompt = BuildPrompt("- [user] a.md (2025-03-09T14:05:07.042Z): role", 7, " /m/memory ");
  for (const char* piece : {"most recent ~7 messages", "last ~7 messages", "Memory topic directory: `/m/memory`",
                            "## Existing memory files\n\n- [user] a.md", "## Save gate", "## Allowed memory types",
                            "## What NOT to save in memory", "## How to save memories", "`/m/memory/user_role.md`",
                            "`/m/memory/feedback_testing.md`", "**Why:**", "```markdown\n---\nname: {{"}) {
    EXPECT_NE(prompt.find(piece), std::string::npos) << piece;
  }
  // A blank manifest drops its whole section, and an empty directory falls back to the relative
  // memory.
  const std::string bare = BuildPrompt("  ", 1, "");
  EXPECT_EQ(bare.find("## Existing memory files"), std::string::npos);
  EXPECT_NE(bare.find("`memory/user_role.md`"), std::string::npos);
}

}  // namespace
}  // namespace quarn::extraction
