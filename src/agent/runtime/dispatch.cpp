// Dispatch of every emitted message: the loop records it and decides what
// the host sees; the runtime keeps its own state in step and runs the hooks
// the message triggers. Also the two ways into the conversation without the
// loop.

#include "agent/runtime/facts.h"
#include "agent/runtime/resume.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_steps.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

namespace {

// Takes each emitted message through the runtime: the session boundary and the error log come
// first, then the query loop records the message and answers with two flags. Apply lets the
// message change runtime state, such as skills, tool rules, the permission mode and the compaction
// mark; Emit lets it update the result metrics and run the stop hooks. Messages that hooks produce
// are added behind those the loop wants sent after this one. Local messages take a shorter way,
// straight into the conversation without loop or hooks. The state touched lives mostly in
// bootstrap_ and conversation_, and either may be missing.
std::string rawTrimmed(const protocol::ReceivedMessage& message, std::string_view key) {
  return message.Raw.IsNull() ? std::string() : jsonvalue::TrimmedStringValue(message.Raw.Get(key));
}

bool isSystem(const protocol::ReceivedMessage& message, std::string_view subtype) {
  return message.Type == protocol::kMessageSystem && message.Subtype == subtype;
}

// The tool names of a list, trimmed, blanks dropped.
std::vector<std::string> toolNames(const jsonvalue::Value& value) {
  // Order and duplicates are kept: " Read ", "", "Bash", "Bash" gives "Read", "Bash", "Bash".
  std::vector<std::string> out;
  for (std::string& name : jsonvalue::StringSliceValue(value)) {
    std::string trimmed = platform::TrimSpace(name);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace

std::vector<bootstrap::InvokedSkillInfo> decodeInvokedSkillsAttachment(
    const protocol::AttachmentMessage& attachment) {
  const jsonvalue::Value* skills =
      attachment.Additional.IsNull() ? nullptr : attachment.Additional.Find("skills");
  // The "skills" field wins whenever it is present, even if it turns out to hold no usable entry;
  // the attachment's content is read only when the field is missing.
  jsonvalue::List list = jsonvalue::SliceValue(skills != nullptr && skills->IsPresent()
                                                   ? *skills
                                                   : attachment.Content);
  std::vector<bootstrap::InvokedSkillInfo> out;
  for (const jsonvalue::Value& item : list.Items()) {
    // An item that is not an object is read as an empty one, so it has no name and is dropped
    // below without spoiling the rest of the list.
    jsonvalue::Object skill = item.IsObject() ? item.AsObject() : jsonvalue::Object::New();
    bootstrap::InvokedSkillInfo info;
    info.SkillName = jsonvalue::TrimmedStringValue(skill.Get("name"));
    info.Content = jsonvalue::TrimmedStringValue(skill.Get("content"));
    info.AgentID = jsonvalue::TrimmedStringValue(skill.Get("agent_id"));
    info.SkillPath = jsonvalue::TrimmedStringValue(skill.Get("path"));
    // Name and content are required, while agent id and path may stay empty. An entry with only
    // the name "lint" is skipped.
    if (info.SkillName.empty() || info.Content.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

// Blank parts leave no gap in the sentence. Server "docs" and id "42" give: MCP server "docs"
// confirmed elicitation 42 complete. With both blank it reads: MCP server confirmed elicitation
// complete. A null message gives empty text.
std::string formatElicitationCompleteNotification(const protocol::ElicitationCompleteMessage* done) {
  if (done == nullptr) return {};
  std::string server = platform::TrimSpace(done->MCPServerName);
  std::string id = platform::TrimSpace(done->ElicitationID);
  std::string text = "MCP server";
  if (!server.empty()) text += " \"" + server + "\"";
  text += " confirmed elicitation";
  if (!id.empty()) text += " " + id;
  text += " complete";
  return text;
}

platform::Result<DispatchDecision> Runtime::DispatchReceivedMessage(
    const protocol::ReceivedMessage& message) {
  if (bootstrap_) bootstrap_->TouchInteraction();
  // Stands ahead of recording and logging, so a message whose boundary fails is neither recorded
  // nor written to the error log.
  if (auto boundary = applySessionBoundary(message.SessionID); !boundary) {
    return std::unexpected(boundary.error());
  }
  // A tombstone goes to the conversation and not to the loop. It returns the default decision
  // before any hook runs, and it works even when there is no query loop.
  if (message.Type == protocol::kMessageTombstone) {
    if (conversation_) {
      if (auto applied = conversation_->ApplyTombstone(message); !applied) {
        return std::unexpected(applied.error());
      }
    }
    return DispatchDecision{};
  }
  // Both calls come before the loop is needed, so an API error still reaches the error log when
  // the loop is missing or rejects the message.
  captureErrorLog(message);
  markFirstTeleportMessageLogged(message);
  if (!query_) return platform::Fail("runtime: query loop is not initialized");
  auto incoming = query_->HandleIncoming(message);
  if (!incoming) return std::unexpected(incoming.error());

  // Interrupting the turn must not stop these hooks.
  const platform::Context background = platform::Context::Background();
  // Apply and Emit are tested separately, because a message may change runtime state without being
  // shown to the host, or the reverse.
  if (incoming->Apply) {
    applyAttachmentRuntimeState(message);
    applyCompactionRuntimeState(message);
    if (const protocol::SystemMessage* system =
            message.Type == protocol::kMessageSystem ? message.System() : nullptr) {
      const protocol::StatusSystemMessage* status = system->Status();
      if (status != nullptr && platform::TrimSpace(status->Status) == "permission_mode_changed") {
        ApplyPermissionMode(status->PermissionMode);
      }
      if (const protocol::ElicitationCompleteMessage* done = system->ElicitationDone()) {
        lifecycleHooks_->runNotificationCommandHooks(background, "elicitation_complete",
                                    formatElicitationCompleteNotification(done), "");
      }
    }
  }

  // Before, After and Replacement are moved out of the loop's answer, so from here on they must be
  // read from the decision. After already holds the loop's messages, and the hooks' messages are
  // appended to it.
  DispatchDecision decision{.Emit = incoming->Emit,
                            .Before = std::move(incoming->Before),
                            .After = std::move(incoming->After),
                            .Continuations = {},
                            .Replacement = std::move(incoming->Replacement)};
  for (const jsonvalue::Object& payload : incoming->Continuations) {
    decision.Continuations.push_back(jsonvalue::CloneMapPreserveTypedSlices(payload));
  }
  auto append = [&decision](std::vector<protocol::ReceivedMessage> messages) {
    for (protocol::ReceivedMessage& m : messages) decision.After.push_back(std::move(m));
  };
  // The two compaction hooks are called whatever Apply and Emit say. Their order fixes the order
  // in After: the loop's messages, then those of session start, of post-compact and of stop. An
  // error from any of them returns in place of the decision.
  auto started = lifecycleHooks_->runCompactSessionStartCommandHooks(background, message);
  if (!started) return std::unexpected(started.error());
  append(std::move(*started));
  auto post = lifecycleHooks_->runPostCompactCommandHooks(background, message);
  if (!post) return std::unexpected(post.error());
  append(std::move(*post));
  if (decision.Emit) {
    // Goes before the stop hooks, so the session totals already count this result when they run.
    applyResultRuntimeState(message);
    lifecycleHooks_->runStopFailureCommandHooks(background, message);
    auto stopped = lifecycleHooks_->runStopCommandHooks(background, message);
    if (!stopped) return std::unexpected(stopped.error());
    append(std::move(*stopped));
  }
  return decision;
}

// Takes the first text that is not blank. For a system API error with "error" blank and "message"
// set to "overloaded", "overloaded" is logged. An assistant message prefers its API error field to
// the raw "error". If nothing is found, no entry is made.
void Runtime::captureErrorLog(const protocol::ReceivedMessage& message) {
  if (!bootstrap_) return;
  std::string text;
  if (isSystem(message, protocol::kSystemAPIError)) {
    for (std::string_view key : {"error", "message", "content"}) {
      text = rawTrimmed(message, key);
      if (!text.empty()) break;
    }
  } else if (const protocol::AssistantMessage* assistant = message.Assistant()) {
    text = platform::TrimSpace(assistant->APIError);
    if (text.empty()) text = rawTrimmed(message, "error");
  }
  if (text.empty()) return;
  bootstrap_->AppendErrorLog(text, platform::FormatRFC3339Nano(platform::Now().ToLocal()));
}

void Runtime::markFirstTeleportMessageLogged(const protocol::ReceivedMessage& message) {
  if (!bootstrap_) return;
  std::optional<bootstrap::TeleportedSessionInfo> info = bootstrap_->TeleportedSessionInfo();
  // Makes the mark a one-time step: nothing happens for a session that was not teleported or once
  // the first message has been marked.
  if (!info || !info->IsTeleported || info->HasLoggedFirstMessage) return;
  bool first = isSystem(message, protocol::kSystemAPIError);
  if (const protocol::AssistantMessage* assistant = message.Assistant()) {
    // The type test alone accepts every message of the assistant type that has an assistant body;
    // the error tests matter for a body that arrives under another type.
    first = first || assistant->IsAPIError || !platform::IsBlank(assistant->APIError) ||
            message.Type == protocol::kMessageAssistant;
  }
  if (const protocol::ResultMessage* result = message.Result()) {
    // A failed result does not count as the first message, so the mark waits for a later one.
    first = first || (message.Type == protocol::kMessageResult && !result->IsError);
  }
  if (first) bootstrap_->MarkFirstTeleportMessageLogged();
}

void Runtime::applyAttachmentRuntimeState(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAttachment) return;
  const protocol::AttachmentMessage* attachment = message.Attachment();
  if (attachment == nullptr) return;
  const std::string kind = platform::TrimSpace(attachment->Type);
  if (kind == "invoked_skills") {
    if (!bootstrap_) return;
    for (bootstrap::InvokedSkillInfo& skill : decodeInvokedSkillsAttachment(*attachment)) {
      bootstrap_->AddInvokedSkill(skill.SkillName, skill.SkillPath, std::move(skill.Content),
                                  skill.AgentID);
    }
  } else if (kind == "command_permissions") {
    const jsonvalue::Object& extra = attachment->Additional;
    if (hostState_) {
      // Replaces the rules of the command source, so the tools of one command do not pile up on
      // those of the one before. It is called even when the attachment has no extra fields.
      hostState_->ReplaceToolAllowRules(
          hoststate::kCommandSource,
          toolNames(extra.IsNull() ? jsonvalue::Value() : extra.Get("allowedTools")));
    }
    std::string model = extra.IsNull() ? std::string() : jsonvalue::TrimmedStringValue(extra.Get("model"));
    // A missing or blank model makes no call, so a command that names none leaves the turn's model
    // as it is.
    if (!model.empty() && conversation_) conversation_->ApplyTurnModelOverride(model);
  }
}

void Runtime::applyResultRuntimeState(const protocol::ReceivedMessage& message) {
  const protocol::ResultMessage* result = message.Result();
  if (message.Type != protocol::kMessageResult || result == nullptr || !bootstrap_) return;
  bootstrap_->ApplyResultMetrics(result->DurationMS, result->DurationAPIMS, result->ModelUsage,
                                 result->TotalCostUSD);
  // A failed result still adds its durations and cost above. It does not set the completion time
  // or the last request id, and it leaves the post-compaction mark in place.
  if (result->IsError) return;
  bootstrap_->SetLastAPICompletionTimestamp(platform::Now().UnixMilli());
  std::string promptID = bootstrap_->Snapshot().PromptID;
  // A blank prompt id keeps the last known request id instead of erasing it.
  if (!platform::IsBlank(promptID)) bootstrap_->SetLastMainRequestID(promptID);
  // Counterpart of MarkPostCompaction: the mark set at a compaction boundary lasts until the first
  // emitted result without an error.
  bootstrap_->ClearPostCompaction();
}

void Runtime::applyCompactionRuntimeState(const protocol::ReceivedMessage& message) {
  if (!bootstrap_) return;
  if (!isSystem(message, protocol::kSystemCompactBoundary) &&
      !isSystem(message, protocol::kSystemContextCollapse)) {
    return;
  }
  bootstrap_->MarkPostCompaction();
  // Cleared before the instructions are reloaded, so section state from before the compaction is
  // gone by the time the reload runs.
  bootstrap_->ClearSystemPromptSectionState();
  lifecycleHooks_->reloadInstructionsAfterCompact(platform::Context::Background());
}

// Runs no hooks and makes no error log entry. A recording error returns before the session
// boundary is applied; without a conversation only the boundary is applied.
platform::Result<void> Runtime::RecordLocalMessage(const protocol::ReceivedMessage& message) {
  if (conversation_) {
    if (auto recorded = conversation_->RecordMessage(message); !recorded) return recorded;
  }
  return applySessionBoundary(message.SessionID);
}

void Runtime::SeedLocalMessages(const std::vector<protocol::ReceivedMessage>& messages) {
  // An empty list changes nothing, and without a conversation the tools' read state is not
  // restored either.
  if (!conversation_ || messages.empty()) return;
  conversation_->SeedLoadedMessages(messages);
  std::string projectRoot;
  {
    // The shared lock covers only the read of config_ and ends with this block, so it is not held
    // while the restore below works through the messages.
    std::shared_lock lock(mu_);
    projectRoot = RuntimeProjectRoot(config_);
  }
  RestoreToolReadStateFromMessages(tools_.get(), messages, projectRoot);
}

}  // namespace quarn::runtime
