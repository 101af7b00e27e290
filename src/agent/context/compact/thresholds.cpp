/*
 * Computes token limits and micro-compaction settings from the configuration and its override
 * entries, keeping no state between calls. EffectiveContextWindowSize is the base:
 * AutoCompactThreshold subtracts a buffer from it, CalculateTokenWarningState derives its flags
 * from both, and ShouldAutoCompactTokenCount reads one of those flags. Helpers report a missing or
 * unusable entry as 0 or nullopt, which callers take as "no override", and the Normalize functions
 * turn such zeros into defaults. BuildAPIContextManagement stands apart and uses only its options.
 */
#include "agent/context/compact/thresholds.h"

#include <algorithm>
#include <cmath>

#include "agent/context/compact/internal.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kClearThinkingEdit = "clear_thinking_20251015";
constexpr std::string_view kClearToolUsesEdit = "clear_tool_uses_20250919";
constexpr std::string_view kInputTokensRule = "input_tokens";
constexpr std::string_view kReadOnlyTools[] = {"Bash", "PowerShell", "Glob", "Grep",
                                              "Read", "WebFetch",   "WebSearch"};
constexpr std::string_view kEditingTools[] = {"Edit", "Write"};

// The pointer refers into the map and is good only while the map lives unchanged; null tells an
// absent entry from an empty one.
const std::string* entry(const env::Map& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The entry parsed as a decimal integer when that is greater than 0; else 0.
int64_t positiveInt(const env::Map& env, std::string_view name) {
  // Absent, malformed, zero and negative entries all give 0, so an override cannot be used to set
  // a value to zero.
  const std::string* v = entry(env, name);
  if (v == nullptr) return 0;
  platform::IntParse p = platform::ParseInt(platform::TrimSpaceView(*v));
  return p.ok() && p.value > 0 ? p.value : 0;
}

// The entry parsed as a number that is not zero or negative.
std::optional<double> positiveNumber(const env::Map& env, std::string_view name) {
  const std::string* v = entry(env, name);
  if (v == nullptr) return std::nullopt;
  std::string_view t = platform::TrimSpaceView(*v);
  if (t.empty()) return std::nullopt;
  platform::FloatParse p = platform::ParseFloat(t);
  if (!p.ok() || p.value <= 0) return std::nullopt;
  return p.value;
}

bool truthy(const env::Map& env, std::string_view name) {
  const std::string* v = entry(env, name);
  return v != nullptr && env::Truthy(*v);
}

// |tokens| as a percentage of |limit| left, rounded, never negative.
int64_t percentLeft(int64_t limit, int64_t tokens) {
  // Subtracting as doubles avoids integer overflow, and adding 0.5 before the conversion rounds:
  // limit 155000 with 50000 tokens gives 67.74, so 68. The limit must not be 0; the caller clamps
  // it to at least 1.
  double left = (static_cast<double>(limit) - static_cast<double>(tokens)) /
                    static_cast<double>(limit) * 100 +
                0.5;
  int64_t p = platform::FloatToInt64(left);
  return std::max<int64_t>(p, 0);
}

List stringList(std::span<const std::string_view> names) {
  List out = List::New(names.size());
  for (std::string_view n : names) out.Append(Value(n));
  return out;
}

}  // namespace

int64_t EffectiveContextWindowSize(const AutoCompactConfig& config) {
  int64_t window = config.ContextWindow > 0 ? config.ContextWindow : kDefaultContextWindow;
  // This entry replaces the window, even with a larger one, and the 1M switch is then not
  // consulted.
  if (int64_t max = positiveInt(config.Env, kEnvMaxContextTokens); max > 0) {
    window = max;
  } else if (truthy(config.Env, kEnvDisable1MContext) && window > kDefaultContextWindow) {
    window = kDefaultContextWindow;
  }
  // Unlike the entry above, this one can only narrow the window.
  if (int64_t w = positiveInt(config.Env, kEnvAutoCompactWindow); w > 0 && w < window) window = w;
  int64_t reserve = config.MaxOutputTokens > 0 ? config.MaxOutputTokens : kDefaultMaxOutputTokens;
  // With defaults 200000 - 32000 = 168000. A reserve as large as the window or larger gives 1,
  // which keeps later divisions valid.
  int64_t usable = window - reserve;
  return usable > 0 ? usable : 1;
}

bool IsAutoCompactEnabled(const AutoCompactConfig& config) {
  // Either switch overrides the configured setting; the environment can turn compaction off but
  // not on.
  if (truthy(config.Env, kEnvDisableCompact) || truthy(config.Env, kEnvDisableAutoCompact)) {
    return false;
  }
  return config.AutoCompactEnabled.value_or(true);
}

int64_t AutoCompactThreshold(const AutoCompactConfig& config) {
  int64_t usable = EffectiveContextWindowSize(config);
  int64_t threshold = std::max<int64_t>(usable - kAutoCompactBufferTokens, 1);
  std::optional<double> pct = positiveNumber(config.Env, kEnvAutoCompactPctOverride);
  // The percentage applies to the usable window and can only lower the threshold. With 168000
  // usable, 50 gives 84000, while 95 gives 159600 and is ignored because 155000 is lower. A NaN
  // fails this comparison too.
  if (pct && *pct <= 100) {
    int64_t v = platform::FloatToInt64(static_cast<double>(usable) * (*pct / 100));
    if (v < threshold) return std::max<int64_t>(v, 1);
  }
  return threshold;
}

TokenWarningState CalculateTokenWarningState(int64_t tokens, const AutoCompactConfig& config) {
  const int64_t threshold = AutoCompactThreshold(config);
  const int64_t usable = EffectiveContextWindowSize(config);
  const bool enabled = IsAutoCompactEnabled(config);
  // Percentage and warning are measured against the point where compaction starts, or against the
  // whole usable window when it is off. With defaults that is 155000 or 168000.
  const int64_t limit = std::max<int64_t>(enabled ? threshold : usable, 1);
  // With defaults warnings start at 135000. A limit of 20000 or less gives 0, so the warning shows
  // from the first token.
  const int64_t warning = std::max<int64_t>(limit - kWarningBufferTokens, 0);
  int64_t blocking = positiveInt(config.Env, kEnvBlockingLimitOverride);
  // Blocking is based on the usable window, not the threshold: 168000 - 3000 = 165000 by default.
  // An override replaces it without any cap.
  if (blocking == 0) blocking = std::max<int64_t>(usable - kBlockingBufferTokens, 1);
  TokenWarningState s;
  s.PercentLeft = percentLeft(limit, tokens);
  s.IsAboveWarningThreshold = tokens >= warning;
  s.IsAboveErrorThreshold = tokens >= warning;
  s.IsAboveAutoCompactThreshold = enabled && tokens >= threshold;
  s.IsAtBlockingLimit = tokens >= blocking;
  return s;
}

bool ShouldAutoCompactTokenCount(int64_t tokens, std::string_view querySource, int64_t freed,
                                 const AutoCompactConfig& config) {
  // These sources are refused whatever the token count or configuration.
  if (querySource == kQuerySourceSessionMemory || querySource == kQuerySourceCompact ||
      querySource == kQuerySourceFoldedContext) {
    return false;
  }
  if (!IsAutoCompactEnabled(config)) return false;
  // Tokens already freed count as gone: 160000 with 10000 freed leaves 150000, below the default
  // threshold of 155000, so no compaction starts.
  int64_t remaining = std::max<int64_t>(satSub(tokens, freed), 0);
  return CalculateTokenWarningState(remaining, config).IsAboveAutoCompactThreshold;
}

RecompactionInfo BuildRecompactionInfo(std::string_view querySource,
                                       const AutoCompactTrackingState& tracking,
                                       const AutoCompactConfig& config) {
  // -1 marks a conversation with no tracking yet, as distinct from 0 turns since a compaction.
  bool untouched = tracking.TurnCounter == 0 && !tracking.Compacted && tracking.TurnID.empty();
  return RecompactionInfo{
      .IsRecompactionInChain = tracking.Compacted,
      .TurnsSincePreviousCompact = untouched ? -1 : tracking.TurnCounter,
      .PreviousCompactTurnID = tracking.TurnID,
      .AutoCompactThreshold = AutoCompactThreshold(config),
      .QuerySource = std::string(querySource),
  };
}

bool AutoCompactCircuitOpen(const AutoCompactTrackingState& tracking) {
  // Only reads the counter; counting failures and resetting it is left to the holder of the
  // tracking state.
  return tracking.ConsecutiveFailures >= kAutoCompactMaxConsecutiveFailures;
}

AutoCompactConfig LimitContextWindow(const AutoCompactConfig& config, int64_t providerWindow) {
  if (providerWindow <= 0) return config;
  // The smallest positive value of configured window, provider window and environment entry wins.
  int64_t limit = config.ContextWindow > 0 && config.ContextWindow < providerWindow
                      ? config.ContextWindow
                      : providerWindow;
  int64_t e = positiveInt(config.Env, kEnvMaxContextTokens);
  if (e > 0 && e < limit) limit = e;
  AutoCompactConfig out = config;
  out.ContextWindow = limit;
  // The entry takes precedence over ContextWindow in EffectiveContextWindowSize, so the cap must
  // be in both. With a provider window of 200000 and an entry of 500000, the copy's entry becomes
  // 200000.
  if (e != limit) out.Env.insert_or_assign(std::string(kEnvMaxContextTokens), platform::FormatInt(limit));
  return out;
}

TimeBasedMicrocompactConfig TimeBasedMicrocompactConfigFromEnv(const env::Map& env) {
  const std::string* sw = entry(env, kEnvTimeBasedMicrocompact);
  TimeBasedMicrocompactConfig c;
  // On unless the switch is set to a false value; an absent entry leaves the rule enabled.
  c.Enabled = !(sw != nullptr && env::DefinedFalsy(*sw, true));
  // Minutes beyond the range of a duration saturate to the longest gap.
  c.Gap = platform::Minute * positiveInt(env, kEnvTimeBasedMicrocompactGapMinutes);
  c.KeepRecent = positiveInt(env, kEnvTimeBasedMicrocompactKeepRecent);
  return NormalizeTimeBasedMicrocompactConfig(c);
}

CachedMicrocompactConfig CachedMicrocompactConfigFromEnv(const env::Map& env) {
  CachedMicrocompactConfig c;
  // Off unless switched on, the reverse of the time-based rule. The longer name is looked up
  // first.
  c.Enabled = env::Truthy(env::FirstNonEmpty(env, {kEnvCachedMicrocompact, kEnvCachedMicrocompactShort}));
  c.TriggerThreshold = positiveInt(env, kEnvCachedMicrocompactTrigger);
  c.KeepRecent = positiveInt(env, kEnvCachedMicrocompactKeepRecent);
  return NormalizeCachedMicrocompactConfig(c);
}

TimeBasedMicrocompactConfig NormalizeTimeBasedMicrocompactConfig(TimeBasedMicrocompactConfig config) {
  // Zero counts as unset here, so a zero gap becomes 60 minutes rather than "at once". Enabled is
  // left untouched.
  if (config.Gap <= platform::Duration()) config.Gap = kDefaultTimeBasedMicrocompactGap;
  if (config.KeepRecent <= 0) config.KeepRecent = kDefaultMicrocompactKeepRecent;
  return config;
}

CachedMicrocompactConfig NormalizeCachedMicrocompactConfig(CachedMicrocompactConfig config) {
  if (config.TriggerThreshold <= 0) config.TriggerThreshold = kDefaultCachedMicrocompactTrigger;
  if (config.KeepRecent <= 0) config.KeepRecent = kDefaultMicrocompactKeepRecent;
  return config;
}

CachedMicrocompactConfig EffectiveCachedMicrocompactConfig(const CachedMicrocompactConfig& config,
                                                           std::string_view querySource) {
  CachedMicrocompactConfig c = NormalizeCachedMicrocompactConfig(config);
  c.Enabled = config.Enabled && CachedMicrocompactAllowsQuerySource(querySource);
  return c;
}

bool CachedMicrocompactAllowsQuerySource(std::string_view querySource) {
  std::string_view s = platform::TrimSpaceView(querySource);
  if (!s.starts_with(kQuerySourceMainThread)) return false;
  // The size test comes first, so the index stays in range. "repl_main_thread:x" passes,
  // "repl_main_threads" does not.
  return s.size() == kQuerySourceMainThread.size() || s[kQuerySourceMainThread.size()] == ':';
}

std::optional<protocol::ContextManagementConfig> BuildAPIContextManagement(
    const APIContextManagementOptions& o) {
  const int64_t trigger = o.MaxInputTokens > 0 ? o.MaxInputTokens : kDefaultContextManagementTrigger;
  const int64_t target = o.TargetInputTokens > 0 ? o.TargetInputTokens : kDefaultContextManagementTarget;
  // The defaults ask for at least 180000 - 40000 = 140000 tokens to be cleared; a target at or
  // above the trigger still asks for 1.
  const int64_t clearAtLeast = std::max<int64_t>(trigger - target, 1);
  const protocol::ContextManagementRule triggerRule{std::string(kInputTokensRule), trigger};
  const protocol::ContextManagementRule clearRule{std::string(kInputTokensRule), clearAtLeast};

  protocol::ContextManagementConfig config;
  // Redacted thinking suppresses this edit even when clearing was requested.
  if (o.ClearThinking && !o.ThinkingRedacted) {
    protocol::ContextEditStrategy e;
    e.Type = kClearThinkingEdit;
    // ClearAllThinking still keeps one thinking turn; without it the edit keeps all of them.
    e.Keep = o.ClearAllThinking
                 ? Value(Object{{"type", Value("thinking_turns")}, {"value", Value(1)}})
                 : Value("all");
    config.Edits.push_back(std::move(e));
  }
  if (o.ClearToolResults) {
    protocol::ContextEditStrategy e;
    e.Type = kClearToolUsesEdit;
    e.Trigger = triggerRule;
    e.ClearToolInputs = Value(stringList(kReadOnlyTools));
    e.ClearAtLeast = clearRule;
    config.Edits.push_back(std::move(e));
  }
  // Independent of the block above: both may be added, with the same type, trigger and minimum.
  // This one names the tools to spare, the other those to clear.
  if (o.ClearToolUses) {
    protocol::ContextEditStrategy e;
    e.Type = kClearToolUsesEdit;
    e.Trigger = triggerRule;
    e.ExcludeTools.assign(std::begin(kEditingTools), std::end(kEditingTools));
    e.ClearAtLeast = clearRule;
    config.Edits.push_back(std::move(e));
  }
  // No edits yields nullopt, so a returned configuration has at least one edit.
  if (config.Edits.empty()) return std::nullopt;
  return config;
}

}  // namespace quarn::compact
