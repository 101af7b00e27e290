#include "tool/builtin/hostext/sendusermessage/definition.h"

namespace quarn::hostext::sendusermessage {

namespace {

constexpr std::string_view kDescription =
    "Send a message the user will read. Text outside this tool is shown only in a detail view that most "
    "users never open, so your answer belongs here.\n\n"
    "- message: Markdown.\n"
    "- attachments: file paths (absolute or relative to the working directory) for images, diffs and logs.\n"
    "- status: the intent of the message: \"normal\" when you reply to what the user just asked; "
    "\"proactive\" when you take the initiative (a scheduled task finished, a blocker surfaced during "
    "background work, you need input on something the user has not asked about). Set it honestly: "
    "downstream routing uses it.";

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"message", {.Description = "Markdown message to deliver to the user.", .Type = "string"}},
          {"attachments",
           {.Description = "Optional file paths to attach.", .Type = "array",
            .Items = tool::Ref(tool::Prop{.Type = "string"})}},
          {"status", {.Description = "Message intent.", .Type = "string", .Enum = tool::Enum({"normal", "proactive"})}},
      },
      {"message", "status"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendUserMessage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a message to the user — your primary visible output channel");
  return d;
}

}  // namespace quarn::hostext::sendusermessage
