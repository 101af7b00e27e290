#include "tool/builtin/tasklist/details.h"

#include <string_view>

namespace quarn::tasklist {

namespace {

std::optional<std::string> taskText(const jsonvalue::Object& task, std::string_view key) {
  const jsonvalue::Value& v = task.Get(key);
  if (!v.IsString()) return std::nullopt;
  return std::string(v.AsString());
}

}  // namespace

std::optional<TaskListItem> TaskListDetails(const jsonvalue::Object& task) {
  if (task.IsNull()) return std::nullopt;
  if (task.Get("type").IsPresent()) return std::nullopt;
  auto id = taskText(task, "id");
  auto subject = taskText(task, "subject");
  auto description = taskText(task, "description");
  auto status = taskText(task, "status");
  if (!id || !subject || !description || !status) return std::nullopt;
  if (*status != "pending" && *status != "in_progress" && *status != "completed") return std::nullopt;
  return TaskListItem{.ID = *id, .Subject = *subject, .Description = *description, .Status = *status};
}

}  // namespace quarn::tasklist
