/*
 * Decides when a running command's output is worth reporting and builds the update. maybeEmit is
 * meant to be called repeatedly: it passes the time checks first, then reads the tail of the
 * shared output file, and records the size and time of what it sends for the next call to compare
 * against.
 */
#include "tool/builtin/bash/progress.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"

namespace quarn::bash {
namespace {

constexpr int64_t kProgressTailBytes = 4096;
constexpr size_t kProgressPreviewBytes = 2000;

// The first non-blank variable wins, even if it is unusable: with primary "abc" and secondary
// "500" the result is the fallback, not 500. Zero is accepted and means no wait.
std::chrono::milliseconds msSetting(std::string_view primary, std::string_view secondary,
                                    std::chrono::milliseconds fallback) {
  std::string value = platform::TrimSpace(platform::GetenvOr(primary, ""));
  if (value.empty()) value = platform::TrimSpace(platform::GetenvOr(secondary, ""));
  if (value.empty()) return fallback;
  const auto parsed = platform::ParseInt(value);
  if (!parsed.ok() || parsed.value < 0) return fallback;
  return std::chrono::milliseconds(parsed.value);
}

}  // namespace

std::chrono::milliseconds bashProgressThreshold() {
  return msSetting("QUARN_BASH_PROGRESS_THRESHOLD_MS", "BASH_PROGRESS_THRESHOLD_MS",
                   std::chrono::milliseconds(2000));
}

std::chrono::milliseconds bashProgressInterval() {
  return msSetting("QUARN_BASH_PROGRESS_INTERVAL_MS", "BASH_PROGRESS_INTERVAL_MS",
                   std::chrono::milliseconds(100));
}

std::chrono::milliseconds bashProgressTick() {
  // An interval setting of 0 becomes 1 ms here, while maybeEmit still sees 0.
  return std::max(bashProgressInterval(), std::chrono::milliseconds(1));
}

// The threshold is fixed at construction, but the interval is read from the environment again
// during later calls.
BashProgressEmitter::BashProgressEmitter(tool::ProgressCallback callback,
                                         std::shared_ptr<BashOutputFile> output,
                                         platform::TimePoint started,
                                         std::chrono::nanoseconds timeout,
                                         std::chrono::milliseconds threshold)
    : callback_(std::move(callback)),
      output_(std::move(output)),
      started_(started),
      timeout_(timeout),
      threshold_(threshold) {}

void BashProgressEmitter::maybeEmit() {
  if (!callback_) return;
  const auto now = platform::Clock::now();
  if (now - started_ < threshold_) return;
  if (lastEmit_ && now - *lastEmit_ < bashProgressInterval()) return;
  if (!output_) return;
  auto tail = readBashOutputTailHandle(output_->Fd(), kProgressTailBytes);
  if (!tail) return;
  const std::string text = ExtractFinalCWD(tail->Text).first;
  // The final-directory line the shell writes once the command ends is not
  // the command's output: it counts neither in the size nor as a change.
  const int64_t bytes = tail->Size - static_cast<int64_t>(tail->Text.size() - text.size());
  // A change means a different byte count. If Size is 5000 and 40 bytes of final-directory line
  // are stripped, the count is 4960. A call that stops here leaves lastEmit_ alone, so fresh
  // output need not wait another interval.
  if (text.empty() || bytes == lastBytes_) return;
  lastBytes_ = bytes;
  lastEmit_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  auto data = jsonvalue::Object::New();
  data.Set("type", "bash_progress");
  // Keeps the newest bytes: a 3000-byte text is previewed from offset 1000.
  data.Set("output", text.size() > kProgressPreviewBytes ? text.substr(text.size() - kProgressPreviewBytes)
                                                         : text);
  data.Set("full_output", text);
  // Whole seconds here, the fraction in the update itself: 2.7 s gives 2 and 2.7.
  data.Set("elapsed_time_seconds", static_cast<int64_t>(elapsed));
  data.Set("total_lines", static_cast<int64_t>(std::count(text.begin(), text.end(), '\n') + 1));
  data.Set("total_bytes", bytes);
  data.Set("timeout_ms",
           static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  tool::ProgressUpdate update;
  update.Data = std::move(data);
  update.ElapsedTimeSeconds = elapsed;
  // The number advances only when an update is sent, so the IDs have no gaps.
  update.ToolUseID = "bash-progress-" + std::to_string(sequence_++);
  callback_(update);
}

}  // namespace quarn::bash
