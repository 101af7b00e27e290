#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::platform {

namespace detail {
struct TaskPoolState;
}

// Runs tasks on at most |maxWorkers| threads, one design for every kind of
// concurrent work (tool uses, hooks, MCP calls, subagents, long control
// requests); each user sizes its own pool. Workers start on demand and leave
// after |idleTimeout| without work, so an idle pool holds no thread.
//
// At most maxWorkers + maxQueued tasks are in the pool at a time (running or
// waiting for a worker). Beyond that TrySubmit fails at once and Submit
// waits for room; nothing throws. A thread that cannot be started is an
// Error of the submission unless the task fits among the maxQueued that may
// wait for a busy worker.
//
// Every task receives the pool's context, cancelled by Stop(); the
// destructor stops the pool and waits for every task, so no task outlives
// the pool. A task may wait for or stop (even destroy) its own pool: it is
// not waited for, and runs queued tasks itself while it waits.
class TaskPool {
 public:
  using Task = std::function<void(const Context&)>;

  struct Options {
    size_t maxWorkers = 4;
    size_t maxQueued = 0;
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(10);
  };

  explicit TaskPool(Options options);
  explicit TaskPool(size_t maxWorkers) : TaskPool(Options{maxWorkers}) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Fails with "task: pool is full" when the bound is reached, with "task:
  // pool is stopped" after Stop().
  Result<void> TrySubmit(Task task);
  // As TrySubmit, but a full pool is waited on until there is room or |ctx|
  // ends (the context's error).
  Result<void> Submit(const Context& ctx, Task task);

  // Cancels the tasks' context, refuses new tasks and waits until every
  // task has returned. Queued tasks still run, with the cancelled context,
  // so each learns that it was stopped. Idempotent. Called from a task of
  // the pool it waits for every other task (but those waiting in Wait or
  // Stop too); the caller's thread then ends on its own once its task
  // returns, even after the pool is gone.
  void Stop();
  // Waits until no task is running or queued; from a task of the pool,
  // until every other task has returned or waits here too.
  void Wait();

  // Tasks running or waiting for a worker.
  size_t Pending() const;
  // Threads alive (running a task or idle).
  size_t Workers() const;
  const Options& options() const { return options_; }

 private:
  Result<void> submit(const Context* ctx, Task task);

  Options options_;
  std::shared_ptr<detail::TaskPoolState> state_;
};

// Sentinel error of a full pool; test with err.Is(TaskPoolFull()).
const Error& TaskPoolFull();  // "task: pool is full"

}  // namespace quarn::platform
