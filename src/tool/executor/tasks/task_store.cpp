// Task records, their ids and events, and the state steps of the task store.

#include "tool/executor/tasks/task_store.h"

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

constexpr std::string_view kInternalKey = "_internal";
constexpr std::string_view kTaskReminder = "task_reminder";

std::string textOf(const jsonvalue::Value& v) { return jsonvalue::StringValueLenient(v); }
std::string trimmedText(const jsonvalue::Value& v) { return platform::TrimSpace(textOf(v)); }

bool isTaskListItem(const jsonvalue::Object& task) { return tasklist::TaskListDetails(task).has_value(); }

// The status, a blank one counting as "pending".
std::string currentStatus(const jsonvalue::Object& task) {
  std::string status = trimmedText(task.Get("status"));
  return status.empty() ? std::string(tasklist::kStatusPending) : status;
}

jsonvalue::List stringList(const std::vector<std::string>& texts) {
  jsonvalue::List out = jsonvalue::List::New(texts.size());
  for (const std::string& s : texts) out.Append(jsonvalue::Value(std::string_view(s)));
  return out;
}

// Adds |value| (trimmed) to the list under |key| unless it is blank or there.
bool addToList(jsonvalue::Object& task, std::string_view key, std::string_view value) {
  std::string v = platform::TrimSpace(value);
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
  auto end = std::remove(list.begin(), list.end(), value);
  if (end == list.end()) return;
  list.erase(end, list.end());
  task.Set(key, stringList(list));
}

bool isInternal(const jsonvalue::Object& task) {
  const jsonvalue::Value& top = task.Get(kInternalKey);
  if (top.IsBool() && top.AsBool()) return true;
  const jsonvalue::Value& metadata = task.Get("metadata");
  if (!metadata.IsObject()) return false;
  const jsonvalue::Value& inner = metadata.AsObject().Get(kInternalKey);
  return inner.IsBool() && inner.AsBool();
}

int64_t unixMillis(platform::Time t) { return t.UnixMilli(); }

bool notifiedFlag(const jsonvalue::Object& task) {
  const jsonvalue::Value& v = task.Get("notified");
  return v.IsBool() && v.AsBool();
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// A lenient integer: a number, or a decimal text.
std::optional<int64_t> lenientInt(const jsonvalue::Value& v) {
  if (v.IsAbsent() || v.IsBool() || v.IsObject() || v.IsList()) return std::nullopt;
  if (v.IsString()) return parseDecimal(platform::TrimSpace(v.AsString()));
  return jsonvalue::IntValueLenient(v);
}

}  // namespace

// ---- ids

std::string newRandomTaskID(std::string_view prefix) {
  std::string p = platform::TrimSpace(prefix);
  if (p.empty()) p = "task";
  return platform::UniqueLongID(p + "-");
}

std::string newTSTaskID(char prefix) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<uint8_t, 8> bytes{};
  platform::UniqueBytes(bytes);
  std::string out(1, prefix);
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::string TaskState::nextTaskListID() {
  int64_t n = NextTaskListID;
  for (const auto& [key, task] : Tasks) {
    // A restored transcript may name the largest number there is; nothing
    // comes after it, so it does not count (the next number would overflow).
    if (auto v = parseDecimal(key); v && *v < std::numeric_limits<int64_t>::max()) n = std::max(n, *v);
  }
  NextTaskListID = n + 1;
  return std::to_string(n + 1);
}

jsonvalue::List TaskState::todos(std::string_view key) const {
  if (key.empty()) return jsonvalue::CloneAnySlice(Todos);
  auto it = TodosByKey.find(key);
  if (it == TodosByKey.end()) return jsonvalue::List{};
  return jsonvalue::CloneAnySlice(it->second);
}

void TaskState::storeTodos(std::string_view key, const jsonvalue::List& todos) {
  jsonvalue::List copy = jsonvalue::CloneAnySlice(todos);
  if (key.empty()) {
    Todos = std::move(copy);
  } else {
    TodosByKey.insert_or_assign(std::string(key), std::move(copy));
  }
}

// ---- records and events

void markTaskEnded(jsonvalue::Object& task, platform::Time t) {
  const int64_t end = unixMillis(t);
  task.Set("end_time", jsonvalue::Value::Int64(end));
  const int64_t start = lenientInt(task.Get("start_time")).value_or(0);
  if (start >= 1) task.Set("duration_ms", jsonvalue::Value::Int64(std::max<int64_t>(0, end - start)));
}

std::optional<int64_t> taskSnapshotDuration(const jsonvalue::Object& task) {
  for (std::string_view key : {"duration_ms", "total_duration_ms"}) {
    if (auto v = lenientInt(task.Get(key)); v && *v >= 0) return v;
  }
  return std::nullopt;
}

std::string firstTaskString(std::initializer_list<const jsonvalue::Value*> values) {
  for (const jsonvalue::Value* v : values) {
    if (std::string t = trimmedText(*v); !t.empty()) return t;
  }
  return "";
}

std::string taskToolUseID(const jsonvalue::Object& task) {
  return firstTaskString({&task.Get("tool_use_id"), &task.Get("metadata").AsObject().Get("tool_use_id")});
}

jsonvalue::Object taskNotificationUsage(const jsonvalue::Object& task) {
  jsonvalue::Object usage = jsonvalue::Object::New();
  if (int64_t v = lenientInt(task.Get("total_tokens")).value_or(0); v > 0) usage.Set("total_tokens", v);
  if (int64_t v = lenientInt(task.Get("total_tool_use_count")).value_or(0); v > 0) usage.Set("tool_uses", v);
  if (int64_t v = lenientInt(task.Get("total_duration_ms")).value_or(0); v > 0) {
    usage.Set("duration_ms", v);
  } else if (auto d = taskSnapshotDuration(task)) {
    usage.Set("duration_ms", *d);
  }
  return usage.empty() ? jsonvalue::Object() : usage;
}

jsonvalue::Object taskUpdateAdditional(const jsonvalue::Object& task) {
  jsonvalue::Object out = jsonvalue::Object::New();
  for (std::string_view key :
       {"agent_id", "agent_type", "child_session_id", "description", "model", "name", "parent_task_id"}) {
    if (std::string v = trimmedText(task.Get(key)); !v.empty()) out.Set(key, std::move(v));
  }
  if (std::string type = trimmedText(task.Get("type")); !type.empty()) out.Set("task_type", std::move(type));
  const jsonvalue::Object metadata = task.Get("metadata").AsObject();
  if (std::string path = firstTaskString({&task.Get("transcript_path"), &metadata.Get("transcript_path"),
                                          &metadata.Get("agent_transcript_path"),
                                          &metadata.Get("agentTranscriptPath")});
      !path.empty()) {
    out.Set("transcript_path", std::move(path));
  }
  return out.empty() ? jsonvalue::Object() : out;
}

protocol::TaskNotificationEvent taskNotificationEvent(std::string_view id, std::string_view status,
                                                      const jsonvalue::Object& task) {
  const jsonvalue::Object metadata = task.Get("metadata").AsObject();
  return protocol::TaskNotificationEvent{
      .Additional = taskUpdateAdditional(task),
      .ChildSessionID =
          firstTaskString({&metadata.Get("session_id"), &task.Get("child_session_id"), &task.Get("agent_id")}),
      .OutputFile = trimmedText(task.Get("output_file")),
      .Status = std::string(status),
      .Summary = firstTaskString({&task.Get("description"), &task.Get("subject"), &task.Get("title"),
                                  &task.Get("command"), &task.Get("prompt")}),
      .TaskID = std::string(id),
      .ToolUseID = taskToolUseID(task),
      .Usage = taskNotificationUsage(task),
  };
}

jsonvalue::Object taskUpdatedPatchForSnapshot(const jsonvalue::Object& task) {
  if (task.empty()) return {};
  jsonvalue::Object patch = jsonvalue::Object::New();
  const std::string status = trimmedText(task.Get("status"));
  if (!status.empty()) patch.Set("status", status);
  if (std::string d = trimmedText(task.Get("description")); !d.empty()) patch.Set("description", std::move(d));
  for (std::string_view key : {"start_time", "end_time"}) {
    if (int64_t v = lenientInt(task.Get(key)).value_or(0); v > 0) patch.Set(key, v);
  }
  if (auto d = taskSnapshotDuration(task)) patch.Set("duration_ms", *d);
  if (std::string e = trimmedText(task.Get("error")); !e.empty()) patch.Set("error", std::move(e));
  if (!status.empty() && status != kTaskStatusRunning) patch.Set("is_backgrounded", false);
  return patch.empty() ? jsonvalue::Object() : patch;
}

// ---- store steps

void TaskState::put(const std::string& id, const jsonvalue::Object& task) {
  Tasks.insert_or_assign(id, jsonvalue::CloneMap(task));
}

std::optional<jsonvalue::Object> TaskState::erase(std::string_view id) {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  jsonvalue::Object before = std::move(it->second);
  const std::string key = it->first;
  Tasks.erase(it);
  removeDependencyReferences(key);
  return before;
}

std::optional<jsonvalue::Object> TaskState::snapshot(std::string_view id) const {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  return jsonvalue::CloneMap(it->second);
}

std::vector<jsonvalue::Object> TaskState::visibleTasks() const {
  std::vector<jsonvalue::Object> out;
  out.reserve(Tasks.size());
  for (const auto& [id, task] : Tasks) {
    if (!isInternal(task)) out.push_back(jsonvalue::CloneMap(task));
  }
  return out;
}

std::optional<jsonvalue::Object> TaskState::markNotified(std::string_view id) {
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return std::nullopt;
  it->second.Set("notified", true);
  return jsonvalue::CloneMap(it->second);
}

bool TaskState::addBlocks(std::string_view id, const std::vector<std::string>& others) {
  auto self = Tasks.find(id);
  if (self == Tasks.end()) return false;
  bool grew = false;
  for (const std::string& raw : others) {
    std::string other = platform::TrimSpace(raw);
    if (other.empty() || other == id) continue;
    auto it = Tasks.find(other);
    if (it == Tasks.end()) continue;
    grew = addToList(self->second, "blocks", other) | grew;
    grew = addToList(it->second, "blockedBy", id) | grew;
  }
  return grew;
}

bool TaskState::addBlockedBy(std::string_view id, const std::vector<std::string>& others) {
  auto self = Tasks.find(id);
  if (self == Tasks.end()) return false;
  bool grew = false;
  for (const std::string& raw : others) {
    std::string other = platform::TrimSpace(raw);
    if (other.empty() || other == id) continue;
    auto it = Tasks.find(other);
    if (it == Tasks.end()) continue;
    grew = addToList(it->second, "blocks", id) | grew;
    grew = addToList(self->second, "blockedBy", other) | grew;
  }
  return grew;
}

void TaskState::removeDependencyReferences(std::string_view id) {
  for (auto& [key, task] : Tasks) {
    removeFromList(task, "blocks", id);
    removeFromList(task, "blockedBy", id);
  }
}

void TaskState::removeTaskListItems() {
  std::vector<std::string> removed;
  for (auto it = Tasks.begin(); it != Tasks.end();) {
    if (isTaskListItem(it->second)) {
      removed.push_back(it->first);
      it = Tasks.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& id : removed) removeDependencyReferences(id);
}

tasklist::UpdateState TaskState::applyUpdate(const tasklist::UpdateSpec& spec) {
  tasklist::UpdateState state;
  auto it = Tasks.find(spec.ID);
  if (it == Tasks.end() || !isTaskListItem(it->second)) return state;
  const std::string current = currentStatus(it->second);
  state.Exists = true;
  if (spec.StatusOK && platform::TrimSpace(spec.Status) == tasklist::kStatusDeleted) {
    const std::string id = it->first;
    Tasks.erase(it);
    removeDependencyReferences(id);
    state.Deleted = true;
    state.StatusChange = jsonvalue::Object{{"from", current}, {"to", tasklist::kStatusDeleted}};
    return state;
  }
  jsonvalue::Object& task = it->second;
  struct TextField {
    std::string_view key;
    const std::string& value;
    bool given;
  };
  for (const TextField& f : {TextField{"subject", spec.Subject, spec.SubjectOK},
                             TextField{"description", spec.Description, spec.DescriptionOK},
                             TextField{"activeForm", spec.ActiveForm, spec.ActiveFormOK},
                             TextField{"owner", spec.Owner, spec.OwnerOK}}) {
    if (!f.given || textOf(task.Get(f.key)) == f.value) continue;
    task.Set(f.key, f.value);
    state.UpdatedFields.emplace_back(f.key);
  }
  if (spec.MetadataOK) {
    task.Set("metadata", tasklist::MergeTaskMetadata(task, spec.Metadata));
    state.UpdatedFields.emplace_back("metadata");
  }
  if (spec.StatusOK) {
    std::string status = platform::TrimSpace(spec.Status);
    if (!status.empty() && status != current) {
      task.Set("status", status);
      state.UpdatedFields.emplace_back("status");
      state.StatusChange = jsonvalue::Object{{"from", current}, {"to", status}};
    }
  }
  const std::string id = it->first;
  if (addBlocks(id, spec.AddBlocks)) state.UpdatedFields.emplace_back("blocks");
  if (addBlockedBy(id, spec.AddBlockedBy)) state.UpdatedFields.emplace_back("blockedBy");
  state.Task = tasklist::TaskDetails(Tasks.find(id)->second);
  return state;
}

void TaskState::recordPlanVerification(jsonvalue::Object& record) {
  std::string id = platform::TrimSpace(record.Get("id").IsString() ? record.Get("id").AsString() : "");
  if (id.empty()) {
    // The next free number: counting the records would hand out the id of
    // an earlier verification again after a deletion and overwrite it.
    for (size_t n = Tasks.size() + 1;; ++n) {
      id = fmt::format("verify-plan-{}", n);
      if (!Tasks.contains(id)) break;
    }
  }
  record.Set("id", id);
  record.Set("type", "plan_verification");
  record.Set(kInternalKey, true);
  Tasks.insert_or_assign(id, jsonvalue::CloneMap(record));
}

TaskStopStep TaskState::stop(std::string_view id, platform::Time now, bool notify) {
  TaskStopStep step;
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return step;
  step.Found = true;
  if (auto done = Done.find(id); done != Done.end()) step.Done = done->second;
  jsonvalue::Object& task = it->second;
  if (currentStatus(task) != kTaskStatusRunning) {
    step.Snapshot = jsonvalue::CloneMap(task);
    return step;
  }
  if (auto cancel = Cancels.find(id); cancel != Cancels.end()) {
    step.Cancel = std::move(cancel->second);
    Cancels.erase(cancel);
  }
  task.Set("status", kTaskStatusKilled);
  task.Set("result", "Task stopped");
  markTaskEnded(task, now);
  task.Erase("active_run_id");
  const std::string type = trimmedText(task.Get("type"));
  if (type == "local_shell" || type == "local_bash" || type == "local_agent") {
    if (notify && !notifiedFlag(task)) step.Notify = taskNotificationEvent(it->first, "stopped", task);
    task.Set("notified", true);
  }
  step.Snapshot = jsonvalue::CloneMap(task);
  return step;
}

TaskFinishStep TaskState::finishRun(std::string_view id, const jsonvalue::Object& completion, platform::Time now,
                                    bool notify) {
  TaskFinishStep step;
  Cancels.erase(std::string(id));
  Done.erase(std::string(id));
  auto it = Tasks.find(id);
  if (it == Tasks.end()) return step;
  jsonvalue::Object& task = it->second;
  // The check and the write are one step: a stop that won the race keeps
  // "killed", and its notification stays the only one.
  if (currentStatus(task) != kTaskStatusRunning) {
    step.Snapshot = jsonvalue::CloneMap(task);
    return step;
  }
  for (const auto& member : completion.Members()) task.Set(member.key, jsonvalue::CloneValue(member.value));
  markTaskEnded(task, now);
  task.Erase("active_run_id");
  if (notify && !notifiedFlag(task)) step.Notify = taskNotificationEvent(it->first, currentStatus(task), task);
  task.Set("notified", true);
  step.Applied = true;
  step.Snapshot = jsonvalue::CloneMap(task);
  return step;
}

std::string TaskState::findMessageTarget(std::string_view target) const {
  const std::string want = platform::TrimSpace(target);
  for (const auto& [key, task] : Tasks) {
    if (key == want) return key;
    for (std::string_view field : {"id", "agent_id", "name"}) {
      const jsonvalue::Value& v = task.Get(field);
      if (v.IsString() && v.AsString() == want) return key;
    }
  }
  return "";
}

bool TaskState::queueMessage(jsonvalue::Object& task, std::string_view message, std::string_view summary,
                             std::string_view timestamp) {
  if (trimmedText(task.Get("status")) == tasklist::kStatusDeleted) return false;
  jsonvalue::List pending = jsonvalue::SliceValue(task.Get("pending_messages"));
  if (pending.IsNull()) pending = jsonvalue::List::New();
  pending.Append(jsonvalue::Value(message));
  task.Set("pending_messages", std::move(pending));
  if (trimmedText(task.Get("type")) != "local_agent") {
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
    if (use == nullptr || (use->Name != "TaskCreate" && use->Name != "TaskUpdate")) continue;
    std::string id = platform::TrimSpace(use->ID);
    if (id.empty()) continue;
    calls.insert_or_assign(std::move(id), RestoredTaskCall{use->Name, use->InputMap()});
  }
}

void restoreTaskListSnapshot(TaskState& state, const protocol::ReceivedMessage& message) {
  const auto* attachment = message.Attachment();
  if (attachment == nullptr || platform::TrimSpace(attachment->Type) != kTaskReminder) return;
  state.removeTaskListItems();
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(attachment->Content).Items()) {
    const jsonvalue::Object task = item.IsObject() ? item.AsObject() : jsonvalue::Object::New();
    if (!isTaskListItem(task)) continue;
    state.put(platform::TrimSpace(task.Get("id").AsString()), task);
  }
}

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
  if (at == std::string::npos || at < kPrefix.size() + 1) return "";
  return platform::TrimSpace(std::string_view(*content).substr(kPrefix.size(), at - kPrefix.size()));
}

bool restoredTaskUpdateSucceeded(const jsonvalue::Object& structured, std::string_view taskID,
                                 const protocol::ToolResultBlock& block) {
  if (const jsonvalue::Value* success = structured.Find("success")) return success->IsBool() && success->AsBool();
  auto content = block.ContentString();
  return content && content->starts_with("Updated task #" + std::string(taskID) + " ");
}

void replayRestoredTaskResults(TaskState& state, const restoredTaskCalls& calls,
                               const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (user == nullptr) return;
  for (const auto& block : user->Message.Content) {
    const auto* result = block.Get<protocol::ToolResultBlock>();
    if (result == nullptr || result->IsError) continue;
    auto call = calls.find(platform::TrimSpace(result->ToolUseID));
    if (call == calls.end()) continue;
    const jsonvalue::Value structuredValue = result->RawPayload().Get("structured_output");
    const jsonvalue::Object structured =
        structuredValue.IsObject() ? structuredValue.AsObject() : jsonvalue::Object::New();
    if (call->second.Name == "TaskCreate") {
      const std::string id = restoredTaskCreateID(structured, *result);
      if (auto task = tasklist::TaskFromCreateInput(call->second.Input, id)) state.put(id, *task);
    } else {
      auto spec = tasklist::parseTaskUpdateInput(call->second.Input);
      if (spec && restoredTaskUpdateSucceeded(structured, spec->ID, *result)) state.applyUpdate(*spec);
    }
  }
}

void restoreTaskList(TaskState& state, const std::vector<protocol::ReceivedMessage>& messages) {
  if (messages.empty()) return;
  state.removeTaskListItems();
  restoredTaskCalls calls;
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
