/*
 * Builds the results the scheduler gives when a tool use has none of its own to show, and turns
 * results and progress into protocol messages. The error builders go through errorResult, which
 * pairs the content with a separate ToolUseResult value. A finished result is first decoded into
 * messages, then one of them is picked to carry it. Only ShellProgressClock keeps state between
 * calls, and it has no lock, so its caller must serialise calls to it.
 */
#include "tool/executor/stream/messages.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/executor/stream/messages_internal.h"
#include "tool/input_values.h"
#include "tool/result_message.h"

namespace quarn::stream {

using jsonvalue::Value;
using JsonObject = jsonvalue::Object;

namespace {

// Limits the value alone; the tool name, the parentheses and the trailing dots come on top.
constexpr size_t kDescriptionValueBytes = 40;

std::string tagged(std::string_view text) {
  return fmt::format("{}{}{}", kToolUseErrorOpen, text, kToolUseErrorClose);
}

tool::Result errorResult(std::string content, Value toolUseResult) {
  tool::Result r = tool::ErrorResult(std::move(content));
  r.ToolUseResult = std::move(toolUseResult);
  return r;
}

}  // namespace

// Content is used as given, so callers that want the error tags add them first; plain becomes the
// ToolUseResult value, without tags.
tool::ExecutionResult syntheticToolUseError(std::string_view content, std::string_view plain,
                                            const tool::Request& request,
                                            const tool::Definition& definition) {
  return tool::NewExecution(definition, request,
                            errorResult(std::string(content), Value(plain)));
}

tool::ExecutionResult syntheticMalformedToolInputError(std::string_view detail,
                                                       const tool::Request& request,
                                                       const tool::Definition& definition) {
  std::string message(kMalformedToolInput);
  if (!detail.empty()) fmt::format_to(std::back_inserter(message), ": {}", detail);
  tool::Result r = errorResult(tagged(message), Value(message));
  // Marks the kind in the metadata, so this error can be told from others without matching its
  // text.
  r.Metadata = JsonObject{{kInternalKindKey, kMalformedToolInputKind}};
  return tool::NewExecution(definition, request, r);
}

tool::ExecutionResult syntheticToolExecutionError(const platform::Error* error,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition) {
  std::string text = "Error calling tool";
  // The definition's name is preferred and the request's is the fallback. With name "Bash" and
  // error "timeout" the text is "Error calling tool (Bash): timeout"; a null or blank error ends
  // in "unknown error", and with no name the parentheses are left out.
  auto name = platform::TrimSpaceView(definition.Name);
  if (name.empty()) name = platform::TrimSpaceView(request.Name);
  if (!name.empty()) fmt::format_to(std::back_inserter(text), " ({})", name);
  auto detail = error ? platform::TrimSpaceView(error->message()) : std::string_view();
  fmt::format_to(std::back_inserter(text), ": {}",
                 detail.empty() ? std::string_view("unknown error") : detail);
  return syntheticToolUseError(tagged(text), text, request, definition);
}

tool::ExecutionResult syntheticCancellationResult(CancelReason reason,
                                                  std::string_view erroredToolDescription,
                                                  const tool::Request& request,
                                                  const tool::Definition& definition) {
  // The user's interruption gets a fixed text without error tags, while a sibling's failure below
  // is tagged and names the failed use when it is known, as in "Cancelled: parallel tool call
  // Bash(make) errored".
  if (reason == CancelReason::kUserInterrupted) {
    return tool::NewExecution(
        definition, request,
        errorResult(std::string(kToolUseRejection), Value(kUserRejectedToolUse)));
  }
  const std::string text =
      erroredToolDescription.empty()
          ? std::string("Cancelled: parallel tool call errored")
          : fmt::format("Cancelled: parallel tool call {} errored", erroredToolDescription);
  return syntheticToolUseError(tagged(text), text, request, definition);
}

std::string toolDescription(const tool::Request& request) {
  for (std::string_view key : {"command", "file_path", "pattern"}) {
    std::string value = platform::TrimSpace(tool::StringValue(request.Input.Get(key)));
    if (value.empty()) continue;
    // A value of exactly 40 bytes is kept whole; one of 45 becomes its first 40 bytes and the
    // dots, 43 in all.
    if (value.size() > kDescriptionValueBytes) {
      value.resize(kDescriptionValueBytes);
      value += "...";
    }
    return fmt::format("{}({})", request.Name, value);
  }
  return request.Name;
}

std::vector<protocol::ReceivedMessage> decodeExecutionResultMessages(
    const tool::ExecutionResult& result) {
  std::vector<protocol::ReceivedMessage> out;
  auto decodeOne = [&out](const JsonObject& object) {
    // An object that does not decode is skipped, so the list can be shorter than the result's
    // messages or empty. The caller must handle the empty case.
    if (auto m = protocol::DecodeMessage(object)) out.push_back(std::move(*m));
  };
  // The single Message counts only when Messages is empty; the two are never combined.
  if (result.Messages.empty()) {
    if (!result.Message.empty()) decodeOne(result.Message);
    return out;
  }
  out.reserve(result.Messages.size());
  for (const auto& object : result.Messages) decodeOne(object);
  return out;
}

size_t executionResultUpdateIndex(const std::vector<protocol::ReceivedMessage>& messages,
                                  const tool::ExecutionResult& result) {
  const std::string& id = result.Request.ToolUseID;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Type != protocol::kMessageUser) continue;
    const auto* user = m.User();
    if (!user) continue;
    for (const auto& block : user->Message.Content) {
      const auto* tr = block.Get<protocol::ToolResultBlock>();
      if (tr && tr->ToolUseID == id) return i;
    }
  }
  // With three messages and no match this gives 2. For an empty list it gives 0, which is not a
  // valid index, so callers must check for emptiness before using it.
  return messages.empty() ? 0 : messages.size() - 1;
}

bool ShellProgressClock::Keep(const tool::ProgressUpdate& update) {
  const std::string type = jsonvalue::TrimmedStringValue(update.Data.Get("type"));
  if (type != kBashProgress && type != kPowerShellProgress) return true;
  // Measured from the last update kept, since a dropped one leaves Last alone. Updates at 5, 20
  // and 35 seconds: the first is kept, 20 is dropped as 15 < 30, and 35 is kept as the gap is 30.
  if (Has && update.ElapsedTimeSeconds - Last < kShellProgressIntervalSeconds) return false;
  Has = true;
  Last = update.ElapsedTimeSeconds;
  return true;
}

platform::Result<protocol::ReceivedMessage> buildToolProgressMessage(
    const tool::ProgressUpdate& update, const tool::Request& request,
    const tool::Definition& definition) {
  JsonObject m = JsonObject::New(7);
  m.Set("type", protocol::kMessageToolProgress);
  m.Set("tool_use_id", Value(update.ToolUseID.empty() ? request.ToolUseID : update.ToolUseID));
  m.Set("tool_name", Value(definition.Name));
  m.Set("elapsed_time_seconds", Value(update.ElapsedTimeSeconds));
  JsonObject data = jsonvalue::CloneMapShallowIfNonEmpty(update.Data);
  m.Set("data", data.IsNull() ? Value() : Value(std::move(data)));
  // An update with its own id comes from a use nested in this one, so the request's id is added as
  // the parent; when the ids match there is no parent to name.
  if (!update.ToolUseID.empty() && update.ToolUseID != request.ToolUseID) {
    m.Set("parent_tool_use_id", Value(request.ToolUseID));
  }
  if (!update.TaskID.empty()) m.Set("task_id", Value(update.TaskID));
  return protocol::DecodeMessage(m);
}

}  // namespace quarn::stream
