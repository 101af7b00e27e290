#pragma once

// Counts how often files are opened, through an inotify watch on each: a
// test can tell how many times a run read a file without tracing it. Opens
// that overlap (two open at once) may count once.

#include <map>
#include <string>
#include <vector>

namespace quarn::testing {

class OpenCounter {
 public:
  // Watches every path (each must exist).
  explicit OpenCounter(const std::vector<std::string>& paths);
  ~OpenCounter();
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Opens of |path| seen so far (events queued by the kernel are read first).
  int Opens(const std::string& path);

 private:
  void drain();
  int fd_ = -1;
  std::map<int, std::string> byWatch_;
  std::map<std::string, int> opens_;
};

}  // namespace quarn::testing
