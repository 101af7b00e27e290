/*
 * Exercises the planning that deletes old tool results from a prompt cache by reference while
 * leaving the messages themselves in place. A State registers the tool results it is shown, and
 * plans deletions once the tools are marked as sent and the live results exceed a trigger. A plan
 * leaves a pending edit block and a pending boundary in the State, which are taken or cleared
 * separately. Further tests cover the token baseline read from assistant usage, pinned edits, and
 * the two ways of resetting all of this.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context/compact/state.h"
#include "fixtures.h"

namespace quarn::compact {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using protocol::ReceivedMessage;
using testing::Assistant;
using testing::Json;
using testing::Obj;
using testing::ToolResult;

// Tool uses and results with the ids prefix0 .. prefix(n-1) of the given tool.
void AddTools(std::vector<ReceivedMessage>& messages, const std::string& prefix, int from, int to,
              const char* tool = "Read") {
  // The upper bound is excluded and each id adds two messages: 21 to 37 yields t21 to t36 in 32
  // messages.
  for (int i = from; i < to; ++i) {
    std::string id = prefix + std::to_string(i);
    messages.push_back(Assistant({{id, tool}}));
    messages.push_back(ToolResult(id));
  }
}

std::vector<std::string> Deleted(const CacheEditsBlock& block) {
  std::vector<std::string> out;
  for (const CacheEdit& e : block.Edits) out.push_back(e.CacheReference);
  return out;
}

std::vector<std::string> Ids(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(CachedMicrocompact, DeletesTheOldestOnceAboveTheTrigger) {
  State s;
  std::vector<ReceivedMessage> messages;
  AddTools(messages, "t", 0, 21);
  // Not sent yet: registered, nothing planned.
  CachedMicrocompactPlan early = s.PlanCachedMicrocompact(messages, true, 20, 5);
  EXPECT_FALSE(early.Planned);
  EXPECT_EQ(early.Messages.size(), messages.size());
  EXPECT_EQ(s.Snapshot().CachedMicrocompact.ToolOrder, Ids("t", 0, 21));

  // Planning is held back until this flag is set, although the 21 ids were already registered by
  // the call above.
  s.MarkCachedMicrocompactToolsSentToAPI();
  // Dropping the last two messages removes t20 and its result. Exactly 20 results remain, which
  // shows that the count must exceed the trigger, not just reach it.
  std::vector<ReceivedMessage> twenty(messages.begin(), messages.end() - 2);
  State fresh;
  fresh.MarkCachedMicrocompactToolsSentToAPI();
  EXPECT_FALSE(fresh.PlanCachedMicrocompact(twenty, true, 20, 5).Planned);

  CachedMicrocompactPlan plan = s.PlanCachedMicrocompact(messages, true, 20, 5);
  ASSERT_TRUE(plan.Planned);
  ASSERT_TRUE(plan.Block && plan.Boundary);
  // 21 live results less the 5 to keep leaves 16 to delete, oldest first: t0 to t15.
  EXPECT_EQ(Deleted(*plan.Block), Ids("t", 0, 16));
  EXPECT_EQ(plan.Boundary->DeletedToolIDs, Ids("t", 0, 16));
  // The baseline is zero because no message here carries a usage with deleted cache tokens.
  EXPECT_EQ(plan.Boundary->BaselineCacheDeletedTokens, 0);
  EXPECT_EQ(Json(ToMap(CacheEditsBlock{.Edits = {plan.Block->Edits[0]}})),
            R"({"edits":[{"cache_reference":"t0","type":"delete"}],"type":"cache_edits"})");
  EXPECT_EQ(Json(ToMap(PendingCacheEdits{.DeletedToolIDs = {"t0"}, .BaselineCacheDeletedTokens = 9})),
            R"({"baselineCacheDeletedTokens":9,"deletedToolIds":["t0"],"trigger":"auto"})");

  // Never twice: five live results remain, below the trigger.
  EXPECT_FALSE(s.PlanCachedMicrocompact(messages, true, 20, 5).Planned);
  AddTools(messages, "t", 21, 37);  // 21 live again
  CachedMicrocompactPlan next = s.PlanCachedMicrocompact(messages, true, 20, 5);
  ASSERT_TRUE(next.Planned);
  // t16 to t20 survived the first plan and 16 more were added, so 21 are live again. The next 16
  // go, leaving t32 to t36.
  EXPECT_EQ(Deleted(*next.Block), Ids("t", 16, 32));
  // Deleted references accumulate over both plans, 16 + 16, which is how a result already deleted
  // is left out of the live count.
  EXPECT_EQ(s.Snapshot().CachedMicrocompact.DeletedRefs.size(), 32u);

  // The pending block is taken once; the boundary waits until cleared.
  std::optional<CacheEditsBlock> consumed = s.ConsumePendingCacheEdits();
  ASSERT_TRUE(consumed.has_value());
  // The first plan's block was never taken, yet only the second plan's ids come out: a new plan
  // replaces the pending block and does not merge with it.
  EXPECT_EQ(Deleted(*consumed), Ids("t", 16, 32));
  EXPECT_FALSE(s.ConsumePendingCacheEdits().has_value());
  ASSERT_TRUE(s.PendingCachedMicrocompactBoundary().has_value());
  s.ClearPendingCachedMicrocompactBoundary();
  EXPECT_FALSE(s.PendingCachedMicrocompactBoundary().has_value());
}

TEST(CachedMicrocompact, WhatIsNeverPlanned) {
  std::vector<ReceivedMessage> agents;
  AddTools(agents, "a", 0, 30, "Agent");
  std::vector<ReceivedMessage> reads;
  AddTools(reads, "r", 0, 25);
  struct Case {
    const char* name;
    const std::vector<ReceivedMessage>* messages;
    bool enabled;
    int64_t trigger, keep;
    // How many tools the State has registered after the call, whether or not it planned anything.
    size_t registered;
  };
  // Nothing is registered when the tool is not compactable or the feature is disabled. A keep of
  // 30 against 25 results registers them all but leaves none to delete. Zero trigger and zero keep
  // fall back to defaults, and this is the one case that plans.
  const Case cases[] = {
      {"not compactable", &agents, true, 20, 5, 0},
      {"disabled", &reads, false, 20, 5, 0},
      {"keep above live", &reads, true, 20, 30, 25},
      {"defaults cover 25 > 20", &reads, true, 0, 0, 25},
  };
  for (const Case& c : cases) {
    State s;
    s.MarkCachedMicrocompactToolsSentToAPI();
    CachedMicrocompactPlan p = s.PlanCachedMicrocompact(*c.messages, c.enabled, c.trigger, c.keep);
    // The expected outcome is read from the case name, so a case that should plan must have a name
    // starting with "defaults".
    EXPECT_EQ(p.Planned, std::string(c.name).starts_with("defaults")) << c.name;
    EXPECT_EQ(s.Snapshot().CachedMicrocompact.RegisteredTools.size(), c.registered) << c.name;
  }
}

// An assistant message whose usage holds the given "cache_deleted_input_tokens".
ReceivedMessage WithDeleted(Value v) {
  Object raw = Obj(R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[]}})");
  Object message = raw.Get("message").AsObject();
  // The value is set on the object directly and not written as JSON text, so native doubles and
  // unsigned integers reach the planner in their own kind.
  message.Set("usage", Value(Object{{"cache_deleted_input_tokens", std::move(v)}}));
  raw.Set("message", Value(std::move(message)));
  auto m = protocol::DecodeMessage(raw);
  return m ? *m : ReceivedMessage{};
}

TEST(CachedMicrocompact, BaselineTakesEveryIntegralNumber) {
  struct Case {
    const char* name;
    Value value;
    int64_t baseline;  // with an earlier message holding 7
  };
  // What counts is the numeric value, not its spelling: 120, 120.0 and 1.2e2 all give 120.
  // Fractions, strings, null and 1e300, which no int64 can hold, are skipped, and the baseline
  // falls back to the earlier 7.
  const Case cases[] = {
      {"exact 120", Value::Number("120"), 120},
      {"exact 120.0", Value::Number("120.0"), 120},
      {"exact 1.2e2", Value::Number("1.2e2"), 120},
      {"native 120.0", Value(120.0), 120},
      {"native int", Value(120), 120},
      {"native uint32", Value::Uint32(120), 120},
      {"exact 120.5", Value::Number("120.5"), 7},
      {"native 120.5", Value(120.5), 7},
      {"string", Value("120"), 7},
      {"huge", Value::Number("1e300"), 7},
      {"null", Value(), 7},
  };
  for (const Case& c : cases) {
    std::vector<ReceivedMessage> messages = {WithDeleted(Value::Number("7"))};
    AddTools(messages, "t", 0, 3);
    messages.push_back(WithDeleted(c.value));
    State s;
    s.MarkCachedMicrocompactToolsSentToAPI();
    // Three results against a trigger of 1 and a keep of 1 guarantee a plan, so each case differs
    // in the baseline alone.
    CachedMicrocompactPlan p = s.PlanCachedMicrocompact(messages, true, 1, 1);
    ASSERT_TRUE(p.Planned) << c.name;
    EXPECT_EQ(p.Boundary->BaselineCacheDeletedTokens, c.baseline) << c.name;
  }
}

TEST(CachedMicrocompact, PinsResetAndCompactBoundary) {
  State s;
  CacheEditsBlock block{.Edits = {CacheEdit{.CacheReference = "t1"}}};
  // A negative message index and a block without edits are both ignored, so neither call leaves a
  // pin.
  s.PinCacheEdits(-1, block);
  s.PinCacheEdits(3, CacheEditsBlock{});
  EXPECT_TRUE(s.PinnedCacheEdits().empty());
  s.PinCacheEdits(3, block);
  s.PinCacheEdits(7, block);
  std::vector<PinnedCacheEdits> pins = s.PinnedCacheEdits();
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[1].UserMessageIndex, 7);
  EXPECT_EQ(Json(ToMap(pins[0])),
            R"({"block":{"edits":[{"cache_reference":"t1","type":"delete"}],"type":"cache_edits"},"userMessageIndex":3})");

  std::vector<ReceivedMessage> messages;
  AddTools(messages, "t", 0, 4);
  s.MarkCachedMicrocompactToolsSentToAPI();
  // Four results exceed the trigger of 2, so this plan fills the registered tools, deleted
  // references, pending edits and pending boundary. Without it the emptiness checks below would
  // prove nothing.
  ASSERT_TRUE(s.PlanCachedMicrocompact(messages, true, 2, 1).Planned);

  protocol::CompactBoundaryMessage b;
  b.CompactMetadata = Object::New();
  s.ApplyCompactBoundary(b);
  CachedMicrocompactSnapshot c = s.Snapshot().CachedMicrocompact;
  EXPECT_TRUE(c.RegisteredTools.empty());
  EXPECT_TRUE(c.ToolOrder.empty());
  EXPECT_TRUE(c.DeletedRefs.empty());
  EXPECT_TRUE(c.PinnedEdits.empty());
  // The sent flag is dropped as well, so after a boundary the tools must be marked as sent again
  // before anything can be planned.
  EXPECT_FALSE(c.ToolsSentToAPI);
  EXPECT_FALSE(c.PendingEdits.has_value());
  EXPECT_FALSE(c.PendingBoundary.has_value());

  // The boundary has already removed the earlier pins, so a new one gives the explicit reset
  // something to clear.
  s.PinCacheEdits(1, block);
  s.ResetCachedMicrocompactState();
  EXPECT_TRUE(s.PinnedCacheEdits().empty());
}

}  // namespace
}  // namespace quarn::compact
