/*
 * Turns the object a hook answers with into a CommandResult and builds the JSON messages that
 * report its run. ProcessCommandJSONOutput reads the general keys first, then hands
 * "hookSpecificOutput" to applyHookSpecificOutput, which writes into the same result: messages
 * pile up, while a later permission decision replaces an earlier one. Attachments pass through
 * FactsAttachment to AttachmentMessage; the started, progress and response messages are built on
 * systemMessage instead. HookRunFacts holds views, so the strings behind it must stay alive during
 * these calls.
 */
#include "tool/executor/hooks/output_protocol.h"

#include <fmt/format.h>

#include "permission/hook_decision.h"
#include "platform/text/text.h"
#include "tool/input_values.h"
#include "tool/values.h"

namespace quarn::hooks {

namespace {

// Because of the trim, a value of spaces alone counts as missing in the callers' empty() tests,
// and " block " still equals "block".
std::string text(const jsonvalue::Object& o, std::string_view key) {
  return platform::TrimSpace(tool::StringValue(o.Get(key)));
}

// The part shared by the started, progress and response messages; callers add their own keys to
// the returned object.
jsonvalue::Object systemMessage(std::string_view subtype, const jsonvalue::Object& payload,
                                std::string_view hookID, std::string_view displayName,
                                std::string_view event, std::string_view toolUseID) {
  jsonvalue::Object m{{"type", "system"},
                      {"subtype", subtype},
                      {"hook_id", hookID},
                      {"hook_name", displayName},
                      {"hook_event", event},
                      {"tool_use_id", platform::TrimSpaceView(toolUseID)}};
  // A blank session id leaves the key out, so a reader finds either a usable id or no key.
  std::string session = platform::TrimSpace(jsonvalue::StringValue(payload.Get("session_id")));
  if (!session.empty()) m.Set("session_id", std::move(session));
  return m;
}

// Standard output wins over standard error, and the chosen text goes in untrimmed. With both blank
// "output" stays unset, which lets CommandResponseMessage put the stop reason there.
void addOutputText(jsonvalue::Object& message, const CommandOutput& output) {
  if (!platform::IsBlank(output.Stdout)) {
    message.Set("output", output.Stdout);
  } else if (!platform::IsBlank(output.Stderr)) {
    message.Set("output", output.Stderr);
  }
}

}  // namespace

jsonvalue::Object AttachmentMessage(std::string_view type, std::string_view hookName,
                                    std::string_view hookEvent, std::string_view toolUseID,
                                    std::string_view command, std::string_view stdoutText,
                                    std::string_view stderrText, int exitCode, int64_t durationMS,
                                    const jsonvalue::Object& extra) {
  jsonvalue::Object inner{{"type", type},
                          {"hook_name", hookName},
                          {"hook_event", hookEvent},
                          {"tool_use_id", toolUseID},
                          {"command", command},
                          {"stdout", stdoutText},
                          {"stderr", stderrText},
                          {"exit_code", exitCode},
                          {"duration_ms", jsonvalue::Value::Int64(durationMS)}};
  // The extra keys go in after the fixed ones, so callers should pick names that don't clash with
  // "stderr", "command" and the like.
  for (const auto& m : extra) inner.Set(m.key, m.value);
  return jsonvalue::Object{{"type", "attachment"}, {"attachment", std::move(inner)}};
}

jsonvalue::Object FactsAttachment(std::string_view type, const HookRunFacts& facts,
                                  const jsonvalue::Object& extra) {
  return AttachmentMessage(type, facts.DisplayName, facts.Event, facts.ToolUseID, facts.Command,
                           facts.Stdout, facts.Stderr, facts.ExitCode, facts.DurationMS, extra);
}

CommandOutput NewCommandOutput(std::string_view command, std::string stdoutText,
                               std::string stderrText, int exitCode, bool succeeded) {
  return CommandOutput{platform::TrimSpace(command), std::move(stdoutText), std::move(stderrText),
                       exitCode, succeeded};
}

// The steps depend on their order: "async" ends the work at once, the general keys come before the
// event-specific ones, and the success message is decided last, when it is known whether anything
// else was reported.
CommandResult ProcessCommandJSONOutput(const HookRunFacts& facts, const jsonvalue::Object& output) {
  CommandResult result;
  // An asynchronous answer counts as a success and nothing more: a "decision" or "continue" in the
  // same object is not read, and no message is added.
  if (tool::BoolValue(output.Get("async"))) {
    result.Succeeded = true;
    return result;
  }
  // Just a boolean false stops the run; a missing key, a 0 or the string "false" does not. There
  // is no return here, so a decision in the same object is still applied.
  if (const jsonvalue::Value& cont = output.Get("continue"); cont.IsBool() && !cont.AsBool()) {
    result.PreventContinuation = true;
    result.StopReason = text(output, "stopReason");
    if (result.StopReason.empty()) result.StopReason = "Hook requested continuation stop";
    result.Messages.push_back(FactsAttachment(kHookStoppedContinuation, facts,
                                              jsonvalue::Object{{"message", result.StopReason}}));
  }
  if (std::string msg = text(output, "systemMessage"); !msg.empty()) {
    result.Messages.push_back(
        FactsAttachment(kHookSystemMessage, facts, jsonvalue::Object{{"content", std::move(msg)}}));
  }
  // Matched exactly and with case: any other word, or none, leaves PermissionDecision unset at
  // this point.
  std::string decision = text(output, "decision");
  if (decision == "block") {
    std::string reason = text(output, "reason");
    if (reason.empty()) reason = std::string(kBlockedByHook);
    // One reason feeds the denial, BlockingError and the attachment, so the three texts agree. The
    // attachment carries it under both "message" and "content".
    result.PermissionDecision = permission::Decision{.Behavior = "deny", .Message = reason};
    result.BlockingError = reason;
    result.Messages.push_back(FactsAttachment(
        kHookBlockingError, facts, jsonvalue::Object{{"message", reason}, {"content", reason}}));
  } else if (decision == "approve") {
    // Approval adds no message of its own, so a hook that exits with 0 and says nothing else still
    // gets the success attachment below.
    result.PermissionDecision = permission::Decision{.Behavior = "allow"};
  }
  // Comes after the general decision so that the specific one prevails: "approve" here with
  // "permissionDecision": "deny" inside ends as a denial.
  if (const jsonvalue::Value& specific = output.Get("hookSpecificOutput"); specific.IsObject()) {
    applyHookSpecificOutput(result, facts, output, specific.AsObject());
  }
  // Success is reported just when nothing else was. An answer with a "systemMessage" yields that
  // attachment alone, and a non-zero exit code with no messages leaves the list empty.
  if (facts.ExitCode == 0 && result.Messages.empty()) {
    result.Messages.push_back(FactsAttachment(
        kHookSuccess, facts,
        jsonvalue::Object{{"content", fmt::format("{} completed", facts.DisplayName)}}));
  }
  return result;
}

// Changes |result| in place, on top of what the general keys already set. |output| is passed along
// for its top-level "reason", which serves as a fallback for denials and declined elicitations.
void applyHookSpecificOutput(CommandResult& result, const HookRunFacts& facts,
                             const jsonvalue::Object& output, const jsonvalue::Object& specific) {
  const std::string_view event = facts.Event;
  // A missing name is accepted. A wrong one drops the whole specific object, but whatever the
  // general keys put into |result| stays.
  if (std::string name = text(specific, "hookEventName"); !name.empty() && name != event) {
    HookRunFacts wrong = facts;
    std::string message = fmt::format("Hook returned incorrect event name: expected {} but got {}",
                                      platform::Quote(event), platform::Quote(name));
    wrong.ExitCode = 1;
    // Stderr is a view of the local |message|, which therefore has to live until the attachment is
    // built.
    wrong.Stderr = message;
    result.Messages.push_back(FactsAttachment(kHookNonBlockingError, wrong));
    return;
  }
  // Read before the permission decision, since an "allow" below carries this input along. A value
  // that is not an object is ignored.
  if (const jsonvalue::Value& updated = specific.Get("updatedInput"); updated.IsObject()) {
    result.UpdatedInput = jsonvalue::CloneMapShallowIfNonEmpty(updated.AsObject());
  }
  if (std::string context = text(specific, "additionalContext"); !context.empty()) {
    result.AdditionalContext = context;
    result.AdditionalContexts.push_back(context);
    // The move comes last because the two assignments above still need the text.
    result.Messages.push_back(FactsAttachment(kHookAdditionalContext, facts,
                                              jsonvalue::Object{{"content", std::move(context)}}));
  }
  // Find tells a present key from a missing one, so the value is taken whatever its type, and
  // cloned for the result.
  if (const jsonvalue::Value* mcp = specific.Find("updatedMCPToolOutput")) {
    result.UpdatedMCPToolOutput = jsonvalue::CloneValue(*mcp);
  }
  if (event == "SessionStart") {
    if (std::string first = text(specific, "initialUserMessage"); !first.empty()) {
      result.InitialUserMessage = std::move(first);
    }
  }
  // Paths are appended to those already in |result|; for other events the key is ignored.
  if (event == "SessionStart" || event == "CwdChanged" || event == "FileChanged") {
    for (auto& p : WatchPaths(specific.Get("watchPaths"))) result.WatchPaths.push_back(std::move(p));
  }
  std::string permissionDecision = text(specific, "permissionDecision");
  // Any other word changes nothing, so a decision from the general keys remains.
  if (permissionDecision == "deny" || permissionDecision == "allow") {
    const jsonvalue::Value fallback(kBlockedByHook);
    // The specific reason comes first, then the general one, then the fixed text: with no
    // "permissionDecisionReason" and "reason": "secrets", the denial says "secrets". An "allow"
    // doesn't use it.
    std::string reason = tool::FirstNonEmptyString(specific.Get("permissionDecisionReason"),
                                                   output.Get("reason"), fallback);
    if (permissionDecision == "deny") {
      result.PermissionDecision = permission::Decision{.Behavior = "deny", .Message = reason};
      result.BlockingError = reason;
      result.Messages.push_back(FactsAttachment(
          kHookBlockingError, facts, jsonvalue::Object{{"message", reason}, {"content", reason}}));
    } else {
      result.PermissionDecision =
          permission::Decision{.Behavior = "allow", .UpdatedInput = result.UpdatedInput};
    }
  }
  if (event == "PermissionDenied" && tool::BoolValue(specific.Get("retry"))) result.Retry = true;
  if (event == "PermissionRequest") {
    if (const jsonvalue::Value& d = specific.Get("decision"); d.IsObject()) {
      // When decoding fails, both the decision and the input set earlier are kept.
      if (auto decoded = permission::DecodeRequestHookDecision(d.AsObject())) {
        // A non-empty input from the decision replaces the one taken from "updatedInput"; an empty
        // one leaves it alone. This must precede the move of |decoded| below.
        if (decoded->UpdatedInput.IsPresent() && !decoded->UpdatedInput.empty()) {
          result.UpdatedInput = jsonvalue::CloneMapShallowIfNonEmpty(decoded->UpdatedInput);
        }
        result.PermissionDecision = std::move(*decoded);
      }
    }
  }
  if (event == "Elicitation" || event == "ElicitationResult") {
    if (auto answer = ParseElicitationResponse(specific)) {
      // Only a decline blocks; "accept" and "cancel" are just recorded. An error already set, for
      // example by "decision": "block", is kept, otherwise the general reason is used, and last a
      // text that depends on the event.
      if (answer->Action == "decline" && result.BlockingError.empty()) {
        result.BlockingError = text(output, "reason");
        if (result.BlockingError.empty()) {
          result.BlockingError = event == "Elicitation" ? "Elicitation denied by hook"
                                                        : "Elicitation result blocked by hook";
        }
      }
      result.ElicitationResponse = std::move(*answer);
    }
  }
}

// The action alone decides whether there is an answer: an unknown one gives none, while "content"
// that is missing or not a map falls back to an empty object.
std::optional<protocol::ElicitationResponse> ParseElicitationResponse(
    const jsonvalue::Object& specific) {
  std::string action = text(specific, "action");
  if (action != "accept" && action != "decline" && action != "cancel") return std::nullopt;
  jsonvalue::Object content = jsonvalue::AnyMap(specific.Get("content")).value_or(jsonvalue::Object());
  return protocol::ElicitationResponse{std::move(action),
                                       jsonvalue::CloneMapShallowIfNonEmpty(content)};
}

std::vector<std::string> WatchPaths(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  if (const auto* strings = value.AsStringList()) return *strings;
  if (value.IsList()) {
    for (const auto& item : value.Items()) {
      std::string p = platform::TrimSpace(tool::StringValue(item));
      if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
  }
  // A present single value goes on as one path, so " /etc/a " gives the single entry "/etc/a" and
  // a blank string gives an empty list.
  if (value.IsAbsent()) return out;
  std::string p = platform::TrimSpace(tool::StringValue(value));
  if (!p.empty()) out.push_back(std::move(p));
  return out;
}

CommandOutput LastCommandOutput(const std::vector<CommandOutput>& outputs) {
  return outputs.empty() ? CommandOutput{} : outputs.back();
}

jsonvalue::Object CommandStartedMessage(const jsonvalue::Object& payload, std::string_view hookID,
                                        std::string_view displayName, std::string_view event,
                                        std::string_view toolUseID) {
  return systemMessage("hook_started", payload, hookID, displayName, event, toolUseID);
}

std::optional<jsonvalue::Object> CommandProgressMessage(const jsonvalue::Object& payload,
                                                        std::string_view hookID,
                                                        std::string_view displayName,
                                                        std::string_view event,
                                                        std::string_view toolUseID,
                                                        const std::vector<CommandOutput>& outputs) {
  // Without a record there is nothing to report, and back() on an empty vector would be undefined.
  // Just the newest record is sent, not the earlier ones joined.
  if (outputs.empty()) return std::nullopt;
  const CommandOutput& last = outputs.back();
  auto m = systemMessage("hook_progress", payload, hookID, displayName, event, toolUseID);
  m.Set("stdout", last.Stdout);
  m.Set("stderr", last.Stderr);
  addOutputText(m, last);
  return m;
}

std::optional<jsonvalue::Object> CommandResponseMessage(
    const jsonvalue::Object& payload, std::string_view hookID, std::string_view displayName,
    std::string_view event, std::string_view toolUseID, std::string_view blockingError,
    const std::vector<CommandOutput>& outputs, bool preventContinuation,
    std::string_view stopReason, bool succeeded) {
  // A quiet success gives no message. A failure, a block or a stop is reported even when no output
  // was recorded.
  if (outputs.empty() && succeeded && blockingError.empty() && !preventContinuation) {
    return std::nullopt;
  }
  auto m = systemMessage("hook_response", payload, hookID, displayName, event, toolUseID);
  // The first match wins: a run that both stopped the conversation and blocked is "stopped",
  // though its "error" key is still set below.
  std::string_view outcome = preventContinuation    ? "stopped"
                             : !blockingError.empty() ? "blocked"
                             : succeeded              ? "success"
                                                      : "error";
  m.Set("outcome", outcome);
  // With no records the stream keys and "exit_code" are left out, so a reader must not count on
  // them.
  if (!outputs.empty()) {
    const CommandOutput& last = outputs.back();
    m.Set("stdout", last.Stdout);
    m.Set("stderr", last.Stderr);
    m.Set("exit_code", last.ExitCode);
    addOutputText(m, last);
  }
  if (!blockingError.empty()) m.Set("error", blockingError);
  if (!stopReason.empty()) {
    m.Set("stop_reason", stopReason);
    // The stop reason stands in for the output only when neither stream had text, so it never
    // hides what the hook printed.
    if (platform::IsBlank(jsonvalue::StringValue(m.Get("output")))) m.Set("output", stopReason);
  }
  return m;
}

}  // namespace quarn::hooks
