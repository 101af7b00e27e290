/*
 * Declares the Monitor tool for the model: prompt text, input schema, permission flag and
 * annotations. Definition hands out InputSchema through a callable, so the schema is built on
 * request.
 */
#include "tool/builtin/hostext/monitor/definition.h"

namespace quarn::hostext::monitor {

namespace {

// The compiler joins these pieces with nothing in between, so a piece that breaks inside a
// sentence has to end with its own space. The field names in the examples must match those in
// InputSchema.
constexpr std::string_view kDescription =
    "Start a long-running background process that streams output: watching logs, polling APIs, tailing "
    "files and the like. The command runs in the background and a notification arrives when it exits; "
    "use the Read tool on the returned output file to see its output at any time.\n\n"
    "Guidelines:\n"
    "- Use it for commands with ongoing streaming output (tail -f, log watchers, file watchers, API "
    "polling loops, watch commands).\n"
    "- Do not use it for one-shot commands that finish quickly: use Bash.\n"
    "- Do not use it for commands that need interactive input: they would hang.\n"
    "- The description should say clearly what is monitored.\n"
    "- A task notification arrives when the monitor process exits (the stream ends, the script fails, "
    "or it is killed).\n\n"
    "Examples:\n"
    "- command: \"tail -f /var/log/app.log\", description: \"application log, watching for errors\"\n"
    "- command: \"while true; do curl -s localhost:8080/health; sleep 5; done\", description: \"health "
    "endpoint, polled every 5 seconds\"\n"
    "- command: \"inotifywait -m -r src/\", description: \"changes in the source directory\"";

}  // namespace

tool::JSONSchema InputSchema() {
  // Both fields are listed as required, and Run refuses a call in which either is missing or
  // blank. A field added here also has to be added to the check in parseInput, which rejects names
  // it does not know.
  return tool::ObjectSchema(
      {
          {"command", {.Description = "Command to run continuously in the background.", .Type = "string"}},
          {"description", {.Description = "What this monitor watches.", .Type = "string"}},
      },
      {"command", "description"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Monitor";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  // The input is a command to be run, so the tool asks for permission and, unlike CtxInspect,
  // carries no read-only hint.
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 10000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "start long-running background monitor for streaming events");
  return d;
}

}  // namespace quarn::hostext::monitor
