/*
 * Builds the definition and the input schema of the tool through which the model starts a skill.
 * ToolDefinition fills a new object from the constant description, the schema function and the
 * annotations. The prompt text and the schema describe the same two inputs, and parseSkillInput in
 * run.cpp reads them by the same names, so a renamed input has to change in all three.
 */
#include "tool/builtin/skill/definition.h"

#include "tool/schema.h"

namespace quarn::skilltool {

namespace {

// The examples spell out the field names skill and args; they must match the keys of
// ToolInputSchema, or the model is taught calls the schema does not describe.
constexpr std::string_view kDescription =
    "Execute a skill within the main conversation\n"
    "\n"
    "Whenever the user asks for a task, first check whether one of the available skills fits it: a skill "
    "brings specialised capabilities and domain knowledge for its kind of work.\n"
    "\n"
    "A user who mentions a slash command, or writes \"/\" followed by a word (such as \"/commit\" or "
    "\"/review-pr\"), means a skill; invoke it with this tool.\n"
    "\n"
    "How to invoke it:\n"
    "- Pass the skill's name and, optionally, its arguments\n"
    "- Examples:\n"
    "  - `skill: \"pdf\"` runs the pdf skill\n"
    "  - `skill: \"commit\", args: \"-m 'Fix bug'\"` runs it with arguments\n"
    "  - `skill: \"docs:pdf\"` names a skill by its fully qualified name\n"
    "\n"
    "Rules:\n"
    "- The skills you may use are listed in system-reminder messages of the conversation\n"
    "- When a skill fits the request, invoking it is a blocking requirement: call this tool before you "
    "write anything else about the task\n"
    "- Never talk about a skill without calling this tool\n"
    "- Do not invoke a skill that is already running\n"
    "- Do not use this tool for built-in commands such as /help or /clear\n"
    "- A <command-name> tag in the current turn means the skill has already been loaded: follow its "
    "instructions directly instead of calling this tool again\n";

}  // namespace

tool::JSONSchema ToolInputSchema() {
  return tool::ObjectSchema(
      {
          {"skill", tool::Prop{.Description = "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\"",
                               .Type = "string"}},
          {"args", tool::Prop{.Description = "Optional arguments for the skill", .Type = "string"}},
      },
      {"skill"});
}

tool::Definition ToolDefinition() {
  tool::Definition d;
  d.Name = "Skill";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  // The function itself is stored, not its result, so the schema is built when someone asks for
  // it.
  d.ModelInputSchema = ToolInputSchema;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 100000);
  d.Annotations.Set("quarn/searchHint", "invoke a slash-command skill");
  return d;
}

}  // namespace quarn::skilltool
