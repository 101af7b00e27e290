/*
 * Builds the definitions of four tools that create, read, update and list tasks: each pairs a long
 * prompt text for the model with a function that produces the matching input schema. The four
 * public definition functions all go through one private helper, which sets the shared flags and
 * annotations, so the tools differ just in name, text, read-only hint, search hint and schema. The
 * prompt texts and the schemas describe the same fields separately, and nothing here ties them
 * together, so a changed field or status value has to be edited in both. No task is touched here.
 */
#include "tool/builtin/tasklist/definition.h"

namespace quarn::tasklist {

namespace {

// Published as an annotation on all four definitions; nothing in this code shortens a result to
// fit it.
constexpr int64_t kMaxResultSizeChars = 100000;
// Shared by the create and update schemas so that both describe activeForm in the same words.
constexpr std::string_view kActiveFormDescription =
    "Present continuous form shown while in_progress (e.g., \"Running tests\")";

// This text refers to TaskUpdate and TaskList by name, so renaming either tool means editing it
// too. Its "optional" for activeForm agrees with createInputSchema, which requires just subject
// and description. The schema has no status field, which is why the text tells the model that a
// task starts as `pending`.
constexpr std::string_view kCreateDescription =
    "Use this tool to create a structured task list for your current coding session. It helps you "
    "track progress, organise complex work and show the user that you are thorough.\n\n"
    "## When to use this tool\n"
    "Use it proactively in these situations:\n"
    "- Work of three or more distinct steps or actions.\n"
    "- Non-trivial, complex work that needs careful planning or several operations.\n"
    "- Plan mode: record the steps of the plan as tasks.\n"
    "- The user explicitly asks for a todo list.\n"
    "- The user gives several tasks at once (a numbered or comma-separated list).\n"
    "- Right after receiving new instructions: capture the requirements as tasks.\n"
    "- When you start working on a task: mark it in_progress with TaskUpdate before beginning.\n"
    "- After completing a task: mark it completed with TaskUpdate and add any follow-up tasks you "
    "found along the way.\n\n"
    "## When not to use this tool\n"
    "Skip it when there is a single, straightforward task, when the task is trivial and tracking it "
    "gives no benefit, when the work takes fewer than three trivial steps, or when the request is "
    "purely conversational or informational. Then just do the work.\n\n"
    "## Task fields\n"
    "- subject: a brief, actionable title in the imperative form (\"Fix authentication bug in login "
    "flow\").\n"
    "- description: what needs to be done, with enough detail and acceptance criteria for someone "
    "else to pick it up.\n"
    "- activeForm (optional): the present continuous form shown in the spinner while the task is "
    "in_progress (\"Fixing authentication bug\"). When it is omitted, the subject is shown instead.\n\n"
    "Every task is created with the status `pending`.\n\n"
    "## Tips\n"
    "- Write specific subjects that say clearly what the outcome is.\n"
    "- After creating tasks, set up their dependencies (blocks and blockedBy) with TaskUpdate when "
    "one must wait for another.\n"
    "- Check TaskList first to avoid creating duplicate tasks.";

// Names three statuses, while the update schema accepts a fourth, `deleted`, which removes a task
// instead of being a state to read back.
constexpr std::string_view kGetDescription =
    "Use this tool to retrieve one task from the task list by its ID.\n\n"
    "## When to use this tool\n"
    "- Before starting work on a task, to read its full requirements and context.\n"
    "- To understand a task's dependencies: what it blocks and what blocks it.\n"
    "- After being assigned a task, to get its complete details.\n\n"
    "## Output\n"
    "The full task: subject, description, status ('pending', 'in_progress' or 'completed'), blocks "
    "(the tasks waiting on this one) and blockedBy (the tasks that must be completed first).\n\n"
    "## Tips\n"
    "- Check that blockedBy is empty, or that every blocker is completed, before you begin.\n"
    "- Use TaskList for a summary of all tasks.";

constexpr std::string_view kListDescription =
    "Use this tool to list all tasks in the task list.\n\n"
    "## When to use this tool\n"
    "- To find available work: tasks with status 'pending', no owner and not blocked by other tasks.\n"
    "- To check the overall progress of the project.\n"
    "- To find tasks that are blocked and need their dependencies resolved.\n"
    "- After completing a task, to find newly unblocked work or the next task to claim.\n"
    "- Prefer working on tasks in ID order (lowest ID first) when several are available: earlier "
    "tasks often set up context for later ones.\n\n"
    "## Output\n"
    "One summary per task:\n"
    "- id: the task identifier, for TaskGet and TaskUpdate.\n"
    "- subject: a brief description of the task.\n"
    "- status: 'pending', 'in_progress' or 'completed'.\n"
    "- owner: the agent that claimed the task, when one has.\n"
    "- blockedBy: the IDs of open tasks that must be resolved first; a task with blockers cannot be "
    "claimed until they are done.\n\n"
    "Use TaskGet with a task's ID to see its full description and dependencies.";

// The fields and status values listed here mirror UpdateInputSchema. The examples are literal JSON
// for that schema: IDs are quoted even when they look like numbers, and addBlockedBy is an array
// even for one ID, as in {"taskId": "2", "addBlockedBy": ["1"]}.
constexpr std::string_view kUpdateDescription =
    "Use this tool to update a task in the task list.\n\n"
    "## When to use this tool\n"
    "Mark tasks as resolved:\n"
    "- When you have completed the work of a task, or it is no longer needed.\n"
    "- Always resolve the tasks assigned to you, then call TaskList to find the next one.\n"
    "- Mark a task completed only when it is FULLY done. Never mark it completed when tests fail, the "
    "implementation is partial, errors are unresolved or files and dependencies are missing; keep it "
    "in_progress and create a new task for what blocks it.\n\n"
    "Delete tasks:\n"
    "- Set the status to `deleted` when a task is no longer relevant or was created in error.\n\n"
    "Update task details:\n"
    "- When requirements change or become clearer, or when dependencies between tasks are set up.\n\n"
    "## Fields you can update\n"
    "- status: the task's status (see the workflow below).\n"
    "- subject: the title, in the imperative form (\"Run tests\").\n"
    "- description: the requirements.\n"
    "- activeForm: the present continuous form shown while in_progress (\"Running tests\").\n"
    "- owner: the agent name that works on the task.\n"
    "- metadata: keys merged into the task's metadata; set a key to null to delete it.\n"
    "- addBlocks: IDs of tasks that cannot start until this one is done.\n"
    "- addBlockedBy: IDs of tasks that must be done before this one can start.\n\n"
    "## Status workflow\n"
    "`pending` -> `in_progress` -> `completed`; use `deleted` to remove a task for good.\n\n"
    "## Staleness\n"
    "Read the task's latest state with `TaskGet` before you update it.\n\n"
    "## Examples\n"
    "Start work on a task:\n"
    "{\"taskId\": \"1\", \"status\": \"in_progress\"}\n\n"
    "Mark a task completed:\n"
    "{\"taskId\": \"1\", \"status\": \"completed\"}\n\n"
    "Delete a task:\n"
    "{\"taskId\": \"1\", \"status\": \"deleted\"}\n\n"
    "Claim a task by setting its owner:\n"
    "{\"taskId\": \"1\", \"owner\": \"my-name\"}\n\n"
    "Make task 2 wait for task 1:\n"
    "{\"taskId\": \"2\", \"addBlockedBy\": [\"1\"]}";

// Describes an object with free keys. The default Prop given for the additional properties names
// no type, so values are not tied to one kind; TaskUpdate relies on this, since there a null value
// deletes its key.
tool::Prop metadataProp(std::string description) {
  // Designated initializers must follow the order in which Prop declares its members, so a new one
  // cannot be put just anywhere in the list.
  return {.Description = std::move(description), .Type = "object",
          .AdditionalProperties = tool::Ref(tool::Prop{})};
}

// The second argument lists the required fields; activeForm and metadata are left out of it and so
// stay optional.
tool::JSONSchema createInputSchema() {
  return tool::ObjectSchema(
      {
          {"subject", {.Description = "A brief title for the task", .Type = "string"}},
          {"description", {.Description = "What needs to be done", .Type = "string"}},
          {"activeForm", {.Description = std::string(kActiveFormDescription), .Type = "string"}},
          {"metadata", metadataProp("Arbitrary metadata to attach to the task")},
      },
      {"subject", "description"});
}

tool::JSONSchema getInputSchema() {
  return tool::ObjectSchema({{"taskId", {.Description = "The ID of the task to retrieve", .Type = "string"}}},
                            {"taskId"});
}

// TaskList takes no arguments, so there are neither properties nor a required list.
tool::JSONSchema listInputSchema() { return tool::ObjectSchema({}); }

// The schema arrives as a callable and is stored without being called, so building a definition
// does not build its schema. The description is a view and is copied into an owned string.
tool::Definition taskDefinition(std::string name, std::string_view description, bool readOnly,
                                std::string_view searchHint, std::function<tool::JSONSchema()> schema) {
  tool::Definition d;
  d.Name = std::move(name);
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(description);
  d.ModelInputSchema = std::move(schema);
  // Set for all four tools, including TaskCreate and TaskUpdate, which change the list; it does
  // not follow from readOnly.
  d.ConcurrencySafe = true;
  d.Deferred = true;
  // An Object can be null, so a fresh one is made before the first Set.
  d.Annotations = jsonvalue::Object::New();
  // For a tool that writes, the key is left out, not set to false; code reading the hint has to
  // treat a missing key as "not read-only".
  if (readOnly) d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, searchHint);
  // This key is spelled out here, unlike the two above, so whatever reads it must use exactly the
  // same string.
  d.Annotations.Set("diredizar/maxResultSizeChars", kMaxResultSizeChars);
  return d;
}

}  // namespace

// Lies outside the unnamed namespace, unlike the other schema functions, so other code can call
// it. Just taskId is required: an update names the task and whichever fields it changes, so
// {"taskId": "1", "status": "completed"} is complete. The status enum includes `deleted`, which
// makes this the tool for removing tasks as well.
tool::JSONSchema UpdateInputSchema() {
  return tool::ObjectSchema(
      {
          {"taskId", {.Description = "The ID of the task to update", .Type = "string"}},
          {"subject", {.Description = "New subject for the task", .Type = "string"}},
          {"description", {.Description = "New description for the task", .Type = "string"}},
          {"activeForm", {.Description = std::string(kActiveFormDescription), .Type = "string"}},
          {"status",
           {.Description = "New status for the task",
            .Type = "string",
            .Enum = tool::Enum({"pending", "in_progress", "completed", "deleted"})}},
          {"addBlocks",
           {.Description = "Task IDs that this task blocks", .Type = "array",
            .Items = tool::Ref(tool::Prop{.Type = "string"})}},
          {"addBlockedBy",
           {.Description = "Task IDs that block this task", .Type = "array",
            .Items = tool::Ref(tool::Prop{.Type = "string"})}},
          {"owner", {.Description = "New owner for the task", .Type = "string"}},
          {"metadata", metadataProp("Metadata keys to merge into the task. Set a key to null to delete it.")},
      },
      {"taskId"});
}

// Passes the schema function itself, without parentheses; calling it here would hand over a schema
// where a callable is expected.
tool::Definition CreateDefinition() {
  return taskDefinition("TaskCreate", kCreateDescription, false, "create a task in the task list", createInputSchema);
}

tool::Definition GetDefinition() {
  return taskDefinition("TaskGet", kGetDescription, true, "retrieve a task by ID", getInputSchema);
}

// The false leaves out the read-only hint, as for TaskCreate, because an update can change or
// delete a task.
tool::Definition UpdateDefinition() {
  return taskDefinition("TaskUpdate", kUpdateDescription, false, "update a task", UpdateInputSchema);
}

tool::Definition ListDefinition() {
  return taskDefinition("TaskList", kListDescription, true, "list all tasks", listInputSchema);
}

}  // namespace quarn::tasklist
