// "powershell_progress" updates of a running command's output so far.

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

// Only the "output" preview is cut to this size; "full_output" and the totals are taken from the
// whole text. The tail is kept, so of 5000 bytes the preview holds the last 2000.
constexpr size_t kProgressPreviewBytes = 2000;

}  // namespace

// Uses |primary| unless it is unset or blank, then |fallback|. A malformed |primary| does not fall
// through: "abc" with a fallback of "500" gives |defaultValue|. A plain "0" is accepted and gives
// a zero duration.
std::chrono::milliseconds powerShellProgressDuration(std::string_view primary, std::string_view fallback,
                                                     std::chrono::milliseconds defaultValue) {
  std::string value = platform::TrimSpace(platform::GetenvOr(primary, ""));
  if (value.empty()) value = platform::TrimSpace(platform::GetenvOr(fallback, ""));
  // Digits only, so a sign, a unit or a fraction such as "2s" or "1.5" gives the default rather
  // than a partly parsed number.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return defaultValue;
  const auto parsed = platform::ParseInt(value);
  if (!parsed.ok() || parsed.value < 0) return defaultValue;
  return std::chrono::milliseconds(parsed.value);
}

std::chrono::milliseconds powerShellProgressThreshold() {
  return powerShellProgressDuration("QUARN_POWERSHELL_PROGRESS_THRESHOLD_MS", "POWERSHELL_PROGRESS_THRESHOLD_MS",
                                    std::chrono::milliseconds(2000));
}

// Read afresh in each maybeEmit that gets as far as comparing times, whereas the threshold is
// fixed when the emitter is built.
std::chrono::milliseconds powerShellProgressInterval() {
  return powerShellProgressDuration("QUARN_POWERSHELL_PROGRESS_INTERVAL_MS", "POWERSHELL_PROGRESS_INTERVAL_MS",
                                    std::chrono::milliseconds(1000));
}

// The mutex and both strings are borrowed and must outlive the emitter. |start| is the origin for
// both the threshold and the reported elapsed time.
PowerShellProgressEmitter::PowerShellProgressEmitter(std::mutex* mu, tool::ProgressCallback callback,
                                                     platform::TimePoint start, const std::string* stdoutText,
                                                     const std::string* stderrText, std::chrono::nanoseconds timeout,
                                                     std::chrono::milliseconds threshold)
    : mu_(mu),
      onProgress_(std::move(callback)),
      start_(start),
      stdout_(stdoutText),
      stderr_(stderrText),
      timeout_(timeout),
      threshold_(threshold) {}

// Both pipe readers call this after each chunk. |emitMu_| lets one update through at a time and
// guards the counter, last size and last time. Locks are taken as |emitMu_| then |mu_|, and the
// callback runs with |emitMu_| still held, so it must not call back into this emitter.
void PowerShellProgressEmitter::maybeEmit() {
  if (!onProgress_) return;
  if (platform::Clock::now() - start_ < threshold_) return;
  std::lock_guard emitLock(emitMu_);
  const auto now = platform::Clock::now();
  // A call inside the interval is dropped, not queued; the next chunk to arrive tries again.
  if (lastEmitted_ && now - *lastEmitted_ < powerShellProgressInterval()) return;
  std::string text;
  {
    // Copy under the buffer lock and do the rest on the copy, so the readers can append while
    // hints are stripped and the payload is built.
    std::lock_guard lock(*mu_);
    text = *stdout_;
    if (!stderr_->empty()) {
      // Keeps the first stderr line from joining an unfinished stdout line: "ab" and "err" become
      // "ab\nerr".
      if (!text.empty() && !text.ends_with('\n')) text += '\n';
      text += *stderr_;
    }
  }
  text = bash::StripQuarnAgentHints(text);
  if (text.empty() || text.size() == lastBytes_) return;
  lastBytes_ = text.size();
  lastEmitted_ = now;
  const auto elapsed = now - start_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  auto data = jsonvalue::Object::New();
  data.Set("type", "powershell_progress");
  data.Set("output", text.size() > kProgressPreviewBytes ? text.substr(text.size() - kProgressPreviewBytes) : text);
  data.Set("full_output", text);
  data.Set("elapsed_time_seconds", static_cast<int64_t>(seconds));
  // Newlines plus one: "a\nb" gives 2, and so does "a\n".
  data.Set("total_lines", static_cast<int64_t>(std::count(text.begin(), text.end(), '\n') + 1));
  data.Set("total_bytes", static_cast<int64_t>(text.size()));
  data.Set("timeout_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  tool::ProgressUpdate update;
  update.Data = std::move(data);
  update.ElapsedTimeSeconds = seconds;
  update.ToolUseID = "ps-progress-" + std::to_string(counter_++);
  onProgress_(update);
}

}  // namespace quarn::powershell
