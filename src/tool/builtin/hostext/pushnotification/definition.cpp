#include "tool/builtin/hostext/pushnotification/definition.h"

namespace quarn::hostext::pushnotification {

namespace {

constexpr std::string_view kDescription =
    "Send a push notification to the user's mobile device through Remote Control.\n\n"
    "Use it when a long-running task finished while the user may not be watching, when a permission "
    "prompt is waiting for the user, or when something urgent needs their attention.\n\n"
    "It needs Remote Control or a notification adapter of the host. The user's notification settings "
    "(taskCompleteNotifEnabled, inputNeededNotifEnabled, agentPushNotifEnabled) are respected.";

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"title", {.Description = "Notification title.", .Type = "string"}},
          {"body", {.Description = "Notification body.", .Type = "string"}},
          {"priority",
           {.Description = "Delivery priority.", .Default = "normal", .Type = "string", .Enum = tool::Enum({"normal", "high"})}},
      },
      {"title", "body"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "PushNotification";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 1000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "push notification mobile alert notify user");
  return d;
}

}  // namespace quarn::hostext::pushnotification
