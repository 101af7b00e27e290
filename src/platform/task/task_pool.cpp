#include "platform/task/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/queue/queue.h"

namespace quarn::platform {
namespace detail {

struct TaskPoolState {
  // sync->mu guards every field; readable wakes workers, writable wakes
  // submitters waiting for room and Wait().
  std::shared_ptr<WaitSync> sync = std::make_shared<WaitSync>();
  std::deque<TaskPool::Task> queue;
  size_t running = 0;
  size_t idle = 0;
  size_t workers = 0;
  bool stopped = false;
  std::list<std::thread> threads;
  // Workers that left after their idle time; joined by the next caller.
  std::list<std::thread> finished;
  Context ctx;
  CancelFunc cancel;
};

}  // namespace detail

namespace {

using detail::TaskPoolState;

void runWorker(TaskPoolState& st, std::list<std::thread>::iterator self,
               std::chrono::steady_clock::duration idleTimeout) {
  std::unique_lock lock(st.sync->mu);
  for (;;) {
    if (st.queue.empty() && !st.stopped) {
      ++st.idle;
      const auto until = std::chrono::steady_clock::now() + idleTimeout;
      const bool woken = st.sync->readable.wait_until(lock, until, [&] { return !st.queue.empty() || st.stopped; });
      --st.idle;
      if (!woken) break;
    }
    if (st.queue.empty()) break;  // stopped and drained
    TaskPool::Task task = std::move(st.queue.front());
    st.queue.pop_front();
    ++st.running;
    lock.unlock();
    try {
      task(st.ctx);
    } catch (...) {
      // A task's exception is a fault of that task; the worker and the
      // other tasks go on.
    }
    task = nullptr;  // its captures go before the count says it is done
    lock.lock();
    --st.running;
    st.sync->writable.notify_all();
  }
  --st.workers;
  st.finished.splice(st.finished.end(), st.threads, self);
  st.sync->writable.notify_all();
}

void joinAll(std::list<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

const Error& TaskPoolFull() {
  static const Error* const kErr = new Error("task: pool is full");
  return *kErr;
}

TaskPool::TaskPool(Options options) : options_(options), state_(std::make_shared<detail::TaskPoolState>()) {
  if (options_.maxWorkers == 0) options_.maxWorkers = 1;
  WithCancelResult c = WithCancel(Context::Background());
  state_->ctx = c.ctx;
  state_->cancel = c.cancel;
}

TaskPool::~TaskPool() { Stop(); }

Result<void> TaskPool::TrySubmit(Task task) { return submit(nullptr, std::move(task)); }

Result<void> TaskPool::Submit(const Context& ctx, Task task) { return submit(&ctx, std::move(task)); }

Result<void> TaskPool::submit(const Context* ctx, Task task) {
  TaskPoolState& st = *state_;
  const size_t capacity = options_.maxWorkers + options_.maxQueued;
  std::list<std::thread> reap;
  Result<void> result;
  {
    std::unique_lock lock(st.sync->mu);
    Context::Registration wake;
    auto hasRoom = [&] { return st.stopped || st.queue.size() + st.running < capacity; };
    if (!hasRoom()) {
      if (ctx == nullptr) return Fail(TaskPoolFull());
      if (!detail::WaitReady(lock, st.sync->writable, st.sync, *ctx, wake, hasRoom)) {
        return Fail(ctx->Err().value_or(Canceled()));
      }
    }
    reap.splice(reap.end(), st.finished);
    if (st.stopped) return Fail("task: pool is stopped");
    st.queue.push_back(std::move(task));
    if (st.queue.size() <= st.idle) {
      st.sync->readable.notify_one();
    } else if (st.workers < options_.maxWorkers) {
      auto self = st.threads.emplace(st.threads.end());
      try {
        *self = std::thread(runWorker, std::ref(st), self, options_.idleTimeout);
        ++st.workers;
      } catch (const std::system_error& e) {
        st.threads.erase(self);
        if (st.workers == 0) {
          // Nobody would ever run it.
          st.queue.pop_back();
          result = Fail(std::string("task: start thread: ") + e.what());
        }
      }
    }
  }
  joinAll(reap);
  return result;
}

void TaskPool::Stop() {
  TaskPoolState& st = *state_;
  std::list<std::thread> all;
  bool first = false;
  {
    std::lock_guard lock(st.sync->mu);
    first = !st.stopped;
    st.stopped = true;
    st.sync->readable.notify_all();
  }
  // Outside the lock: cancellation callbacks may call back into the pool.
  if (first) st.cancel();
  {
    std::unique_lock lock(st.sync->mu);
    st.sync->writable.wait(lock, [&] { return st.workers == 0; });
    all.splice(all.end(), st.finished);
    all.splice(all.end(), st.threads);
  }
  joinAll(all);
}

void TaskPool::Wait() {
  TaskPoolState& st = *state_;
  std::unique_lock lock(st.sync->mu);
  st.sync->writable.wait(lock, [&] { return st.queue.empty() && st.running == 0; });
}

size_t TaskPool::Pending() const {
  std::lock_guard lock(state_->sync->mu);
  return state_->queue.size() + state_->running;
}

size_t TaskPool::Workers() const {
  std::lock_guard lock(state_->sync->mu);
  return state_->workers;
}

}  // namespace quarn::platform
