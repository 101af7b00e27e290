#include "tool/builtin/todowrite/definition.h"

#include "tool/schema.h"

namespace quarn::todowrite {

namespace {

// This text explains rules the schema does not express, such as one item in progress at a time and
// a full list on each call. The status names and the "content" and "activeForm" fields it mentions
// must match those in inputSchema.
constexpr std::string_view kDescription =
    "Use this tool to create and manage a structured task list for your current coding session. "
    "It helps you track progress, organise complex work and show the user that you are thorough.\n\n"
    "## When to use this tool\n"
    "Use it proactively:\n"
    "1. For work of three or more distinct steps.\n"
    "2. For non-trivial work that needs careful planning or several operations.\n"
    "3. When the user asks for a todo list.\n"
    "4. When the user gives several tasks (a numbered or comma-separated list).\n"
    "5. Right after receiving new instructions: capture the requirements as todos.\n"
    "6. When you start an item: mark it in_progress before beginning, ideally one at a time.\n"
    "7. When you finish an item: mark it completed and add any follow-up items you found.\n\n"
    "## When not to use this tool\n"
    "Skip it when there is a single, straightforward task, when the work takes fewer than three "
    "trivial steps, or when the request is purely conversational or informational; then just do the "
    "work.\n\n"
    "## Examples of when to use it\n"
    "- The user asks for a dark-mode toggle and for the tests and build to pass: several steps "
    "(component, state, styles, tests, build), so track them.\n"
    "- The user asks to rename a function across the project and the search finds it in many files: "
    "one item per file keeps the change systematic.\n"
    "- The user lists several features for an online shop: one item per feature, broken down further "
    "as needed.\n"
    "- The user asks to make an application faster: after profiling, each optimisation becomes an item.\n\n"
    "## Examples of when not to use it\n"
    "- The user asks how to print a line in a language: an informational answer, no list.\n"
    "- The user asks to add a comment to one function: a single edit, no list.\n"
    "- The user asks to run one command and report its output: a single step, no list.\n"
    "- The user asks what a command does: an explanation, no list.\n\n"
    "## Task states and management\n"
    "1. States: pending (not started), in_progress (being worked on; only one at a time), completed "
    "(finished successfully).\n"
    "2. Every item has two forms: \"content\", the imperative form of what to do (\"Run tests\"), and "
    "\"activeForm\", the present continuous form shown while it is in progress (\"Running tests\").\n"
    "3. Update the list in real time; mark items completed immediately after finishing them, not in "
    "batches; remove items that no longer apply.\n"
    "4. Mark an item completed only when it is fully done: never with failing tests, partial work or "
    "unresolved errors; keep it in_progress and add an item for the blocker instead.\n"
    "5. Break work into specific, actionable items with clear names.\n\n"
    "Each call sends the whole updated list, which replaces the previous one. When in doubt, use this "
    "tool.";

tool::JSONSchema inputSchema() {
  tool::Prop item{.Type = "object"};
  // A minimum length of 1 rules out an empty text but not one made of blanks. The array itself has
  // no minimum, so an empty list fits and can clear the previous one.
  item.Properties = {
      {"content", {.Type = "string", .MinLength = 1}},
      {"status", {.Type = "string", .Enum = tool::Enum({"pending", "in_progress", "completed"})}},
      {"activeForm", {.Type = "string", .MinLength = 1}},
  };
  item.Required = {"content", "status", "activeForm"};
  item.AdditionalProperties = false;
  // The item is moved into the array property, so its fields have to be complete before this line.
  tool::Prop todos{.Description = "The updated todo list", .Type = "array", .Items = tool::Ref(std::move(item))};
  return tool::ObjectSchema({{"todos", std::move(todos)}}, {"todos"});
}

}  // namespace

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "TodoWrite";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  // Assigns the function itself, not its result; adding call brackets would store a finished
  // schema instead of a builder.
  d.ModelInputSchema = inputSchema;
  // The object is created before the two Set calls below fill it.
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "manage the session task checklist");
  return d;
}

}  // namespace quarn::todowrite
