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
  // submitters waiting for room, Wait() and Stop().
  std::shared_ptr<WaitSync> sync = std::make_shared<WaitSync>();
  std::deque<TaskPool::Task> queue;
  size_t running = 0;
  size_t idle = 0;
  size_t workers = 0;
  // Tasks of this pool waiting in its own Wait() or Stop().
  size_t inside = 0;
  bool stopped = false;
  // A task of the pool stopped it: nobody joins the workers still in a
  // task, so each detaches itself as it leaves.
  bool orphaned = false;
  std::list<std::thread> threads;
  // Workers that left after their idle time; joined by the next caller.
  std::list<std::thread> finished;
  Context ctx;
  CancelFunc cancel;
};

}  // namespace detail

namespace {

using detail::TaskPoolState;

// The pool whose worker this thread is; lets Wait() and Stop() called from
// a task leave the caller out.
thread_local const TaskPoolState* tCurrentPool = nullptr;

// Runs the task at the head of the queue; called and returns with |lock| held.
void runQueued(TaskPoolState& st, std::unique_lock<std::mutex>& lock) {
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

// Waits until |done| as a task of the pool: the caller is one of the tasks
// waited on, so it runs queued tasks itself rather than wait for a worker
// that may never come.
template <class Done>
void waitInside(TaskPoolState& st, std::unique_lock<std::mutex>& lock, Done done) {
  ++st.inside;
  st.sync->writable.notify_all();
  for (;;) {
    if (!st.queue.empty()) {
      runQueued(st, lock);
    } else if (done()) {
      break;
    } else {
      st.sync->writable.wait(lock);
    }
  }
  --st.inside;
}

// Holds the state: after a task stopped the pool, the pool may go while
// this worker still runs.
void runWorker(std::shared_ptr<TaskPoolState> state, std::list<std::thread>::iterator self,
               std::chrono::steady_clock::duration idleTimeout) {
  TaskPoolState& st = *state;
  tCurrentPool = &st;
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
    runQueued(st, lock);
  }
  --st.workers;
  if (st.orphaned) {
    if (self->joinable()) self->detach();
  } else {
    st.finished.splice(st.finished.end(), st.threads, self);
  }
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
    // A task waiting in Wait() or Stop() runs queued tasks itself.
    if (st.inside > 0) st.sync->writable.notify_all();
    if (st.queue.size() <= st.idle) {
      st.sync->readable.notify_one();
    } else if (st.workers < options_.maxWorkers) {
      auto self = st.threads.emplace(st.threads.end());
      try {
        *self = std::thread(runWorker, state_, self, options_.idleTimeout);
        ++st.workers;
      } catch (const std::system_error& e) {
        st.threads.erase(self);
        // Queued beyond its bound, it would wait for a busy worker that may
        // never be free (or for none at all).
        if (st.workers == 0 || st.queue.size() > st.idle + options_.maxQueued) {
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
  const bool inside = tCurrentPool == &st;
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
    if (inside) {
      // Every other worker leaves except those in a task waiting here too;
      // those and this one are left to end on their own.
      waitInside(st, lock, [&] { return st.workers == st.inside; });
      st.orphaned = true;
      for (std::thread& t : st.threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
      }
      all.splice(all.end(), st.finished);
    } else {
      // Every task has returned once none is queued or running. The idle
      // workers leave on their own then, detached: each waited for would
      // be a thread hand-off, one after another, as a session ends.
      st.sync->writable.wait(lock, [&] { return st.queue.empty() && st.running == 0; });
      st.orphaned = true;
      for (std::thread& t : st.threads) {
        if (t.joinable()) t.detach();
      }
      for (std::thread& t : st.finished) {
        if (t.joinable()) t.detach();
      }
    }
  }
  joinAll(all);
}

void TaskPool::Wait() {
  TaskPoolState& st = *state_;
  std::unique_lock lock(st.sync->mu);
  if (tCurrentPool == &st) {
    waitInside(st, lock, [&] { return st.running == st.inside; });
    return;
  }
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
