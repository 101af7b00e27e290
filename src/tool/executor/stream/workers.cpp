#include "tool/executor/stream/workers.h"

#include <system_error>
#include <utility>

namespace quarn::stream {

Workers::Workers(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

Workers::~Workers() {
  Threads all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), finished_);
  }
  cv_.notify_all();
  all.clear();  // joins; queued jobs still run first
}

Workers& Workers::Shared() {
  static Workers workers;
  return workers;
}

bool Workers::Run(std::function<void()> job) {
  Threads done;
  {
    std::unique_lock lock(mu_);
    done.swap(finished_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::jthread([this, self] { loop(self); });
    } catch (const std::system_error&) {
      threads_.pop_back();
      jobs_.pop_back();
      return false;
    }
  }
  return true;  // |done| joins threads that have already ended
}

size_t Workers::ThreadCountForTesting() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t Workers::IdleCountForTesting() {
  std::lock_guard lock(mu_);
  return idle_;
}

void Workers::loop(Threads::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      const bool woken = cv_.wait_for(lock, idleLimit_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // Idle too long: hand this thread to the next Run to be joined.
        finished_.splice(finished_.end(), threads_, self);
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever it holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace quarn::stream
