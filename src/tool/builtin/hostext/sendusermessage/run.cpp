/*
 * Checks a request to send the user a message, resolves its attachments and passes the lot to the
 * host's handler, then turns the handler's answer into a tool result. Run refuses bad input before
 * it calls either callback, so a handler sees a string message and one of two known statuses. The
 * resolver comes next and can still stop the call. A structured object is built up along the way:
 * it starts with the message and time and gains the delivery fields once the handler has answered.
 * Faults in the input, the resolver or the handler come back as error results that the model can
 * read.
 */
#include "tool/builtin/hostext/sendusermessage/run.h"

#include <fmt/core.h>

#include <optional>

#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "tool/values.h"

namespace quarn::hostext::sendusermessage {

namespace {

constexpr std::string_view kDelivered = "Message delivered to user.";

// Returns the text of the fault for the first unknown key, or nullopt when all keys are known. Run
// calls it first, so a misspelt optional field is reported instead of being silently ignored.
std::optional<std::string> checkKeys(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "message" && member.key != "attachments" && member.key != "status") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  return std::nullopt;
}

// The attachment paths as given, or none for an absent or null list.
platform::Result<std::vector<std::string>> attachmentPathInputs(const jsonvalue::Object& input) {
  const jsonvalue::Value* v = input.Find("attachments");
  std::vector<std::string> out;
  if (v == nullptr || v->IsAbsent()) return out;
  // A list of strings can be held as a plain string vector or as a general list of values. The
  // first form is copied whole; the second is checked item by item, and one item that is not a
  // string fails the whole list.
  if (const std::vector<std::string>* strings = v->AsStringList()) return *strings;
  if (!v->IsList()) return platform::Fail("attachments must be an array of strings");
  for (const jsonvalue::Value& item : v->AsList().Items()) {
    if (!item.IsString()) return platform::Fail("attachments must be an array of strings");
    out.emplace_back(item.AsString());
  }
  return out;
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const AttachmentResolver& resolver,
                                   const UserMessageHandler& handler, const std::string& workingDirectory,
                                   const tool::Request& request) {
  const jsonvalue::Object& input = request.Input;
  if (auto fault = checkKeys(input)) return tool::ErrorResult(*fault);
  const jsonvalue::Value* message = input.Find("message");
  if (message == nullptr || !message->IsString()) return tool::ErrorResult("missing required message");
  const jsonvalue::Value* status = input.Find("status");
  // An empty status counts as missing and gets that message, not the one that lists the allowed
  // values.
  if (status == nullptr || !status->IsString() || status->AsString().empty()) {
    return tool::ErrorResult("missing required status");
  }
  if (status->AsString() != "normal" && status->AsString() != "proactive") {
    return tool::ErrorResult("status must be one of: normal, proactive");
  }
  const std::string statusText(status->AsString());
  // Checked before the resolver runs, so no attachment work is done for a message that cannot be
  // handed over.
  if (!handler) return tool::ErrorResult("SendUserMessage requires a user message handler");
  auto paths = attachmentPathInputs(input);
  if (!paths) return tool::ErrorResult(paths.error().message());
  jsonvalue::List attachments = jsonvalue::List::New();
  if (resolver) {
    auto resolved = resolver(ctx, *paths);
    if (!resolved) return tool::ErrorResult(resolved.error().message());
    // A null list from the resolver leaves the empty list from above in place, so the code below
    // can count and clone it without a null case.
    if (!resolved->IsNull()) attachments = *resolved;
  }

  // Taken once, so the handler and the structured output report the same time.
  const std::string sentAt = tool::FormatTSISOString(platform::Now());
  jsonvalue::Object structured{{"message", message->AsString()}, {"sent_at", sentAt}};
  if (!attachments.empty()) structured.Set("attachments", jsonvalue::CloneAnySlice(attachments));
  std::string text(kDelivered);
  if (const size_t n = attachments.size(); n > 0) {
    // One attachment gives "Message delivered to user. (1 attachment included)", two give "(2
    // attachments included)".
    text = fmt::format("{} ({} {} included)", kDelivered, n, n == 1 ? "attachment" : "attachments");
  }

  protocol::UserMessageRequest out;
  out.AgentName = platform::TrimSpace(request.AgentName);
  out.AssistantUUID = platform::TrimSpace(request.AssistantUUID);
  out.Attachments = jsonvalue::CloneAnySlice(attachments);
  out.Message = std::string(message->AsString());
  out.SentAt = sentAt;
  out.Status = statusText;
  out.ToolName = request.Name;
  out.ToolUseID = request.ToolUseID;
  out.WorkingDirectory = platform::TrimSpace(workingDirectory);
  auto answer = handler(ctx, out);

  tool::Result r;
  r.Metadata = jsonvalue::Object{{"status", statusText}};
  // A failed handler still yields a successful Result that holds an error result. It keeps the
  // message, time and attachments gathered so far next to the error text.
  if (!answer) {
    structured.Set("delivery_status", "handler_failed");
    structured.Set("error", answer.error().message());
    r.Content.push_back(protocol::ResultContentBlock{
        .Text = "SendUserMessage handler failed: " + answer.error().message(), .Type = "text"});
    r.IsError = true;
    r.StructuredOutput = std::move(structured);
    return r;
  }
  structured.Set("handler_accepted", true);
  // Set just when the handler gave a value, so a missing "delivered" means unknown, not false.
  if (answer->Delivered) structured.Set("delivered", *answer->Delivered);
  if (std::string s = platform::TrimSpace(answer->Status); !s.empty()) structured.Set("delivery_status", s);
  if (!answer->Metadata.IsNull() && !answer->Metadata.empty()) {
    structured.Set("metadata", jsonvalue::CloneMap(answer->Metadata));
    if (std::string h = platform::TrimSpace(jsonvalue::StringValue(answer->Metadata.Get("handler"))); !h.empty()) {
      structured.Set("handler", h);
    }
  }
  // A handler message that is not blank replaces the whole default text, the attachment count
  // included.
  if (std::string m = platform::TrimSpace(answer->Message); !m.empty()) text = std::move(m);
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = std::move(structured);
  return r;
}

}  // namespace quarn::hostext::sendusermessage
