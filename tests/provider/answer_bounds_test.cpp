/*
 * Checks the limits on how much a streamed model answer may hold: total bytes, bytes of one tool
 * call's input, and number of tool calls. Each case is a list of events and the limit it should
 * hit, if there is one. The events go one by one through a handler wrapped by BoundedEventHandler
 * and then, as a whole list, through BoundedAnswer, and both ways must give the same verdict.
 * Sizes are written in terms of the limit constants, so the cases follow when those change.
 */
#include "provider/answer_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::provider {
namespace {

using jsonvalue::Object;

StreamEvent blockStart(int64_t index, Object block) {
  return {std::string(kEventContentBlockStart),
          Object{{"type", kEventContentBlockStart}, {"index", index}, {"content_block", std::move(block)}}};
}

// The input starts as an empty object, and the real input arrives later as input_json_delta
// pieces, as in a live stream.
StreamEvent toolStart(int64_t index) {
  return blockStart(index, Object{{"type", "tool_use"}, {"id", "toolu_" + std::to_string(index)}, {"name", "Read"},
                                  {"input", Object::New()}});
}

// The content is just a run of 'x', not valid JSON even for tool input, so these tests rely on
// pieces being measured and not parsed.
StreamEvent delta(int64_t index, std::string_view type, std::string_view key, std::size_t bytes) {
  return {std::string(kEventContentBlockDelta),
          Object{{"type", kEventContentBlockDelta},
                 {"index", index},
                 {"delta", Object{{"type", type}, {key, std::string(bytes, 'x')}}}}};
}

// Pieces of |total| bytes in |piece|-byte deltas of one kind.
void addDeltas(std::vector<StreamEvent>& events, int64_t index, std::string_view type, std::string_view key,
               std::size_t total, std::size_t piece = 1 << 20) {
  // The last piece carries only what is left: 2 MiB plus one byte gives two full pieces and one of
  // a single byte. A total of 0 adds no event.
  for (std::size_t sent = 0; sent < total; sent += piece) {
    events.push_back(delta(index, type, key, std::min(piece, total - sent)));
  }
}

constexpr std::size_t kMiB = 1 << 20;

// The bound each answer passes, or nullopt for an answer within all.
TEST(AnswerBoundsTest, EachBoundCutsTheAnswerAtTheEventThatPassesIt) {
  struct Case {
    std::string name;
    std::vector<StreamEvent> events;
    std::optional<AnswerLimit> want;
  };
  // In each case that names a limit, the last event is the one that passes it. The delivery count
  // at the end relies on this, so nothing may be appended after that event.
  std::vector<Case> cases;
  {
    Case c{"text up to the bound", {blockStart(0, Object{{"type", "text"}, {"text", ""}})}, std::nullopt};
    // The block itself is charged kAnswerBlockBytes, so the text is shorter by that amount and the
    // sum lands exactly on the bound, which is still allowed.
    addDeltas(c.events, 0, "text_delta", "text", kMaxAnswerBytes - kAnswerBlockBytes);
    cases.push_back(std::move(c));
  }
  {
    Case c{"one byte of text past it", {blockStart(0, Object{{"type", "text"}, {"text", ""}})},
           AnswerLimit::kAnswerBytes};
    addDeltas(c.events, 0, "text_delta", "text", kMaxAnswerBytes - kAnswerBlockBytes);
    c.events.push_back(delta(0, "text_delta", "text", 1));
    cases.push_back(std::move(c));
  }
  {
    // Thinking, its signature and a tool's input count with the text.
    Case c{"every kind of content together", {}, AnswerLimit::kAnswerBytes};
    addDeltas(c.events, 0, "thinking_delta", "thinking", 3 * kMiB);
    addDeltas(c.events, 0, "signature_delta", "signature", 2 * kMiB);
    c.events.push_back(toolStart(1));
    // With kAnswerBlockBytes added for the tool's block, the pieces come to 3 + 2 + 3 MiB plus one
    // byte. No single kind reaches that sum alone.
    addDeltas(c.events, 1, "input_json_delta", "partial_json", 3 * kMiB - kAnswerBlockBytes + 1);
    cases.push_back(std::move(c));
  }
  {
    // Blocks cost memory of their own: endless empty ones pass the bound too.
    Case c{"endless empty blocks", {}, AnswerLimit::kAnswerBytes};
    // The <= gives one block more than the quotient, and it is this last block that no longer
    // fits.
    for (std::size_t i = 0; i <= kMaxAnswerBytes / kAnswerBlockBytes; ++i) {
      c.events.push_back(blockStart(static_cast<int64_t>(i), Object{{"type", "text"}, {"text", ""}}));
    }
    cases.push_back(std::move(c));
  }
  {
    Case c{"one tool call's input past its bound", {toolStart(0)}, AnswerLimit::kToolInputBytes};
    addDeltas(c.events, 0, "input_json_delta", "partial_json", kMaxToolInputBytes + 1);
    cases.push_back(std::move(c));
  }
  {
    // The input bound is per call: two calls under it pass.
    Case c{"two tool calls under it", {toolStart(0), toolStart(1)}, std::nullopt};
    addDeltas(c.events, 0, "input_json_delta", "partial_json", kMaxToolInputBytes - kAnswerBlockBytes);
    addDeltas(c.events, 1, "input_json_delta", "partial_json", kMaxToolInputBytes - kAnswerBlockBytes);
    cases.push_back(std::move(c));
  }
  {
    Case c{"as many tool calls as allowed", {}, std::nullopt};
    for (std::size_t i = 0; i < kMaxAnswerToolCalls; ++i) c.events.push_back(toolStart(static_cast<int64_t>(i)));
    cases.push_back(std::move(c));
  }
  {
    Case c{"one tool call more", {}, AnswerLimit::kToolCalls};
    // The loop differs from the one above only in <=, which adds the one call too many.
    for (std::size_t i = 0; i <= kMaxAnswerToolCalls; ++i) c.events.push_back(toolStart(static_cast<int64_t>(i)));
    cases.push_back(std::move(c));
  }
  {
    // A whole answer carries its content in the block starts.
    Case c{"a whole text in its block start",
           {blockStart(0, Object{{"type", "text"}, {"text", std::string(kMaxAnswerBytes + 1, 'x')}})},
           AnswerLimit::kAnswerBytes};
    cases.push_back(std::move(c));
  }
  {
    // The string alone is exactly kMaxToolInputBytes long; its key and the JSON punctuation around
    // it make the whole input longer than the bound.
    Case c{"a whole tool input in its block start",
           {blockStart(0, Object{{"type", "tool_use"},
                                 {"id", "toolu_1"},
                                 {"name", "Write"},
                                 {"input", Object{{"content", std::string(kMaxToolInputBytes, 'x')}}}})},
           AnswerLimit::kToolInputBytes};
    cases.push_back(std::move(c));
  }

  for (const Case& c : cases) {
    std::size_t delivered = 0;
    const EventHandler count = [&](const StreamEvent&) -> platform::Result<void> {
      ++delivered;
      return {};
    };
    // Each case gets fresh bounds, so no count carries over from the one before, and they are
    // declared ahead of the handler built on them so that they outlive it.
    AnswerBounds bounds;
    const EventHandler bounded = BoundedEventHandler(bounds, count);
    platform::Result<void> last;
    for (const StreamEvent& e : c.events) {
      last = bounded(e);
      // Stopping here keeps the first error in last for the checks below.
      if (!last) break;
    }
    // The same events are checked again as a complete answer, independently of the bounds used
    // above.
    platform::Result<std::vector<StreamEvent>> whole = BoundedAnswer(c.events);
    if (!c.want) {
      EXPECT_TRUE(last.has_value()) << c.name << ": " << last.error().message();
      EXPECT_EQ(delivered, c.events.size()) << c.name;
      EXPECT_TRUE(whole.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(last.has_value()) << c.name;
    const AnswerLimitError* limit = last.error().As<AnswerLimitError>();
    // The limit is read from the typed error, so callers can tell which bound was hit without
    // parsing the message.
    ASSERT_NE(limit, nullptr) << c.name;
    EXPECT_EQ(limit->Limit, *c.want) << c.name;
    // The event that passes the bound goes nowhere.
    EXPECT_EQ(delivered, c.events.size() - 1) << c.name;
    ASSERT_FALSE(whole.has_value()) << c.name;
    EXPECT_EQ(whole.error().message(), last.error().message()) << c.name;
  }
}

}  // namespace
}  // namespace quarn::provider
