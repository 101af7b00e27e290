#include "tool/builtin/bgtask/definition.h"

#include "tool/schema.h"

namespace quarn::bgtask {

namespace {

constexpr int64_t kMaxResultSizeChars = 100000;

constexpr std::string_view kOutputDescription =
    "DEPRECATED: prefer reading a background task's output file with the Read tool. Background "
    "tasks report the path of that file when they start, and the <task-notification> sent when a "
    "task finishes names it again.\n\n"
    "- Retrieves the output of a running or finished task of any kind: a background shell, an "
    "agent or a remote session\n"
    "- block=true (the default) waits until the task completes or the timeout passes\n"
    "- block=false checks the current state without waiting\n"
    "- Task IDs are listed by the /tasks command\n"
    "- Works for every kind of task\n"
    "- Returns the task's output together with its status, and its exit code when it has one\n"
    "- The timeout is given in milliseconds, at most 600000";

constexpr std::string_view kStopDescription =
    "\n- Stops a running background task by its ID\n"
    "- Takes a task_id parameter naming the task to stop\n"
    "- Reports whether the task was stopped or why it could not be\n"
    "- Use it to end a task that runs for a long time\n";

tool::JSONSchema outputInputSchema() {
  return tool::ObjectSchema(
      {
          {"task_id", {.Description = "The task ID to get output from", .Type = "string"}},
          {"block", {.Description = "Whether to wait for completion", .Default = true, .Type = "boolean"}},
          {"timeout",
           {.Description = "Max wait time in ms",
            .Default = 30000,
            .Type = "integer",
            .Minimum = 0,
            .Maximum = 600000}},
      },
      {"task_id", "block", "timeout"});
}

tool::JSONSchema stopInputSchema() {
  return tool::ObjectSchema({{"task_id", {.Description = "The ID of the background task to stop", .Type = "string"}}},
                            {"task_id"});
}

}  // namespace

tool::Definition OutputDefinition() {
  tool::Definition d;
  d.Name = "TaskOutput";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kOutputDescription);
  d.ModelInputSchema = outputInputSchema;
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", kMaxResultSizeChars);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read output/logs from a background task");
  return d;
}

tool::Definition StopDefinition() {
  tool::Definition d;
  d.Name = "TaskStop";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kStopDescription);
  d.ModelInputSchema = stopInputSchema;
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", kMaxResultSizeChars);
  d.Annotations.Set(tool::kAnnotationSearchHint, "kill a running background task");
  return d;
}

}  // namespace quarn::bgtask
