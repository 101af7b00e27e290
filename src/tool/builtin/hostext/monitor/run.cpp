/*
 * Starts a background command by turning a Monitor call into a Bash call with "run_in_background"
 * set. Run checks the input, hands the rewritten request to the runner it was given, and then
 * picks the task id and the output file out of the answer. It starts no process itself, and it
 * reports success only when both values are there.
 */
#include "tool/builtin/hostext/monitor/run.h"

#include <optional>
#include <variant>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/value.h"
#include "tool/call_context.h"

namespace quarn::hostext::monitor {

namespace {

struct MonitorInput {
  std::string command;
  std::string description;
};

// Reads the value under |key| as given into |into|; the message of the
// fault when it is no string or blank.
std::optional<std::string> requiredMonitorString(const jsonvalue::Object& input, std::string_view key,
                                                 std::string_view emptyMessage, std::string& into) {
  const jsonvalue::Value* v = input.Find(key);
  // A wrong type is told apart from a missing value, which shares its message with blank text. The
  // blank test ignores white space, but the value is stored untrimmed.
  if (v != nullptr && !v->IsString()) return std::string(key) + " must be a string";
  if (v == nullptr || platform::IsBlank(v->AsString())) return std::string(emptyMessage);
  into = std::string(v->AsString());
  return std::nullopt;
}

std::variant<MonitorInput, std::string> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    // The permission mode key is let through although the schema does not offer it, because Run
    // reads the call context from this same input.
    if (member.key != "command" && member.key != "description" && member.key != tool::kPermissionModeKey) {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  MonitorInput out;
  if (auto fault = requiredMonitorString(input, "command", "Monitor command cannot be empty.", out.command)) {
    return *fault;
  }
  if (auto fault =
          requiredMonitorString(input, "description", "Monitor description cannot be empty.", out.description)) {
    return *fault;
  }
  return out;
}

// Takes the first value that is not blank after trimming; the result is empty when both are.
std::string firstText(const jsonvalue::Value& a, const jsonvalue::Value& b) {
  std::string out = platform::TrimSpace(jsonvalue::StringValue(a));
  return out.empty() ? platform::TrimSpace(jsonvalue::StringValue(b)) : out;
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const BackgroundBashRunner& runner,
                                   const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  const MonitorInput input = std::get<MonitorInput>(std::move(parsed));
  // An empty function cannot be called, so this has to come before the runner is used. It follows
  // the input check, so a faulty input is reported as such either way.
  if (!runner) return tool::ErrorResult("Monitor background runtime is not configured");

  // A copy, so the other fields of the request carry over and the original input stays available
  // for its permission mode. The input is then replaced as a whole, and Bash sees only the fields
  // set here.
  tool::Request bash = request;
  bash.Name = "Bash";
  bash.Input = jsonvalue::Object{
      {"command", input.command}, {"description", input.description}, {"run_in_background", true}};
  // The Bash call runs under the Monitor call's permission mode.
  tool::WriteCallContext(bash.Input,
                         tool::CallContext{.PermissionMode = tool::ReadCallContext(request.Input).PermissionMode});
  platform::Result<tool::Result> started = runner(ctx, bash);
  // A failed call or an error result from the runner goes back unchanged, with its own message.
  if (!started || started->IsError) return started;

  // Each value may come in the structured output or in the metadata, under different key
  // spellings. The id is looked up in the structured output first, the file in the metadata first.
  const std::string taskID =
      firstText(started->StructuredOutput.Get("backgroundTaskId"), started->Metadata.Get("background_task_id"));
  const std::string outputFile =
      firstText(started->Metadata.Get("output_file"), started->StructuredOutput.Get("outputFile"));
  // Both are needed: the model follows the monitor by reading the output file, and the id names
  // the task.
  if (taskID.empty() || outputFile.empty()) {
    return tool::ErrorResult("Monitor background runtime did not return taskId/outputFile");
  }
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{
      .Text = "Monitor started (task " + taskID + "). Output file: " + outputFile, .Type = "text"});
  r.Metadata = jsonvalue::Object{{"command", input.command},
                                 {"description", input.description},
                                 {"output_file", outputFile},
                                 {"task_id", taskID}};
  r.StructuredOutput = jsonvalue::Object{{"output_file", outputFile}, {"task_id", taskID}};
  return r;
}

}  // namespace quarn::hostext::monitor
