#pragma once

// Threads the server starts for work of unknown length (long control
// requests, background shutdowns). Every thread is joined before its group
// goes away; finished ones are reaped as new ones start, so a long session
// does not pile up idle threads.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quarn::qrn {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          finished.splice(finished.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
      tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true, std::memory_order_release);
                            }),
                            done});
    }
    for (Task& t : finished) t.thread.join();
  }

  // Joins every task, including those started while waiting.
  void wait() {
    for (;;) {
      std::list<Task> taken;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        taken.swap(tasks_);
      }
      for (Task& t : taken) {
        if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
        else if (t.thread.joinable()) t.thread.detach();
      }
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace quarn::qrn
