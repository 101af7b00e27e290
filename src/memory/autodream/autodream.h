#pragma once

// Consolidation of a memory store: the lock and completion marker files in
// the topic directory that keep runs apart across tasks and processes, the
// gates that say when a consolidation is due, and the consolidation prompt.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace quarn::autodream {

inline constexpr std::string_view kActiveLockName = ".consolidation-active";
inline constexpr std::string_view kCompletionName = ".consolidated-at";
inline constexpr std::string_view kCompletionTempPrefix = ".consolidate-complete-";

// Whether process |pid| is running; none: holders are judged by age alone.
using ProcessRunning = std::function<bool(int64_t pid)>;
// kill(pid, 0) succeeds or fails with EPERM.
bool ProcessIsRunning(int64_t pid);

// Unix milliseconds of the last completed consolidation; 0 when unknown.
int64_t ReadLastConsolidatedAt(std::string_view dir);

// Takes the lock for |pid| (a zero |now|: the clock's time). A lock an hour
// old, or held by another process that is not running, is taken over: it is
// renamed aside and judged again there, so that of two processes that found
// it stale at once only one removes it. Not getting the lock is no error.
platform::Result<bool> TryAcquireConsolidationLock(std::string_view dir, platform::Time now, int64_t pid,
                                                   const ProcessRunning& running);
// Renews the lock's modification time while |pid| holds it, so that a long
// run is not taken for a dead one.
platform::Result<void> RefreshConsolidationLock(std::string_view dir, int64_t pid);
// Writes the completion marker and releases the lock.
platform::Result<void> RecordConsolidation(std::string_view dir, int64_t pid);
// Removes the lock when |pid| holds it.
platform::Result<void> ReleaseConsolidationLock(std::string_view dir, int64_t pid);

struct GateDecision {
  bool Ready = false;
  std::string Reason;  // "time_gate", "scan_throttle", "session_gate" or "ready"
  std::vector<std::string> Sessions;
  bool Scanned = false;
  int64_t NextCheckAtMS = 0;
};

inline constexpr double kDefaultMinHours = 24;
inline constexpr int64_t kDefaultMinSessions = 5;
inline constexpr int64_t kScanThrottleMS = 600000;

GateDecision Evaluate(platform::Time now, int64_t lastConsolidatedMS, int64_t lastScanMS,
                      const std::vector<std::string>& sessionIDs, std::string_view currentSessionID,
                      double minHours, int64_t minSessions);

// The consolidation subagent's prompt.
std::string BuildPrompt(std::string_view memoryDir, std::string_view indexPath, std::string_view transcriptDir,
                        const std::vector<std::string>& sessionIDs);

}  // namespace quarn::autodream
