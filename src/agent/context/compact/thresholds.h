#pragma once

// When a conversation is too long: the usable context window, the token
// count at which automatic compaction starts, the warning and blocking
// levels, the settings of the local micro-compaction rules, and the
// server-side context-management edits. Pure functions.
//
// Overrides are read from the configuration's own environment map only,
// except the switch of cached micro-compaction, which falls back to the
// process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/time/time.h"
#include "quarn/protocol/context_usage.h"

namespace quarn::compact {

inline constexpr int64_t kDefaultContextWindow = 200000;
inline constexpr int64_t kDefaultMaxOutputTokens = 32000;
inline constexpr int64_t kAutoCompactBufferTokens = 13000;
inline constexpr int64_t kWarningBufferTokens = 20000;
inline constexpr int64_t kBlockingBufferTokens = 3000;
inline constexpr int64_t kAutoCompactMaxConsecutiveFailures = 3;
inline constexpr int64_t kDefaultMicrocompactKeepRecent = 5;
inline constexpr int64_t kDefaultCachedMicrocompactTrigger = 20;
inline constexpr platform::Duration kDefaultTimeBasedMicrocompactGap = 60 * platform::Minute;

inline constexpr std::string_view kEnvMaxContextTokens = "QUARN_MAX_CONTEXT_TOKENS";
inline constexpr std::string_view kEnvDisable1MContext = "QUARN_DISABLE_1M_CONTEXT";
inline constexpr std::string_view kEnvAutoCompactWindow = "QUARN_AUTO_COMPACT_WINDOW";
inline constexpr std::string_view kEnvAutoCompactPctOverride = "QUARN_AUTOCOMPACT_PCT_OVERRIDE";
inline constexpr std::string_view kEnvBlockingLimitOverride = "QUARN_BLOCKING_LIMIT_OVERRIDE";
inline constexpr std::string_view kEnvDisableCompact = "DISABLE_COMPACT";
inline constexpr std::string_view kEnvDisableAutoCompact = "DISABLE_AUTO_COMPACT";
inline constexpr std::string_view kEnvTimeBasedMicrocompact = "QUARN_TIME_BASED_MICROCOMPACT";
inline constexpr std::string_view kEnvTimeBasedMicrocompactGapMinutes =
    "QUARN_TIME_BASED_MICROCOMPACT_GAP_MINUTES";
inline constexpr std::string_view kEnvTimeBasedMicrocompactKeepRecent =
    "QUARN_TIME_BASED_MICROCOMPACT_KEEP_RECENT";
inline constexpr std::string_view kEnvCachedMicrocompact = "QUARN_CACHED_MICROCOMPACT";
inline constexpr std::string_view kEnvCachedMicrocompactShort = "CACHED_MICROCOMPACT";
inline constexpr std::string_view kEnvCachedMicrocompactTrigger =
    "QUARN_CACHED_MICROCOMPACT_TRIGGER_THRESHOLD";
inline constexpr std::string_view kEnvCachedMicrocompactKeepRecent =
    "QUARN_CACHED_MICROCOMPACT_KEEP_RECENT";

// Query sources that never compact automatically, compared exactly.
inline constexpr std::string_view kQuerySourceSessionMemory = "session_memory";
inline constexpr std::string_view kQuerySourceCompact = "compact";
inline constexpr std::string_view kQuerySourceFoldedContext = "folded_context";
inline constexpr std::string_view kQuerySourceMainThread = "repl_main_thread";

struct AutoCompactConfig {
  int64_t ContextWindow = 0;    // 0 or less: 200000
  int64_t MaxOutputTokens = 0;  // 0 or less: 32000
  std::optional<bool> AutoCompactEnabled;  // absent: on
  env::Map Env;                            // the overrides
};

struct TokenWarningState {
  int64_t PercentLeft = 0;
  bool IsAboveWarningThreshold = false;
  bool IsAboveErrorThreshold = false;  // always equal to the warning flag
  bool IsAboveAutoCompactThreshold = false;
  bool IsAtBlockingLimit = false;
};

// Kept by the query loop, one per conversation.
struct AutoCompactTrackingState {
  bool Compacted = false;
  int64_t TurnCounter = 0;
  std::string TurnID;
  int64_t ConsecutiveFailures = 0;
};

// Written by the query loop as "isRecompactionInChain",
// "turnsSincePreviousCompact", "previousCompactTurnId",
// "autoCompactThreshold" and "querySource".
struct RecompactionInfo {
  bool IsRecompactionInChain = false;
  int64_t TurnsSincePreviousCompact = 0;
  std::string PreviousCompactTurnID;
  int64_t AutoCompactThreshold = 0;
  std::string QuerySource;
};

struct TimeBasedMicrocompactConfig {
  bool Enabled = false;
  platform::Duration Gap;
  int64_t KeepRecent = 0;
};

struct CachedMicrocompactConfig {
  bool Enabled = false;
  int64_t TriggerThreshold = 0;
  int64_t KeepRecent = 0;
};

// Usable window: the (overridden) context window minus the output reserve;
// at least 1.
int64_t EffectiveContextWindowSize(const AutoCompactConfig& config);
bool IsAutoCompactEnabled(const AutoCompactConfig& config);
// Usable window minus 13000, lowered by a percentage override; at least 1.
int64_t AutoCompactThreshold(const AutoCompactConfig& config);
TokenWarningState CalculateTokenWarningState(int64_t tokens, const AutoCompactConfig& config);
bool ShouldAutoCompactTokenCount(int64_t tokens, std::string_view querySource, int64_t freed,
                                 const AutoCompactConfig& config);
RecompactionInfo BuildRecompactionInfo(std::string_view querySource,
                                       const AutoCompactTrackingState& tracking,
                                       const AutoCompactConfig& config);
// Open after three automatic compactions failed in a row.
bool AutoCompactCircuitOpen(const AutoCompactTrackingState& tracking);
// The configuration narrowed to the provider's window; the cap is also
// written into a new map as "QUARN_MAX_CONTEXT_TOKENS" so that every later
// computation keeps it. The given map is never changed.
AutoCompactConfig LimitContextWindow(const AutoCompactConfig& config, int64_t providerWindow);

TimeBasedMicrocompactConfig TimeBasedMicrocompactConfigFromEnv(const env::Map& env);
CachedMicrocompactConfig CachedMicrocompactConfigFromEnv(const env::Map& env);
TimeBasedMicrocompactConfig NormalizeTimeBasedMicrocompactConfig(TimeBasedMicrocompactConfig config);
CachedMicrocompactConfig NormalizeCachedMicrocompactConfig(CachedMicrocompactConfig config);
// Enabled only for the main thread's query source; defaults applied.
CachedMicrocompactConfig EffectiveCachedMicrocompactConfig(const CachedMicrocompactConfig& config,
                                                           std::string_view querySource);
// "repl_main_thread" or a query source beginning with "repl_main_thread:".
bool CachedMicrocompactAllowsQuerySource(std::string_view querySource);

inline constexpr int64_t kDefaultContextManagementTrigger = 180000;
inline constexpr int64_t kDefaultContextManagementTarget = 40000;

// What the server-side context management is asked to clear.
struct APIContextManagementOptions {
  bool ClearThinking = false;
  bool ThinkingRedacted = false;
  bool ClearAllThinking = false;
  bool ClearToolResults = false;
  bool ClearToolUses = false;
  int64_t MaxInputTokens = 0;     // 0 or less: 180000
  int64_t TargetInputTokens = 0;  // 0 or less: 40000
};

// Up to three edits: clear thinking, clear the results of the read-only
// tools, clear tool uses other than edits and writes; nothing without edits.
std::optional<protocol::ContextManagementConfig> BuildAPIContextManagement(
    const APIContextManagementOptions& options);

}  // namespace quarn::compact
