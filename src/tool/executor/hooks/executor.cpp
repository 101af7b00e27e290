#include "tool/executor/hooks/executor.h"

#include <fmt/format.h>

#include "config/config.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/executor/hooks/output_protocol.h"
#include "tool/input_values.h"

namespace quarn::hooks {

namespace {

constexpr std::string_view kNoStderrOutput = "No stderr output";

bool wantsEventMessages(const ExecutorConfig& config, std::string_view event) {
  return config.IncludeEvents || event == "SessionStart" || event == "Setup";
}

// The decoded object of a hook's stdout; JSON null is an empty object.
std::optional<jsonvalue::Object> parseJSON(std::string_view stdoutText) {
  std::string_view trimmed = platform::TrimSpaceView(stdoutText);
  if (trimmed.empty()) return std::nullopt;
  auto decoded = jsonvalue::DecodeStrict(trimmed);
  if (!decoded) return std::nullopt;
  if (decoded->IsAbsent()) return jsonvalue::Object::New();
  if (!decoded->IsObject()) return std::nullopt;
  return decoded->AsObject();
}

std::string reasonOf(std::string_view stderrText) {
  std::string reason = platform::TrimSpace(stderrText);
  return reason.empty() ? std::string(kNoStderrOutput) : reason;
}

}  // namespace

Executor NewExecutor(const ExecutorConfig& config) { return Executor(config); }

std::string hookDisplayName(std::string_view event, std::string_view toolName) {
  std::string name = platform::TrimSpace(event);
  std::string_view tool = platform::TrimSpaceView(toolName);
  if (!tool.empty()) {
    name += ':';
    name += tool;
  }
  return name;
}

std::string commandHookEventID(std::string_view toolUseID, std::string_view event, int index) {
  std::string_view base = platform::TrimSpaceView(toolUseID);
  if (base.empty()) base = event;
  return fmt::format("{}-hook-{}", base, index + 1);
}

CommandSpec Executor::commandSpec(const jsonvalue::Object& entry) const {
  return CommandSpec{jsonvalue::CloneMapShallowIfNonEmpty(entry), config_.ConfigDir,
                     config_.DefaultShell, config_.Environment, config_.WorkingDirectory};
}

CommandResult Executor::Execute(const platform::Context& ctx, const CommandRun& run) const {
  // A hook of any kind (a command, a request, the host's callback) may change settings files.
  const config::SettingsChangeScope mayChangeSettings;
  const std::string displayName = hookDisplayName(run.Event, run.Match);
  const std::string hookID = commandHookEventID(run.Request.ToolUseID, run.Event, run.Index);
  const std::string type = platform::TrimSpace(tool::StringValue(run.Command.Command.Get("type")));
  CommandResult result;
  if (type == kHookTypeHTTP) {
    result = executeHTTP(ctx, run);
  } else if (type == kHookTypePrompt || type == kHookTypeAgent) {
    result = executeEvaluation(ctx, run);
  } else if (type == kHookTypeCallback) {
    result = executeCallback(ctx, run);
  } else {
    result = executeCommand(ctx, run, displayName);
  }
  return WithCommandEventMessages(run.Event, run.Payload, run.Request.ToolUseID, hookID,
                                  displayName, std::move(result),
                                  wantsEventMessages(config_, run.Event));
}

CommandResult Executor::executeCommand(const platform::Context& ctx, const CommandRun& run,
                                       std::string_view displayName) const {
  const jsonvalue::Object& entry = run.Command.Command;
  const std::string command = platform::TrimSpace(tool::StringValue(entry.Get("command")));
  if (command.empty()) return {};
  if (CommandRunsAsync(entry)) return executeAsync(ctx, run, command);
  AsyncCommandEvent pending;
  pending.Command = command;
  pending.Event = run.Event;
  pending.HookName = std::string(displayName);
  pending.ToolName = run.Match;
  pending.ToolUseID = run.Request.ToolUseID;
  platform::TaskPool& tasks = config_.Tasks ? *config_.Tasks : DefaultCommandTasks();
  CommandRunResult r = RunCommandDetectingAsync(ctx, command, run.Payload, kDefaultCommandTimeout,
                                                config_.AsyncCommandHandler, commandSpec(entry),
                                                std::move(pending), tasks);
  CommandResult result;
  if (r.Async) {
    result.Succeeded = true;
    return result;
  }
  const std::string_view toolUseID = run.Request.ToolUseID;
  if (r.Error) {
    result.Messages.push_back(AttachmentMessage(kHookNonBlockingError, displayName, run.Event,
                                                toolUseID, command, "",
                                                "Failed to run: " + r.Error->message(), 1,
                                                r.DurationMS));
    return result;
  }
  if (auto object = parseJSON(r.Stdout)) {
    HookRunFacts facts{run.Event, displayName, toolUseID, command,
                       r.ExitCode, r.Stdout, r.Stderr, r.DurationMS};
    result = ProcessCommandJSONOutput(facts, *object);
    result.Succeeded = r.ExitCode == 0;
    result.Outputs.push_back(NewCommandOutput(command, std::move(r.Stdout), std::move(r.Stderr),
                                              r.ExitCode, r.ExitCode == 0));
    return result;
  }
  if (r.ExitCode == 0) {
    std::string content = platform::TrimSpace(r.Stdout);
    if (content.empty()) content = fmt::format("{} completed", displayName);
    result.Messages.push_back(AttachmentMessage(kHookSuccess, displayName, run.Event, toolUseID,
                                                command, r.Stdout, r.Stderr, 0, r.DurationMS,
                                                jsonvalue::Object{{"content", std::move(content)}}));
    result.Succeeded = true;
  } else if (r.ExitCode == 2) {
    std::string message = fmt::format("[{}]: {}", command, reasonOf(r.Stderr));
    result.BlockingError = message;
    result.Messages.push_back(AttachmentMessage(
        kHookBlockingError, displayName, run.Event, toolUseID, command, r.Stdout, r.Stderr, 2,
        r.DurationMS, jsonvalue::Object{{"message", message}, {"content", message}}));
  } else {
    result.Messages.push_back(AttachmentMessage(
        kHookNonBlockingError, displayName, run.Event, toolUseID, command, r.Stdout,
        "Failed with non-blocking status code: " + reasonOf(r.Stderr), r.ExitCode, r.DurationMS));
  }
  result.Outputs.push_back(NewCommandOutput(command, std::move(r.Stdout), std::move(r.Stderr),
                                            r.ExitCode, r.ExitCode == 0));
  return result;
}

CommandResult WithCommandEventMessages(std::string_view event, const jsonvalue::Object& payload,
                                       std::string_view toolUseID, std::string_view hookID,
                                       std::string_view displayName, CommandResult result,
                                       bool include) {
  if (include) {
    std::vector<jsonvalue::Object> messages;
    messages.reserve(result.Messages.size() + 3);
    messages.push_back(CommandStartedMessage(payload, hookID, displayName, event, toolUseID));
    for (auto& m : result.Messages) messages.push_back(std::move(m));
    if (auto progress = CommandProgressMessage(payload, hookID, displayName, event, toolUseID,
                                               result.Outputs)) {
      messages.push_back(std::move(*progress));
    }
    if (auto response = CommandResponseMessage(payload, hookID, displayName, event, toolUseID,
                                               result.BlockingError, result.Outputs,
                                               result.PreventContinuation, result.StopReason,
                                               result.Succeeded)) {
      messages.push_back(std::move(*response));
    }
    result.Messages = std::move(messages);
  }
  if (!result.ControlRequestID.empty()) {
    result.Messages.push_back(jsonvalue::Object{
        {"type", "system"},
        {"subtype", "hook_response_ack"},
        {"session_id", jsonvalue::StringValue(payload.Get("session_id"))},
        {"control_request_id", result.ControlRequestID},
        {"hook_event_name", event},
        {"tool_use_id", toolUseID}});
  }
  return result;
}

std::string compactCallbackOutput(const jsonvalue::Object& output) {
  if (output.IsNull() || output.empty()) return "{}";
  jsonvalue::WriteOptions write;
  write.EscapeHTML = true;
  auto encoded = jsonvalue::Encode(output, write);
  return encoded ? std::move(*encoded) : std::string("{}");
}

const platform::Regex& EnvReferencePattern() {
  static const platform::Regex pattern =
      platform::Regex::MustCompile(R"(\$\{([A-Z_][A-Z0-9_]*)\}|\$([A-Z_][A-Z0-9_]*))");
  return pattern;
}

}  // namespace quarn::hooks
