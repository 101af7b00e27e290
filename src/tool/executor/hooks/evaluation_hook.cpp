// Prompt and agent hooks: a model or an agent of the embedding application
// judges the event; its verdict blocks, and a prompt hook's also stops.

#include "tool/executor/hooks/evaluation_hook.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/executor/hooks/executor.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/executor/hooks/output_protocol.h"
#include "tool/input_values.h"

namespace quarn::hooks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kArguments = "$ARGUMENTS";


}  // namespace

std::string SubstitutePromptArguments(std::string_view prompt, std::string_view inputJSON) {
  if (prompt.find(kArguments) != std::string_view::npos) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = prompt.find(kArguments, at)) != std::string_view::npos;) {
      out.append(prompt.substr(at, hit - at));
      out.append(inputJSON);
      at = hit + kArguments.size();
    }
    out.append(prompt.substr(at));
    return out;
  }
  if (platform::IsBlank(inputJSON)) return std::string(prompt);
  return std::string(prompt) + "\n\nARGUMENTS: " + std::string(inputJSON);
}

EvaluationVerdict ParseEvaluationOutput(std::string_view answer) {
  std::string_view trimmed = platform::TrimSpaceView(answer);
  if (trimmed.empty()) return {false, "", "hook evaluation must return JSON"};
  auto decoded = jsonvalue::DecodeStrict(trimmed);
  if (!decoded) return {false, "", decoded.error().message()};
  if (!decoded->IsObject()) return {false, "", "hook evaluation response must include boolean ok"};
  const jsonvalue::Value& ok = decoded->Get("ok");
  if (!ok.IsBool()) return {false, "", "hook evaluation response must include boolean ok"};
  return {ok.AsBool(), platform::TrimSpace(tool::StringValue(decoded->Get("reason"))), ""};
}

std::string_view EvaluationKindLabel(std::string_view kind) {
  return kind == kHookTypeAgent ? "Agent" : "Prompt";
}

platform::Result<std::string> InputJSONString(const jsonvalue::Object& payload) {
  jsonvalue::WriteOptions write;
  write.EscapeHTML = true;
  return jsonvalue::Encode(payload.IsNull() ? jsonvalue::Object::New() : payload, write);
}

std::chrono::nanoseconds EvaluationTimeout(const jsonvalue::Object& entry, std::string_view kind) {
  return Timeout(entry, kind == kHookTypeAgent ? std::chrono::seconds(60) : std::chrono::seconds(30));
}

CommandResult Executor::executeEvaluation(const platform::Context& ctx, const CommandRun& run) const {
  const jsonvalue::Object& entry = run.Command.Command;
  const std::string kind = platform::TrimSpace(tool::StringValue(entry.Get("type")));
  const std::string rawPrompt = platform::TrimSpace(tool::StringValue(entry.Get("prompt")));
  if (kind.empty() || rawPrompt.empty()) return {};
  const std::string displayName = hookDisplayName(run.Event, run.Match);
  const std::string_view label = EvaluationKindLabel(kind);
  const auto start = Clock::now();
  int64_t duration = -1;
  auto outcome = [&](std::string_view type, std::string_view shownStdout, std::string_view shownStderr,
                     int exitCode, std::string outputStdout, std::string outputStderr,
                     const jsonvalue::Object& extra = {}) {
    CommandResult r;
    const int64_t ms = duration >= 0 ? duration : MillisecondsSince(start);
    if (!type.empty()) {
      r.Messages.push_back(AttachmentMessage(type, displayName, run.Event, run.Request.ToolUseID,
                                             rawPrompt, shownStdout, shownStderr, exitCode, ms, extra));
    }
    r.Outputs.push_back(NewCommandOutput(rawPrompt, std::move(outputStdout), std::move(outputStderr),
                                         exitCode, exitCode == 0));
    return r;
  };
  auto nonBlocking = [&](std::string_view shownStdout, const std::string& text) {
    return outcome(kHookNonBlockingError, shownStdout, text, 1, std::string(shownStdout), text);
  };
  if (!config_.EvaluationRunner) {
    return nonBlocking("", fmt::format("{} hooks require tools.Config.HookEvaluationRunner", label));
  }
  auto inputJSON = InputJSONString(run.Payload);
  if (!inputJSON) return nonBlocking("", "Failed to marshal hook input: " + inputJSON.error().message());
  const auto limit = EvaluationTimeout(entry, kind);
  auto [bounded, release] =
      platform::WithTimeout(ctx, std::chrono::duration_cast<platform::Clock::duration>(limit));
  EvaluationRequest request;
  request.AgentName = run.Request.AgentName;
  request.Event = run.Event;
  request.HookName = displayName;
  request.Input = jsonvalue::CloneMapShallowIfNonEmpty(run.Payload);
  request.InputJSON = *inputJSON;
  request.Kind = kind;
  request.Model = platform::TrimSpace(tool::StringValue(entry.Get("model")));
  request.Prompt = SubstitutePromptArguments(rawPrompt, *inputJSON);
  request.RawPrompt = rawPrompt;
  request.Timeout = limit;
  request.ToolName = run.Match;
  request.ToolUseID = run.Request.ToolUseID;
  auto answer = config_.EvaluationRunner(bounded, request);
  duration = MillisecondsSince(start);
  const bool ended = bounded.Done();
  release();
  if (!answer) {
    return nonBlocking("", fmt::format("Error executing {} hook: {}", kind, answer.error().message()));
  }
  const std::string& output = answer->Output;
  if (answer->Cancelled || ended) {
    return outcome(kHookCancelled, output, "", 1, output, "Hook cancelled");
  }
  EvaluationVerdict verdict = ParseEvaluationOutput(output);
  if (!verdict.Error.empty()) return nonBlocking(output, "JSON validation failed: " + verdict.Error);
  if (verdict.OK) {
    CommandResult r = outcome(kHookSuccess, output, "", 0, output, "", jsonvalue::Object{{"content", ""}});
    r.Succeeded = true;
    return r;
  }
  std::string reason = verdict.Reason.empty() ? std::string("Condition was not met") : verdict.Reason;
  std::string message = fmt::format("{} hook condition was not met: {}", label, reason);
  const bool prompt = kind != kHookTypeAgent;
  CommandResult r = outcome(prompt ? kHookStoppedContinuation : std::string_view(), output, message, 2,
                            output, message, jsonvalue::Object{{"message", reason}});
  r.BlockingError = message;
  r.StopReason = reason;
  r.PreventContinuation = prompt;
  return r;
}

}  // namespace quarn::hooks
