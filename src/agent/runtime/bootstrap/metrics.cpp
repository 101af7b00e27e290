// Telemetry counters and events, the error log, slow operations, the
// system-prompt section cache and invoked skills.

#include <cstdint>
#include <limits>
#include <mutex>

#include "agent/runtime/bootstrap/internal.h"
#include "agent/runtime/bootstrap/state.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::bootstrap {

using jsonvalue::Object;
using platform::TrimSpace;

namespace {

constexpr size_t kMaxErrorLogEntries = 100;
constexpr size_t kMaxSlowOperations = 10;
// Instruction files are repository documents: bounded, and only regular files.
constexpr size_t kMaxInstructionFileBytes = 16 << 20;

constexpr std::string_view kSlowLoggingEnv = "QUARN_SLOW_OPERATION_LOGGING";
constexpr std::string_view kSlowThresholdEnv = "QUARN_SLOW_OPERATION_THRESHOLD_MS";
constexpr std::string_view kNodeEnv = "NODE_ENV";

// Counters wrap around instead of overflowing: any duration is accepted,
// and a sum past the 64-bit range must not be undefined behaviour.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

TelemetryEvent event(std::string name, std::string unit, double value, int64_t ts,
                     Object attributes = Object()) {
  TelemetryEvent e;
  e.Attributes = std::move(attributes);
  e.Name = std::move(name);
  e.TimestampUnixMS = ts;
  e.Unit = std::move(unit);
  e.Value = value;
  return e;
}

}  // namespace

namespace internal {

bool quarnSlowOperationLoggingEnabled() {
  std::optional<std::string> v = platform::Getenv(kSlowLoggingEnv);
  if (!v) return false;
  std::string t = platform::ToLower(platform::TrimSpaceView(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

double slowOperationThresholdMS() {
  if (std::optional<std::string> v = platform::Getenv(kSlowThresholdEnv)) {
    platform::FloatParse p = platform::ParseFloat(platform::TrimSpaceView(*v));
    if (p.ok() && p.value >= 0) return p.value;
  }
  if (std::optional<std::string> v = platform::Getenv(kNodeEnv)) {
    if (platform::EqualFold(platform::TrimSpaceView(*v), "development")) return 20;
  }
  if (quarnSlowOperationLoggingEnabled()) return 300;
  return std::numeric_limits<double>::infinity();
}

}  // namespace internal

void State::record(std::vector<TelemetryEvent> events) const {
  if (!recorder_ || events.empty()) return;
  for (TelemetryEvent& e : events) {
    e.Attributes = jsonvalue::CloneMap(e.Attributes);
    try {
      recorder_(e);
    } catch (...) {
      // A failing recorder must not break the operation that produced the event.
    }
  }
}

void State::AddToTurnClassifierDuration(int64_t durationMS) {
  const int64_t now = nowMS();
  {
    std::unique_lock lock(mu_);
    record_.Telemetry.TurnClassifierDurationMS =
        wrappingAdd(record_.Telemetry.TurnClassifierDurationMS, durationMS);
    record_.Telemetry.TurnClassifierCount = wrappingAdd(record_.Telemetry.TurnClassifierCount, 1);
  }
  std::vector<TelemetryEvent> events;
  events.push_back(event("classifier.duration", "ms", static_cast<double>(durationMS), now));
  events.push_back(event("classifier.count", "count", 1, now));
  record(std::move(events));
}

void State::ApplyResultMetrics(int64_t durationMS, int64_t apiDurationMS,
                               const Object& modelUsage, double totalCostUSD) {
  const int64_t now = nowMS();
  std::vector<TelemetryEvent> events;
  {
    std::unique_lock lock(mu_);
    TelemetrySnapshot& t = record_.Telemetry;
    if (durationMS > 0) {
      t.TotalAPIDurationMS = wrappingAdd(t.TotalAPIDurationMS, durationMS);
      events.push_back(event("result.duration", "ms", static_cast<double>(durationMS), now));
    }
    if (apiDurationMS > 0) {
      t.TotalAPIDurationWithoutRetriesMS = wrappingAdd(t.TotalAPIDurationWithoutRetriesMS, apiDurationMS);
      events.push_back(
          event("result.api_duration", "ms", static_cast<double>(apiDurationMS), now));
    }
    if (!(totalCostUSD == 0)) {  // NaN counts as a cost
      t.TotalCostUSD += totalCostUSD;
      events.push_back(event("result.cost", "usd", totalCostUSD, now));
    }
    if (!modelUsage.empty()) {
      t.ModelUsage = jsonvalue::CloneMap(modelUsage);
      events.push_back(event("result.model_usage", "event", 1, now,
                             Object{{"model_usage", jsonvalue::CloneMap(modelUsage)}}));
    }
  }
  record(std::move(events));
}

void State::ResetTurnOperationStats() {
  std::unique_lock lock(mu_);
  TelemetrySnapshot& t = record_.Telemetry;
  t.TurnClassifierCount = 0;
  t.TurnClassifierDurationMS = 0;
  t.TurnHookCount = 0;
  t.TurnHookDurationMS = 0;
  t.TurnToolCount = 0;
  t.TurnToolDurationMS = 0;
}

void State::TouchInteraction() {
  const int64_t now = nowMS();
  std::unique_lock lock(mu_);
  record_.Telemetry.LastInteractionTimeUnixMS = now;
}

void State::AppendErrorLog(std::string_view error, std::string_view timestamp) {
  std::string text = TrimSpace(error);
  if (text.empty()) return;
  ErrorLogEntry entry{std::move(text), TrimSpace(timestamp)};
  std::unique_lock lock(mu_);
  std::vector<ErrorLogEntry>& log = record_.InMemoryErrorLog;
  if (log.size() >= kMaxErrorLogEntries) {
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() -
                                                                      kMaxErrorLogEntries + 1));
  }
  log.push_back(std::move(entry));
}

void State::AddSlowOperation(std::string_view operation, int64_t durationMS) {
  if (!internal::quarnSlowOperationLoggingEnabled()) return;
  std::string op = TrimSpace(operation);
  if (op.empty()) return;
  // The runtime's own prompt helper commands are expected to be slow.
  if (op.find("exec") != std::string::npos && op.find("quarn-prompt-") != std::string::npos) {
    return;
  }
  if (internal::slowOperationThresholdMS() >= static_cast<double>(durationMS)) return;
  const int64_t now = nowMS();
  std::unique_lock lock(mu_);
  std::vector<SlowOperation>& ops = record_.SlowOperations;
  std::erase_if(ops, [&](const SlowOperation& o) {
    return !internal::withinSlowWindow(o.Timestamp, now);
  });
  ops.push_back(SlowOperation{durationMS, std::move(op), now});
  if (ops.size() > kMaxSlowOperations) {
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(ops.size() -
                                                                      kMaxSlowOperations));
  }
}

platform::Result<std::string> State::ReadFileWithSlowOperation(std::string_view path) {
  const platform::Time start = now();
  platform::Result<std::string> data = platform::ReadRegularFile(path, kMaxInstructionFileBytes);
  AddSlowOperation("fs.readFile(" + platform::Base(path) + ")", now().Sub(start).Milliseconds());
  return data;
}

platform::Result<std::string> ReadFileWithSlowOperation(State* state, std::string_view path) {
  if (state == nullptr) return platform::ReadRegularFile(path, kMaxInstructionFileBytes);
  return state->ReadFileWithSlowOperation(path);
}

FileReader State::FileReaderFunc() {
  std::weak_ptr<State> weak = weak_from_this();
  return [weak](std::string_view path) {
    std::shared_ptr<State> state = weak.lock();
    return bootstrap::ReadFileWithSlowOperation(state.get(), path);
  };
}

void State::SetSystemPromptSectionCacheEntry(std::string_view name,
                                             std::optional<std::string> value) {
  std::string key = TrimSpace(name);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  record_.SystemPromptSectionCache.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::optional<std::string>> State::SystemPromptSectionCacheEntry(
    std::string_view name) const {
  std::string key = TrimSpace(name);
  if (key.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = record_.SystemPromptSectionCache.find(key);
  if (it == record_.SystemPromptSectionCache.end()) return std::nullopt;
  return std::make_optional(it->second);
}

void State::ClearSystemPromptSectionState() {
  std::unique_lock lock(mu_);
  record_.SystemPromptSectionCache.clear();
}

void State::AddInvokedSkill(std::string_view skillName, std::string_view skillPath,
                            std::string content, std::string_view agentID) {
  std::string name = TrimSpace(skillName);
  if (name.empty()) return;
  InvokedSkillInfo info{TrimSpace(agentID), std::move(content), nowMS(), std::move(name),
                        TrimSpace(skillPath)};
  std::unique_lock lock(mu_);
  for (InvokedSkillInfo& existing : record_.InvokedSkills) {
    if (existing.SkillName == info.SkillName && existing.AgentID == info.AgentID) {
      existing = std::move(info);
      return;
    }
  }
  record_.InvokedSkills.push_back(std::move(info));
}

}  // namespace quarn::bootstrap
