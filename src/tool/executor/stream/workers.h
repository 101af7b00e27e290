#pragma once

// Threads that run the scheduler's task bodies. Starting and ending a thread
// per tool use costs far more than the use of a fast tool, so finished
// threads wait for the next body for a while before they end. There is no
// bound: every admitted use gets a thread at once (the scheduler's own cap
// limits how many run), and the process-wide set joins its threads when the
// process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quarn::stream {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  ~Workers();  // waits for running bodies, then ends every thread
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  static Workers& Shared();

  // Runs |job| on an idle thread or a new one; false when no thread could be
  // started (|job| is then dropped without running).
  bool Run(std::function<void()> job);

  size_t ThreadCountForTesting();
  size_t IdleCountForTesting();

 private:
  using Threads = std::list<std::jthread>;
  void loop(Threads::iterator self);

  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  Threads threads_;
  Threads finished_;  // ended on their own; joined by the next Run
};

}  // namespace quarn::stream
