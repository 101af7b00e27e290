/*
 * Runs a workflow through the host's runner and keeps a task record of it. Run checks and
 * normalises the input, settles an id, and publishes a pending record before it calls the runner.
 * The answer is then folded into that same record, which is published again under the same id and
 * also embedded in the tool result. The task functions are optional one by one: without them the
 * id comes from the clock, the output path is empty and the record is not published. A runner
 * error and a failed status both end as an error result.
 */
#include "tool/builtin/hostext/workflow/run.h"

#include <fmt/core.h>

#include <optional>
#include <variant>

#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::hostext::workflow {

namespace {

constexpr std::string_view kTaskType = "local_workflow";

// Checks keys and types and returns the first fault. A missing name passes, because Run fills it
// in.
std::optional<std::string> validateInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    const std::string_view k = member.key;
    if (k != "name" && k != "description" && k != "steps" && k != "summary" && k != "metadata") {
      return "unrecognized input field " + platform::Quote(k);
    }
  }
  for (std::string_view key : {"name", "description", "summary"}) {
    const jsonvalue::Value* v = input.Find(key);
    if (v != nullptr && !v->IsString()) return std::string(key) + " must be a string";
  }
  if (const jsonvalue::Value* v = input.Find("metadata"); v != nullptr && !v->IsObject()) {
    return std::string("metadata must be an object");
  }
  // Steps may be held in any of three list forms, and an absent value is allowed too.
  // workflowSteps brings them all to one list.
  if (const jsonvalue::Value* v = input.Find("steps");
      v != nullptr && !v->IsAbsent() && !v->IsList() && !v->IsObjectList() && !v->IsStringList()) {
    return std::string("steps must be an array");
  }
  return std::nullopt;
}

// Objects kept as they are; other elements become pending step objects of
// their trimmed text, blanks skipped. No list, or an empty one: none.
std::optional<jsonvalue::List> workflowSteps(const jsonvalue::Value* steps) {
  if (steps == nullptr || steps->IsAbsent()) return std::nullopt;
  const jsonvalue::List items = jsonvalue::SliceValue(*steps);
  if (items.empty()) return std::nullopt;
  jsonvalue::List out = jsonvalue::List::New(items.size());
  int64_t index = 0;
  for (const jsonvalue::Value& item : items.Items()) {
    if (item.IsObject()) {
      // Cloned so that later changes to the record cannot reach the request's own input.
      out.Append(jsonvalue::Value(jsonvalue::CloneMap(item.AsObject())));
    } else if (std::string text = platform::TrimSpace(jsonvalue::StringValue(item)); !text.empty()) {
      out.Append(jsonvalue::Object{{"index", index}, {"description", text}, {"status", "pending"}});
    }
    // Counts skipped blanks and objects too, so an index is the position in the input: "build",
    // "", "test" gives steps with index 0 and 2. If all the texts are blank the result is an empty
    // list, not nullopt.
    ++index;
  }
  return out;
}

std::string trimmedString(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  return v != nullptr && v->IsString() ? platform::TrimSpace(v->AsString()) : std::string();
}

// Fallback id from the UTC time, to the second. The parts are zero-padded and run from year to
// second, so such ids sort by time as plain text.
std::string timestampID(platform::Time t) {
  const platform::CivilTime c = t.UTC().Civil();
  return fmt::format("workflow-{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Returns the first text that is not blank, trimmed. Callers put a literal last to be sure of a
// result.
std::string firstNonEmptyWorkflowString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string trimmed = platform::TrimSpace(t); !trimmed.empty()) return trimmed;
  }
  return "";
}

jsonvalue::List workflowContentBlocks(const std::vector<protocol::ResultContentBlock>& blocks) {
  jsonvalue::List out = jsonvalue::List::New(blocks.size());
  for (const protocol::ResultContentBlock& b : blocks) {
    // The extra fields go in first, so the typed fields set below win when a name occurs in both.
    jsonvalue::Object o = b.Additional.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(b.Additional);
    // Set needs a real object, so a clone that comes back null is replaced by an empty one.
    if (o.IsNull()) o = jsonvalue::Object::New();
    if (std::string type = platform::TrimSpace(b.Type); !type.empty()) o.Set("type", type);
    if (!b.Text.empty()) o.Set("text", b.Text);
    if (!b.Data.empty()) o.Set("data", b.Data);
    if (!b.MIMEType.empty()) o.Set("mime_type", b.MIMEType);
    out.Append(std::move(o));
  }
  return out;
}

// Writes one instant in two forms, Unix milliseconds and UTC text, to match the start_time and
// created_at pair of the record.
void setEnd(jsonvalue::Object& record, platform::Time end) {
  record.Set("end_time", end.UnixMilli());
  record.Set("ended_at", platform::FormatRFC3339Nano(end.UTC()));
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const WorkflowRunner& runner,
                                   const TaskFunctions& tasks, const std::string& workingDirectory,
                                   const tool::Request& request) {
  const jsonvalue::Object& input = request.Input;
  if (auto fault = validateInput(input)) return tool::ErrorResult(*fault);
  std::string name = trimmedString(input, "name");
  if (name.empty()) name = "workflow";
  const std::string description = trimmedString(input, "description");
  const std::string summary = trimmedString(input, "summary");
  const std::optional<jsonvalue::List> steps = workflowSteps(input.Find("steps"));
  jsonvalue::Object metadata;
  if (const jsonvalue::Value* m = input.Find("metadata"); m != nullptr && m->IsObject()) {
    metadata = jsonvalue::CloneMap(m->AsObject());
  }
  // Comes before an id is taken or a record published, so a call without a runner leaves no
  // pending task behind.
  if (!runner) return tool::ErrorResult("Workflow runner is not available");

  std::string id = tasks.NewTaskID ? tasks.NewTaskID() : std::string();
  // Also covers a NewTaskID function that returns an empty text.
  if (id.empty()) id = timestampID(platform::Now());
  const platform::Time start = platform::Now();
  const std::string outputFile = tasks.OutputPath ? tasks.OutputPath(id) : std::string();

  // The first state of the task. The name is stored under two keys, and steps that were not given
  // are stored as an empty value, so the key is still present.
  jsonvalue::Object record{
      {"id", id},
      {"type", kTaskType},
      {"status", "pending"},
      {"description", description},
      {"subject", name},
      {"workflow_name", name},
      {"summary", summary},
      {"steps", steps ? jsonvalue::Value(*steps) : jsonvalue::Value()},
      {"tool_use_id", request.ToolUseID},
      {"start_time", start.UnixMilli()},
      {"created_at", platform::FormatRFC3339Nano(start.UTC())},
      {"output_file", outputFile},
      {"output_offset", 0},
      {"notified", false},
  };
  if (!metadata.IsNull() && !metadata.empty()) record.Set("metadata", jsonvalue::CloneMap(metadata));
  // Published before the runner starts, so the task can be found under its id while the workflow
  // runs.
  if (tasks.PutTask) tasks.PutTask(id, record);

  protocol::WorkflowRunRequest run;
  run.Description = description;
  // Cloned separately from the copy in the record, so the runner's request and the record do not
  // share one object.
  if (!metadata.IsNull()) run.Metadata = jsonvalue::CloneMap(metadata);
  run.Name = name;
  run.OutputFile = outputFile;
  if (steps) {
    run.Steps = jsonvalue::CloneAnySlice(*steps);
    // Keeps "steps given" distinct from "no steps": a given list reaches the runner as a list,
    // even when cloning an empty one yields null.
    if (run.Steps.IsNull()) run.Steps = jsonvalue::List::New();
  }
  run.Summary = summary;
  run.ToolUseID = request.ToolUseID;
  run.WorkflowID = id;
  run.WorkingDirectory = platform::TrimSpace(workingDirectory);
  auto answer = runner(ctx, run);
  // Read right after the runner returns, so the end time leaves out the work on the answer below.
  const platform::Time end = platform::Now();

  std::string status;
  std::string resultText;
  std::string runnerName;
  bool failed = false;
  std::vector<protocol::ResultContentBlock> content;
  if (!answer) {
    status = "failed";
    resultText = answer.error().message();
    failed = true;
    record.Set("status", status);
    record.Set("error", resultText);
    setEnd(record, end);
  } else {
    status = platform::TrimSpace(answer->Status);
    // A runner that names no status is taken to have finished.
    if (status.empty()) status = "completed";
    // Result is preferred over Output, and the closing literal keeps the text from being empty.
    // With a blank Result and the Output "ok", the result is "ok".
    resultText = firstNonEmptyWorkflowString({answer->Result, answer->Output, "Workflow execution completed"});
    record.Set("status", status);
    record.Set("result", resultText);
    if (std::string output = platform::TrimSpace(answer->Output); !output.empty()) record.Set("output", output);
    if (!answer->Content.empty()) record.Set("content", workflowContentBlocks(answer->Content));
    if (!answer->Metadata.IsNull() && !answer->Metadata.empty()) {
      // Replaces the metadata from the input rather than merging with it; without metadata in the
      // answer, the input's stays.
      record.Set("metadata", jsonvalue::CloneMap(answer->Metadata));
      runnerName = platform::TrimSpace(jsonvalue::StringValue(answer->Metadata.Get("runner")));
    }
    if (!answer->Usage.IsNull() && !answer->Usage.empty()) record.Set("usage", jsonvalue::CloneMap(answer->Usage));
    // These two statuses mean that the workflow goes on after this call, so no end time is
    // recorded. Any other status, known or not, counts as ended.
    if (status != "pending" && status != "running") setEnd(record, end);
    failed = status == "failed" || status == "error";
    content = answer->Content;
  }
  // Overwrites the pending record with the outcome, for failures as well.
  if (tasks.PutTask) tasks.PutTask(id, record);

  tool::Result r;
  if (!content.empty()) {
    // The runner's own blocks are passed on as they are, and the text below is then not built,
    // even for a failed status.
    r.Content = std::move(content);
  } else {
    std::string text;
    if (status == "completed" || status == "succeeded") {
      text = platform::TrimSpace(fmt::format("Workflow completed: {}\n\n{}", id, resultText));
    } else if (failed) {
      text = platform::TrimSpace(fmt::format("Workflow failed: {}\n\n{}", id, resultText));
    } else {
      // Reached for "running", "pending" and statuses the code does not know. The result text is
      // left out here but still goes into the structured output.
      text = fmt::format("Workflow registered: {}", id);
    }
    r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  }
  r.IsError = failed;
  // The one id appears as both workflow_id and task_id, and the full record goes along under
  // "workflow".
  r.StructuredOutput = jsonvalue::Object{{"workflow_id", id},       {"task_id", id},       {"task_type", kTaskType},
                                         {"workflow_name", name},   {"status", status},    {"workflow", record}};
  if (!platform::IsBlank(resultText)) r.StructuredOutput.Set("result", resultText);
  if (!runnerName.empty()) r.StructuredOutput.Set("runner", runnerName);
  return r;
}

}  // namespace quarn::hostext::workflow
