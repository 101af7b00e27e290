// The lifecycle hooks of a turn, each fired through the executor's
// RunCommandHooks, and the recording of the messages they give.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/runtime/hook_messages.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "tool/executor/hooks/command_result.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kInstructionsLoadReasonSessionStart = "session_start";
constexpr std::string_view kInstructionsLoadReasonCompact = "compact";

// What every lifecycle payload starts from, read back from the base payload.
struct LifecycleBase {
  std::string cwd, sessionID, transcript;
};

LifecycleBase baseOf(const jsonvalue::Object& base) {
  return {jsonvalue::StringValue(base.Get("cwd")), jsonvalue::StringValue(base.Get("session_id")),
          jsonvalue::StringValue(base.Get("transcript_path"))};
}

// The text of a content value: a string as it is, else the "text" pieces of
// its text blocks joined by line breaks.
std::string extractTextContent(const jsonvalue::Value& content) {
  if (content.IsString()) return std::string(content.AsString());
  if (!content.IsList() && !content.IsObjectList()) return {};
  std::string out;
  bool first = true;
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(content).Items()) {
    jsonvalue::Object block = jsonvalue::MapValue(item);
    if (block.IsNull() || jsonvalue::TrimmedStringValue(block.Get("type")) != "text") continue;
    if (!first) out += '\n';
    out += jsonvalue::StringValue(block.Get("text"));
    first = false;
  }
  return out;
}

std::string outboundUserPromptText(const jsonvalue::Object& message) {
  jsonvalue::Object body = jsonvalue::MapValue(message.Get("message"));
  if (body.IsNull()) return {};
  return platform::TrimSpace(extractTextContent(body.Get("content")));
}

bool isHookEventMessage(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return false;
  const protocol::SystemMessage* system = message.System();
  return system != nullptr &&
         (system->HookStarted() != nullptr || system->HookProgress() != nullptr ||
          system->HookResponse() != nullptr);
}

const protocol::CompactBoundaryMessage* compactBoundary(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return nullptr;
  const protocol::SystemMessage* system = message.System();
  return system == nullptr ? nullptr : system->CompactBoundary();
}

void setIfNotBlank(jsonvalue::Object& object, std::string_view key, std::string_view value) {
  std::string trimmed = platform::TrimSpace(value);
  if (!trimmed.empty()) object.Set(key, std::move(trimmed));
}

}  // namespace

std::string Runtime::lifecycleSessionID(std::string_view explicitID) const {
  std::string id = platform::TrimSpace(explicitID);
  if (id.empty() && session_) id = platform::TrimSpace(session_->CurrentSessionID(""));
  if (id.empty() && bootstrap_) id = platform::TrimSpace(bootstrap_->Snapshot().SessionID);
  return id;
}

std::string Runtime::messageHookSessionID(const protocol::ReceivedMessage& message) const {
  std::string id = platform::TrimSpace(message.SessionID);
  if (id.empty() && session_) id = platform::TrimSpace(session_->CurrentSessionID(""));
  return id;
}

jsonvalue::Object Runtime::baseLifecycleHookInput(std::string_view sessionID) const {
  std::string cwd;
  {
    std::shared_lock lock(mu_);
    for (std::string_view candidate :
         {std::string_view(config_.Project.CWD), std::string_view(config_.Bootstrap.ProjectRoot),
          std::string_view(config_.Bootstrap.CWD)}) {
      cwd = platform::TrimSpace(candidate);
      if (!cwd.empty()) break;
    }
  }
  std::string transcript = session_ ? session_->TranscriptPath() : std::string();
  return hooks::BaseLifecyclePayload(cwd, sessionID, transcript);
}

executor::CommandHookOutcome Runtime::fireLifecycleHooks(const platform::Context& ctx,
                                                         std::string_view event,
                                                         jsonvalue::Object input,
                                                         std::string_view match,
                                                         std::string_view toolUseID) {
  if (!tools_) return {};
  executor::CommandHookRequest request;
  request.Event = event;
  request.Input = std::move(input);
  request.Match = match;
  request.ToolUseID = toolUseID;
  request.TranscriptPath = session_ ? session_->TranscriptPath() : std::string();
  return tools_->commandHooks().RunCommandHooks(ctx, request);
}

void Runtime::runInstructionsLoadedCommandHooksOnce(const platform::Context& ctx,
                                                    std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !tools_) return;
  std::optional<std::vector<prompt::File>> files = hookRuns_.ClaimInstructionsLoaded();
  if (!files) return;
  runInstructionsLoadedCommandHooks(ctx, id, *files);
}

void Runtime::runInstructionsLoadedCommandHooks(const platform::Context& ctx, std::string_view sessionID,
                                                const std::vector<prompt::File>& files) {
  if (!tools_) return;
  const LifecycleBase base = baseOf(baseLifecycleHookInput(sessionID));
  for (const prompt::File& file : files) {
    jsonvalue::Object input = hooks::InstructionsLoadedPayload(
        base.cwd, base.sessionID, base.transcript, file.Path, file.MemoryType, file.LoadReason,
        file.Globs, file.ParentPath);
    std::string match = platform::TrimSpace(file.LoadReason);
    if (match.empty()) match = kInstructionsLoadReasonSessionStart;
    fireLifecycleHooks(ctx, hook::kInstructionsLoaded, std::move(input), match, hook::kInstructionsLoaded);
  }
}

std::vector<jsonvalue::Object> Runtime::runSetupCommandHooksOnce(const platform::Context& ctx,
                                                                 std::string_view sessionID,
                                                                 std::string_view trigger) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !tools_ || !hookRuns_.Claim(LifecycleHookRuns::Once::setup)) return {};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  std::string normalized = hooks::NormalizeSetupTrigger(trigger);
  jsonvalue::Object input = hooks::SetupPayload(base.cwd, base.sessionID, base.transcript, trigger);
  return fireLifecycleHooks(ctx, hook::kSetup, std::move(input), normalized, hook::kSetup).Messages;
}

std::vector<jsonvalue::Object> Runtime::runSessionStartCommandHooksOnce(const platform::Context& ctx,
                                                                        std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !tools_ || !hookRuns_.Claim(LifecycleHookRuns::Once::sessionStart)) return {};
  std::string source =
      session_ && !platform::IsBlank(session_->ResumeID()) ? "resume" : "startup";
  return runSessionStartCommandHooks(ctx, id, source);
}

std::vector<jsonvalue::Object> Runtime::runSessionStartCommandHooks(const platform::Context& ctx,
                                                                    std::string_view sessionID,
                                                                    std::string_view source) {
  std::string id = platform::TrimSpace(sessionID);
  std::string from = platform::TrimSpace(source);
  if (id.empty() || from.empty() || !tools_) return {};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  std::string model;
  {
    std::shared_lock lock(mu_);
    model = config_.Model.EffectiveModel();
  }
  jsonvalue::Object input = hooks::SessionStartPayload(
      base.cwd, base.sessionID, base.transcript, from, model,
      bootstrap_ ? bootstrap_->Snapshot().MainThreadAgentType : std::string());
  return fireLifecycleHooks(ctx, hook::kSessionStart, std::move(input), from, hook::kSessionStart)
      .Messages;
}

platform::Result<Runtime::UserPromptSubmitOutcome> Runtime::prepareUserPromptSubmitCommandHooks(
    const platform::Context& ctx, const jsonvalue::Object& message) {
  if (!tools_ || message.IsNull()) return UserPromptSubmitOutcome{};
  std::string id = jsonvalue::TrimmedStringValue(message.Get("session_id"));
  if (id.empty() && session_) id = platform::TrimSpace(session_->CurrentSessionID(""));
  if (id.empty()) return UserPromptSubmitOutcome{};
  std::string prompt = outboundUserPromptText(message);
  if (prompt.empty()) return UserPromptSubmitOutcome{};
  const jsonvalue::Value meta = message.Get("is_meta");
  if (meta.IsBool() && meta.AsBool()) return UserPromptSubmitOutcome{};

  jsonvalue::Object input = baseLifecycleHookInput(id);
  input.Set("prompt", prompt);
  if (hostState_) setIfNotBlank(input, "permission_mode", hostState_->Snapshot().ToolPermissionMode);
  executor::CommandHookOutcome outcome =
      fireLifecycleHooks(ctx, hook::kUserPromptSubmit, std::move(input), "", randomRuntimeUUID());

  std::string display;
  if (!outcome.BlockingError.empty()) {
    display = "UserPromptSubmit operation blocked by hook:\n" + outcome.BlockingError +
              "\n\nOriginal prompt: " + prompt;
  } else if (outcome.PreventContinuation) {
    display = "Operation stopped by hook";
    std::string reason = platform::TrimSpace(outcome.StopReason);
    if (!reason.empty()) display += ": " + reason;
  } else {
    return UserPromptSubmitOutcome{.messages = std::move(outcome.Messages)};
  }
  ShortCircuitPlan plan;
  plan.Kind = "user_prompt_submit_blocked";
  plan.DisplayText = std::move(display);
  plan.SessionID = std::move(id);
  return UserPromptSubmitOutcome{.plan = std::move(plan)};
}

platform::Result<std::vector<protocol::ReceivedMessage>>
Runtime::recordLifecycleCommandHookMessagesReturning(const std::vector<jsonvalue::Object>& messages,
                                                     std::string_view sessionID) {
  std::vector<protocol::ReceivedMessage> out;
  out.reserve(messages.size());
  for (const jsonvalue::Object& object : messages) {
    auto decoded = decodeLifecycleCommandHookMessage(object, sessionID);
    if (!decoded) return std::unexpected(decoded.error());
    if (!isHookEventMessage(*decoded) && query_) {
      auto decision = query_->HandleIncoming(*decoded);
      if (!decision) return std::unexpected(decision.error());
      if (decision->Apply) applyAttachmentRuntimeState(*decoded);
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

PreCompactCommandHookResult Runtime::RunPreCompactCommandHooks(
    const platform::Context& ctx, std::string_view trigger,
    const jsonvalue::Value& customInstructions) {
  std::string id = lifecycleSessionID("");
  if (id.empty() || !tools_) return {};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  jsonvalue::Object input =
      hooks::PreCompactPayload(base.cwd, base.sessionID, base.transcript, trigger, customInstructions);
  std::string normalized = hooks::CompactHookTrigger(input);
  executor::CommandHookOutcome outcome =
      fireLifecycleHooks(ctx, hook::kPreCompact, std::move(input), normalized, hook::kPreCompact);

  PreCompactCommandHookResult result;
  std::vector<std::string> pieces;
  for (const hooks::CommandOutput& output : outcome.Outputs) {
    std::string out = platform::TrimSpace(output.Stdout);
    if (output.Succeeded && !out.empty()) pieces.push_back(std::move(out));
  }
  for (const std::string& context : outcome.AdditionalContexts) {
    std::string trimmed = platform::TrimSpace(context);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  }
  result.CustomInstructions = fmt::format("{}", fmt::join(pieces, "\n\n"));
  std::vector<std::string> lines;
  for (const hooks::CommandOutput& output : outcome.Outputs) {
    std::string line = "PreCompact [" + platform::TrimSpace(output.Command) + "] " +
                       (output.Succeeded ? "completed successfully" : "failed");
    std::string detail = platform::TrimSpace(output.Stdout);
    if (detail.empty()) detail = platform::TrimSpace(output.Stderr);
    if (!detail.empty()) line += ": " + detail;
    lines.push_back(std::move(line));
  }
  result.UserDisplayMessage = fmt::format("{}", fmt::join(lines, "\n"));
  result.Messages = jsonvalue::CloneMapSlice(outcome.Messages);
  return result;
}

platform::Result<std::vector<protocol::ReceivedMessage>> Runtime::runCompactSessionStartCommandHooks(
    const platform::Context& ctx, const protocol::ReceivedMessage& message) {
  if (compactBoundary(message) == nullptr) return std::vector<protocol::ReceivedMessage>{};
  std::string id = messageHookSessionID(message);
  if (id.empty()) return std::vector<protocol::ReceivedMessage>{};
  std::vector<jsonvalue::Object> messages = runSessionStartCommandHooks(ctx, id, "compact");
  if (messages.empty()) return std::vector<protocol::ReceivedMessage>{};
  return recordLifecycleCommandHookMessagesReturning(messages, id);
}

platform::Result<std::vector<protocol::ReceivedMessage>> Runtime::runPostCompactCommandHooks(
    const platform::Context& ctx, const protocol::ReceivedMessage& message) {
  const protocol::CompactBoundaryMessage* boundary = compactBoundary(message);
  if (boundary == nullptr) return std::vector<protocol::ReceivedMessage>{};
  std::string id = messageHookSessionID(message);
  if (id.empty()) return std::vector<protocol::ReceivedMessage>{};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  jsonvalue::Object input = hooks::PostCompactPayload(
      base.cwd, base.sessionID, base.transcript,
      jsonvalue::TrimmedStringValue(boundary->CompactMetadata.Get("trigger")),
      platform::TrimSpace(boundary->Summary));
  std::string trigger = hooks::CompactHookTrigger(input);
  std::vector<jsonvalue::Object> messages =
      fireLifecycleHooks(ctx, hook::kPostCompact, std::move(input), trigger, hook::kPostCompact)
          .Messages;
  if (messages.empty()) return std::vector<protocol::ReceivedMessage>{};
  return recordLifecycleCommandHookMessagesReturning(messages, id);
}

void Runtime::runStopFailureCommandHooks(const platform::Context& ctx,
                                         const protocol::ReceivedMessage& message) {
  const protocol::AssistantMessage* assistant = message.Assistant();
  if (assistant == nullptr || !tools_) return;
  if (!assistant->IsAPIError && platform::IsBlank(assistant->APIError)) return;
  std::string error = platform::TrimSpace(assistant->Error);
  if (error.empty()) error = platform::TrimSpace(assistant->APIError);
  if (error.empty()) error = "unknown";
  jsonvalue::Object input = baseLifecycleHookInput(messageHookSessionID(message));
  input.Set("error", error);
  setIfNotBlank(input, "error_details", assistant->ErrorDetails);
  setIfNotBlank(input, "last_assistant_message", assistantMessageText(message));
  fireLifecycleHooks(ctx, hook::kStopFailure, std::move(input), error, hook::kStopFailure);
}

platform::Result<std::vector<protocol::ReceivedMessage>> Runtime::runStopCommandHooks(
    const platform::Context& ctx, const protocol::ReceivedMessage& message) {
  const protocol::ResultMessage* result = message.Result();
  if (message.Type != protocol::kMessageResult || result == nullptr || result->IsError || !tools_) {
    return std::vector<protocol::ReceivedMessage>{};
  }
  if (!message.Raw.IsNull() && lenient::MessageBool(message.Raw.Get("stop_hooks_ran"))) {
    return std::vector<protocol::ReceivedMessage>{};
  }
  std::string id = messageHookSessionID(message);
  if (id.empty()) return std::vector<protocol::ReceivedMessage>{};
  std::string last =
      conversation_ ? lastAssistantMessageText(*conversation_) : "";
  jsonvalue::Object input = baseLifecycleHookInput(id);
  input.Set("stop_hook_active", false);
  setIfNotBlank(input, "last_assistant_message", last);
  executor::CommandHookOutcome outcome =
      fireLifecycleHooks(ctx, hook::kStop, std::move(input), "", hook::kStop);
  if (outcome.PreventContinuation && !hasStoppedContinuationHookMessage(outcome.Messages)) {
    outcome.Messages.push_back(stopHookStoppedContinuationMessage(id, outcome.StopReason));
  }
  if (outcome.Messages.empty()) return std::vector<protocol::ReceivedMessage>{};
  return recordLifecycleCommandHookMessagesReturning(outcome.Messages, id);
}

void Runtime::runNotificationCommandHooks(const platform::Context& ctx, std::string_view type,
                                          std::string_view message, std::string_view title) {
  std::string kind = platform::TrimSpace(type);
  std::string text = platform::TrimSpace(message);
  if (kind.empty() || text.empty() || !tools_) return;
  jsonvalue::Object input = baseLifecycleHookInput(lifecycleSessionID(""));
  input.Set("message", text);
  input.Set("notification_type", kind);
  setIfNotBlank(input, "title", title);
  fireLifecycleHooks(ctx, hook::kNotification, std::move(input), kind, hook::kNotification);
}

// After a compaction the instruction files are read again: the prefix of
// later requests holds their new text, and the InstructionsLoaded hooks
// learn of each file with the reason "compact".
void Runtime::reloadInstructionsAfterCompact(const platform::Context& ctx) {
  if (!bootstrap_ || !loadInstructions_) return;
  prompt::Instructions instructions = loadInstructions_(RuntimeInstructionConfig(bootstrap_, ConfigSnapshot()));
  for (prompt::File& file : instructions.Files) {
    if (platform::TrimSpace(file.LoadReason) == kInstructionsLoadReasonSessionStart) {
      file.LoadReason = kInstructionsLoadReasonCompact;
    }
  }
  bootstrap_->SetCachedInstructionContent(instructions.Content);
  hookRuns_.ReplaceInstructionFiles(instructions.Files);
  runInstructionsLoadedCommandHooks(ctx, lifecycleSessionID(""), instructions.Files);
}

}  // namespace quarn::runtime
