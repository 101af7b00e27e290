#pragma once

// One record of the session's task store and the events made from it.
//
// A record's stored form is a JSON object: the files of kept agent tasks,
// the task tools' results and the host's task events carry it as its
// builder wrote it, keys in their order, and each kind of task (a task-list
// item, a shell run, an agent run, a plan verification) brings keys of its
// own. So TaskRecord keeps that form whole and answers the store's own
// questions (status, kind, notification, run) by name; ToMap hands out a
// copy where the record is stored or emitted, and the owners of a kind's
// own keys (the agent runs) read and change the stored form in place.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/time/time.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/events.h"

namespace quarn::executor {

inline constexpr std::string_view kTaskStatusRunning = "running";
inline constexpr std::string_view kTaskStatusKilled = "killed";

class TaskRecord {
 public:
  TaskRecord() = default;
  // A record of its stored form, copied deep.
  static TaskRecord FromMap(const jsonvalue::Object& stored);
  // A record of its stored form as it is, its nodes shared with the
  // caller's until either changes (a record the store copies anyway).
  static TaskRecord Adopt(jsonvalue::Object stored) { return TaskRecord(std::move(stored)); }
  // A deep copy of the stored form.
  jsonvalue::Object ToMap() const;
  // A record that shares nothing with this one.
  TaskRecord clone() const;

  // The stored form itself, for the owners of a kind's own keys.
  const jsonvalue::Object& storedForm() const { return stored_; }
  jsonvalue::Object& editStoredForm() { return stored_; }

  bool empty() const { return stored_.IsNull() || stored_.empty(); }
  std::string type() const;    // trimmed
  std::string status() const;  // trimmed, blank when absent
  // The status, a blank one counting as "pending".
  std::string currentStatus() const;
  bool running() const { return currentStatus() == kTaskStatusRunning; }
  // "_internal" true at the top level or in "metadata".
  bool internal() const;
  bool isTaskListItem() const;
  bool notified() const;
  void setNotified(bool notified);
  // The run that owns the record now (trimmed); blank when none.
  std::string activeRunID() const;
  void setActiveRunID(std::string_view runID);
  void clearActiveRunID();
  // Whether "id", "agent_id" or "name" is exactly |target|.
  bool answersTo(std::string_view target) const;

 private:
  explicit TaskRecord(jsonvalue::Object stored) : stored_(std::move(stored)) {}
  jsonvalue::Object stored_;
};

// Events of a record's stored form.
void markTaskEnded(jsonvalue::Object& task, platform::Time t);
std::optional<int64_t> taskSnapshotDuration(const jsonvalue::Object& task);
protocol::TaskNotificationEvent taskNotificationEvent(std::string_view id, std::string_view status,
                                                      const jsonvalue::Object& task);
jsonvalue::Object taskNotificationUsage(const jsonvalue::Object& task);  // null when empty
jsonvalue::Object taskUpdateAdditional(const jsonvalue::Object& task);   // null when empty
std::string firstTaskString(std::initializer_list<const jsonvalue::Value*> values);
std::string taskToolUseID(const jsonvalue::Object& task);
jsonvalue::Object taskUpdatedPatchForSnapshot(const jsonvalue::Object& task);  // null when empty

}  // namespace quarn::executor
