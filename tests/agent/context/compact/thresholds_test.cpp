/*
 * Checks the arithmetic that decides when a conversation is compacted, and the settings that feed
 * it. A configuration and its environment map give a usable window, the window gives a compaction
 * threshold, and the warning and blocking levels are measured from those two. Later tests cover
 * what sits around that decision: sources that must not trigger it, the failure circuit, lowering
 * the window, and the microcompact and context-edit options. Expected numbers are written out as
 * literals, so changing a default in the code under test means recomputing the rows here.
 */
#include "agent/context/compact/thresholds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace quarn::compact {
namespace {

using testing::Json;

// A window of 0 stands for "not set" and falls back to the default of 200000, which is why rows
// that pass 0 still expect usable sizes such as 168000.
AutoCompactConfig WithEnv(env::Map e, int64_t window = 0) {
  AutoCompactConfig c;
  c.ContextWindow = window;
  c.Env = std::move(e);
  return c;
}

TEST(CompactThresholds, Defaults) {
  AutoCompactConfig c;
  // The default window of 200000 less 32000 reserved for output leaves 168000 usable. Compaction
  // starts 13000 below that, at 155000.
  EXPECT_EQ(EffectiveContextWindowSize(c), 168000);
  EXPECT_EQ(AutoCompactThreshold(c), 155000);
  EXPECT_TRUE(IsAutoCompactEnabled(c));

  TokenWarningState below = CalculateTokenWarningState(100000, c);
  // The percentage is measured against the compaction threshold, not the window: (155000 - 100000)
  // / 155000 is 35.48 per cent, given as 35.
  EXPECT_EQ(below.PercentLeft, 35);
  EXPECT_FALSE(below.IsAboveWarningThreshold);
  EXPECT_FALSE(below.IsAboveAutoCompactThreshold);

  struct Level {
    int64_t tokens;
    bool warning, autoCompact, blocking;
  };
  // Rows sit on both sides of each boundary, and a count equal to a boundary already counts as
  // above it. Warning starts 20000 below the threshold (135000), and blocking starts 3000 below
  // the usable window (165000). A negative count raises no flag.
  const Level levels[] = {
      {134999, false, false, false}, {135000, true, false, false}, {155000, true, true, false},
      {164999, true, true, false},   {165000, true, true, true},   {-5, false, false, false},
  };
  for (const Level& l : levels) {
    TokenWarningState s = CalculateTokenWarningState(l.tokens, c);
    EXPECT_EQ(s.IsAboveWarningThreshold, l.warning) << l.tokens;
    // The error level shares the warning boundary, so the two flags must agree on every row.
    EXPECT_EQ(s.IsAboveErrorThreshold, s.IsAboveWarningThreshold) << l.tokens;
    EXPECT_EQ(s.IsAboveAutoCompactThreshold, l.autoCompact) << l.tokens;
    EXPECT_EQ(s.IsAtBlockingLimit, l.blocking) << l.tokens;
  }
  EXPECT_EQ(CalculateTokenWarningState(200000, c).PercentLeft, 0);
  // Extreme counts neither overflow nor go below 0 per cent.
  EXPECT_EQ(CalculateTokenWarningState(std::numeric_limits<int64_t>::max(), c).PercentLeft, 0);
  // The result is capped at the bottom only, so a negative count may report more than 100 per
  // cent. The subtraction must still not overflow at the smallest int64.
  EXPECT_GT(CalculateTokenWarningState(std::numeric_limits<int64_t>::min(), c).PercentLeft, 100);
}

TEST(CompactThresholds, WindowOverrides) {
  struct Case {
    env::Map env;
    int64_t window;
    int64_t usable;
  };
  // Each usable size is the chosen window less the 32000 reserve. An explicit maximum beats both
  // the window field and the 1M switch, as the first row shows: 1000000 - 32000 = 968000. The
  // switch alone brings a 1000000 window back to 200000. Switch values ignore case and surrounding
  // spaces, and a maximum that is not a positive number is ignored.
  const Case cases[] = {
      {{{"QUARN_MAX_CONTEXT_TOKENS", "1000000"}, {"QUARN_DISABLE_1M_CONTEXT", "true"}}, 200000, 968000},
      {{{"QUARN_DISABLE_1M_CONTEXT", " YES "}}, 1000000, 168000},
      {{{"QUARN_DISABLE_1M_CONTEXT", "no"}}, 1000000, 968000},
      {{{"QUARN_AUTO_COMPACT_WINDOW", "100000"}}, 0, 68000},
      {{{"QUARN_AUTO_COMPACT_WINDOW", "300000"}}, 0, 168000},  // only lowers
      {{{"QUARN_MAX_CONTEXT_TOKENS", "x"}}, 0, 168000},
      {{{"QUARN_MAX_CONTEXT_TOKENS", "-5"}}, 0, 168000},
      {{{"QUARN_MAX_CONTEXT_TOKENS", " 40000 "}}, 0, 8000},
      {{{"QUARN_MAX_CONTEXT_TOKENS", "1000"}}, 0, 1},  // never below 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveContextWindowSize(WithEnv(c.env, c.window)), c.usable)
        << c.window << " " << (c.env.empty() ? "" : c.env.begin()->second);
  }
  // A smaller output limit shrinks the reserve to match: 200000 - 8000 = 192000.
  AutoCompactConfig reserved;
  reserved.MaxOutputTokens = 8000;
  EXPECT_EQ(EffectiveContextWindowSize(reserved), 192000);
}

TEST(CompactThresholds, PercentageOverrideOnlyLowers) {
  struct Case {
    const char* pct;
    int64_t threshold;
  };
  // The percentage applies to the usable window of 168000, so 50 gives 84000 and 50.5 gives 84840.
  // 95 would give 159600, which lies above the default 155000 and therefore changes nothing. Zero,
  // negative, blank and non-numeric values leave the default in place, and a tiny positive one
  // ends at 1, not 0.
  const Case cases[] = {
      {"50", 84000}, {" 50.5 ", 84840}, {"95", 155000}, {"150", 155000}, {"0", 155000},
      {"-10", 155000}, {"x", 155000},   {"", 155000},   {"nan", 155000}, {"0.0001", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AutoCompactThreshold(WithEnv({{"QUARN_AUTOCOMPACT_PCT_OVERRIDE", c.pct}})), c.threshold)
        << c.pct;
  }
}

TEST(CompactThresholds, DisabledAndBlockingOverride) {
  // Either variable alone is enough to switch automatic compaction off.
  for (const char* name : {"DISABLE_COMPACT", "DISABLE_AUTO_COMPACT"}) {
    AutoCompactConfig c = WithEnv({{name, "1"}});
    EXPECT_FALSE(IsAutoCompactEnabled(c));
    // Measured against the usable window: warning at 148000.
    TokenWarningState s = CalculateTokenWarningState(150000, c);
    // With compaction off there is no threshold to measure from, so the base becomes 168000: the
    // warning moves to 148000, and (168000 - 150000) / 168000 = 10.7 per cent rounds to 11.
    EXPECT_TRUE(s.IsAboveWarningThreshold);
    EXPECT_FALSE(s.IsAboveAutoCompactThreshold);
    EXPECT_EQ(s.PercentLeft, 11);
    // Even a count far beyond the window must not trigger compaction while it is disabled.
    EXPECT_FALSE(ShouldAutoCompactTokenCount(1000000, "sdk", 0, c));
  }
  AutoCompactConfig off;
  off.AutoCompactEnabled = false;
  EXPECT_FALSE(IsAutoCompactEnabled(off));

  // The override replaces the computed 165000 limit, and reaching it exactly already blocks.
  AutoCompactConfig blocking = WithEnv({{"QUARN_BLOCKING_LIMIT_OVERRIDE", "1000"}});
  EXPECT_TRUE(CalculateTokenWarningState(1000, blocking).IsAtBlockingLimit);
  EXPECT_FALSE(CalculateTokenWarningState(999, blocking).IsAtBlockingLimit);
}

TEST(CompactThresholds, ShouldAutoCompactBySourceAndFreedTokens) {
  AutoCompactConfig c;
  struct Case {
    const char* source;
    int64_t tokens, freed;
    bool want;
  };
  // The first three sources are refused at any size. They are matched exactly, so a capital letter
  // or a leading space makes an ordinary source. Freed tokens are subtracted before the
  // comparison: 160000 - 10000 = 150000 stays under 155000, while 170000 - 10000 = 160000 passes
  // it. The last row would wrap to a large positive number if the subtraction were not guarded.
  const Case cases[] = {
      {"compact", 1000000, 0, false},
      {"session_memory", 1000000, 0, false},
      {"folded_context", 1000000, 0, false},
      {"Compact", 160000, 0, true},
      {" compact", 160000, 0, true},
      {"sdk", 154999, 0, false},
      {"sdk", 160000, 10000, false},
      {"sdk", 170000, 10000, true},
      {"sdk", 10, std::numeric_limits<int64_t>::max(), false},
      {"sdk", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ShouldAutoCompactTokenCount(k.tokens, k.source, k.freed, c), k.want)
        << k.source << " " << k.tokens << " " << k.freed;
  }
}

TEST(CompactThresholds, RecompactionInfoAndCircuit) {
  AutoCompactConfig c;
  RecompactionInfo zero = BuildRecompactionInfo("sdk", {}, c);
  // With no tracking given, the count is -1, which keeps "no earlier compaction known" apart from
  // the 0 turns of a fresh tracking state below.
  EXPECT_EQ(zero.TurnsSincePreviousCompact, -1);
  EXPECT_FALSE(zero.IsRecompactionInChain);
  EXPECT_EQ(zero.AutoCompactThreshold, 155000);
  EXPECT_EQ(zero.QuerySource, "sdk");

  AutoCompactTrackingState t;
  t.TurnID = "turn-1";
  RecompactionInfo info = BuildRecompactionInfo("repl_main_thread", t, c);
  EXPECT_EQ(info.TurnsSincePreviousCompact, 0);
  EXPECT_EQ(info.PreviousCompactTurnID, "turn-1");
  t.Compacted = true;
  t.TurnCounter = 4;
  EXPECT_EQ(BuildRecompactionInfo("x", t, c).TurnsSincePreviousCompact, 4);

  // The circuit opens at the third consecutive failure and stays open for higher counts.
  for (int64_t failures : {0, 2, 3, 7}) {
    AutoCompactTrackingState s;
    s.ConsecutiveFailures = failures;
    EXPECT_EQ(AutoCompactCircuitOpen(s), failures >= 3) << failures;
  }
}

TEST(CompactThresholds, LimitContextWindow) {
  AutoCompactConfig c = WithEnv({{"OTHER", "1"}}, 200000);
  AutoCompactConfig limited = LimitContextWindow(c, 100000);
  // The limit goes into both the field and the map. The variable outranks the field when the
  // usable size is computed, so a limit set in the field alone could be overruled.
  EXPECT_EQ(limited.ContextWindow, 100000);
  EXPECT_EQ(limited.Env, (env::Map{{"OTHER", "1"}, {"QUARN_MAX_CONTEXT_TOKENS", "100000"}}));
  EXPECT_EQ(c.Env, (env::Map{{"OTHER", "1"}}));  // the given map is untouched
  EXPECT_EQ(EffectiveContextWindowSize(limited), 68000);

  AutoCompactConfig capped = WithEnv({{"QUARN_MAX_CONTEXT_TOKENS", "50000"}}, 200000);
  AutoCompactConfig kept = LimitContextWindow(capped, 100000);
  // An existing maximum of 50000 is already tighter than the limit, so the map stays the same and
  // the field is brought down to match it.
  EXPECT_EQ(kept.ContextWindow, 50000);
  EXPECT_EQ(kept.Env, capped.Env);

  AutoCompactConfig smaller = LimitContextWindow(WithEnv({}, 80000), 100000);
  EXPECT_EQ(smaller.ContextWindow, 80000);
  // The smaller of window and limit is written, so a limit of 100000 never raises a window of
  // 80000.
  EXPECT_EQ(smaller.Env.at("QUARN_MAX_CONTEXT_TOKENS"), "80000");

  // A limit of 0 means no limit, and the configuration comes back unchanged.
  AutoCompactConfig same = LimitContextWindow(c, 0);
  EXPECT_EQ(same.ContextWindow, 200000);
  EXPECT_EQ(same.Env, c.Env);
}

TEST(CompactThresholds, TimeBasedConfigReadsTheMapOnly) {
  {
    // The process says "false", yet the empty map must give the enabled default, which proves that
    // the process environment is not consulted.
    quarn::testing::ScopedEnv process("QUARN_TIME_BASED_MICROCOMPACT", "false");
    TimeBasedMicrocompactConfig c = TimeBasedMicrocompactConfigFromEnv({});
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Gap, 60 * platform::Minute);
    EXPECT_EQ(c.KeepRecent, 5);
  }
  struct Case {
    env::Map env;
    bool enabled;
    platform::Duration gap;
    int64_t keep;
  };
  // Unrecognised switch text and a gap of 0 fall back to the defaults instead of disabling the
  // feature or removing the gap.
  const Case cases[] = {
      {{{"QUARN_TIME_BASED_MICROCOMPACT", " Off "}}, false, 60 * platform::Minute, 5},
      {{{"QUARN_TIME_BASED_MICROCOMPACT", "maybe"}}, true, 60 * platform::Minute, 5},
      {{{"QUARN_TIME_BASED_MICROCOMPACT_GAP_MINUTES", "15"},
        {"QUARN_TIME_BASED_MICROCOMPACT_KEEP_RECENT", "2"}},
       true, 15 * platform::Minute, 2},
      {{{"QUARN_TIME_BASED_MICROCOMPACT_GAP_MINUTES", "0"}}, true, 60 * platform::Minute, 5},
      // Too many minutes for a duration: the longest gap, never a wrapped one.
      {{{"QUARN_TIME_BASED_MICROCOMPACT_GAP_MINUTES", "9223372036854775807"}},
       true, platform::Duration::Max(), 5},
  };
  for (const Case& c : cases) {
    TimeBasedMicrocompactConfig got = TimeBasedMicrocompactConfigFromEnv(c.env);
    EXPECT_EQ(got.Enabled, c.enabled);
    EXPECT_EQ(got.Gap, c.gap);
    EXPECT_EQ(got.KeepRecent, c.keep);
  }
}

TEST(CompactThresholds, CachedConfigSwitchFallsBackToProcess) {
  // Both names are cleared first because this lookup does fall back to the process, and a value
  // set on the machine would change the results.
  quarn::testing::ScopedEnv a("QUARN_CACHED_MICROCOMPACT", std::nullopt);
  quarn::testing::ScopedEnv b("CACHED_MICROCOMPACT", std::nullopt);
  EXPECT_FALSE(CachedMicrocompactConfigFromEnv({}).Enabled);
  {
    quarn::testing::ScopedEnv on("CACHED_MICROCOMPACT", "yes");
    EXPECT_TRUE(CachedMicrocompactConfigFromEnv({}).Enabled);
    // The first name wins, from the map or the process, before the second.
    EXPECT_FALSE(CachedMicrocompactConfigFromEnv({{"QUARN_CACHED_MICROCOMPACT", "0"}}).Enabled);
    // A blank value counts as unset, so the lookup moves on to the second name, which the process
    // has set to "yes".
    EXPECT_TRUE(CachedMicrocompactConfigFromEnv({{"QUARN_CACHED_MICROCOMPACT", " "}}).Enabled);
  }
  CachedMicrocompactConfig c = CachedMicrocompactConfigFromEnv(
      {{"CACHED_MICROCOMPACT", "true"},
       {"QUARN_CACHED_MICROCOMPACT_TRIGGER_THRESHOLD", "8"},
       {"QUARN_CACHED_MICROCOMPACT_KEEP_RECENT", "x"}});
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.TriggerThreshold, 8);
  EXPECT_EQ(c.KeepRecent, 5);

  struct Source {
    const char* source;
    bool allowed;
  };
  // The main thread source is accepted alone or followed by a colon and more text, after trimming.
  // A longer word that merely starts the same way is refused.
  const Source sources[] = {{"repl_main_thread", true},  {" repl_main_thread:agent ", true},
                            {"repl_main_threadx", false}, {"sdk", false},
                            {"", false}};
  for (const Source& s : sources) {
    EXPECT_EQ(CachedMicrocompactAllowsQuerySource(s.source), s.allowed) << s.source;
    // A trigger of 0 and a keep count of -1 are invalid and become 20 and 5, even when the source
    // turns the feature off.
    CachedMicrocompactConfig e = EffectiveCachedMicrocompactConfig({true, 0, -1}, s.source);
    EXPECT_EQ(e.Enabled, s.allowed);
    EXPECT_EQ(e.TriggerThreshold, 20);
    EXPECT_EQ(e.KeepRecent, 5);
  }
  // An allowed source does not switch on a configuration that is off.
  EXPECT_FALSE(EffectiveCachedMicrocompactConfig({false, 3, 3}, "repl_main_thread").Enabled);
}

// Renders the edits as JSON text so that whole requests can be compared; "none" marks an empty
// result, where no context management would be sent.
std::string EditsJSON(const APIContextManagementOptions& o) {
  auto c = BuildAPIContextManagement(o);
  return c ? Json(protocol::ToMap(*c)) : "none";
}

TEST(CompactContextManagement, Edits) {
  EXPECT_EQ(EditsJSON({}), "none");
  EXPECT_EQ(EditsJSON({.ClearThinking = true, .ThinkingRedacted = true}), "none");
  EXPECT_EQ(EditsJSON({.ClearThinking = true}),
            R"({"edits":[{"keep":"all","type":"clear_thinking_20251015"}]})");
  EXPECT_EQ(EditsJSON({.ClearThinking = true, .ClearAllThinking = true}),
            R"({"edits":[{"keep":{"type":"thinking_turns","value":1},"type":"clear_thinking_20251015"}]})");
  // The amount to clear is the maximum less the target. With the defaults that is 140000, for a
  // trigger at 180000.
  EXPECT_EQ(
      EditsJSON({.ClearToolResults = true}),
      R"({"edits":[{"clear_at_least":{"type":"input_tokens","value":140000},)"
      R"("clear_tool_inputs":["Bash","PowerShell","Glob","Grep","Read","WebFetch","WebSearch"],)"
      R"("trigger":{"type":"input_tokens","value":180000},"type":"clear_tool_uses_20250919"}]})");
  // A target above the maximum would make the amount negative (100000 - 150000), so it is raised
  // to 1.
  EXPECT_EQ(EditsJSON({.ClearToolUses = true, .MaxInputTokens = 100000, .TargetInputTokens = 150000}),
            R"({"edits":[{"clear_at_least":{"type":"input_tokens","value":1},)"
            R"("exclude_tools":["Edit","Write"],)"
            R"("trigger":{"type":"input_tokens","value":100000},"type":"clear_tool_uses_20250919"}]})");

  auto all = BuildAPIContextManagement({.ClearThinking = true,
                                        .ClearToolResults = true,
                                        .ClearToolUses = true,
                                        .MaxInputTokens = 90000,
                                        .TargetInputTokens = 30000});
  ASSERT_TRUE(all.has_value());
  // Edits come in a fixed order: thinking, tool results, tool uses. The last two share a type and
  // differ in their fields: the results edit names tools whose inputs go, the uses edit names
  // tools to exclude.
  ASSERT_EQ(all->Edits.size(), 3u);
  EXPECT_EQ(all->Edits[0].Type, "clear_thinking_20251015");
  EXPECT_EQ(all->Edits[1].ClearAtLeast->Value, 60000);
  EXPECT_TRUE(all->Edits[1].ExcludeTools.empty());
  EXPECT_TRUE(all->Edits[2].ClearToolInputs.IsAbsent());
}

}  // namespace
}  // namespace quarn::compact
