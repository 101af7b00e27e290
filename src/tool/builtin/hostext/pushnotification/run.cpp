#include "tool/builtin/hostext/pushnotification/run.h"

#include <variant>

#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::hostext::pushnotification {

namespace {

constexpr std::string_view kNoHandler =
    "No Remote Control bridge or notification adapter configured. Notification not delivered.";

struct PushInput {
  std::string Title;
  std::string Body;
  std::string Priority = "normal";
};

std::variant<PushInput, std::string> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "title" && member.key != "body" && member.key != "priority") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  PushInput out;
  struct PushField {
    std::string_view key;
    std::string* into;
  } fields[] = {{"title", &out.Title}, {"body", &out.Body}};
  for (const PushField& f : fields) {
    const jsonvalue::Value* v = input.Find(f.key);
    if (v == nullptr) return "missing required " + std::string(f.key);
    if (!v->IsString()) return std::string(f.key) + " must be a string";
    *f.into = std::string(v->AsString());
  }
  if (const jsonvalue::Value* v = input.Find("priority")) {
    if (!v->IsString() || (v->AsString() != "normal" && v->AsString() != "high")) {
      return std::string("priority must be one of normal, high");
    }
    out.Priority = std::string(v->AsString());
  }
  return out;
}

std::string firstTrimmed(std::string_view a, std::string_view b) {
  std::string out = platform::TrimSpace(a);
  return out.empty() ? platform::TrimSpace(b) : out;
}

tool::Result result(bool sent, std::string_view message, const jsonvalue::Object& metadata) {
  tool::Result r;
  r.Content.push_back(
      protocol::ResultContentBlock{.Text = sent ? "Notification sent." : "Failed to send notification.", .Type = "text"});
  r.StructuredOutput = jsonvalue::Object{{"sent", sent}};
  const std::string trimmed = platform::TrimSpace(message);
  if (!sent && !trimmed.empty()) r.StructuredOutput.Set("error", trimmed);
  if (!metadata.IsNull()) r.Metadata = jsonvalue::CloneMap(metadata);
  return r;
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& senderName,
                                   const std::string& senderID, const PushNotificationHandler& handler,
                                   const std::string& workingDirectory, const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  PushInput input = std::get<PushInput>(std::move(parsed));
  if (!handler) return result(false, kNoHandler, {});

  protocol::PushNotificationRequest out;
  out.AgentName = firstTrimmed(senderName, request.AgentName);
  out.AssistantUUID = firstTrimmed(senderID, request.AssistantUUID);
  out.Body = input.Body;
  out.Priority = input.Priority;
  out.Title = input.Title;
  out.ToolUseID = request.ToolUseID;
  out.WorkingDirectory = platform::TrimSpace(workingDirectory);
  auto answer = handler(ctx, out);
  if (!answer) return result(false, answer.error().message(), {});
  return result(answer->Sent, answer->Message, answer->Metadata);
}

}  // namespace quarn::hostext::pushnotification
