#pragma once

// The steps of the task list's restore from a conversation, for the store
// and its tests.

#include <map>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"
#include "tool/executor/tasks/task_store.h"

namespace quarn::executor {

struct RestoredTaskCall {
  std::string Name;  // "TaskCreate" or "TaskUpdate"
  jsonvalue::Object Input;
};
using restoredTaskCalls = std::map<std::string, RestoredTaskCall, std::less<>>;

void collectRestoredTaskCalls(restoredTaskCalls& calls, const protocol::ReceivedMessage& message);
void restoreTaskListSnapshot(TaskState& state, const protocol::ReceivedMessage& message);
void replayRestoredTaskResults(TaskState& state, const restoredTaskCalls& calls,
                               const protocol::ReceivedMessage& message);
std::string restoredTaskCreateID(const jsonvalue::Object& structured, const protocol::ToolResultBlock& block);
bool restoredTaskUpdateSucceeded(const jsonvalue::Object& structured, std::string_view taskID,
                                 const protocol::ToolResultBlock& block);

}  // namespace quarn::executor
