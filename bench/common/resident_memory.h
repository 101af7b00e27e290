#pragma once

// The resident set of a process as the kernel reports it, for the
// benchmarks' memory counters.

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace quarn::bench {

// The line |key| ("VmRSS:", "VmHWM:") of |pid|'s status (this process when
// 0) in KiB; 0 when it cannot be read.
inline long StatusKb(pid_t pid, std::string_view key) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// VmRSS of |pid| (this process when 0) in KiB; 0 when it cannot be read.
inline long ResidentKb(pid_t pid = 0) { return StatusKb(pid, "VmRSS:"); }
// The peak resident set (VmHWM), likewise.
inline long PeakResidentKb(pid_t pid = 0) { return StatusKb(pid, "VmHWM:"); }

}  // namespace quarn::bench
