/*
 * Builds the table rows for the three plan-mode tools: name, model-facing text, input schema,
 * flags and annotations, but no handler. planDefinition fills what the three rows share, and each
 * public function then adds its own text, schema and flags to that fresh object. The schema is
 * stored as a function, so it is built when somebody calls it, while the description is a finished
 * string. For EnterPlanMode this means that the environment is read when EnterDefinition runs, and
 * a later change of the variable does not reach a row already built.
 */
#include "tool/builtin/planmode/definition.h"

#include "tool/builtin/planmode/tools.h"
#include "tool/schema.h"

namespace quarn::planmode {

namespace {

// planDefinition puts this into the annotations of all three tools as a number, not as text.
constexpr int kMaxResultSizeChars = 100000;
constexpr std::string_view kMaxResultSizeKey = "diredizar/maxResultSizeChars";

// Built at run time, unlike the other two texts, because the middle section depends on an
// environment switch. The order is fixed: when to use the tool, the optional section on the mode
// itself, then examples and notes.
std::string enterDescription() {
  std::string d =
      "Use this tool proactively when you're about to start a non-trivial implementation task. "
      "Getting user sign-off on your approach before writing code prevents wasted effort and "
      "ensures alignment. This tool transitions you into plan mode where you can explore the "
      "codebase and design an implementation approach for user approval.\n\n"
      "## When to Use This Tool\n\n"
      "Use EnterPlanMode when any of these apply:\n"
      "1. New feature implementation: adding meaningful new functionality\n"
      "2. Multiple valid approaches: the task can be solved in several different ways\n"
      "3. Code modifications: changes that affect existing behavior or structure\n"
      "4. Architectural decisions: choosing between patterns or technologies\n"
      "5. Multi-file changes: the task will likely touch more than 2-3 files\n"
      "6. Unclear requirements: you need to explore before understanding the full scope\n"
      "7. User preferences matter: the implementation could reasonably go multiple ways; if you "
      "would otherwise ask the user to clarify the approach, use EnterPlanMode instead\n\n"
      "## When NOT to Use This Tool\n\n"
      "Skip EnterPlanMode for simple tasks:\n"
      "- Single-line or few-line fixes (typos, obvious bugs, small tweaks)\n"
      "- Adding a single function with clear requirements\n"
      "- Tasks where the user has given very specific, detailed instructions\n"
      "- Pure research or exploration tasks (use the Agent tool with an explore agent instead)\n\n";
  // With the interview phase on, the description says nothing about the steps of plan mode.
  // enterText in tools.cpp asks the same switch and drops its own list of steps, so the two texts
  // should be changed together.
  if (!EnterInterviewPhaseEnabled()) {
    d +=
        "## What Happens in Plan Mode\n\n"
        "In plan mode, you'll:\n"
        "1. Thoroughly explore the codebase using Bash (with rg) and Read\n"
        "2. Understand existing patterns and architecture\n"
        "3. Design an implementation approach\n"
        "4. Present your plan to the user for approval\n"
        "5. Use AskUserQuestion if you need to clarify approaches\n"
        "6. Exit plan mode with ExitPlanMode when ready to implement\n\n";
  }
  // Appended in both cases. The blank line before this heading comes from the two newlines that
  // end the piece before it, whichever that is, so both pieces must keep them.
  d +=
      "## Examples\n\n"
      "### GOOD - Use EnterPlanMode:\n"
      "- \"Add user authentication to the app\"\n"
      "- \"Optimize the database queries\"\n"
      "- \"Implement dark mode\"\n"
      "- \"Add a delete button to the user profile\"\n"
      "- \"Update the error handling in the API\"\n\n"
      "### BAD - Don't use EnterPlanMode:\n"
      "- \"Fix the typo in the README\"\n"
      "- \"Add a console.log to debug this function\"\n"
      "- \"What files handle routing?\"\n\n"
      "## Important Notes\n\n"
      "- This tool REQUIRES user approval: they must consent to entering plan mode\n"
      "- If unsure whether to use it, err on the side of planning\n"
      "- Users appreciate being consulted before significant changes are made to their codebase\n";
  return d;
}

// The promise that the plan is read from the file holds because exitInputSchema offers no plan
// field, and RunExit reads the file when the input has no "plan" string.
constexpr std::string_view kExitDescription =
    "Use this tool when you are in plan mode and have finished writing your plan to the plan file "
    "and are ready for user approval.\n\n"
    "## How This Tool Works\n"
    "- You should have already written your plan to the plan file named in the plan mode system "
    "message\n"
    "- This tool does NOT take the plan content as a parameter: it reads the plan from the file you "
    "wrote\n"
    "- This tool simply signals that you're done planning and ready for the user to review and "
    "approve\n"
    "- The user will see the contents of your plan file when they review it\n\n"
    "## When to Use This Tool\n"
    "Only use this tool when the task requires planning the implementation steps of a task that "
    "requires writing code. For research tasks where you're gathering information, searching "
    "files, reading files or in general trying to understand the codebase, do NOT use this tool.\n\n"
    "## Before Using This Tool\n"
    "Ensure your plan is complete and unambiguous:\n"
    "- If you have unresolved questions about requirements or approach, use AskUserQuestion first\n"
    "- Once your plan is finalized, use THIS tool to request approval\n"
    "- Do NOT use AskUserQuestion to ask \"Is this plan okay?\": that is exactly what THIS tool "
    "does\n\n"
    "## Examples\n\n"
    "1. \"Search for and understand the implementation of vim mode\": do not use this tool, you "
    "are not planning implementation steps.\n"
    "2. \"Help me implement yank mode for vim\": use this tool after you have finished planning "
    "the implementation steps.\n"
    "3. \"Add a new feature to handle user authentication\": if unsure about the auth method, use "
    "AskUserQuestion first, then use this tool after clarifying the approach.\n";

// The five inputs named here are the properties of verifyInputSchema and the fields RunVerify
// reads; a new input needs all three places. The default "verified" comes from normalizeStatus,
// which turns an empty status into that word.
constexpr std::string_view kVerifyDescription =
    "Record that the current plan has been verified after implementation. This is a headless state "
    "transition, so a host can clear pending verification reminders or inspect the result.\n\n"
    "Inputs:\n"
    "- status: optional verification status (default verified)\n"
    "- verified: optional explicit boolean\n"
    "- plan: optional summary of the executed plan\n"
    "- notes: optional verification notes\n"
    "- evidence: optional list of files, commands or checks used as evidence\n";

// Fields not set here keep the defaults of tool::Definition, so a caller that needs permission or
// deferral must set it on the result. The annotation object is new for each call, which lets
// EnterDefinition add a member without touching the other rows.
tool::Definition planDefinition(std::string name, std::string_view hint) {
  tool::Definition d;
  d.Name = std::move(name);
  d.Source = std::string(tool::kSourceBuiltin);
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(kMaxResultSizeKey, kMaxResultSizeChars);
  d.Annotations.Set(tool::kAnnotationSearchHint, hint);
  return d;
}

// Built from the inside out: first the schema of one array element, then the array that refers to
// it, then the object around both.
tool::JSONSchema exitInputSchema() {
  tool::Prop item;
  item.Type = "object";
  // "Bash" is the one accepted value here, and validateAllowedPrompt makes the same comparison at
  // run time. Allowing another tool means changing both, or the model would be offered a value
  // that the handler refuses.
  item.Properties = {
      {"tool", {.Description = "The tool this prompt applies to", .Type = "string", .Enum = tool::Enum({"Bash"})}},
      {"prompt",
       {.Description = "Semantic description of the action, e.g. \"run tests\", \"install dependencies\"",
        .Type = "string"}},
  };
  // Both members are needed in an element, which matches the handler: an element without a string
  // "tool" or "prompt" is answered with an error.
  item.Required = {"tool", "prompt"};
  item.AdditionalProperties = false;
  tool::Prop prompts{
      .Description = "Prompt-based permissions needed to implement the plan. These describe categories of "
                     "actions rather than specific commands.",
      .Type = "array",
      .Items = tool::Ref(std::move(item))};
  // The list itself is optional; validateExitInput accepts a call that leaves it out.
  return tool::ObjectSchemaWith({{"allowedPrompts", std::move(prompts)}}, {}, tool::Object({}));
}

// No property is marked as required, so an empty input is a valid call. RunVerify then fills in
// the status "verified" and derives the boolean from it, which gives true.
tool::JSONSchema verifyInputSchema() {
  return tool::ObjectSchema({
      {"status", {.Description = "Verification status.", .Type = "string"}},
      {"verified", {.Description = "Whether execution was verified successfully.", .Type = "boolean"}},
      {"plan", {.Description = "Short summary of the executed plan.", .Type = "string"}},
      {"notes", {.Description = "Verification notes.", .Type = "string"}},
      {"evidence",
       {.Description = "Files or checks used as evidence.", .Type = "array", .Items = tool::Ref({.Type = "string"})}},
  });
}

}  // namespace

// RunExit asks nobody for consent, yet its replies tell the model that the user has approved. That
// wording relies on the permission flag set here.
tool::Definition ExitDefinition() {
  tool::Definition d = planDefinition("ExitPlanMode", "present plan for approval and start coding (plan mode only)");
  d.Description = std::string(kExitDescription);
  d.ModelInputSchema = exitInputSchema;
  d.RequiresPermission = true;
  d.Deferred = true;
  return d;
}

tool::Definition EnterDefinition() {
  tool::Definition d = planDefinition("EnterPlanMode", "switch to plan mode to design an approach before coding");
  d.Description = enterDescription();
  // The model is shown a tool without parameters. RunEnter still accepts "slug" and "planFilePath"
  // in the input and refuses other names.
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.Deferred = true;
  // Added to the annotation object that planDefinition created, so it must come after that call; a
  // new object here would lose the size limit and the search hint.
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  return d;
}

// Leaves RequiresPermission and Deferred at their defaults, unlike the other two rows: the tool
// records an outcome and does not switch the mode.
tool::Definition VerifyDefinition() {
  tool::Definition d = planDefinition("VerifyPlanExecution", "verify that the approved plan was executed");
  d.Description = std::string(kVerifyDescription);
  d.ModelInputSchema = verifyInputSchema;
  return d;
}

}  // namespace quarn::planmode
