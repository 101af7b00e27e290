/*
 * Builds the definition of the Snip tool that the model sees, with its text, input schema and
 * hints. Definition returns a new object on each call and wraps InputSchema in a callable, so the
 * schema is built on demand.
 */
#include "tool/builtin/hostext/snip/definition.h"

namespace quarn::hostext::snip {

namespace {

constexpr std::string_view kDescription =
    "Remove messages from your conversation history to free context space. Snipped messages are "
    "replaced with a compact summary.\n\n"
    "Use it when the context is getting full, when earlier messages hold large tool outputs you no "
    "longer need in full, or to compact a long exploration.\n\n"
    "Only snip what you will not need verbatim; keep the key facts (file paths, decisions, errors "
    "found) in the summary. A snip cannot be undone.";

}  // namespace

tool::JSONSchema InputSchema() {
  // The ids are required and the schema asks for at least one; the reason is optional, and Run
  // makes up a summary without it. Both names must match the keys that Run accepts, since it
  // refuses unknown ones.
  return tool::ObjectSchema(
      {
          {"message_ids",
           {.Description = "Message identifiers to replace with a compact summary.", .Type = "array", .MinItems = 1,
            .Items = tool::Ref(tool::Prop{.Type = "string"})}},
          {"reason", {.Description = "Optional reason or summary for the snip.", .Type = "string"}},
      },
      {"message_ids"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Snip";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  // A snip changes the conversation history that other calls belong to, so it is not offered for
  // concurrent use.
  d.ConcurrencySafe = false;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 5000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "snip trim history remove old messages compact context");
  return d;
}

}  // namespace quarn::hostext::snip
