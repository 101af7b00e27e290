#pragma once

// The resident set of a process as the kernel reports it, for the
// benchmarks' memory counters.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quarn::bench {

// VmRSS of |pid| (this process when 0) in KiB; 0 when it cannot be read.
inline long ResidentKb(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace quarn::bench
