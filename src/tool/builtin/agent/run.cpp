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
constexpr std::string_view kRunnerNotStarted = "agent_runner_unavailable: background agent runner was not started";
constexpr std::string_view kQuerySourceCustom = "agent:custom";
constexpr std::string_view kRemoteLaunched = "remote_launched";

using jsonvalue::Object;
using jsonvalue::Value;

int64_t nowMs() { return platform::Now().UnixMilli(); }

bool isModelSize(std::string_view s) { return s == "small" || s == "medium" || s == "large"; }

tool::Result textResult(std::string text) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return r;
}

std::string trimmedString(const Value& v) { return jsonvalue::TrimmedStringValue(v); }

// What the structured objects share beside the per-road keys.
struct RunShape {
  std::string agentID;
  std::string agentType;
  std::string outputFile;
  std::string model;
  std::string modelSize;
  bool canReadOutputFile = false;
  bool coordinator = false;
  bool summarization = false;
};

void addOptional(Object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Set(key, value);
}

void addMarkers(Object& out, const RunShape& shape) {
  if (shape.coordinator) out.Set("coordinatorMode", true);
  if (shape.summarization) out.Set("enableSummarization", true);
}

platform::Result<tool::Result> backgroundRoad(const platform::Context& ctx, Host& host, const Options& options,
                                              const AgentInput& input, Object task, const RunShape& shape,
                                              const std::string& runnerName, bool cwdGiven) {
  host.putTask(shape.agentID, task);
  Object out{{"isAsync", true},
             {"status", "async_launched"},
             {"agentId", shape.agentID},
             {"agentType", shape.agentType},
             {"description", input.Description},
             {"prompt", input.Prompt},
             {"outputFile", shape.outputFile},
             {"canReadOutputFile", shape.canReadOutputFile}};
  addOptional(out, "model", shape.model);
  addOptional(out, "modelSize", shape.modelSize);
  addOptional(out, "name", input.Name);
  if (cwdGiven) out.Set("cwd", input.CWD);
  addOptional(out, "isolation", input.Isolation);
  addOptional(out, "mode", input.Mode);
  if (const int64_t turns = jsonvalue::IntValue(task.Get("max_turns")); turns > 0) out.Set("maxTurns", turns);
  addMarkers(out, shape);
  addForkOutputMetadata(out, task);

  const bool started = options.StartBackgroundRun && options.StartBackgroundRun(ctx, task);
  if (!started) {
    // The header still says "running": the run never began.
    if (options.WriteOutputFile) platform::IgnoreResult(options.WriteOutputFile(task));
    task = jsonvalue::CloneMap(task);
    task.Set("status", "failed");
    task.Set("result", kRunnerUnavailable);
    task.Set("error", kRunnerUnavailable);
    task.Set("end_time", nowMs());
    host.putTask(shape.agentID, task);
    return tool::ErrorResult(std::string(kRunnerNotStarted));
  }
  out.Set("runner", runnerName.empty() ? std::string("adapter") : runnerName);
  std::string text = fmt::format(
      "Async agent launched successfully.\nagentId: {0} (internal ID - do not mention to user. Use {1} with to: "
      "'{0}' to continue this agent.)\nThe agent is working in the background. You will be notified automatically "
      "when it completes.",
      shape.agentID, kSendMessageTool);
  if (shape.canReadOutputFile) {
    text += fmt::format(
        "\nDo not duplicate this agent's work - avoid working with the same files or topics it is using. Work on "
        "non-overlapping tasks, or briefly tell the user what you launched and end your response.\noutputFile: "
        "{}\nIf asked, you can check progress before completion by using {} or {} tail on the output file.",
        shape.outputFile, "Read", "Bash");
  } else {
    text +=
        "\nBriefly tell the user what you launched and end your response. Do not generate any other text - agent "
        "results will arrive in a subsequent message.";
  }
  tool::Result r = textResult(std::move(text));
  r.StructuredOutput = std::move(out);
  return r;
}

platform::Result<tool::Result> remoteRoad(Host& host, const AgentInput& input, Object task,
                                          const Object& metadata, const RunShape& shape,
                                          const std::string& runner) {
  std::string remoteID = jsonvalue::FirstNonBlankString(metadata.Get("task_id"), Value(shape.agentID));
  remoteID = platform::TrimSpace(remoteID);
  const std::string sessionURL = trimmedString(metadata.Get("session_url"));
  std::string outputFile = platform::TrimSpace(jsonvalue::FirstNonBlankString(metadata.Get("output_file"),
                                                                            Value(shape.outputFile)));
  task.Set("id", remoteID);
  task.Set("task_id", remoteID);
  task.Set("type", "remote_agent");
  task.Set("status", "running");
  task.Set("remote_task_type",
           platform::TrimSpace(jsonvalue::FirstNonBlankString(metadata.Get("remote_task_type"), Value("remote-agent"))));
  task.Set("command", input.Prompt);
  task.Set("title", input.Description);
  task.Set("session_url", sessionURL);
  task.Set("output_file", outputFile);
  task.Set("end_time", nowMs());
  if (std::string sid = trimmedString(metadata.Get("session_id")); !sid.empty()) task.Set("session_id", sid);
  if (!metadata.empty()) task.Set("metadata", jsonvalue::CloneMap(metadata));
  host.putTask(remoteID, task);

  Object out{{"status", kRemoteLaunched},   {"taskId", remoteID},       {"sessionUrl", sessionURL},
             {"description", input.Description}, {"prompt", input.Prompt}, {"outputFile", outputFile},
             {"agentId", shape.agentID},     {"agentType", shape.agentType}, {"runner", runner}};
  addOptional(out, "model", shape.model);
  addOptional(out, "modelSize", shape.modelSize);
  addOptional(out, "isolation", input.Isolation);
  addMarkers(out, shape);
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

platform::Result<tool::Result> foregroundRoad(const platform::Context& ctx, Host& host, const Options& options,
                                              const AgentInput& input, Object task, const RunShape& shape,
                                              const tool::Request& request,
                                              std::chrono::steady_clock::time_point start) {
  auto run = runForegroundAgentWithIdleWatchdog(ctx, task, shape.agentID, shape.agentType, input.Description, options,
                                                request, start);
  if (!run) {
    const std::string message = run.error().message();
    task = jsonvalue::CloneMap(task);
    task.Set("status", "failed");
    task.Set("result", message);
    task.Set("error", message);
    task.Set("end_time", nowMs());
    host.putTask(shape.agentID, task);
    return std::unexpected(platform::Error::Wrap("Agent failed: ", run.error()));
  }
  const protocol::AgentRunResult& result = *run;
  std::string status = platform::TrimSpace(result.Status);
  if (status.empty()) status = "completed";
  const Object metadata = result.Metadata.IsNull() ? Object::New() : jsonvalue::CloneMap(result.Metadata);
  const std::string runner = agentRunnerName(metadata, options.RunnerName);
  task = jsonvalue::CloneMap(task);
  if (status == kRemoteLaunched) return remoteRoad(host, input, std::move(task), metadata, shape, runner);

  std::string resultText = jsonvalue::FirstNonBlankString(Value(result.Result), Value(result.Output));
  if (resultText.empty()) resultText = "Agent completed";
  const jsonvalue::List content = agentResultContent(result, resultText);
  int64_t duration = result.TotalDurationMS;
  if (duration < 1) {
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  const Object usage = normalizeUsage(result.Usage);
  int64_t tokens = result.TotalTokens;
  if (tokens < 1) tokens = tokenCountFromUsage(usage);
  const std::string output = jsonvalue::FirstNonBlankString(Value(result.Output), Value(resultText));

  task.Set("status", status);
  task.Set("result", resultText);
  task.Set("output", output);
  task.Set("end_time", nowMs());
  task.Set("agent_type", shape.agentType);
  task.Set("content", content);
  task.Set("total_duration_ms", duration);
  task.Set("total_tokens", tokens);
  task.Set("total_tool_use_count", result.TotalToolUseCount);
  task.Set("usage", usage);
  if (!result.Messages.empty()) task.Set("messages", jsonvalue::CloneAnySlicePreserveTypedSlices(result.Messages));
  if (!metadata.empty()) task.Set("metadata", metadata);
  host.putTask(shape.agentID, task);
  // The header now shows the final status.
  if (options.WriteOutputFile) platform::IgnoreResult(options.WriteOutputFile(task));

  Object out{{"status", "completed"},
             {"agentId", shape.agentID},
             {"agentType", shape.agentType},
             {"canReadOutputFile", shape.canReadOutputFile},
             {"content", content},
             {"description", input.Description},
             {"outputFile", shape.outputFile},
             {"prompt", input.Prompt},
             {"result", resultText},
             {"runner", runner},
             {"taskStatus", status},
             {"startTime", task.Get("start_time")},
             {"endTime", task.Get("end_time")},
             {"toolUseId", task.Get("tool_use_id")},
             {"totalDurationMs", duration},
             {"totalTokens", tokens},
             {"totalToolUseCount", result.TotalToolUseCount},
             {"usage", usage}};
  if (!task.Has("tool_use_id")) out.Set("toolUseId", Value());
  addOptional(out, "model", shape.model);
  addOptional(out, "modelSize", shape.modelSize);
  if (!result.Messages.empty()) out.Set("messages", jsonvalue::CloneAnySlicePreserveTypedSlices(result.Messages));
  if (!metadata.empty()) out.Set("metadata", metadata);
  addMarkers(out, shape);
  addForkOutputMetadata(out, task);

  tool::Result r;
  r.Content = resultBlocksFromContent(content, shape.agentID, tokens, result.TotalToolUseCount, duration);
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace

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

jsonvalue::Object newAgentTask(const AgentTaskFields& f) {
  Object task = Object::New(32);
  task.Set("id", f.AgentID);
  task.Set("type", "local_agent");
  task.Set("status", "running");
  task.Set("description", f.Description);
  task.Set("subject", f.Description);
  if (!platform::IsBlank(f.ToolUseID)) task.Set("tool_use_id", platform::TrimSpace(f.ToolUseID));
  task.Set("start_time", f.StartTimeMS);
  task.Set("output_file", f.OutputFile);
  task.Set("output_offset", 0);
  task.Set("notified", false);
  task.Set("agent_id", f.AgentID);
  task.Set("agent_type", f.AgentType);
  task.Set("child_session_id", f.AgentID);
  task.Set("can_read_output_file", f.CanReadOutputFile);
  task.Set("prompt", f.Prompt);
  task.Set("retrieved", false);
  task.Set("last_reported_tool_count", 0);
  task.Set("last_reported_token_count", 0);
  task.Set("is_backgrounded", f.IsBackgrounded);
  task.Set("pending_messages", jsonvalue::List::New());
  task.Set("messages", jsonvalue::List::New());
  task.Set("retain", false);
  task.Set("disk_loaded", false);
  task.Set("run_in_background", f.RunInBackground);
  task.Set("query_source", f.QuerySource);
  return task;
}

std::string agentRunnerName(const jsonvalue::Object& metadata, std::string_view runnerName) {
  if (std::string runner = trimmedString(metadata.Get("runner")); !runner.empty()) return runner;
  if (std::string name = platform::TrimSpace(runnerName); !name.empty()) return name;
  return "adapter";
}

jsonvalue::List agentResultContent(const protocol::AgentRunResult& result, std::string_view resultText) {
  jsonvalue::List out = jsonvalue::List::New();
  for (const auto& block : result.Content) {
    std::string type = platform::TrimSpace(block.Type);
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
    if (object.IsNull()) continue;
    std::string type = trimmedString(object.Get("type"));
    protocol::ResultContentBlock block;
    block.Type = type.empty() ? "text" : type;
    block.Text = jsonvalue::StringValue(object.Get("text"));
    block.Data = jsonvalue::StringValue(object.Get("data"));
    block.MIMEType = jsonvalue::StringValue(object.Get("mime_type"));
    block.Additional = jsonvalue::CloneMap(object);
    out.push_back(std::move(block));
  }
  out.push_back(protocol::ResultContentBlock{
      .Text = fmt::format("agentId: {0} (use {1} with to: '{0}' to continue this agent)\n<usage>total_tokens: "
                          "{2}\ntool_uses: {3}\nduration_ms: {4}</usage>",
                          agentID, kSendMessageTool, tokens, toolUses, durationMs),
      .Type = "text"});
  return out;
}

jsonvalue::Object normalizeUsage(const jsonvalue::Object& usage) {
  Object out = usage.IsNull() ? Object::New() : jsonvalue::CloneMap(usage);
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
    total = platform::SaturatingAdd(total, intFromAny(usage.Get(key)));
  }
  return total;
}

int64_t intFromAny(const jsonvalue::Value& value) {
  if (value.IsNativeFloat()) return platform::FloatToInt64(value.AsDouble());
  if (value.IsSignedInt()) return value.AsInt64();
  if (value.IsNumber()) {
    auto parsed = platform::ParseInt(value.NumberText());
    return parsed.ok() ? parsed.value : 0;
  }
  return 0;
}

void addForkOutputMetadata(jsonvalue::Object& out, const jsonvalue::Object& task) {
  const size_t messages = jsonvalue::SliceValue(task.Get("fork_context_messages")).size();
  const bool parentPrompt = !trimmedString(task.Get("fork_parent_system_prompt")).empty();
  if (!task.Get("is_fork").AsBool() && messages == 0 && !parentPrompt) return;
  out.Set("isFork", true);
  if (messages > 0) out.Set("forkContextMessageCount", static_cast<int64_t>(messages));
  if (parentPrompt) out.Set("hasForkParentSystemPrompt", true);
}

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, Host& host,
                                   const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t startMs = nowMs();
  auto parsed = parseAgentInput(request.Input.IsNull() ? Object::New() : request.Input);
  if (!parsed) return tool::ErrorResult(parsed.error().message());
  AgentInput input = std::move(*parsed);

  // The executor's fork context wins over the input's.
  jsonvalue::List forkMessages = !request.ForkContextMessages.empty()
                                     ? jsonvalue::CloneAnySlicePreserveTypedSlices(request.ForkContextMessages)
                                     : input.ForkContextMessages;
  std::string parentPrompt = !input.ForkParentSystemPrompt.empty() ? input.ForkParentSystemPrompt
                                                                   : platform::TrimSpace(request.ForkParentSystemPrompt);
  const bool isFork = input.IsFork || !forkMessages.empty() || !parentPrompt.empty();

  std::string agentType = input.SubagentType;
  if (agentType.empty()) {
    if (!isFork) return tool::ErrorResult("subagent_type is required");
    agentType = "fork";
  }
  if (agentType != "fork" && options.AgentTypeAvailable && !options.AgentTypeAvailable(agentType)) {
    return tool::ErrorResult("Unknown agent type: " + agentType);
  }

  int64_t maxTurns = input.MaxTurns;
  if (maxTurns < 1 && options.ResolveMaxTurns) {
    if (auto configured = options.ResolveMaxTurns(agentType)) maxTurns = *configured;
  }
  std::string reminder;
  if (options.ResolveReminder) {
    if (auto found = options.ResolveReminder(agentType)) reminder = platform::TrimSpace(*found);
  }
  const bool coordinator = input.CoordinatorMode;
  auto [model, modelSize] = resolveAgentModel(input.Model, options.ResolveModel);
  if (coordinator || isFork) {
    model.clear();
    modelSize.clear();
  }
  const std::string cwd = !input.CWD.empty() ? input.CWD : platform::TrimSpace(options.WorkingDirectory);
  bool background = input.RunInBackground;
  if (coordinator && !BackgroundTasksDisabled()) background = true;
  bool canRead = host.canUseTool("Read") || host.canUseTool("Bash");
  if (input.CanReadOutputFile) canRead = *input.CanReadOutputFile;

  const std::string agentID = host.newAgentID();
  const std::string outputFile = host.outputFilePath(agentID);
  const std::string runnerName = platform::TrimSpace(options.RunnerName);
  if (input.Isolation == "remote") {
    if (!options.RunAgent) return tool::ErrorResult("Agent remote isolation requires an AgentRunner");
    background = false;
  }
  const bool foreground = options.RunAgent && !background;

  Object task = newAgentTask({.AgentID = agentID,
                              .AgentType = agentType,
                              .Description = input.Description,
                              .OutputFile = outputFile,
                              .Prompt = input.Prompt,
                              .QuerySource = kQuerySourceCustom,
                              .ToolUseID = request.ToolUseID,
                              .StartTimeMS = startMs,
                              .CanReadOutputFile = canRead,
                              .IsBackgrounded = !foreground,
                              .RunInBackground = background});
  addOptional(task, "model", model);
  addOptional(task, "model_size", modelSize);
  addOptional(task, "name", input.Name);
  addOptional(task, "cwd", cwd);
  addOptional(task, "isolation", input.Isolation);
  addOptional(task, "mode", input.Mode);
  if (maxTurns > 0) task.Set("max_turns", maxTurns);
  addOptional(task, "critical_system_reminder_experimental", reminder);
  const bool summarization = input.EnableSummarization || coordinator;
  if (coordinator) task.Set("coordinator_mode", true);
  if (summarization) task.Set("enable_summarization", true);
  if (isFork) task.Set("is_fork", true);
  if (!forkMessages.empty()) task.Set("fork_context_messages", jsonvalue::CloneAnySlicePreserveTypedSlices(forkMessages));
  if (!request.ContentReplacements.empty()) {
    task.Set("content_replacements", jsonvalue::CloneAnySlicePreserveTypedSlices(request.ContentReplacements));
  }
  addOptional(task, "fork_parent_system_prompt", parentPrompt);

  RunShape shape{.agentID = agentID,
                 .agentType = agentType,
                 .outputFile = outputFile,
                 .model = model,
                 .modelSize = modelSize,
                 .canReadOutputFile = canRead,
                 .coordinator = coordinator,
                 .summarization = summarization};
  if (!foreground) return backgroundRoad(ctx, host, options, input, std::move(task), shape, runnerName, !input.CWD.empty());
  return foregroundRoad(ctx, host, options, input, std::move(task), shape, request, start);
}

}  // namespace quarn::agenttool
