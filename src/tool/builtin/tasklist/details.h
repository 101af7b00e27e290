#pragma once

// Reading a task record as an item of the session's task list.

#include <optional>
#include <string>

#include "protocol/jsonvalue/tree.h"

namespace quarn::tasklist {

struct TaskListItem {
  std::string ID;
  std::string Subject;
  std::string Description;
  std::string Status;  // "pending", "in_progress" or "completed"
};

// The item a task record holds: no "type" (other tasks carry one), a text
// "id", "subject" and "description", and a known "status"; nullopt for any
// other record.
std::optional<TaskListItem> TaskListDetails(const jsonvalue::Object& task);

}  // namespace quarn::tasklist
