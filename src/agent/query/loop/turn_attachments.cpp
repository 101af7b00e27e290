#include <fmt/format.h>

#include "agent/query/loop/loop.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/tasks.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

constexpr std::string_view kTodoWriteToolName = "TodoWrite";
constexpr int64_t kTodoReminderTurns = 10;

// Uses the local time zone, so the date turns over at local midnight; the fixed-width form lets
// two dates be compared as plain strings.
std::string localDate(platform::Time t) {
  const platform::CivilTime civil = t.ToLocal().Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}", civil.year, civil.month, civil.day);
}

bool isThinkingType(std::string_view type) {
  return type == "thinking" || type == "redacted_thinking";
}

// The uuid joins the tag and a nanosecond clock reading, so messages built in quick succession
// still differ as long as their tags do. A blank session id leaves the key out.
protocol::ReceivedMessage decodeTurnAttachment(std::string_view sessionID, std::string_view tag,
                                               const Object& attachment) {
  Object object{{"type", protocol::kMessageAttachment},
                {"uuid", fmt::format("turn-attachment-{}-{}", tag, platform::Now().UnixNano())},
                {"attachment", attachment}};
  if (auto id = platform::TrimSpaceView(sessionID); !id.empty()) object.Set("session_id", sessionID);
  return decodeSyntheticMessage(object);
}

// Turns since the last TodoWrite use and since the last rendered reminder,
// counted over answers that are more than thinking, newest first.
std::pair<int64_t, int64_t> todoReminderTurnCounts(
    const std::vector<protocol::ReceivedMessage>& messages) {
  int64_t sinceTodo = 0;
  int64_t sinceReminder = 0;
  bool todoFound = false;
  bool reminderFound = false;
  // The walk ends early only when both marks are found. If one never turns up, its count covers
  // every counted answer in the conversation.
  for (auto it = messages.rbegin(); it != messages.rend() && !(todoFound && reminderFound); ++it) {
    const auto& message = *it;
    const auto* assistant = message.Assistant();
    if (message.Type == protocol::kMessageAssistant && assistant) {
      bool counted = false;
      bool usesTodo = false;
      for (const auto& block : assistant->Message.Content) {
        if (const auto* use = block.Get<protocol::ToolUseBlock>()) {
          counted = true;
          if (platform::TrimSpaceView(use->Name) == kTodoWriteToolName) usesTodo = true;
        } else if (!isThinkingType(block.Type())) {
          counted = true;
        }
      }
      // An answer with only thinking blocks, or with no blocks, moves neither count.
      if (!counted) continue;
      if (usesTodo) todoFound = true;
      if (!todoFound) ++sinceTodo;
      if (!reminderFound) ++sinceReminder;
      continue;
    }
    if (reminderFound) continue;
    const auto* user = message.User();
    if (message.Type != protocol::kMessageUser || !user) continue;
    for (const auto& block : user->Message.Content) {
      // An earlier reminder is recognised by its rendered text in a user message, so the rendered
      // wording must keep containing this opening.
      if (const auto* text = block.Get<protocol::TextBlock>();
          text && text->Text.find(query::kTodoReminderOpening) != std::string::npos) {
        reminderFound = true;
        break;
      }
    }
  }
  return {sinceTodo, sinceReminder};
}

}  // namespace

std::optional<protocol::ReceivedMessage> Loop::dateChangeAttachmentMessage(
    std::string_view sessionID) {
  const std::string today = localDate(platform::Now());
  std::string previous;
  {
    std::lock_guard lock(mu_);
    // Reading the old date and storing the new one is a single step under the lock, so concurrent
    // callers cannot both report the same change. The first call only records the date and returns
    // nothing.
    previous = std::exchange(state_.Attach.LastEmittedDate, today);
  }
  if (previous.empty() || previous == today) return std::nullopt;
  return decodeTurnAttachment(sessionID, "date-change",
                              Object{{"type", "date_change"}, {"new_date", today}});
}

std::vector<protocol::ReceivedMessage> Loop::changedFileAttachmentMessages(
    std::string_view sessionID) {
  std::vector<protocol::ReceivedMessage> out;
  const auto files = tools_->DetectChangedReadFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    // The index keeps the uuids of several changed files apart even if the clock reads the same
    // for each.
    out.push_back(decodeTurnAttachment(sessionID, fmt::format("edited-{}", i),
                                       Object{{"type", "edited_text_file"},
                                              {"filename", files[i].Path},
                                              {"snippet", files[i].Snippet}}));
  }
  return out;
}

std::optional<protocol::ReceivedMessage> Loop::todoReminderAttachmentMessage(
    std::string_view sessionID) {
  if (tools_->TaskToolMode() == kTaskToolModeTask) return std::nullopt;
  const auto [sinceTodo, sinceReminder] =
      todoReminderTurnCounts(conversation_->MutableMessages());
  if (sinceTodo < kTodoReminderTurns || sinceReminder < kTodoReminderTurns) return std::nullopt;
  jsonvalue::List todos = tools_->TodosSnapshot();
  if (todos.IsNull()) todos = jsonvalue::List::New();
  // Taken before the list is moved into the object below, since its size could not be relied on
  // afterwards.
  const int64_t count = static_cast<int64_t>(todos.size());
  return decodeTurnAttachment(
      sessionID, "todo-reminder",
      Object{{"type", "todo_reminder"}, {"content", std::move(todos)}, {"item_count", count}});
}

std::vector<protocol::ReceivedMessage> Loop::generateTurnAttachmentMessages(
    std::string_view sessionID) {
  std::vector<protocol::ReceivedMessage> out;
  if (auto message = dateChangeAttachmentMessage(sessionID)) out.push_back(std::move(*message));
  for (auto& message : changedFileAttachmentMessages(sessionID)) out.push_back(std::move(message));
  if (auto message = todoReminderAttachmentMessage(sessionID)) out.push_back(std::move(*message));
  return out;
}

platform::Result<void> Loop::emitTurnAttachments(std::string_view sessionID,
                                                 const MessageEmitter& emitter) {
  return emitStatefulMessages(emitter, generateTurnAttachmentMessages(sessionID));
}

}  // namespace quarn::loop
