/*
 * Builds the definition of the Sleep tool that the model sees: its text, its input schema and its
 * scheduling hints. Definition makes a new object on each call and stores InputSchema behind a
 * callable, so the schema is built when it is asked for.
 */
#include "tool/builtin/hostext/sleep/definition.h"

namespace quarn::hostext::sleep {

namespace {

constexpr std::string_view kDescription =
    "Wait for a specified duration. The user can interrupt the sleep at any time.\n\n"
    "Use this when the user tells you to sleep or rest, when you have nothing to do, or when you are "
    "waiting for something.\n\n"
    "You may receive periodic tick prompts; when one arrives, look for useful work to do before sleeping "
    "again.\n\n"
    "You can call this concurrently with other tools; it does not interfere with them.\n\n"
    "Prefer this over `Bash(sleep ...)`: it does not hold a shell process.\n\n"
    "Each wake-up costs a model request, and the prompt cache expires after 5 minutes of inactivity: "
    "balance the two.";

}  // namespace

tool::JSONSchema InputSchema() {
  // No required list is passed, so the duration may be left out and Run then uses its default. The
  // schema sets no maximum; Run shortens longer waits instead of refusing them.
  return tool::ObjectSchema(
      {{"duration_ms", {.Description = "Optional sleep duration in milliseconds.", .Type = "integer", .Minimum = 0}}});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Sleep";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  // Goes with the promise in the description that the user can interrupt a sleep; Run reports such
  // an end as an error result.
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  return d;
}

}  // namespace quarn::hostext::sleep
