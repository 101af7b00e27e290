/*
 * Runs a turn's tool uses on shared workers, side by side where they are concurrency-safe, and
 * returns their messages. A use normally moves from queued to executing, completed and yielded;
 * adding or completing one starts whatever may run next, and completedUpdates drains progress and
 * results. One mutex guards the shared State, methods ending in Locked need it held, and the
 * notify queue wakes the reader in StreamRemainingUpdates. A failing task can cancel its running
 * siblings. Discarding cancels what runs and ends delivery, and the destructor then waits for the
 * task bodies to return.
 */
#include "tool/executor/stream/streaming.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/env/env.h"
#include "platform/queue/queue.h"
#include "platform/text/text.h"
#include "tool/executor/stream/messages.h"
#include "tool/executor/stream/messages_internal.h"
#include "tool/executor/stream/workers.h"
#include "tool/input.h"
#include "tool/interrupt.h"

namespace quarn::stream {

namespace {

enum class TaskStatus { kQueued, kExecuting, kCompleted, kYielded };

// The record of one tool use. Request and definition never change after
// admission; everything else is guarded by the scheduler's mutex.
struct ExecutionTask {
  platform::CancelFunc cancel;
  // True from the start of the task until it completes; cancel may be called only while it is set.
  bool hasCancel = false;
  bool cancelSiblingsOnError = false;
  bool concurrencySafe = false;
  tool::Definition definition;
  std::string interruptBehavior;  // "cancel" or "block"
  std::vector<protocol::ReceivedMessage> pendingProgress;
  ShellProgressClock shellProgress;
  tool::Request request;
  tool::ExecutionResult result;
  TaskStatus status = TaskStatus::kQueued;
  // Ends the task's context when the turn's context ends, as the interrupt
  // rules say; dropped when the task completes.
  platform::Context::Registration watcher;
};

}  // namespace

struct StreamingExecutor::State : std::enable_shared_from_this<State> {
  State(platform::Context c, Config cfg) : ctx(std::move(c)), config(std::move(cfg)) {}

  const platform::Context ctx;
  const Config config;
  std::mutex mu;
  platform::BoundedQueue<std::monostate> notify{1};
  bool discarded = false;
  std::string erroredToolDescription;
  bool hasErrored = false;
  // Held by pointer so a task keeps its address when the vector grows: workers and progress
  // callbacks keep raw pointers to it. Tasks are never removed while the State lives.
  std::vector<std::unique_ptr<ExecutionTask>> tasks;
  // Task bodies that have not yet returned; the owner waits for none.
  size_t running = 0;
  std::condition_variable idle;

  // The queue holds one signal and a failed send is ignored: one is then already pending, and the
  // reader rescans all tasks on waking. Several completions may therefore share one wake-up.
  void signalLocked() { (void)notify.TrySend(std::monostate{}); }

  bool hasExecutingExclusiveLocked() const {
    for (const auto& t : tasks) {
      if (t->status == TaskStatus::kExecuting && !t->concurrencySafe) return true;
    }
    return false;
  }

  // With nothing running, any use may start. Otherwise both the running ones and the new one must
  // be concurrency-safe and below the limit: at a limit of 3 with 3 running, a fourth waits.
  bool canExecuteLocked(bool concurrencySafe) const {
    int64_t executing = 0;
    for (const auto& t : tasks) {
      if (t->status != TaskStatus::kExecuting) continue;
      if (!t->concurrencySafe) return false;
      ++executing;
    }
    if (executing == 0) return true;
    if (!concurrencySafe) return false;
    return executing < MaxToolUseConcurrency();
  }

  void processQueueLocked() {
    if (discarded) return;
    // A start that fails completes its task and re-enters this scan through completeLocked. That
    // is why each status is read afresh, and why nothing on this path may add to tasks.
    for (auto& t : tasks) {
      if (t->status != TaskStatus::kQueued) continue;
      if (canExecuteLocked(t->concurrencySafe)) {
        startTaskLocked(*t);
        continue;
      }
      // A use that needs to run alone holds back everything after it. With safe A running,
      // exclusive B and safe C queued, C waits for B although it could run beside A, so uses do
      // not overtake B.
      if (!t->concurrencySafe) return;
      if (hasExecutingExclusiveLocked()) return;
    }
  }

  void startTaskLocked(ExecutionTask& task) {
    task.status = TaskStatus::kExecuting;
    // The task keeps the turn's values but not its cancellation.
    auto [taskCtx, cancel] = platform::WithCancel(platform::WithoutCancel(ctx));
    task.cancel = cancel;
    task.hasCancel = true;
    // Captures copies of the cancel function and the turn's context, not the task, so it can fire
    // without the mutex.
    task.watcher = ctx.OnDone([cancel, turn = ctx, block = task.interruptBehavior != tool::kInterruptCancel] {
      // A blocking tool outlives an interruption caused by a new submission; any other end of the
      // turn cancels it.
      if (block && tool::IsSubmitInterrupt(turn)) return;
      cancel(turn.Cause().value_or(platform::Canceled()));
    });
    // Counted before the body is handed over, so the destructor cannot see zero while one is still
    // to run.
    ++running;
    // The shared pointer keeps the State, and with it the task, alive until the body has finished.
    const bool started = Workers::Shared().Run([self = shared_from_this(), t = &task, taskCtx] {
      self->runTask(*t, taskCtx);
      std::lock_guard lock(self->mu);
      if (--self->running == 0) self->idle.notify_all();
    });
    // The body will never run, so the count is taken back and the use is completed with an error;
    // it still gets an answer.
    if (!started) {
      --running;
      const platform::Error err("failed to start tool task");
      completeLocked(task, syntheticToolExecutionError(&err, task.request, task.definition));
    }
  }

  void runTask(ExecutionTask& task, const platform::Context& taskCtx) {
    // Weak, so a tool that holds on to its progress callback does not keep the State alive; a call
    // after the State is gone does nothing.
    std::weak_ptr<State> weak = weak_from_this();
    ExecutionTask* t = &task;
    const tool::ProgressCallback progress = [weak, t](const tool::ProgressUpdate& update) {
      if (auto self = weak.lock()) self->onProgress(*t, update);
    };
    platform::Result<tool::ExecutionResult> ran = tool::ExecutionResult{};
    // Runs without the mutex, which onProgress takes; holding it here would deadlock on the first
    // update and stop other tasks from completing.
    if (config.RunTool) ran = config.RunTool(taskCtx, task.request, progress);

    std::lock_guard lock(mu);
    tool::ExecutionResult result;
    if (ran) {
      result = std::move(*ran);
    } else {
      // Kept even when the task's context has ended and no cancellation rule
      // replaces it, so the use is always answered.
      result = syntheticToolExecutionError(&ran.error(), task.request, task.definition);
    }
    if (discarded) {
      completeLocked(task, std::move(result));
      return;
    }
    // A cancellation reason replaces even a successful result. Once a sibling has failed, this
    // branch is taken for the tasks that finish later, so the recorded description stays that of
    // the first failure.
    if (auto reason = cancelReasonLocked(task, taskCtx)) {
      result = syntheticCancellationResult(*reason, erroredToolDescription, task.request,
                                           task.definition);
    } else if (task.cancelSiblingsOnError && result.Result.IsError) {
      hasErrored = true;
      erroredToolDescription = toolDescription(task.request);
      cancelSiblingTasksLocked(task);
    }
    completeLocked(task, std::move(result));
  }

  std::optional<CancelReason> cancelReasonLocked(const ExecutionTask& task,
                                                 const platform::Context& taskCtx) const {
    // A sibling's failure outranks the interrupt rules. After that, a submit interrupt replaces
    // only the results of tools that cancel, while another end of the turn replaces those of
    // blocking tools too.
    if (hasErrored) return CancelReason::kSiblingError;
    if (!taskCtx.Done()) return std::nullopt;
    const bool cancelBehavior = task.interruptBehavior == tool::kInterruptCancel;
    if (tool::IsSubmitInterrupt(ctx)) {
      return cancelBehavior ? std::optional(CancelReason::kUserInterrupted) : std::nullopt;
    }
    if (cancelBehavior || ctx.Cause()) return CancelReason::kUserInterrupted;
    return std::nullopt;
  }

  void cancelSiblingTasksLocked(const ExecutionTask& failed) {
    for (auto& t : tasks) {
      // The failed task is still marked executing at this point, so it has to be excluded by
      // address.
      if (t.get() != &failed && t->status == TaskStatus::kExecuting && t->hasCancel) t->cancel();
    }
  }

  void completeLocked(ExecutionTask& task, tool::ExecutionResult result) {
    task.result = std::move(result);
    // Set before the queue is processed, or this task would still count as running and hold its
    // slot against the next one.
    task.status = TaskStatus::kCompleted;
    if (task.hasCancel) {
      task.cancel();
      task.hasCancel = false;
    }
    task.watcher.Stop();
    processQueueLocked();
    signalLocked();
  }

  void onProgress(ExecutionTask& task, const tool::ProgressUpdate& update) {
    std::lock_guard lock(mu);
    // Progress that arrives after completion is dropped, so none can follow the result.
    if (task.status == TaskStatus::kCompleted || task.status == TaskStatus::kYielded) return;
    if (!task.shellProgress.Keep(update)) return;
    auto message = buildToolProgressMessage(update, task.request, task.definition);
    if (!message) return;
    task.pendingProgress.push_back(std::move(*message));
    signalLocked();
  }

  void add(tool::Request request) {
    std::lock_guard lock(mu);
    const std::string decodeError = platform::TrimSpace(request.InputDecodeError);
    if (!decodeError.empty()) {
      auto task = std::make_unique<ExecutionTask>();
      task->definition.Name = request.Name;
      task->result = syntheticMalformedToolInputError(decodeError, request, task->definition);
      task->request = std::move(request);
      // Admitted as already completed: the tool is neither looked up nor run, and the next
      // collection can deliver the error.
      task->status = TaskStatus::kCompleted;
      tasks.push_back(std::move(task));
      processQueueLocked();
      signalLocked();
      return;
    }
    std::optional<tool::Definition> found;
    if (config.FindTool) found = config.FindTool(request.Name);
    if (!config.FindTool || !config.RunTool) return;
    auto task = std::make_unique<ExecutionTask>();
    if (found) {
      task->definition = std::move(*found);
      task->cancelSiblingsOnError = task->definition.CancelSiblingsOnError;
      const std::string cwd = config.WorkingDirectory ? config.WorkingDirectory() : std::string();
      // Decided once, at admission, from the input and the working directory of that moment; it
      // must come before request is moved into the task.
      task->concurrencySafe =
          RequestConcurrencySafe(task->definition.Name, task->definition.ConcurrencySafe,
                                 request.Input, cwd, config.IsReadOnlyCommand);
    } else {
      // An unknown tool is still handed to RunTool. Its definition has only a name and it is not
      // marked concurrency-safe, so it runs alone.
      task->definition.Name = request.Name;
    }
    // Anything other than "cancel" is treated as "block".
    task->interruptBehavior = task->definition.InterruptBehavior == tool::kInterruptCancel
                                  ? std::string(tool::kInterruptCancel)
                                  : std::string(tool::kInterruptBlock);
    task->request = std::move(request);
    tasks.push_back(std::move(task));
    processQueueLocked();
  }

  std::vector<StreamUpdate> completedUpdates() {
    std::lock_guard lock(mu);
    std::vector<StreamUpdate> out;
    if (discarded) return out;
    for (auto& t : tasks) {
      for (auto& m : t->pendingProgress) out.push_back(StreamUpdate{std::move(m), nullptr});
      t->pendingProgress.clear();
      switch (t->status) {
        case TaskStatus::kQueued:
        case TaskStatus::kExecuting:
          // An unfinished exclusive use holds back all later updates, while an unfinished safe one
          // does not. With safe A running, safe B completed, exclusive C queued and D completed, B
          // is returned and D waits for C.
          if (!t->concurrencySafe) return out;
          break;
        case TaskStatus::kCompleted: {
          auto messages = decodeExecutionResultMessages(t->result);
          if (messages.empty()) {
            // A result without a decodable message would never be delivered;
            // answer the use with an execution error instead.
            const platform::Error err{std::string(kNoResultMessage)};
            t->result = syntheticToolExecutionError(&err, t->request, t->definition);
            messages = decodeExecutionResultMessages(t->result);
          }
          t->status = TaskStatus::kYielded;
          // Found before the loop below moves the messages away. The index is relative to this
          // task: with 4 updates already in out and a carrier of 1, out[5] gets the result, and no
          // other update of the task does.
          const size_t carrier = executionResultUpdateIndex(messages, t->result);
          const size_t first = out.size();
          for (auto& m : messages) out.push_back(StreamUpdate{std::move(m), nullptr});
          if (!messages.empty()) {
            out[first + carrier].Result = std::make_shared<const tool::ExecutionResult>(t->result);
          }
          break;
        }
        case TaskStatus::kYielded:
          break;
      }
    }
    return out;
  }

  // Completed is not enough, since the result has yet to be handed over. With no tasks at all the
  // work counts as finished.
  bool finishedLocked() const {
    if (discarded) return true;
    for (const auto& t : tasks) {
      if (t->status != TaskStatus::kYielded) return false;
    }
    return true;
  }

  void discard() {
    std::lock_guard lock(mu);
    if (discarded) return;
    discarded = true;
    for (auto& t : tasks) {
      // Queued tasks need no cancelling, as processQueueLocked starts nothing once discarded is
      // set.
      if (t->status == TaskStatus::kExecuting && t->hasCancel) t->cancel();
    }
    // Wakes a reader blocked in StreamRemainingUpdates, which then finds the work finished.
    signalLocked();
  }
};

bool RequestConcurrencySafe(std::string_view name, bool concurrencySafe,
                            const jsonvalue::Object& input, std::string_view workingDirectory,
                            const ReadOnlyCommandCheck& isReadOnlyCommand) {
  // The definition's own flag settles it. Failing that, only the two shell tools can qualify, and
  // only with a command string that the supplied check accepts as read-only.
  if (concurrencySafe) return true;
  if (name != "Bash" && name != "PowerShell") return false;
  auto command = tool::StringInput(input, "command");
  if (!command || !isReadOnlyCommand) return false;
  return isReadOnlyCommand(name, *command, workingDirectory);
}

int64_t MaxToolUseConcurrency() {
  auto raw = platform::Getenv(kMaxToolUseConcurrencyEnv);
  if (!raw) return kDefaultMaxToolUseConcurrency;
  auto parsed = platform::ParseInt(platform::TrimSpaceView(*raw));
  // Text that is not a number, or is below 1, falls back to the default: " 4 " gives 4 and "0"
  // gives the default. The variable is read on each call, so a change counts at the next
  // scheduling check.
  if (!parsed.ok() || parsed.value < 1) return kDefaultMaxToolUseConcurrency;
  return parsed.value;
}

StreamingExecutor::StreamingExecutor(platform::Context ctx, Config config)
    : state_(std::make_shared<State>(std::move(ctx), std::move(config))) {}

StreamingExecutor::~StreamingExecutor() {
  state_->discard();
  std::unique_lock lock(state_->mu);
  // Blocks until each body has returned, so a tool that is slow to heed its cancelled context
  // delays destruction.
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

void StreamingExecutor::Add(tool::Request request) { state_->add(std::move(request)); }

std::vector<StreamUpdate> StreamingExecutor::CompletedUpdates() {
  return state_->completedUpdates();
}

RemainingUpdates StreamingExecutor::StreamRemainingUpdates(const platform::Context& ctx,
                                                           const StreamUpdateCallback& callback) {
  RemainingUpdates out;
  // Collects one batch; false when the callback failed.
  auto collect = [&] {
    auto batch = state_->completedUpdates();
    const size_t first = out.Updates.size();
    // Stored before the callback sees them, so the returned list includes the update the callback
    // failed on and those after it in the batch.
    for (auto& u : batch) out.Updates.push_back(std::move(u));
    if (!callback) return true;
    for (size_t i = first; i < out.Updates.size(); ++i) {
      if (auto r = callback(out.Updates[i]); !r) {
        out.Error = r.error();
        return false;
      }
    }
    return true;
  };
  for (;;) {
    if (!collect()) return out;
    {
      std::lock_guard lock(state_->mu);
      // A task that completes after the collection above is not yet yielded, so this does not end
      // the loop, and its pending signal makes the wait below return.
      if (state_->finishedLocked()) return out;
    }
    // Here ctx has already ended and waiting on it would not block, so the wait uses a context
    // that does not end.
    if (ctx.Done() && tool::IsSubmitInterrupt(ctx)) {
      // Uses that survive the submit interrupt are waited for to their end.
      (void)state_->notify.Receive(platform::Context::Background());
      continue;
    }
    if (state_->notify.Receive(ctx)) continue;
    // The wait failed because ctx ended; this collects what finished in the meantime. A submit
    // interrupt then goes round to the branch above, while any other end returns its error with
    // the updates gathered so far.
    if (!collect()) return out;
    if (tool::IsSubmitInterrupt(ctx)) continue;
    out.Error = ctx.Err().value_or(platform::Canceled());
    return out;
  }
}

void StreamingExecutor::Discard() { state_->discard(); }

std::unique_ptr<StreamingExecutor> NewStreaming(platform::Context ctx, Config config) {
  return std::make_unique<StreamingExecutor>(std::move(ctx), std::move(config));
}

}  // namespace quarn::stream
