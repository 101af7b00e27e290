/*
 * Describes the SendMessage tool to the model: the text that tells it when and how to message a
 * worker, and the schema of the arguments. Definition() bundles both with annotations into one
 * record. Nothing here delivers a message.
 */
#include "tool/builtin/sendmessage/definition.h"

#include "tool/schema.h"

namespace quarn::sendmessage {

namespace {

constexpr std::string_view kDescription =
    "Continue an existing worker agent by sending it a follow-up message.\n\n"
    "- Put in \"to\" the agent ID that the Agent tool returned, or a name registered with the Agent tool "
    "(name=...). Use \"*\" only when you really mean to broadcast to every active worker.\n"
    "- Messages are internal coordination signals, not replies that the user sees: make each one self-contained "
    "and include what the recipient needs (the result, error, file path, test failure or instruction).\n"
    "- Prefer continuing a worker that already has the context over spawning a duplicate.\n"
    "- Stopped or completed workers may still receive a follow-up in headless mode: the message is recorded in "
    "the task's mailbox for the host runtime to take up.\n"
    "- \"summary\" is an optional short routing label; when it is left out, the first part of the message serves.";

}  // namespace

// The second list names the required properties, so a call may leave out summary but not to or
// message. The names must agree with those kDescription explains to the model.
tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"to", {.Description = "Recipient agent name or identifier.", .Type = "string"}},
          {"message", {.Description = "Message to send.", .Type = "string"}},
          {"summary", {.Description = "Optional short summary.", .Type = "string"}},
      },
      {"to", "message"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendMessage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  // Stores the function, not its result, so the schema is built when this member is called.
  d.ModelInputSchema = InputSchema;
  // The object must exist before the two Set calls below fill it.
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a follow-up message to an existing agent");
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  return d;
}

}  // namespace quarn::sendmessage
