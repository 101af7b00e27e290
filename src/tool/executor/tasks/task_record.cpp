// A task record's named fields over its stored form, and the events made
// from it.

#include "tool/executor/tasks/task_record.h"

#include <algorithm>
#include <charconv>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/tasklist/details.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kRecordInternalKey = "_internal";

std::string recordTrimmed(const jsonvalue::Value& v) {
  return platform::TrimSpace(jsonvalue::StringValueLenient(v));
}

bool recordTrue(const jsonvalue::Value& v) { return v.IsBool() && v.AsBool(); }

std::optional<int64_t> recordDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// A lenient integer: a number, or a decimal text.
std::optional<int64_t> recordInt(const jsonvalue::Value& v) {
  if (v.IsAbsent() || v.IsBool() || v.IsObject() || v.IsList()) return std::nullopt;
  if (v.IsString()) return recordDecimal(platform::TrimSpace(v.AsString()));
  return jsonvalue::IntValueLenient(v);
}

}  // namespace

// ---- the record

TaskRecord TaskRecord::FromMap(const jsonvalue::Object& stored) { return TaskRecord(jsonvalue::CloneMap(stored)); }

jsonvalue::Object TaskRecord::ToMap() const { return jsonvalue::CloneMap(stored_); }

TaskRecord TaskRecord::clone() const { return TaskRecord(jsonvalue::CloneMap(stored_)); }

std::string TaskRecord::type() const { return recordTrimmed(stored_.Get("type")); }

std::string TaskRecord::status() const { return recordTrimmed(stored_.Get("status")); }

std::string TaskRecord::currentStatus() const {
  std::string s = status();
  return s.empty() ? std::string(tasklist::kStatusPending) : s;
}

bool TaskRecord::internal() const {
  if (recordTrue(stored_.Get(kRecordInternalKey))) return true;
  const jsonvalue::Value& metadata = stored_.Get("metadata");
  return metadata.IsObject() && recordTrue(metadata.AsObject().Get(kRecordInternalKey));
}

bool TaskRecord::isTaskListItem() const { return tasklist::TaskListDetails(stored_).has_value(); }

bool TaskRecord::notified() const { return recordTrue(stored_.Get("notified")); }

void TaskRecord::setNotified(bool notified) { stored_.Set("notified", notified); }

std::string TaskRecord::activeRunID() const { return recordTrimmed(stored_.Get("active_run_id")); }

void TaskRecord::setActiveRunID(std::string_view runID) { stored_.Set("active_run_id", runID); }

void TaskRecord::clearActiveRunID() { stored_.Erase("active_run_id"); }

bool TaskRecord::answersTo(std::string_view target) const {
  for (std::string_view field : {"id", "agent_id", "name"}) {
    const jsonvalue::Value& v = stored_.Get(field);
    if (v.IsString() && v.AsString() == target) return true;
  }
  return false;
}

// ---- records and events

void markTaskEnded(jsonvalue::Object& task, platform::Time t) {
  const int64_t end = t.UnixMilli();
  task.Set("end_time", jsonvalue::Value::Int64(end));
  const int64_t start = recordInt(task.Get("start_time")).value_or(0);
  if (start >= 1) task.Set("duration_ms", jsonvalue::Value::Int64(std::max<int64_t>(0, end - start)));
}

std::optional<int64_t> taskSnapshotDuration(const jsonvalue::Object& task) {
  for (std::string_view key : {"duration_ms", "total_duration_ms"}) {
    if (auto v = recordInt(task.Get(key)); v && *v >= 0) return v;
  }
  return std::nullopt;
}

std::string firstTaskString(std::initializer_list<const jsonvalue::Value*> values) {
  for (const jsonvalue::Value* v : values) {
    if (std::string t = recordTrimmed(*v); !t.empty()) return t;
  }
  return "";
}

std::string taskToolUseID(const jsonvalue::Object& task) {
  return firstTaskString({&task.Get("tool_use_id"), &task.Get("metadata").AsObject().Get("tool_use_id")});
}

jsonvalue::Object taskNotificationUsage(const jsonvalue::Object& task) {
  jsonvalue::Object usage = jsonvalue::Object::New();
  if (int64_t v = recordInt(task.Get("total_tokens")).value_or(0); v > 0) usage.Set("total_tokens", v);
  if (int64_t v = recordInt(task.Get("total_tool_use_count")).value_or(0); v > 0) usage.Set("tool_uses", v);
  if (int64_t v = recordInt(task.Get("total_duration_ms")).value_or(0); v > 0) {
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
    if (std::string v = recordTrimmed(task.Get(key)); !v.empty()) out.Set(key, std::move(v));
  }
  if (std::string type = recordTrimmed(task.Get("type")); !type.empty()) out.Set("task_type", std::move(type));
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
      .OutputFile = recordTrimmed(task.Get("output_file")),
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
  const std::string status = recordTrimmed(task.Get("status"));
  if (!status.empty()) patch.Set("status", status);
  if (std::string d = recordTrimmed(task.Get("description")); !d.empty()) patch.Set("description", std::move(d));
  for (std::string_view key : {"start_time", "end_time"}) {
    if (int64_t v = recordInt(task.Get(key)).value_or(0); v > 0) patch.Set(key, v);
  }
  if (auto d = taskSnapshotDuration(task)) patch.Set("duration_ms", *d);
  if (std::string e = recordTrimmed(task.Get("error")); !e.empty()) patch.Set("error", std::move(e));
  if (!status.empty() && status != kTaskStatusRunning) patch.Set("is_backgrounded", false);
  return patch.empty() ? jsonvalue::Object() : patch;
}

}  // namespace quarn::executor
