#pragma once

// Views of a task record as an item of the session's task list, and the
// texts the task-list tools show. Every view is a new object; the record
// itself is never changed.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::tasklist {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in_progress";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusDeleted = "deleted";

// Ids of completed items, for TaskListSummary.
using IDSet = std::unordered_set<std::string>;

// The task-list view ("id", "subject", "description", "status", "blocks",
// "blockedBy", and "owner" when it is a non-blank string) when the record is
// a task-list item: no "type" (trimmed), text "id", "subject" and
// "description", a "status" of exactly "pending", "in_progress" or
// "completed", and "blocks" and "blockedBy" lists of strings. Other task
// kinds (background shells, subagents) give nullopt.
std::optional<jsonvalue::Object> TaskListDetails(const jsonvalue::Object& task);
// The task-list view without "owner".
std::optional<jsonvalue::Object> TaskGetDetails(const jsonvalue::Object& task);
// A copy of the whole record with "id", "subject", "description", "status",
// "blocks" and "blockedBy" normalised.
jsonvalue::Object TaskDetails(const jsonvalue::Object& task);
// "id", "subject", "status", the open "blockedBy" ids and the trimmed
// "owner" when not blank.
jsonvalue::Object TaskListSummary(const jsonvalue::Object& task, const IDSet& completed);
// "#<id> [<status>] <subject>", " (<owner>)", " [blocked by #a, #b]".
std::string FormatTaskListLine(const jsonvalue::Object& summary);
// The lines of TaskGet: id and subject, status, description, blockers, blocked.
std::string FormatTaskGetResult(const jsonvalue::Object& view);
// The record's metadata object (or an empty one) with |patch| merged in: a
// null value removes its key.
jsonvalue::Object MergeTaskMetadata(const jsonvalue::Object& task, const jsonvalue::Object& patch);
// A list's elements as trimmed texts, blanks dropped; a string split at
// commas; anything else is empty.
std::vector<std::string> TaskStringList(const jsonvalue::Value& value);
// The first key's trimmed text that is not blank; "" when none.
std::string firstNonEmptyTaskString(const jsonvalue::Object& task, std::initializer_list<std::string_view> keys);

// The record TaskCreate stores for |input| under |id|; nullopt when the
// input fails the TaskCreate checks or the id is blank.
std::optional<jsonvalue::Object> TaskFromCreateInput(const jsonvalue::Object& input, std::string_view id);

}  // namespace quarn::tasklist
