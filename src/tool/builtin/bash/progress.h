#pragma once

// "bash_progress" updates: the tail of a running command's output, sent
// through the call's progress callback no sooner than the threshold and no
// more often than the interval, and only when the output changed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/context/context.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/tool.h"

namespace quarn::bash {

// QUARN_BASH_PROGRESS_THRESHOLD_MS, else BASH_PROGRESS_THRESHOLD_MS; 2 s.
std::chrono::milliseconds bashProgressThreshold();
// QUARN_BASH_PROGRESS_INTERVAL_MS, else BASH_PROGRESS_INTERVAL_MS; 100 ms.
std::chrono::milliseconds bashProgressInterval();
// The interval a ticker uses: never zero.
std::chrono::milliseconds bashProgressTick();

class BashProgressEmitter {
 public:
  BashProgressEmitter(tool::ProgressCallback callback, std::shared_ptr<BashOutputFile> output,
                      platform::TimePoint started, std::chrono::nanoseconds timeout,
                      std::chrono::milliseconds threshold);
  // Sends at most one update.
  void maybeEmit();

 private:
  int64_t sequence_ = 0;
  tool::ProgressCallback callback_;
  std::shared_ptr<BashOutputFile> output_;
  platform::TimePoint started_;
  std::chrono::nanoseconds timeout_;
  std::chrono::milliseconds threshold_;
  int64_t lastBytes_ = 0;
  std::optional<platform::TimePoint> lastEmit_;
};

}  // namespace quarn::bash
