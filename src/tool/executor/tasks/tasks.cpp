// The operations of the session's tasks: a state step under the store's
// lock, then persistence and events with it released.

#include "tool/executor/tasks/tasks.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/agent_persistence.h"

namespace quarn::executor {

namespace {

// Caps how long stop() blocks its caller on the run's done signal. A run that needs longer does
// not hold up the notification, the update and the persisting that follow.
constexpr auto kStopWait = std::chrono::seconds(1);

}  // namespace

// The sinks are set without the store's lock and read without it everywhere else, so this must
// finish before another thread uses the object.
void Tasks::connect(Sinks sinks) {
  sinks_ = std::move(sinks);
  if (!sinks_.Persistence) return;
  auto restored = sinks_.Persistence->Restore();
  auto tasks = store_->lock();
  // Writes the map directly instead of calling put(), so restored records are not persisted
  // straight back. A kept record replaces one already stored under the same id.
  for (auto& [id, task] : restored) tasks->Tasks.insert_or_assign(id, TaskRecord::Adopt(std::move(task)));
}

// ---- ids

std::string Tasks::nextID(std::string_view prefix) {
  auto tasks = store_->lock();
  // The counter is raised under the lock, so two callers cannot get the same number. With NextID
  // at 4 and the prefix "skill", the result is "skill-5" and NextID stays at 5.
  return fmt::format("{}-{}", prefix, ++tasks->NextID);
}

std::string Tasks::nextRandomID(std::string_view prefix) {
  auto tasks = store_->lock();
  for (;;) {
    std::string id = newRandomTaskID(prefix);
    // The id is checked, not reserved: it counts as taken only once a record is put under it.
    if (!tasks->Tasks.contains(id)) return id;
  }
}

std::string Tasks::nextTaskListID() { return store_->lock()->nextTaskListID(); }

// ---- records

void Tasks::persist(std::string_view taskID, const jsonvalue::Object& record) const {
  if (sinks_.Persistence) sinks_.Persistence->Persist(taskID, record);
}

void Tasks::put(const std::string& taskID, const jsonvalue::Object& task) {
  jsonvalue::Object snapshot;
  {
    auto tasks = store_->lock();
    tasks->put(taskID, TaskRecord::Adopt(task));
    // Copies the stored form while the lock is still held, so persist() below needs no access to
    // the store and writes the record as stored, not the argument as passed.
    snapshot = tasks->Tasks.find(taskID)->second.ToMap();
  }
  persist(taskID, snapshot);
}

void Tasks::remove(std::string_view taskID) {
  // The guard is a temporary that ends with this statement, so Remove() below already runs
  // unlocked. The erased record is kept because Remove() needs its contents; an unknown id yields
  // nothing and is not passed on.
  std::optional<TaskRecord> before = store_->lock()->erase(taskID);
  if (before && sinks_.Persistence) sinks_.Persistence->Remove(taskID, before->storedForm());
}

std::optional<jsonvalue::Object> Tasks::snapshot(std::string_view taskID) const {
  // A const method still reaches a non-const store through the shared pointer; as_const picks the
  // lock that gives a read-only view.
  auto tasks = std::as_const(*store_).lock();
  auto it = tasks->Tasks.find(taskID);
  if (it == tasks->Tasks.end()) return std::nullopt;
  return it->second.ToMap();
}

std::vector<jsonvalue::Object> Tasks::visible() const {
  std::vector<jsonvalue::Object> out;
  for (const TaskRecord& task : std::as_const(*store_).lock()->visibleTasks()) out.push_back(task.storedForm());
  return out;
}

void Tasks::markNotified(std::string_view taskID) {
  std::optional<TaskRecord> snapshot = store_->lock()->markNotified(taskID);
  if (snapshot) persist(taskID, snapshot->storedForm());
}

tasklist::UpdateState Tasks::applyUpdate(const tasklist::UpdateSpec& spec) {
  std::optional<TaskRecord> before;
  std::optional<TaskRecord> after;
  tasklist::UpdateState state;
  {
    auto tasks = store_->lock();
    // Both copies are taken under the same lock as the update, so no other change can slip in
    // between. The earlier one is needed for a deletion, when the store no longer has the record
    // to hand to Remove().
    before = tasks->snapshot(spec.ID);
    state = tasks->applyUpdate(spec);
    after = tasks->snapshot(spec.ID);
  }
  if (state.Deleted && before) {
    if (sinks_.Persistence) sinks_.Persistence->Remove(spec.ID, before->storedForm());
  } else if (after) {
    persist(spec.ID, after->storedForm());
  }
  return state;
}

void Tasks::recordPlanVerification(jsonvalue::Object& record) {
  TaskRecord verification = TaskRecord::Adopt(record);
  // The step works on the adopted copy, which then replaces the caller's object as a whole.
  store_->lock()->recordPlanVerification(verification);
  record = verification.storedForm();
}

void Tasks::restoreTaskList(const std::vector<protocol::ReceivedMessage>& messages) {
  auto tasks = store_->lock();
  // The qualifier is needed: the bare name would find this member function instead of the free
  // one.
  executor::restoreTaskList(*tasks, messages);
}

// ---- events

void Tasks::notify(const platform::Context& ctx, const protocol::TaskNotificationEvent& event) const {
  if (sinks_.Notify) sinks_.Notify(ctx, event);
}

void Tasks::emitUpdated(const platform::Context& ctx, std::string_view taskID, const jsonvalue::Object& patch,
                        const jsonvalue::Object& snapshot) const {
  const std::string id = platform::TrimSpace(taskID);
  // The id is tested and sent trimmed, so " t-1 " goes out as "t-1" and a blank id sends nothing.
  if (!sinks_.Updated || id.empty() || patch.empty()) return;
  sinks_.Updated(ctx, protocol::TaskUpdatedEvent{.Additional = taskUpdateAdditional(snapshot),
                                                 .Patch = jsonvalue::CloneMap(patch),
                                                 .TaskID = id});
}

std::optional<jsonvalue::Object> Tasks::stop(const platform::Context& ctx, std::string_view taskID) {
  // Only the state step runs under the lock. The run ends through finishRun(), which takes the
  // same lock, so cancelling and waiting with it held would keep the run from ending until the
  // wait ran out.
  TaskStopStep step = store_->lock()->stop(taskID, platform::Now(), notifies());
  if (!step.Found) return std::nullopt;
  if (step.Cancel) step.Cancel();
  // The wait does not follow the caller's context: a stop always gives the
  // run its second to end.
  if (step.Done) step.Done->WaitFor(kStopWait);
  if (step.Notify) notify(ctx, *step.Notify);
  const jsonvalue::Object& snapshot = step.Snapshot.storedForm();
  // The update goes out only when the record ended up killed, while the record is persisted below
  // in either case.
  if (step.Snapshot.status() == kTaskStatusKilled) emitUpdated(ctx, taskID, taskUpdatedPatchForSnapshot(snapshot), snapshot);
  persist(taskID, snapshot);
  return snapshot;
}

bool Tasks::finishRun(const platform::Context& ctx, std::string_view taskID, const jsonvalue::Object& completion) {
  TaskFinishStep step = store_->lock()->finishRun(taskID, TaskRecord::Adopt(completion), platform::Now(), notifies());
  // A run whose end was not applied, such as one that a stop ended first, sends no event and
  // writes nothing, so the end is not reported twice.
  if (!step.Applied) return false;
  const jsonvalue::Object& snapshot = step.Snapshot.storedForm();
  emitUpdated(ctx, taskID, taskUpdatedPatchForSnapshot(snapshot), snapshot);
  if (step.Notify) notify(ctx, *step.Notify);
  persist(taskID, snapshot);
  return true;
}

std::vector<std::string> Tasks::deliver(std::string_view target, std::string_view message, std::string_view summary,
                                        std::string_view timestamp) {
  std::vector<std::string> receivers;
  std::vector<jsonvalue::Object> snapshots;
  {
    auto tasks = store_->lock();
    receivers = tasks->deliverMessage(target, message, summary, timestamp);
    // Copied under the lock of the delivery and in the order of the receivers, so that index i
    // below pairs an id with its own record.
    for (const std::string& id : receivers) snapshots.push_back(tasks->Tasks.find(id)->second.ToMap());
  }
  for (size_t i = 0; i < receivers.size(); ++i) persist(receivers[i], snapshots[i]);
  return receivers;
}

bool Tasks::runActive(std::string_view taskID) const { return lock()->Done.contains(taskID); }

}  // namespace quarn::executor
