#pragma once

// The session's tasks: the store shared with the background runs and the
// operations on it that persist a change and send its events. Each
// operation holds the store's lock for its state step only; persistence
// and handlers run with it released.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/executor/tasks/task_store.h"
#include "tool/tool.h"

namespace quarn::executor {

class AgentTaskRestorer;

class Tasks {
 public:
  // Where changes go: the kept files and the host's handlers.
  struct Sinks {
    std::shared_ptr<AgentTaskRestorer> Persistence;
    tool::TaskNotificationHandler Notify;
    tool::TaskUpdatedHandler Updated;
  };
  // Once, while the executor is built: the kept records join the store
  // before any other step can see it, with no event or hook.
  void connect(Sinks sinks);

  // The store itself, for a step over several records (the background
  // runs share it).
  const std::shared_ptr<TaskStore>& store() const { return store_; }
  TaskStore::Guard<TaskState> lock() { return store_->lock(); }
  TaskStore::Guard<const TaskState> lock() const { return std::as_const(*store_).lock(); }

  // Ids: "prefix-N" from the session's counter; prefix-random, unused in
  // the store; the next task-list number.
  std::string nextID(std::string_view prefix);
  std::string nextRandomID(std::string_view prefix);
  std::string nextTaskListID();

  void put(const std::string& taskID, const jsonvalue::Object& task);
  void remove(std::string_view taskID);
  std::optional<jsonvalue::Object> snapshot(std::string_view taskID) const;
  // Copies of the records the model may see (internal ones left out), in
  // no defined order.
  std::vector<jsonvalue::Object> visible() const;
  void markNotified(std::string_view taskID);
  tasklist::UpdateState applyUpdate(const tasklist::UpdateSpec& spec);
  // Stores a verification as an internal task record and adds "id", "type"
  // and "_internal" to |record| itself.
  void recordPlanVerification(jsonvalue::Object& record);
  // Replaces the task-list items by those the conversation's task calls and
  // reminders carry; no hook, event or persistence.
  void restoreTaskList(const std::vector<protocol::ReceivedMessage>& messages);

  // A record's change reaches the kept files.
  void persist(std::string_view taskID, const jsonvalue::Object& record) const;
  bool notifies() const { return static_cast<bool>(sinks_.Notify); }
  void notify(const platform::Context& ctx, const protocol::TaskNotificationEvent& event) const;
  // A "task_updated" event, when there is a handler, an id and a patch.
  void emitUpdated(const platform::Context& ctx, std::string_view taskID, const jsonvalue::Object& patch,
                   const jsonvalue::Object& snapshot) const;

  // Stops a running task: cancels its run, waits at most 1 s for it to end
  // (not bound by |ctx|), then sends the notification and the task update.
  // The task's record after the stop; nullopt when no task has the id.
  std::optional<jsonvalue::Object> stop(const platform::Context& ctx, std::string_view taskID);
  // Ends the active run of a task with |completion|, unless a stop ended it
  // first; sends the task update and the notification of the end.
  bool finishRun(const platform::Context& ctx, std::string_view taskID, const jsonvalue::Object& completion);
  // The ids that received the message: "*" is every task, else the task
  // whose key, "id", "agent_id" or "name" is the trimmed target.
  std::vector<std::string> deliver(std::string_view target, std::string_view message, std::string_view summary,
                                   std::string_view timestamp);
  // Whether a run of the task has not ended yet (its done entry is there).
  bool runActive(std::string_view taskID) const;

 private:
  std::shared_ptr<TaskStore> store_ = std::make_shared<TaskStore>();
  Sinks sinks_;
};

}  // namespace quarn::executor
