#include "agent/query/tasks.h"

#include <vector>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

const std::string kTodoReminderText =
    std::string(kTodoReminderOpening) +
    ". If you are working on tasks that would benefit from tracking progress, consider using "
    "the TodoWrite tool to track progress. Also consider cleaning up the todo list if it has "
    "become stale and no longer matches what you are working on. Only use it if it's relevant "
    "to the current work. This is just a gentle reminder - ignore if not applicable. Make sure "
    "that you NEVER mention this reminder to the user\n";

constexpr std::string_view kTaskReminderText =
    "The task tools haven't been used recently. If you are working on tasks that would benefit "
    "from tracking progress, consider using the task tracking tools to add new tasks and update "
    "the status of existing ones. Also consider cleaning up the task list if it has become "
    "stale and no longer matches what you are working on. Only use them if they're relevant "
    "to the current work. This is just a gentle reminder - ignore if not applicable. Make sure "
    "that you NEVER mention this reminder to the user\n";

constexpr std::string_view kNoDuplicateTaskText =
    "Do NOT spawn a duplicate. You will be notified when it completes.";

jsonvalue::List reminderItems(const protocol::AttachmentMessage& attachment) {
  return jsonvalue::SliceValue(
      jsonvalue::FirstNonNil(attachment.Content, attachment.Additional.Get("content")));
}

std::string trimmedTaskKey(const protocol::AttachmentMessage& attachment, std::string_view key) {
  return jsonvalue::TrimmedStringValue(attachment.Additional.Get(key));
}

std::string joinWithSpaces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace

std::string TodoReminder(const protocol::AttachmentMessage& attachment) {
  std::string lines;
  const jsonvalue::List items = reminderItems(attachment);
  for (size_t i = 0; i < items.size(); ++i) {
    const jsonvalue::Object item = jsonvalue::MapValue(items.At(i));
    const std::string content = jsonvalue::TrimmedStringValue(item.Get("content"));
    if (content.empty()) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines += platform::FormatUint(i + 1) + ". [" +
             jsonvalue::TrimmedStringValue(item.Get("status")) + "] " + content;
  }
  if (lines.empty()) return kTodoReminderText;
  return kTodoReminderText + "\n\nHere are the existing contents of your todo list:\n\n[" + lines +
         "]";
}

std::string TaskReminder(const protocol::AttachmentMessage& attachment) {
  std::string lines;
  for (const auto& value : reminderItems(attachment)) {
    const jsonvalue::Object item = jsonvalue::MapValue(value);
    const std::string subject = jsonvalue::TrimmedStringValue(item.Get("subject"));
    if (subject.empty()) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines += "#" + platform::FormatInt(jsonvalue::IntValueStrict(item.Get("id")).value_or(0)) +
             ". [" + jsonvalue::TrimmedStringValue(item.Get("status")) + "] " + subject;
  }
  std::string out(kTaskReminderText);
  if (lines.empty()) return out;
  return out + "\n\nHere are the existing tasks:\n\n" + lines;
}

std::string TaskStatus(const protocol::AttachmentMessage& attachment) {
  const std::string status = trimmedTaskKey(attachment, "status");
  if (status.empty()) return "";
  const std::string id = trimmedTaskKey(attachment, "task_id");
  const std::string description = trimmedTaskKey(attachment, "description");
  const std::string delta = trimmedTaskKey(attachment, "delta_summary");
  const std::string output = trimmedTaskKey(attachment, "output_file_path");
  if (status == "killed") {
    return "Task \"" + description + "\" (" + id + ") was stopped by the user.";
  }
  std::vector<std::string> pieces;
  if (status == "running") {
    pieces.push_back("Background agent \"" + description + "\" (" + id + ") is still running.");
    if (!delta.empty()) pieces.push_back("Progress: " + delta);
    if (output.empty()) {
      pieces.emplace_back(kNoDuplicateTaskText);
    } else {
      pieces.push_back(std::string(kNoDuplicateTaskText) + " You can read partial output at " +
                       output + ".");
    }
    return joinWithSpaces(pieces);
  }
  pieces.push_back("Task " + id);
  pieces.push_back("(type: " + trimmedTaskKey(attachment, "task_type") + ")");
  pieces.push_back("(status: " + status + ")");
  pieces.push_back("(description: " + description + ")");
  if (!delta.empty()) pieces.push_back("Delta: " + delta);
  if (!output.empty()) pieces.push_back("Read the output file to retrieve the result: " + output);
  return joinWithSpaces(pieces);
}

}  // namespace quarn::query
