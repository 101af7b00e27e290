#include "tool/builtin/bash/shell_snapshot.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace quarn::bash {
namespace {

class SnapshotEntry final : public ShellSnapshot {
 public:
  void Complete(std::string path) override {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      path_ = std::move(path);
      done_ = true;
    }
    cv_.notify_all();
  }
  std::string WaitPath() const override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return path_;
  }
  bool Completed() const override {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::string path_;
};

struct SnapshotTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ShellSnapshot>, std::less<>> entries;
};

SnapshotTable& table() {
  static auto* t = new SnapshotTable;  // never destroyed: used until the process ends
  return *t;
}

}  // namespace

std::shared_ptr<ShellSnapshot> RegisterShellSnapshot(std::string_view key, bool* created) {
  SnapshotTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(key);
  if (it != t.entries.end()) {
    if (created) *created = false;
    return it->second;
  }
  auto entry = std::make_shared<SnapshotEntry>();
  t.entries.emplace(std::string(key), entry);
  if (created) *created = true;
  return entry;
}

void ShutdownShellSnapshots() {
  std::map<std::string, std::shared_ptr<ShellSnapshot>, std::less<>> taken;
  {
    SnapshotTable& t = table();
    std::lock_guard lock(t.mu);
    taken.swap(t.entries);
  }
  for (auto& [key, entry] : taken) {
    const std::string path = platform::TrimSpace(entry->WaitPath());
    if (!path.empty()) ::unlink(path.c_str());
  }
}

}  // namespace quarn::bash
