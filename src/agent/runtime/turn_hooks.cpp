// The lifecycle hooks of a turn, each fired through the executor's
// RunCommandHooks, and the recording of the messages they give.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/runtime/hook_messages.h"
#include "agent/runtime/lifecycle_hooks.h"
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

std::string LifecycleHooks::lifecycleSessionID(std::string_view explicitID) const {
  std::string id = platform::TrimSpace(explicitID);
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  if (id.empty() && links_.Bootstrap) id = platform::TrimSpace(links_.Bootstrap->Snapshot().SessionID);
  return id;
}

std::string LifecycleHooks::messageHookSessionID(const protocol::ReceivedMessage& message) const {
  std::string id = platform::TrimSpace(message.SessionID);
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  return id;
}

jsonvalue::Object LifecycleHooks::baseLifecycleHookInput(std::string_view sessionID) const {
  std::string cwd = links_.ProjectCWD();
  std::string transcript = links_.Session ? links_.Session->TranscriptPath() : std::string();
  return hooks::BaseLifecyclePayload(cwd, sessionID, transcript);
}

executor::CommandHookOutcome LifecycleHooks::fireLifecycleHooks(const platform::Context& ctx,
                                                                std::string_view event,
                                                                jsonvalue::Object input,
                                                                std::string_view match,
                                                                std::string_view toolUseID) {
  if (!links_.Tools) return {};
  executor::CommandHookRequest request;
  request.Event = event;
  request.Input = std::move(input);
  request.Match = match;
  request.ToolUseID = toolUseID;
  request.TranscriptPath = links_.Session ? links_.Session->TranscriptPath() : std::string();
  return links_.Tools->commandHooks().RunCommandHooks(ctx, request);
}

void LifecycleHooks::runInstructionsLoadedCommandHooksOnce(const platform::Context& ctx,
                                                           std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !links_.Tools) return;
  std::optional<std::vector<prompt::File>> files = runs_.ClaimInstructionsLoaded();
  if (!files) return;
  runInstructionsLoadedCommandHooks(ctx, id, *files);
}

void LifecycleHooks::runInstructionsLoadedCommandHooks(const platform::Context& ctx, std::string_view sessionID,
                                                       const std::vector<prompt::File>& files) {
  if (!links_.Tools) return;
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

std::vector<jsonvalue::Object> LifecycleHooks::runSetupCommandHooksOnce(const platform::Context& ctx,
                                                                        std::string_view sessionID,
                                                                        std::string_view trigger) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !links_.Tools || !runs_.Claim(LifecycleHookRuns::Once::setup)) return {};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  std::string normalized = hooks::NormalizeSetupTrigger(trigger);
  jsonvalue::Object input = hooks::SetupPayload(base.cwd, base.sessionID, base.transcript, trigger);
  return fireLifecycleHooks(ctx, hook::kSetup, std::move(input), normalized, hook::kSetup).Messages;
}

std::vector<jsonvalue::Object> LifecycleHooks::runSessionStartCommandHooksOnce(const platform::Context& ctx,
                                                                               std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() || !links_.Tools || !runs_.Claim(LifecycleHookRuns::Once::sessionStart)) return {};
  std::string source =
      links_.Session && !platform::IsBlank(links_.Session->ResumeID()) ? "resume" : "startup";
  return runSessionStartCommandHooks(ctx, id, source);
}

std::vector<jsonvalue::Object> LifecycleHooks::runSessionStartCommandHooks(const platform::Context& ctx,
                                                                           std::string_view sessionID,
                                                                           std::string_view source) {
  std::string id = platform::TrimSpace(sessionID);
  std::string from = platform::TrimSpace(source);
  if (id.empty() || from.empty() || !links_.Tools) return {};
  const LifecycleBase base = baseOf(baseLifecycleHookInput(id));
  std::string model = links_.EffectiveModel();
  jsonvalue::Object input = hooks::SessionStartPayload(
      base.cwd, base.sessionID, base.transcript, from, model,
      links_.Bootstrap ? links_.Bootstrap->Snapshot().MainThreadAgentType : std::string());
  return fireLifecycleHooks(ctx, hook::kSessionStart, std::move(input), from, hook::kSessionStart)
      .Messages;
}

platform::Result<LifecycleHooks::UserPromptSubmitOutcome> LifecycleHooks::prepareUserPromptSubmitCommandHooks(
    const platform::Context& ctx, const jsonvalue::Object& message) {
  if (!links_.Tools || message.IsNull()) return UserPromptSubmitOutcome{};
  std::string id = jsonvalue::TrimmedStringValue(message.Get("session_id"));
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  if (id.empty()) return UserPromptSubmitOutcome{};
  std::string prompt = outboundUserPromptText(message);
  if (prompt.empty()) return UserPromptSubmitOutcome{};
  const jsonvalue::Value meta = message.Get("is_meta");
  if (meta.IsBool() && meta.AsBool()) return UserPromptSubmitOutcome{};

  jsonvalue::Object input = baseLifecycleHookInput(id);
  input.Set("prompt", prompt);
  if (links_.HostState) setIfNotBlank(input, "permission_mode", links_.HostState->Snapshot().ToolPermissionMode);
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
LifecycleHooks::recordLifecycleCommandHookMessagesReturning(const std::vector<jsonvalue::Object>& messages,
                                                            std::string_view sessionID) {
  std::vector<protocol::ReceivedMessage> out;
  out.reserve(messages.size());
  for (const jsonvalue::Object& object : messages) {
    auto decoded = decodeLifecycleCommandHookMessage(object, sessionID);
    if (!decoded) return std::unexpected(decoded.error());
    if (!isHookEventMessage(*decoded)) {
      if (auto recorded = links_.RecordMessage(*decoded); !recorded) return std::unexpected(recorded.error());
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

PreCompactCommandHookResult LifecycleHooks::RunPreCompactCommandHooks(
    const platform::Context& ctx, std::string_view trigger,
    const jsonvalue::Value& customInstructions) {
  std::string id = lifecycleSessionID("");
  if (id.empty() || !links_.Tools) return {};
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

platform::Result<std::vector<protocol::ReceivedMessage>> LifecycleHooks::runCompactSessionStartCommandHooks(
    const platform::Context& ctx, const protocol::ReceivedMessage& message) {
  if (compactBoundary(message) == nullptr) return std::vector<protocol::ReceivedMessage>{};
  std::string id = messageHookSessionID(message);
  if (id.empty()) return std::vector<protocol::ReceivedMessage>{};
  std::vector<jsonvalue::Object> messages = runSessionStartCommandHooks(ctx, id, "compact");
  if (messages.empty()) return std::vector<protocol::ReceivedMessage>{};
  return recordLifecycleCommandHookMessagesReturning(messages, id);
}

platform::Result<std::vector<protocol::ReceivedMessage>> LifecycleHooks::runPostCompactCommandHooks(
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

void LifecycleHooks::runStopFailureCommandHooks(const platform::Context& ctx,
                                                const protocol::ReceivedMessage& message) {
  const protocol::AssistantMessage* assistant = message.Assistant();
  if (assistant == nullptr || !links_.Tools) return;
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

platform::Result<std::vector<protocol::ReceivedMessage>> LifecycleHooks::runStopCommandHooks(
    const platform::Context& ctx, const protocol::ReceivedMessage& message) {
  const protocol::ResultMessage* result = message.Result();
  if (message.Type != protocol::kMessageResult || result == nullptr || result->IsError || !links_.Tools) {
    return std::vector<protocol::ReceivedMessage>{};
  }
  if (!message.Raw.IsNull() && lenient::MessageBool(message.Raw.Get("stop_hooks_ran"))) {
    return std::vector<protocol::ReceivedMessage>{};
  }
  std::string id = messageHookSessionID(message);
  if (id.empty()) return std::vector<protocol::ReceivedMessage>{};
  std::shared_ptr<context::State> conversation = links_.Conversation();
  std::string last = conversation ? lastAssistantMessageText(*conversation) : "";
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

void LifecycleHooks::runNotificationCommandHooks(const platform::Context& ctx, std::string_view type,
                                                 std::string_view message, std::string_view title) {
  std::string kind = platform::TrimSpace(type);
  std::string text = platform::TrimSpace(message);
  if (kind.empty() || text.empty() || !links_.Tools) return;
  jsonvalue::Object input = baseLifecycleHookInput(lifecycleSessionID(""));
  input.Set("message", text);
  input.Set("notification_type", kind);
  setIfNotBlank(input, "title", title);
  fireLifecycleHooks(ctx, hook::kNotification, std::move(input), kind, hook::kNotification);
}

// After a compaction the instruction files are read again: the prefix of
// later requests holds their new text, and the InstructionsLoaded hooks
// learn of each file with the reason "compact".
void LifecycleHooks::reloadInstructionsAfterCompact(const platform::Context& ctx) {
  if (!links_.Bootstrap || !links_.LoadInstructions) return;
  prompt::Instructions instructions =
      links_.LoadInstructions(RuntimeInstructionConfig(links_.Bootstrap, links_.ConfigSnapshot()));
  for (prompt::File& file : instructions.Files) {
    if (platform::TrimSpace(file.LoadReason) == kInstructionsLoadReasonSessionStart) {
      file.LoadReason = kInstructionsLoadReasonCompact;
    }
  }
  links_.Bootstrap->SetCachedInstructionContent(instructions.Content);
  runs_.ReplaceInstructionFiles(instructions.Files);
  runInstructionsLoadedCommandHooks(ctx, lifecycleSessionID(""), instructions.Files);
}

}  // namespace quarn::runtime
