// Task records, their ids and events, and the state steps of the task store.

#include "tool/executor/tasks/task_store.h"
#include "tool/executor/tasks/task_store_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/tasklist/details.h"

namespace quarn::executor {

namespace {

// Carries out the state steps over one set of maps: records by id, plus the cancel and done
// entries of runs. A run ends through stop or finishRun; whichever finds the record still running
// settles its status, and the effects go back in a step struct for the caller to act on. A
// dependency is stored twice, as "blocks" on one record and "blockedBy" on the other, so edits
// touch both. Restore walks the conversation in order, remembers task calls by id and replays them
// when their results confirm them. No step takes a lock itself; the caller must hold it.
constexpr std::string_view kInternalKey = "_internal";
constexpr std::string_view kTaskReminder = "task_reminder";

std::string textOf(const jsonvalue::Value& v) { return jsonvalue::StringValueLenient(v); }
std::string trimmedText(const jsonvalue::Value& v) { return platform::TrimSpace(textOf(v)); }

jsonvalue::List stringList(const std::vector<std::string>& texts) {
  jsonvalue::List out = jsonvalue::List::New(texts.size());
  for (const std::string& s : texts) out.Append(jsonvalue::Value(std::string_view(s)));
  return out;
}

// Adds |value| (trimmed) to the list under |key| unless it is blank or there.
bool addToList(jsonvalue::Object& task, std::string_view key, std::string_view value) {
  std::string v = platform::TrimSpace(value);
  // False means the list did not grow, for a blank as for a duplicate; applyUpdate relies on this
  // to report just real changes.
  if (v.empty()) return false;
  std::vector<std::string> list = tasklist::TaskStringList(task.Get(key));
  if (std::find(list.begin(), list.end(), v) != list.end()) return false;
  list.push_back(std::move(v));
  task.Set(key, stringList(list));
  return true;
}

// Drops every element equal to |value|; writes the list back only then.
void removeFromList(jsonvalue::Object& task, std::string_view key, std::string_view value) {
  std::vector<std::string> list = tasklist::TaskStringList(task.Get(key));
  // std::remove only shifts the kept elements forward and returns their new end; the leftover tail
  // goes with the erase below.
  auto end = std::remove(list.begin(), list.end(), value);
  if (end == list.end()) return;
  list.erase(end, list.end());
  task.Set(key, stringList(list));
}

// Accepts a string that is a decimal number from start to end. "+12" gives 12 and "-3" gives -3,
// while "12a", "" and a number too large for int64_t give nullopt. The plus is cut off first
// because from_chars does not take one.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

}  // namespace

// ---- ids

std::string newRandomTaskID(std::string_view prefix) {
  std::string p = platform::TrimSpace(prefix);
  if (p.empty()) p = "task";
  return platform::UniqueLongID(p + "-");
}

// Maps each of 8 bytes to a character by its remainder modulo 36: byte 200 leaves 20, which is
// 'k'.
std::string newTSTaskID(char prefix) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<uint8_t, 8> bytes{};
  platform::UniqueBytes(bytes);
  std::string out(1, prefix);
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// Takes the larger of the counter and the highest numeric id in the store, then adds one. With
// keys "2", "7" and "verify-plan-1" and a counter of 5, the answer is "8". Keys that are not
// numbers are passed over, and negative ones lose to the counter.
std::string TaskState::nextTaskListID() {
  int64_t n = NextTaskListID;
  for (const auto& [key, task] : Tasks) {
    // A restored transcript may name the largest number there is; nothing
    // comes after it, so it does not count (the next number would overflow).
    if (auto v = parseDecimal(key); v && *v < std::numeric_limits<int64_t>::max()) n = std::max(n, *v);
  }
  // The counter keeps the number even if its task is deleted later, so a deleted highest id is not
  // handed out again.
  NextTaskListID = n + 1;
  return std::to_string(n + 1);
}

// An unknown key gives an empty list and leaves no entry behind.
jsonvalue::List TaskState::todos(std::string_view key) const {
  if (key.empty()) return jsonvalue::CloneAnySlice(Todos);
  auto it = TodosByKey.find(key);
  if (it == TodosByKey.end()) return jsonvalue::List{};
  return jsonvalue::CloneAnySlice(it->second);
}

// Replaces the whole list under the key rather than merging into it. The copy is what gets stored,
// so the caller keeps its own list.
void TaskState::storeTodos(std::string_view key, const jsonvalue::List& todos) {
  jsonvalue::List copy = jsonvalue::CloneAnySlice(todos);
  if (key.empty()) {
    Todos = std::move(copy);
  } else {
    TodosByKey.insert_or_assign(std::string(key), std::move(copy));
  }
}

// ---- store steps

void TaskState::put(const std::string& id, const TaskRecord& task) { Tasks.insert_or_assign(id, task.clone()); }

std::optional<TaskRecord> TaskState::erase(std::string_view id) {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  // Moved out before the references are dropped, so the returned record still has its own
  // dependency lists.
  TaskRecord before = std::move(it->second);
  // A copy, because the map's key dies with the entry and |id| may be a view into it; the cleanup
  // below still needs the text.
  const std::string key = it->first;
  Tasks.erase(it);
  removeDependencyReferences(key);
  return before;
}

std::optional<TaskRecord> TaskState::snapshot(std::string_view id) const {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  return it->second.clone();
}

std::vector<TaskRecord> TaskState::visibleTasks() const {
  std::vector<TaskRecord> out;
  out.reserve(Tasks.size());
  for (const auto& [id, task] : Tasks) {
    if (!task.internal()) out.push_back(task.clone());
  }
  return out;
}

// Sets the flag whatever the status is and builds no event. The copy is taken afterwards, so it
// already shows the flag.
std::optional<TaskRecord> TaskState::markNotified(std::string_view id) {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  it->second.setNotified(true);
  return it->second.clone();
}

// Writes each edge on both records. With tasks 1, 2 and 3, addBlocks("1", {"2", " 3 ", "1", "9"})
// gives task 1 blocks [2, 3] and tasks 2 and 3 blockedBy [1]; the task itself and the unknown "9"
// are skipped. Returns true when at least one list grew.
bool TaskState::addBlocks(std::string_view id, const std::vector<std::string>& others) {
  auto self = Tasks.find(id);
  if (self == Tasks.end()) return false;
  bool grew = false;
  for (const std::string& raw : others) {
    std::string other = platform::TrimSpace(raw);
    if (other.empty() || other == id) continue;
    auto it = Tasks.find(other);
    if (it == Tasks.end()) continue;
    // The single | evaluates both operands. Written as grew || addToList(...), the write would be
    // skipped as soon as one list had grown.
    grew = addToList(self->second.editStoredForm(), "blocks", other) | grew;
    grew = addToList(it->second.editStoredForm(), "blockedBy", id) | grew;
  }
  return grew;
}

// The mirror of addBlocks: addBlockedBy("3", {"1"}) records the same edge as addBlocks("1",
// {"3"}). Here |id| goes into the other record's "blocks" and the other id into this record's
// "blockedBy".
bool TaskState::addBlockedBy(std::string_view id, const std::vector<std::string>& others) {
  auto self = Tasks.find(id);
  if (self == Tasks.end()) return false;
  bool grew = false;
  for (const std::string& raw : others) {
    std::string other = platform::TrimSpace(raw);
    if (other.empty() || other == id) continue;
    auto it = Tasks.find(other);
    if (it == Tasks.end()) continue;
    grew = addToList(it->second.editStoredForm(), "blocks", id) | grew;
    grew = addToList(self->second.editStoredForm(), "blockedBy", other) | grew;
  }
  return grew;
}

// Scans all records and does not need |id| to be in the store, so callers erase the record first.
// They must pass a copy of the id, not a view into the erased key.
void TaskState::removeDependencyReferences(std::string_view id) {
  for (auto& [key, task] : Tasks) {
    removeFromList(task.editStoredForm(), "blocks", id);
    removeFromList(task.editStoredForm(), "blockedBy", id);
  }
}

void TaskState::removeTaskListItems() {
  std::vector<std::string> removed;
  for (auto it = Tasks.begin(); it != Tasks.end();) {
    if (it->second.isTaskListItem()) {
      removed.push_back(it->first);
      // erase returns the following iterator; stepping on from the erased one would be undefined
      // behaviour.
      it = Tasks.erase(it);
    } else {
      ++it;
    }
  }
  // Done after the sweep, so the lists of the records that stay are cleaned too. NextTaskListID is
  // left alone, and numbering goes on from where it was.
  for (const std::string& id : removed) removeDependencyReferences(id);
}

// Applies one update in a fixed order: deletion, text fields, metadata, status, then dependencies.
// An unknown id, or a record that is not a task-list item, returns the state as constructed. With
// status "pending" and a given " completed ", UpdatedFields gets "status" and StatusChange runs
// from "pending" to "completed".
tasklist::UpdateState TaskState::applyUpdate(const tasklist::UpdateSpec& spec) {
  tasklist::UpdateState state;
  auto it = Tasks.find(spec.ID);
  if (it == Tasks.end() || !it->second.isTaskListItem()) return state;
  // Copied before any edit, so that StatusChange can still name the old status.
  const std::string current = it->second.currentStatus();
  state.Exists = true;
  // Deletion wins over the rest of the update: other fields given with it are ignored, and Task is
  // not filled in.
  if (spec.StatusOK && platform::TrimSpace(spec.Status) == tasklist::kStatusDeleted) {
    const std::string id = it->first;
    Tasks.erase(it);
    removeDependencyReferences(id);
    state.Deleted = true;
    state.StatusChange = jsonvalue::Object{{"from", current}, {"to", tasklist::kStatusDeleted}};
    return state;
  }
  jsonvalue::Object& task = it->second.editStoredForm();
  struct TextField {
    std::string_view key;
    // A reference into |spec|, which outlives the loop, so no text is copied to build the table.
    const std::string& value;
    bool given;
  };
  for (const TextField& f : {TextField{"subject", spec.Subject, spec.SubjectOK},
                             TextField{"description", spec.Description, spec.DescriptionOK},
                             TextField{"activeForm", spec.ActiveForm, spec.ActiveFormOK},
                             TextField{"owner", spec.Owner, spec.OwnerOK}}) {
    // A field given with the value it already has is neither written nor reported.
    if (!f.given || textOf(task.Get(f.key)) == f.value) continue;
    task.Set(f.key, f.value);
    state.UpdatedFields.emplace_back(f.key);
  }
  if (spec.MetadataOK) {
    // Unlike the text fields, metadata is written and reported whenever it is given, without a
    // comparison.
    task.Set("metadata", tasklist::MergeTaskMetadata(task, spec.Metadata));
    state.UpdatedFields.emplace_back("metadata");
  }
  if (spec.StatusOK) {
    std::string status = platform::TrimSpace(spec.Status);
    // A blank status, or one equal to the current status, is no change.
    if (!status.empty() && status != current) {
      task.Set("status", status);
      state.UpdatedFields.emplace_back("status");
      state.StatusChange = jsonvalue::Object{{"from", current}, {"to", status}};
    }
  }
  const std::string id = it->first;
  if (addBlocks(id, spec.AddBlocks)) state.UpdatedFields.emplace_back("blocks");
  if (addBlockedBy(id, spec.AddBlockedBy)) state.UpdatedFields.emplace_back("blockedBy");
  // Read last, so the details include the fields and dependency edges written above. The lookup
  // succeeds because none of the steps since the first find removes a record.
  state.Task = tasklist::TaskDetails(Tasks.find(id)->second.storedForm());
  return state;
}

void TaskState::recordPlanVerification(TaskRecord& verification) {
  jsonvalue::Object& record = verification.editStoredForm();
  // An id that is not a string counts as blank and is replaced by a generated one.
  std::string id = platform::TrimSpace(record.Get("id").IsString() ? record.Get("id").AsString() : "");
  if (id.empty()) {
    // The next free number: counting the records would hand out the id of
    // an earlier verification again after a deletion and overwrite it.
    for (size_t n = Tasks.size() + 1;; ++n) {
      id = fmt::format("verify-plan-{}", n);
      // The count is just a starting point. After verify-plan-1 to 3 were stored and the first was
      // deleted, two records remain: n starts at 3, which is taken, and 4 is used.
      if (!Tasks.contains(id)) break;
    }
  }
  record.Set("id", id);
  record.Set("type", "plan_verification");
  record.Set(kInternalKey, true);
  // A given id that is already in the store has its record replaced. The clone keeps later edits
  // of the caller's record out of the store.
  Tasks.insert_or_assign(id, verification.clone());
}

TaskStopStep TaskState::stop(std::string_view id, platform::Time now, bool notify) {
  TaskStopStep step;
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return step;
  step.Found = true;
  // Looked up before the status check, so a caller can get the signal of a run that was stopped
  // but has not finished yet. The entry stays until finishRun removes it; the shared pointer keeps
  // the event alive past that.
  if (auto done = Done.find(id); done != Done.end()) step.Done = done->second;
  TaskRecord& record = it->second;
  if (!record.running()) {
    step.Snapshot = record.clone();
    return step;
  }
  // Moving the callback out and erasing its entry means it is handed out once; a second stop finds
  // none.
  if (auto cancel = Cancels.find(id); cancel != Cancels.end()) {
    step.Cancel = std::move(cancel->second);
    Cancels.erase(cancel);
  }
  jsonvalue::Object& task = record.editStoredForm();
  // From here on finishRun sees a record that is not running and leaves this status and result
  // alone.
  task.Set("status", kTaskStatusKilled);
  task.Set("result", "Task stopped");
  markTaskEnded(task, now);
  record.clearActiveRunID();
  const std::string type = record.type();
  // Other types get neither the event nor the flag here. The event comes before setNotified
  // because its condition reads that flag, and the flag is set even when |notify| is false.
  if (type == "local_shell" || type == "local_bash" || type == "local_agent") {
    if (notify && !record.notified()) step.Notify = taskNotificationEvent(it->first, "stopped", task);
    record.setNotified(true);
  }
  step.Snapshot = record.clone();
  return step;
}

TaskFinishStep TaskState::finishRun(std::string_view id, const TaskRecord& completion, platform::Time now,
                                    bool notify) {
  TaskFinishStep step;
  // The run entries go first, so they are dropped even when the record was erased or stopped in
  // the meantime.
  Cancels.erase(std::string(id));
  Done.erase(std::string(id));
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return step;
  TaskRecord& record = it->second;
  // The check and the write are one step: a stop that won the race keeps
  // "killed", and its notification stays the only one.
  if (!record.running()) {
    step.Snapshot = record.clone();
    return step;
  }
  jsonvalue::Object& task = record.editStoredForm();
  // Members of the completion overwrite those of the same name and the rest stay: {status:
  // running, command: x} merged with {status: completed, result: ok} keeps the command and takes
  // the new status and result.
  for (const auto& member : completion.storedForm().Members()) {
    task.Set(member.key, jsonvalue::CloneValue(member.value));
  }
  markTaskEnded(task, now);
  record.clearActiveRunID();
  // Built after the merge, so it reports the final status. There is no filter by type here, unlike
  // in stop.
  if (notify && !record.notified()) step.Notify = taskNotificationEvent(it->first, record.currentStatus(), task);
  record.setNotified(true);
  step.Applied = true;
  step.Snapshot = record.clone();
  return step;
}

// Checks the id and the other names a record answers to in one pass in key order, so the first
// record that matches either way is taken. An empty result means there was no match.
std::string TaskState::findMessageTarget(std::string_view target) const {
  const std::string want = platform::TrimSpace(target);
  for (const auto& [key, task] : Tasks) {
    if (key == want || task.answersTo(want)) return key;
  }
  return "";
}

bool TaskState::queueMessage(TaskRecord& record, std::string_view message, std::string_view summary,
                             std::string_view timestamp) {
  // The one refusal; deliverMessage then leaves this record out of the receivers.
  if (record.status() == tasklist::kStatusDeleted) return false;
  jsonvalue::Object& task = record.editStoredForm();
  jsonvalue::List pending = jsonvalue::SliceValue(task.Get("pending_messages"));
  if (pending.IsNull()) pending = jsonvalue::List::New();
  pending.Append(jsonvalue::Value(message));
  task.Set("pending_messages", std::move(pending));
  // For a "local_agent" the text waits in "pending_messages" alone. Other types also get a user
  // entry in "messages", which carries the summary and timestamp that the pending list lacks.
  if (record.type() != "local_agent") {
    jsonvalue::List messages = jsonvalue::SliceValue(task.Get("messages"));
    if (messages.IsNull()) messages = jsonvalue::List::New();
    messages.Append(jsonvalue::Object{{"type", "user"},
                                      {"message", jsonvalue::Object{{"role", "user"}, {"content", message}}},
                                      {"summary", summary},
                                      {"timestamp", timestamp}});
    task.Set("messages", std::move(messages));
  }
  return true;
}

// Returns the ids that took the message, so an empty result means nobody did. The "*" is compared
// untrimmed and addresses all records but deleted ones; other targets reach at most one.
std::vector<std::string> TaskState::deliverMessage(std::string_view target, std::string_view message,
                                                   std::string_view summary, std::string_view timestamp) {
  std::vector<std::string> receivers;
  if (target == "*") {
    // The map's order is ascending byte order of the ids.
    for (auto& [id, task] : Tasks) {
      if (queueMessage(task, message, summary, timestamp)) receivers.push_back(id);
    }
    return receivers;
  }
  const std::string key = findMessageTarget(target);
  if (key.empty()) return receivers;
  if (queueMessage(Tasks.find(key)->second, message, summary, timestamp)) receivers.push_back(key);
  return receivers;
}

// ---- restore

void collectRestoredTaskCalls(restoredTaskCalls& calls, const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (assistant == nullptr) return;
  for (const auto& block : assistant->Message.Content) {
    const auto* use = block.Get<protocol::ToolUseBlock>();
    // replayRestoredTaskResults treats a call that is not "TaskCreate" as an update, so no third
    // tool name may get into the map.
    if (use == nullptr || (use->Name != "TaskCreate" && use->Name != "TaskUpdate")) continue;
    std::string id = platform::TrimSpace(use->ID);
    if (id.empty()) continue;
    // If an id occurs twice, the later call replaces the earlier one.
    calls.insert_or_assign(std::move(id), RestoredTaskCall{use->Name, use->InputMap()});
  }
}

void restoreTaskListSnapshot(TaskState& state, const protocol::ReceivedMessage& message) {
  const auto* attachment = message.Attachment();
  if (attachment == nullptr || platform::TrimSpace(attachment->Type) != kTaskReminder) return;
  // The reminder carries the full list, so it replaces what was replayed up to this point instead
  // of adding to it.
  state.removeTaskListItems();
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(attachment->Content).Items()) {
    const jsonvalue::Object task = item.IsObject() ? item.AsObject() : jsonvalue::Object::New();
    // The details serve as a filter only; what gets stored is the whole item, with members the
    // details may not show.
    if (!tasklist::TaskListDetails(task).has_value()) continue;
    state.put(platform::TrimSpace(task.Get("id").AsString()), TaskRecord::Adopt(task));
  }
}

// Prefers the id in the structured output and falls back to the result text. In "Task #12 created
// successfully" the prefix is 6 characters long and the second phrase starts at 8, which leaves
// "12". An empty return means no id was found.
std::string restoredTaskCreateID(const jsonvalue::Object& structured, const protocol::ToolResultBlock& block) {
  const jsonvalue::Value& task = structured.Get("task");
  if (task.IsObject() && !task.AsObject().empty()) {
    if (std::string id = trimmedText(task.AsObject().Get("id")); !id.empty()) return id;
  }
  constexpr std::string_view kPrefix = "Task #";
  constexpr std::string_view kCreated = " created successfully";
  auto content = block.ContentString();
  if (!content || !content->starts_with(kPrefix)) return "";
  const size_t at = content->find(kCreated, kPrefix.size());
  // At least one character must stand between the two phrases; "Task # created successfully"
  // matches at 6 and is turned down.
  if (at == std::string::npos || at < kPrefix.size() + 1) return "";
  return platform::TrimSpace(std::string_view(*content).substr(kPrefix.size(), at - kPrefix.size()));
}

bool restoredTaskUpdateSucceeded(const jsonvalue::Object& structured, std::string_view taskID,
                                 const protocol::ToolResultBlock& block) {
  // When the structured output has "success", it alone decides, and a value that is not a boolean
  // counts as failure.
  if (const jsonvalue::Value* success = structured.Find("success")) return success->IsBool() && success->AsBool();
  auto content = block.ContentString();
  // The trailing space ends the number, so that id "1" does not match a text about task #12.
  return content && content->starts_with("Updated task #" + std::string(taskID) + " ");
}

void replayRestoredTaskResults(TaskState& state, const restoredTaskCalls& calls,
                               const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (user == nullptr) return;
  for (const auto& block : user->Message.Content) {
    const auto* result = block.Get<protocol::ToolResultBlock>();
    // A failed call changed nothing, so it is not replayed.
    if (result == nullptr || result->IsError) continue;
    auto call = calls.find(platform::TrimSpace(result->ToolUseID));
    if (call == calls.end()) continue;
    const jsonvalue::Value structuredValue = result->RawPayload().Get("structured_output");
    const jsonvalue::Object structured =
        structuredValue.IsObject() ? structuredValue.AsObject() : jsonvalue::Object::New();
    if (call->second.Name == "TaskCreate") {
      // The id comes from the result, while the task's content comes from the input of the
      // remembered call.
      const std::string id = restoredTaskCreateID(structured, *result);
      if (auto task = tasklist::TaskFromCreateInput(call->second.Input, id)) state.put(id, TaskRecord::Adopt(*task));
    } else {
      auto spec = tasklist::parseTaskUpdateInput(call->second.Input);
      if (spec && restoredTaskUpdateSucceeded(structured, spec->ID, *result)) state.applyUpdate(*spec);
    }
  }
}

void restoreTaskList(TaskState& state, const std::vector<protocol::ReceivedMessage>& messages) {
  // An empty conversation leaves the present task list as it is rather than clearing it.
  if (messages.empty()) return;
  state.removeTaskListItems();
  restoredTaskCalls calls;
  // Message order matters: a call must be collected before its result arrives, and a later
  // reminder overrides earlier replays.
  for (const protocol::ReceivedMessage& message : messages) {
    if (message.Type == protocol::kMessageAssistant) {
      collectRestoredTaskCalls(calls, message);
    } else if (message.Type == protocol::kMessageAttachment) {
      restoreTaskListSnapshot(state, message);
    } else if (message.Type == protocol::kMessageUser) {
      replayRestoredTaskResults(state, calls, message);
    }
  }
}

}  // namespace quarn::executor
