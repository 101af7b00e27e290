/*
 * Runs one Agent tool call from raw input to tool result. Run decodes the input, settles the
 * defaults and fork rules, and gathers the outcome in an AgentTask, whose ToMap is the record for
 * the task store. It then takes the background road, which hands the record to a starter callback
 * and returns at once, or the foreground road, which waits for the subagent. The foreground road
 * turns into the remote one when the runner reports a remote launch. On success a road builds two
 * parallel views: the stored record with snake_case keys and the structured output with camelCase
 * keys, so a new value often has to be added to both.
 */
#include "tool/builtin/agent/run.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/agent/definition.h"
#include "tool/builtin/agent/input.h"
#include "tool/builtin/agent/internal.h"

namespace quarn::agenttool {

namespace {

constexpr std::string_view kSendMessageTool = "SendMessage";
constexpr std::string_view kRunnerUnavailable = "agent_runner_unavailable";
// The longer text goes back to the caller; the bare code above is what the stored record gets.
constexpr std::string_view kRunnerNotStarted = "agent_runner_unavailable: background agent runner was not started";
constexpr std::string_view kQuerySourceCustom = "agent:custom";
// Serves both ways: the status a runner reports to select the remote road, and the status that
// road puts in its output.
constexpr std::string_view kRemoteLaunched = "remote_launched";

using jsonvalue::Object;
using jsonvalue::Value;

int64_t nowMs() { return platform::Now().UnixMilli(); }

// Matches lower case exactly, so resolveAgentModel lowers the word first.
bool isModelSize(std::string_view s) { return s == "small" || s == "medium" || s == "large"; }

tool::Result textResult(std::string text) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return r;
}

std::string trimmedString(const Value& v) { return jsonvalue::TrimmedStringValue(v); }

// Leaves the key out for an empty value, so readers must take a missing key as "not given".
void addOptional(Object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Set(key, value);
}

// Writes true or nothing; a missing marker means false.
void addMarkers(Object& out, const AgentTask& task) {
  if (task.CoordinatorMode) out.Set("coordinatorMode", true);
  if (task.EnableSummarization) out.Set("enableSummarization", true);
}

// The record of a run that failed, stored as its last state.
void storeFailedRecord(Host& host, const AgentTask& task, const Object& record, std::string_view message) {
  // Changes a copy, so the caller's record keeps its "running" status. The copy is stored under
  // the agent's id and takes the place of a record already there.
  Object failed = jsonvalue::CloneMap(record);
  failed.Set("status", "failed");
  failed.Set("result", message);
  failed.Set("error", message);
  failed.Set("end_time", nowMs());
  host.putTask(task.AgentID, failed);
}

// Launches the run without waiting for it. The record is stored before the starter is called, and
// when the start fails a failed version replaces it under the same id.
platform::Result<tool::Result> backgroundRoad(const platform::Context& ctx, Host& host, const Options& options,
                                              const AgentInput& input, const AgentTask& task, Object record,
                                              const std::string& runnerName, bool cwdGiven) {
  host.putTask(task.AgentID, record);
  Object out{{"isAsync", true},
             {"status", "async_launched"},
             {"agentId", task.AgentID},
             {"agentType", task.AgentType},
             {"description", input.Description},
             {"prompt", input.Prompt},
             {"outputFile", task.OutputFile},
             {"canReadOutputFile", task.CanReadOutputFile}};
  addOptional(out, "model", task.Model);
  addOptional(out, "modelSize", task.ModelSize);
  addOptional(out, "name", input.Name);
  // task.CWD may hold the configured working directory, so the output shows a cwd just when the
  // input named one.
  if (cwdGiven) out.Set("cwd", input.CWD);
  addOptional(out, "isolation", input.Isolation);
  addOptional(out, "mode", input.Mode);
  // Taken from the task, not the input, so a limit that came from ResolveMaxTurns is shown too.
  if (task.MaxTurns > 0) out.Set("maxTurns", task.MaxTurns);
  addMarkers(out, task);
  addForkOutputMetadata(out, task);

  // A missing callback counts the same as one that returns false: the run did not start.
  const bool started = options.StartBackgroundRun && options.StartBackgroundRun(ctx, record);
  if (!started) {
    // The header still says "running": the run never began.
    if (options.WriteOutputFile) platform::IgnoreResult(options.WriteOutputFile(record));
    storeFailedRecord(host, task, record, kRunnerUnavailable);
    return tool::ErrorResult(std::string(kRunnerNotStarted));
  }
  // There is no run metadata yet that could name a runner, so the configured name is used, with
  // the same "adapter" fallback as agentRunnerName.
  out.Set("runner", runnerName.empty() ? std::string("adapter") : runnerName);
  std::string text = fmt::format(
      "Async agent launched successfully.\nagentId: {0} (internal ID - do not mention to user. Use {1} with to: "
      "'{0}' to continue this agent.)\nThe agent is working in the background. You will be notified automatically "
      "when it completes.",
      task.AgentID, kSendMessageTool);
  // The text names the output file just when the agent's output may be read; the structured output
  // carries the path in either case.
  if (task.CanReadOutputFile) {
    text += fmt::format(
        "\nDo not duplicate this agent's work - avoid working with the same files or topics it is using. Work on "
        "non-overlapping tasks, or briefly tell the user what you launched and end your response.\noutputFile: "
        "{}\nIf asked, you can check progress before completion by using {} or {} tail on the output file.",
        task.OutputFile, "Read", "Bash");
  } else {
    text +=
        "\nBriefly tell the user what you launched and end your response. Do not generate any other text - agent "
        "results will arrive in a subsequent message.";
  }
  tool::Result r = textResult(std::move(text));
  r.StructuredOutput = std::move(out);
  return r;
}

// Records a run that now lives in a remote runner. The record is rewritten and stored under the
// remote id: with a task_id of "r7" and agent id "a1", it is stored as "r7" while its agent_id
// stays "a1". Without a task_id both ids are the same.
platform::Result<tool::Result> remoteRoad(Host& host, const AgentInput& input, const AgentTask& task, Object record,
                                          const Object& metadata, const std::string& runner) {
  std::string remoteID = jsonvalue::FirstNonBlankString(metadata.Get("task_id"), Value(task.AgentID));
  remoteID = platform::TrimSpace(remoteID);
  const std::string sessionURL = trimmedString(metadata.Get("session_url"));
  // The runner's own path wins; the local one chosen in Run is the fallback.
  std::string outputFile = platform::TrimSpace(jsonvalue::FirstNonBlankString(metadata.Get("output_file"),
                                                                            Value(task.OutputFile)));
  record.Set("id", remoteID);
  // Replaces the agent id that ToMap put under "id", keeping the record in step with the key it is
  // stored under.
  record.Set("task_id", remoteID);
  record.Set("type", "remote_agent");
  record.Set("status", "running");
  record.Set("remote_task_type",
             platform::TrimSpace(jsonvalue::FirstNonBlankString(metadata.Get("remote_task_type"), Value("remote-agent"))));
  record.Set("command", input.Prompt);
  record.Set("title", input.Description);
  record.Set("session_url", sessionURL);
  record.Set("output_file", outputFile);
  record.Set("end_time", nowMs());
  // Left out when blank, unlike session_url, which is written even when empty.
  if (std::string sid = trimmedString(metadata.Get("session_id")); !sid.empty()) record.Set("session_id", sid);
  if (!metadata.empty()) record.Set("metadata", jsonvalue::CloneMap(metadata));
  host.putTask(remoteID, record);

  // The caller sees "remote_launched" here, while the stored record says "running" because the
  // work goes on elsewhere.
  Object out{{"status", kRemoteLaunched},   {"taskId", remoteID},       {"sessionUrl", sessionURL},
             {"description", input.Description}, {"prompt", input.Prompt}, {"outputFile", outputFile},
             {"agentId", task.AgentID},     {"agentType", task.AgentType}, {"runner", runner}};
  addOptional(out, "model", task.Model);
  addOptional(out, "modelSize", task.ModelSize);
  addOptional(out, "isolation", input.Isolation);
  addMarkers(out, task);
  if (!metadata.empty()) out.Set("metadata", jsonvalue::CloneMap(metadata));
  addForkOutputMetadata(out, task);
  tool::Result r = textResult(fmt::format(
      "Remote agent launched in the remote runner.\ntaskId: {}\nsessionUrl: {}\noutputFile: {}\nThe agent is running "
      "remotely. You will be notified automatically when it completes.\nBriefly tell the user what you launched and "
      "end your response.",
      remoteID, sessionURL, outputFile));
  r.StructuredOutput = std::move(out);
  return r;
}

// Waits for the subagent and then stores the outcome. This function writes no record before the
// run has ended, so what it stores is a failed, a remote or a final one.
platform::Result<tool::Result> foregroundRoad(const platform::Context& ctx, Host& host, const Options& options,
                                              const AgentInput& input, const AgentTask& task, Object record,
                                              const tool::Request& request,
                                              std::chrono::steady_clock::time_point start) {
  auto run = runForegroundAgentWithIdleWatchdog(ctx, task, options, request, start);
  if (!run) {
    // The record keeps the plain message; the "Agent failed: " prefix is added just to the error
    // returned. That error goes back as a failed Result, not as a tool::ErrorResult.
    storeFailedRecord(host, task, record, run.error().message());
    return std::unexpected(platform::Error::Wrap("Agent failed: ", run.error()));
  }
  const protocol::AgentRunResult& result = *run;
  std::string status = platform::TrimSpace(result.Status);
  if (status.empty()) status = "completed";
  // A null metadata becomes an empty object, so the lookups and empty() tests further down need no
  // null case.
  const Object metadata = result.Metadata.IsNull() ? Object::New() : jsonvalue::CloneMap(result.Metadata);
  const std::string runner = agentRunnerName(metadata, options.RunnerName);
  record = jsonvalue::CloneMap(record);
  // The status the runner reports decides this, not the isolation asked for. It must come before
  // the code below, which would store the run as ended.
  if (status == kRemoteLaunched) return remoteRoad(host, input, task, std::move(record), metadata, runner);

  // Result and output fill in for one another. With an empty Result and an Output of "x", both end
  // up as "x"; with neither, both become "Agent completed".
  std::string resultText = jsonvalue::FirstNonBlankString(Value(result.Result), Value(result.Output));
  if (resultText.empty()) resultText = "Agent completed";
  const jsonvalue::List content = agentResultContent(result, resultText);
  int64_t duration = result.TotalDurationMS;
  // A runner that reports no duration gets the time since Run began, which includes decoding the
  // input.
  if (duration < 1) {
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  const Object usage = normalizeUsage(result.Usage);
  int64_t tokens = result.TotalTokens;
  // Falls back to the sum of the usage counts: 100 input and 20 output tokens with null cache
  // counts give 120.
  if (tokens < 1) tokens = tokenCountFromUsage(usage);
  const std::string output = jsonvalue::FirstNonBlankString(Value(result.Output), Value(resultText));

  record.Set("status", status);
  record.Set("result", resultText);
  record.Set("output", output);
  // Read once, so the record's end_time and the output's endTime agree.
  const int64_t endMs = nowMs();
  record.Set("end_time", endMs);
  record.Set("agent_type", task.AgentType);
  record.Set("content", content);
  record.Set("total_duration_ms", duration);
  record.Set("total_tokens", tokens);
  record.Set("total_tool_use_count", result.TotalToolUseCount);
  record.Set("usage", usage);
  if (!result.Messages.empty()) record.Set("messages", jsonvalue::CloneAnySlicePreserveTypedSlices(result.Messages));
  if (!metadata.empty()) record.Set("metadata", metadata);
  host.putTask(task.AgentID, record);
  // The header now shows the final status.
  if (options.WriteOutputFile) platform::IgnoreResult(options.WriteOutputFile(record));

  // "status" is fixed here; the status the run itself reported is under "taskStatus". A missing
  // tool use id shows as an explicit null, whereas the record leaves its key out.
  Object out{{"status", "completed"},
             {"agentId", task.AgentID},
             {"agentType", task.AgentType},
             {"canReadOutputFile", task.CanReadOutputFile},
             {"content", content},
             {"description", input.Description},
             {"outputFile", task.OutputFile},
             {"prompt", input.Prompt},
             {"result", resultText},
             {"runner", runner},
             {"taskStatus", status},
             {"startTime", task.StartTimeMS},
             {"endTime", endMs},
             {"toolUseId", task.ToolUseID.empty() ? Value() : Value(task.ToolUseID)},
             {"totalDurationMs", duration},
             {"totalTokens", tokens},
             {"totalToolUseCount", result.TotalToolUseCount},
             {"usage", usage}};
  addOptional(out, "model", task.Model);
  addOptional(out, "modelSize", task.ModelSize);
  if (!result.Messages.empty()) out.Set("messages", jsonvalue::CloneAnySlicePreserveTypedSlices(result.Messages));
  if (!metadata.empty()) out.Set("metadata", metadata);
  addMarkers(out, task);
  addForkOutputMetadata(out, task);

  tool::Result r;
  // The model reads these blocks; the closing one repeats the same token, tool use and duration
  // figures as the structured output.
  r.Content = resultBlocksFromContent(content, task.AgentID, tokens, result.TotalToolUseCount, duration);
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace

// The size comes from the word asked for, not from what it resolves to. For " Large " the resolver
// is given "Large" and the size is "large"; if the resolver is absent or returns a blank, the
// model is "Large" itself.
std::pair<std::string, std::string> resolveAgentModel(std::string_view model,
                                                      const std::function<std::string(std::string_view)>& resolve) {
  std::string trimmed = platform::TrimSpace(model);
  if (trimmed.empty()) return {};
  std::string lower = platform::ToLower(trimmed);
  std::string size = isModelSize(lower) ? lower : std::string();
  if (resolve) {
    if (std::string resolved = platform::TrimSpace(resolve(trimmed)); !resolved.empty()) return {resolved, size};
  }
  return {trimmed, size};
}

// Gives the starting state of a record: running, counters at 0, message lists present but empty.
// The agent id is stored under "id", "agent_id" and "child_session_id", and the description
// doubles as "subject". The roads change the status later on the record, not on the AgentTask.
jsonvalue::Object AgentTask::ToMap() const {
  Object task = Object::New(32);
  task.Set("id", AgentID);
  task.Set("type", "local_agent");
  task.Set("status", "running");
  task.Set("description", Description);
  task.Set("subject", Description);
  if (!ToolUseID.empty()) task.Set("tool_use_id", ToolUseID);
  task.Set("start_time", StartTimeMS);
  task.Set("output_file", OutputFile);
  task.Set("output_offset", 0);
  task.Set("notified", false);
  task.Set("agent_id", AgentID);
  task.Set("agent_type", AgentType);
  task.Set("child_session_id", AgentID);
  task.Set("can_read_output_file", CanReadOutputFile);
  task.Set("prompt", Prompt);
  task.Set("retrieved", false);
  task.Set("last_reported_tool_count", 0);
  task.Set("last_reported_token_count", 0);
  task.Set("is_backgrounded", IsBackgrounded);
  task.Set("pending_messages", jsonvalue::List::New());
  task.Set("messages", jsonvalue::List::New());
  task.Set("retain", false);
  task.Set("disk_loaded", false);
  task.Set("run_in_background", RunInBackground);
  task.Set("query_source", QuerySource);
  // From here on a key is present just when its value is non-empty, above zero or true, so readers
  // need a default for an absent one.
  addOptional(task, "model", Model);
  addOptional(task, "model_size", ModelSize);
  addOptional(task, "name", Name);
  addOptional(task, "cwd", CWD);
  addOptional(task, "isolation", Isolation);
  addOptional(task, "mode", Mode);
  if (MaxTurns > 0) task.Set("max_turns", MaxTurns);
  addOptional(task, "critical_system_reminder_experimental", CriticalSystemReminder);
  if (CoordinatorMode) task.Set("coordinator_mode", true);
  if (EnableSummarization) task.Set("enable_summarization", true);
  if (IsFork) task.Set("is_fork", true);
  // No copy is made here; Run has already cloned both lists for the task.
  if (!ForkContextMessages.empty()) task.Set("fork_context_messages", ForkContextMessages);
  if (!ContentReplacements.empty()) task.Set("content_replacements", ContentReplacements);
  addOptional(task, "fork_parent_system_prompt", ForkParentSystemPrompt);
  return task;
}

// What the finished run says about itself wins over the configured name, and a blank entry is
// passed over: a metadata runner of "  " with the name "x" gives "x".
std::string agentRunnerName(const jsonvalue::Object& metadata, std::string_view runnerName) {
  if (std::string runner = trimmedString(metadata.Get("runner")); !runner.empty()) return runner;
  if (std::string name = platform::TrimSpace(runnerName); !name.empty()) return name;
  return "adapter";
}

jsonvalue::List agentResultContent(const protocol::AgentRunResult& result, std::string_view resultText) {
  jsonvalue::List out = jsonvalue::List::New();
  for (const auto& block : result.Content) {
    std::string type = platform::TrimSpace(block.Type);
    // Blocks of other types are dropped from the content. A text block with empty text is still
    // kept, and is enough to prevent the fallback below.
    if (!type.empty() && type != "text") continue;
    out.Append(Object{{"type", "text"}, {"text", block.Text}});
  }
  if (!out.empty()) return out;
  std::string text = platform::TrimSpace(resultText);
  if (text.empty()) text = "(Subagent completed but returned no output.)";
  out.Append(Object{{"type", "text"}, {"text", text}});
  return out;
}

std::vector<protocol::ResultContentBlock> resultBlocksFromContent(const jsonvalue::List& content,
                                                                  std::string_view agentID, int64_t tokens,
                                                                  int64_t toolUses, int64_t durationMs) {
  std::vector<protocol::ResultContentBlock> out;
  for (const Value& item : content) {
    Object object = jsonvalue::MapValue(item);
    // Items that are not objects are skipped without an error.
    if (object.IsNull()) continue;
    std::string type = trimmedString(object.Get("type"));
    protocol::ResultContentBlock block;
    block.Type = type.empty() ? "text" : type;
    block.Text = jsonvalue::StringValue(object.Get("text"));
    block.Data = jsonvalue::StringValue(object.Get("data"));
    block.MIMEType = jsonvalue::StringValue(object.Get("mime_type"));
    // Carries the whole object, so keys without a field of their own are kept; type, text, data
    // and mime_type are in it as well.
    block.Additional = jsonvalue::CloneMap(object);
    out.push_back(std::move(block));
  }
  // Added even when the content is empty, so the model learns the id it needs to continue the
  // agent. {0} is used twice, hence the numbered placeholders.
  out.push_back(protocol::ResultContentBlock{
      .Text = fmt::format("agentId: {0} (use {1} with to: '{0}' to continue this agent)\n<usage>total_tokens: "
                          "{2}\ntool_uses: {3}\nduration_ms: {4}</usage>",
                          agentID, kSendMessageTool, tokens, toolUses, durationMs),
      .Type = "text"});
  return out;
}

jsonvalue::Object normalizeUsage(const jsonvalue::Object& usage) {
  Object out = usage.IsNull() ? Object::New() : jsonvalue::CloneMap(usage);
  // Tests for the key, not its value: a count given as null stays null. tokenCountFromUsage copes
  // with that, since intFromAny turns null into 0.
  for (std::string_view key : {"input_tokens", "output_tokens"}) {
    if (!out.Has(key)) out.Set(key, 0);
  }
  for (std::string_view key :
       {"cache_creation_input_tokens", "cache_read_input_tokens", "server_tool_use", "service_tier", "cache_creation"}) {
    if (!out.Has(key)) out.Set(key, Value());
  }
  return out;
}

int64_t tokenCountFromUsage(const jsonvalue::Object& usage) {
  int64_t total = 0;
  for (std::string_view key :
       {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"}) {
    // Absurdly large counts stop at the limit of the type instead of overflowing, which would be
    // undefined for signed integers.
    total = platform::SaturatingAdd(total, intFromAny(usage.Get(key)));
  }
  return total;
}

// The form of the number matters: a native float of 1.5 gives 1, while an exact number written
// "1.5" is not a base-10 integer and gives 0.
int64_t intFromAny(const jsonvalue::Value& value) {
  if (value.IsNativeFloat()) return platform::FloatToInt64(value.AsDouble());
  if (value.IsSignedInt()) return value.AsInt64();
  if (value.IsNumber()) {
    auto parsed = platform::ParseInt(value.NumberText());
    return parsed.ok() ? parsed.value : 0;
  }
  return 0;
}

// Tells that the run is a fork and how much context it got, without repeating the messages or the
// prompt. One of the three signs is enough; for a task without them the output gets no fork key at
// all.
void addForkOutputMetadata(jsonvalue::Object& out, const AgentTask& task) {
  const size_t messages = task.ForkContextMessages.size();
  const bool parentPrompt = !platform::IsBlank(task.ForkParentSystemPrompt);
  if (!task.IsFork && messages == 0 && !parentPrompt) return;
  out.Set("isFork", true);
  if (messages > 0) out.Set("forkContextMessageCount", static_cast<int64_t>(messages));
  if (parentPrompt) out.Set("hasForkParentSystemPrompt", true);
}

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, Host& host,
                                   const Options& options) {
  // Two clocks on purpose: the steady one measures durations and is unaffected by clock changes,
  // the wall clock gives the stored start time.
  const auto start = std::chrono::steady_clock::now();
  const int64_t startMs = nowMs();
  // A null input is decoded as an empty object, so it ends in the ordinary missing-description
  // error.
  auto parsed = parseAgentInput(request.Input.IsNull() ? Object::New() : request.Input);
  if (!parsed) return tool::ErrorResult(parsed.error().message());
  AgentInput input = std::move(*parsed);

  // The executor's fork context wins over the input's.
  jsonvalue::List forkMessages = !request.ForkContextMessages.empty()
                                     ? jsonvalue::CloneAnySlicePreserveTypedSlices(request.ForkContextMessages)
                                     : input.ForkContextMessages;
  // The order is the reverse of the messages above: here the input's prompt wins and the request's
  // is the fallback.
  std::string parentPrompt = !input.ForkParentSystemPrompt.empty() ? input.ForkParentSystemPrompt
                                                                   : platform::TrimSpace(request.ForkParentSystemPrompt);
  // Messages or a parent prompt make the call a fork even without the flag, whichever side
  // supplied them.
  const bool isFork = input.IsFork || !forkMessages.empty() || !parentPrompt.empty();

  std::string agentType = input.SubagentType;
  if (agentType.empty()) {
    // Just a fork may leave out its type.
    if (!isFork) return tool::ErrorResult("subagent_type is required");
    agentType = "fork";
  }
  // "fork" is not looked up, and without the callback an unknown type is let through.
  if (agentType != "fork" && options.AgentTypeAvailable && !options.AgentTypeAvailable(agentType)) {
    return tool::ErrorResult("Unknown agent type: " + agentType);
  }

  int64_t maxTurns = input.MaxTurns;
  // The input's limit wins over the configured one. If neither is above zero the task gets 0, and
  // ToMap then leaves max_turns out.
  if (maxTurns < 1 && options.ResolveMaxTurns) {
    if (auto configured = options.ResolveMaxTurns(agentType)) maxTurns = *configured;
  }
  std::string reminder;
  if (options.ResolveReminder) {
    if (auto found = options.ResolveReminder(agentType)) reminder = platform::TrimSpace(*found);
  }
  const bool coordinator = input.CoordinatorMode;
  auto [model, modelSize] = resolveAgentModel(input.Model, options.ResolveModel);
  // A coordinator or fork run drops the model asked for, size included, so neither its record nor
  // its output names one.
  if (coordinator || isFork) {
    model.clear();
    modelSize.clear();
  }
  // The absolute-path check in parseAgentInput covers the input's path; the configured directory
  // is just trimmed.
  const std::string cwd = !input.CWD.empty() ? input.CWD : platform::TrimSpace(options.WorkingDirectory);
  bool background = input.RunInBackground;
  // A coordinator run goes to the background without being asked, unless background tasks are off.
  if (coordinator && !BackgroundTasksDisabled()) background = true;
  bool canRead = host.canUseTool("Read") || host.canUseTool("Bash");
  // An explicit value overrides the guess from the available tools in both directions.
  if (input.CanReadOutputFile) canRead = *input.CanReadOutputFile;

  // The id comes first because the output path is derived from it. The input and agent type errors
  // above return before an id is taken.
  const std::string agentID = host.newAgentID();
  const std::string outputFile = host.outputFilePath(agentID);
  const std::string runnerName = platform::TrimSpace(options.RunnerName);
  if (input.Isolation == "remote") {
    if (!options.RunAgent) return tool::ErrorResult("Agent remote isolation requires an AgentRunner");
    // Undoes even the coordinator's choice: a remote launch is learnt from the result of RunAgent,
    // which the background road does not call.
    background = false;
  }
  // Without RunAgent the call takes the background road even if nobody asked for it. The task then
  // has IsBackgrounded true and RunInBackground false.
  const bool foreground = options.RunAgent && !background;

  const bool summarization = input.EnableSummarization || coordinator;
  // Built once and left unchanged: both roads read their values from it, while status changes go
  // to the map made by ToMap.
  const AgentTask task{
      .AgentID = agentID,
      .AgentType = agentType,
      .Description = input.Description,
      .OutputFile = outputFile,
      .Prompt = input.Prompt,
      .QuerySource = std::string(kQuerySourceCustom),
      .ToolUseID = platform::TrimSpace(request.ToolUseID),
      .StartTimeMS = startMs,
      .CanReadOutputFile = canRead,
      .IsBackgrounded = !foreground,
      .RunInBackground = background,
      .Model = model,
      .ModelSize = modelSize,
      .Name = input.Name,
      .CWD = cwd,
      .Isolation = input.Isolation,
      .Mode = input.Mode,
      .MaxTurns = maxTurns > 0 ? maxTurns : 0,
      .CriticalSystemReminder = reminder,
      .CoordinatorMode = coordinator,
      .EnableSummarization = summarization,
      .IsFork = isFork,
      .ForkContextMessages = forkMessages.empty() ? jsonvalue::List()
                                                  : jsonvalue::CloneAnySlicePreserveTypedSlices(forkMessages),
      .ContentReplacements = request.ContentReplacements.empty()
                                 ? jsonvalue::List()
                                 : jsonvalue::CloneAnySlicePreserveTypedSlices(request.ContentReplacements),
      .ForkParentSystemPrompt = parentPrompt};
  if (!foreground) {
    return backgroundRoad(ctx, host, options, input, task, task.ToMap(), runnerName, !input.CWD.empty());
  }
  // The start time is passed on so that a duration measured later covers the whole call.
  return foregroundRoad(ctx, host, options, input, task, task.ToMap(), request, start);
}

}  // namespace quarn::agenttool
