#pragma once

// The session's task store: every task record of one executor (background
// shells, subagents, workflows, plan verifications and the items of the
// model's task list) with the bookkeeping of the runs that are active, the
// ids they are known by and the events that leave the store. TaskStore owns
// the state and its one lock; the steps of TaskState run under that lock and
// nothing here calls out of the store.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/queue/queue.h"
#include "platform/time/time.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/executor/guarded.h"
#include "tool/executor/tasks/task_record.h"

namespace quarn::executor {

using TaskCancel = std::function<void()>;
using TaskDone = std::shared_ptr<platform::Event>;

// What a stop changed, for the caller to act on with the lock released.
struct TaskStopStep {
  bool Found = false;
  TaskRecord Snapshot;
  TaskCancel Cancel;                                       // absent unless it was running
  TaskDone Done;                                           // the run's done signal, if any
  std::optional<protocol::TaskNotificationEvent> Notify;  // the one "stopped" notification
};

// What the end of a run changed: nothing when the run was stopped first.
struct TaskFinishStep {
  bool Applied = false;
  TaskRecord Snapshot;
  std::optional<protocol::TaskNotificationEvent> Notify;
};

struct TaskState {
  std::map<std::string, TaskRecord, std::less<>> Tasks;
  std::map<std::string, TaskCancel, std::less<>> Cancels;
  std::map<std::string, TaskDone, std::less<>> Done;
  int64_t NextID = 0;          // the one counter of "prefix-N" ids
  int64_t NextTaskListID = 0;  // the last task-list number handed out
  jsonvalue::List Todos;
  std::map<std::string, jsonvalue::List, std::less<>> TodosByKey;

  // Stores a copy of |task|.
  void put(const std::string& id, const TaskRecord& task);
  // Removes the record and every reference to it in dependency lists; the
  // record as it was, when there was one.
  std::optional<TaskRecord> erase(std::string_view id);
  // Copies that share nothing with the store.
  std::optional<TaskRecord> snapshot(std::string_view id) const;
  // Every record but the internal ones, in no defined order.
  std::vector<TaskRecord> visibleTasks() const;
  std::optional<TaskRecord> markNotified(std::string_view id);
  tasklist::UpdateState applyUpdate(const tasklist::UpdateSpec& spec);
  bool addBlocks(std::string_view id, const std::vector<std::string>& others);
  bool addBlockedBy(std::string_view id, const std::vector<std::string>& others);
  void removeDependencyReferences(std::string_view id);
  // Removes every task-list item with its dependency references.
  void removeTaskListItems();
  // Stores |record| as an internal "plan_verification" record and sets
  // "id", "type" and "_internal" on |record| itself.
  void recordPlanVerification(TaskRecord& record);
  // A "running" record becomes "killed"; any other is returned unchanged.
  // |notify|: whether a notification handler would receive the event.
  TaskStopStep stop(std::string_view id, platform::Time now, bool notify);
  // The end of a run: |completion| is merged into a record that is still
  // "running" and its Cancels and Done entries go; a record stopped first
  // keeps what the stop wrote. The notification is built only when
  // |notify| and the record was not notified, and "notified" is set in the
  // same step, so a run is announced at most once.
  TaskFinishStep finishRun(std::string_view id, const TaskRecord& completion, platform::Time now, bool notify);
  std::vector<std::string> deliverMessage(std::string_view target, std::string_view message,
                                          std::string_view summary, std::string_view timestamp);
  std::string nextTaskListID();
  // The todo list of |key| (empty: the main list), a deep copy.
  jsonvalue::List todos(std::string_view key) const;
  void storeTodos(std::string_view key, const jsonvalue::List& todos);

 private:
  std::string findMessageTarget(std::string_view target) const;
  bool queueMessage(TaskRecord& task, std::string_view message, std::string_view summary,
                    std::string_view timestamp);
};

// The session's task state and the one lock over it, shared by the executor
// and the background runs it starts. Each step holds the lock for its state
// change only: persistence, events, handlers, cancels and waits run with it
// released.
using TaskStore = Guarded<TaskState>;

// Ids.
// prefix ("task" when blank) + "-" + 32 hex digits.
std::string newRandomTaskID(std::string_view prefix);
// |prefix| followed by 8 characters of [0-9a-z]; not checked against the
// session's tasks.
std::string newTSTaskID(char prefix);

// The whole restore on |state|: task-list items are replaced by what the
// messages carry; background tasks stay.
void restoreTaskList(TaskState& state, const std::vector<protocol::ReceivedMessage>& messages);

}  // namespace quarn::executor
