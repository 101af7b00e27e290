#include "agent/query/hooks.h"

#include "agent/query/format.h"
#include "agent/query/internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

constexpr std::string_view kUnknownHookName = "Unknown";

jsonvalue::Object blockingErrorDetails(const protocol::AttachmentMessage& attachment) {
  if (auto details = jsonvalue::AnyMap(attachment.Additional.Get("blockingError"));
      details && !details->IsNull() && !details->empty()) {
    return *details;
  }
  return jsonvalue::MapValue(attachment.Additional.Get("blocking_error"));
}

}  // namespace

std::string ResolveHookName(const protocol::AttachmentMessage& attachment) {
  if (auto name = platform::TrimSpaceView(attachment.HookName); !name.empty()) {
    return std::string(name);
  }
  if (auto event = platform::TrimSpaceView(attachment.HookEvent); !event.empty()) {
    return std::string(event);
  }
  return std::string(kUnknownHookName);
}

std::string HookBlockingError(const protocol::AttachmentMessage& attachment) {
  const jsonvalue::Object details = blockingErrorDetails(attachment);
  const std::string command = jsonvalue::FirstNonEmptyTrimmedString(
      details.Get("command"), details.Get("cmd"), jsonvalue::Value(attachment.Command));
  const std::string message = jsonvalue::FirstNonEmptyTrimmedString(
      details.Get("blockingError"), details.Get("blocking_error"), details.Get("message"),
      jsonvalue::Value(attachment.Message),
      attachment.Content.IsString() ? attachment.Content : jsonvalue::Value());
  if (message.empty()) return "";
  if (command.empty()) return ResolveHookName(attachment) + " hook blocking error: " + message;
  return ResolveHookName(attachment) + " hook blocking error from command: " +
         platform::Quote(command) + ": " + message;
}

std::vector<std::string> AsyncHookResponse(const protocol::AttachmentMessage& attachment) {
  const jsonvalue::Object response = jsonvalue::MapValue(attachment.Additional.Get("response"));
  std::vector<std::string> out;
  if (response.empty()) return out;
  if (std::string text = renderMessageContent(response.Get("systemMessage")); !text.empty()) {
    out.push_back(std::move(text));
  }
  if (std::string text =
          renderMessageContent(response.Get("hookSpecificOutput").Get("additionalContext"));
      !text.empty()) {
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace quarn::query
