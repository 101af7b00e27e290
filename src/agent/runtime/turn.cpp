// Preparing the messages of a turn: the once-only lifecycle hooks, a local
// answer for a short-circuited message, the loop's outbound pipeline, and
// the bookkeeping every prepared turn shares.

#include "agent/runtime/turn.h"

#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_steps.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::runtime {

namespace {


std::string trimmedString(const jsonvalue::Object& object, std::string_view key) {
  const jsonvalue::Value* v = object.IsNull() ? nullptr : object.Find(key);
  return v == nullptr ? std::string() : jsonvalue::TrimmedStringValue(*v);
}

std::string plainString(const jsonvalue::Object& object, std::string_view key) {
  const jsonvalue::Value* v = object.IsNull() ? nullptr : object.Find(key);
  return v == nullptr ? std::string() : jsonvalue::StringValue(*v);
}

}  // namespace

std::pair<jsonvalue::Object, jsonvalue::List> splitPreparedAPIRequest(
    const jsonvalue::Object& prepared) {
  jsonvalue::Object request = prepared.IsNull() ? jsonvalue::Object::New()
                                                : jsonvalue::CloneMapPreserveTypedSlices(prepared);
  jsonvalue::List messages = jsonvalue::List::New();
  auto present = [&](std::string_view key) {
    const jsonvalue::Value* v = request.Find(key);
    return v != nullptr && v->IsPresent();
  };
  if (present("messages")) {
    const jsonvalue::Value value = *request.Find("messages");
    if (value.IsList() || value.IsObjectList()) messages = jsonvalue::SliceValue(value);
    request.Erase("messages");
  } else if (present("message")) {
    messages.Append(*request.Find("message"));
    request.Erase("message");
  }
  return {std::move(request), std::move(messages)};
}

bool shouldTrackPromptID(const jsonvalue::Object& prepared) {
  if (prepared.IsNull()) return false;
  if (trimmedString(prepared, "type") != "user") return false;
  const jsonvalue::Value* meta = prepared.Find("is_meta");
  if (meta != nullptr && meta->IsBool() && meta->AsBool()) return false;
  return !trimmedString(prepared, "uuid").empty();
}

platform::Result<PreparedOutbound> Runtime::PrepareOutbound(const jsonvalue::Object& message,
                                                            std::string_view sessionID) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  jsonvalue::Object copy = message.IsNull() || message.empty()
                               ? jsonvalue::Object::New()
                               : jsonvalue::CloneMapPreserveTypedSlices(message);
  if (trimmedString(copy, "session_id").empty() && session_) {
    std::string current = platform::TrimSpace(session_->CurrentSessionID(sessionID));
    if (!current.empty()) copy.Set("session_id", std::move(current));
  }
  std::string hookSessionID = trimmedString(copy, "session_id");
  if (hookSessionID.empty()) hookSessionID = platform::TrimSpace(sessionID);

  // Interrupting the turn must not stop these hooks.
  const platform::Context background = platform::Context::Background();
  lifecycleHooks_->runInstructionsLoadedCommandHooksOnce(background, hookSessionID);
  std::vector<jsonvalue::Object> lifecycle =
      lifecycleHooks_->runSetupCommandHooksOnce(background, hookSessionID, "init");
  for (jsonvalue::Object& m : lifecycleHooks_->runSessionStartCommandHooksOnce(background, hookSessionID)) {
    lifecycle.push_back(std::move(m));
  }

  // A plan answers the message locally: a local turn, no loop pipeline.
  auto beginLocal = [&](ShortCircuitPlan& plan) -> platform::Result<void> {
    if (platform::IsBlank(plan.SessionID)) plan.SessionID = trimmedString(copy, "session_id");
    if (conversation_) {
      if (auto begun = conversation_->BeginLocalTurn(plan.SessionID); !begun) return begun;
    }
    return finalizePreparedTurn(copy, preparedTurnKind::local);
  };

  if (std::optional<ShortCircuitPlan> plan = slashCommandTurns_->buildShortCircuitPlan(copy)) {
    if (platform::IsBlank(plan->SessionID)) plan->SessionID = trimmedString(copy, "session_id");
    std::vector<protocol::ReceivedMessage> recorded;
    if (!lifecycle.empty()) {
      auto r = lifecycleHooks_->recordLifecycleCommandHookMessagesReturning(lifecycle, plan->SessionID);
      if (!r) return std::unexpected(r.error());
      recorded = std::move(*r);
    }
    if (auto local = beginLocal(*plan); !local) return std::unexpected(local.error());
    return PreparedOutbound{.Prepared = std::move(copy), .Plan = std::move(plan),
                            .HookMessages = std::move(recorded)};
  }

  auto recorded = lifecycleHooks_->recordLifecycleCommandHookMessagesReturning(lifecycle, plainString(copy, "session_id"));
  if (!recorded) return std::unexpected(recorded.error());

  auto submitted = lifecycleHooks_->prepareUserPromptSubmitCommandHooks(background, copy);
  if (!submitted) return std::unexpected(submitted.error());
  if (submitted->plan) {
    ShortCircuitPlan plan = std::move(*submitted->plan);
    if (auto local = beginLocal(plan); !local) return std::unexpected(local.error());
    return PreparedOutbound{.Prepared = std::move(copy), .Plan = std::move(plan),
                            .HookMessages = std::move(*recorded)};
  }

  // The expansion runs a skill (its snippets, hooks and record), so it is
  // built only for a message that a plan or a blocking hook did not answer.
  auto shadow = slashCommandTurns_->buildPromptCommandShadow(copy);
  if (!shadow) return std::unexpected(shadow.error());

  skillTurnRules_->dropSkillTurnAllowRules();
  auto prepared = query_->PrepareOutbound(copy, sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string preparedSessionID = plainString(*prepared, "session_id");
  if (auto delta = mcpServers_->recordMCPInstructionsDeltaForTurn(preparedSessionID); !delta) {
    return std::unexpected(delta.error());
  }
  slashCommandTurns_->applyPromptCommandShadow(*shadow);
  if (auto finalized = finalizePreparedTurn(*prepared, preparedTurnKind::outbound); !finalized) {
    return std::unexpected(finalized.error());
  }
  std::vector<protocol::ReceivedMessage> messages = std::move(*recorded);
  if (!submitted->messages.empty()) {
    auto hooks = lifecycleHooks_->recordLifecycleCommandHookMessagesReturning(submitted->messages, preparedSessionID);
    if (!hooks) return std::unexpected(hooks.error());
    for (protocol::ReceivedMessage& m : *hooks) messages.push_back(std::move(m));
  }
  return PreparedOutbound{.Prepared = std::move(*prepared), .HookMessages = std::move(messages)};
}

platform::Result<jsonvalue::Object> Runtime::PrepareOutboundMessage(
    const jsonvalue::Object& message, std::string_view sessionID) {
  auto prepared = PrepareOutbound(message, sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->Prepared);
}

platform::Result<jsonvalue::Object> Runtime::PrepareContinuationMessage(
    const jsonvalue::Object& payload, std::string_view sessionID) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  auto prepared = query_->PrepareContinuationOutbound(payload, sessionID);
  if (!prepared) return prepared;
  if (auto finalized = finalizePreparedTurn(*prepared, preparedTurnKind::continuation); !finalized) {
    return std::unexpected(finalized.error());
  }
  return prepared;
}

platform::Result<void> Runtime::finalizePreparedTurn(const jsonvalue::Object& prepared,
                                                     preparedTurnKind kind) {
  if (prepared.IsNull() || prepared.empty()) return {};
  if (bootstrap_) {
    bootstrap_->TouchInteraction();
    if (kind != preparedTurnKind::continuation) bootstrap_->ResetTurnOperationStats();
  }
  const std::string sessionID = plainString(prepared, "session_id");
  if (auto boundary = applySessionBoundary(sessionID); !boundary) return boundary;
  if (kind != preparedTurnKind::local) {
    if (auto mode = persistSessionMode(sessionID); !mode) return mode;
    if (auto agent = persistSessionAgent(sessionID); !agent) return agent;
    recordPreparedAPIRequest(prepared, kind == preparedTurnKind::outbound);
  }
  syncCommandPermissionContext(prepared);
  return {};
}

platform::Result<void> Runtime::applySessionBoundary(std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty()) return {};
  if (session_) {
    if (auto updated = session_->UpdateSessionID(id); !updated) return updated;
  }
  if (bootstrap_) bootstrap_->UpdateSessionID(id);
  return {};
}

void Runtime::recordPreparedAPIRequest(const jsonvalue::Object& prepared, bool trackPromptID) {
  if (!bootstrap_ || prepared.IsNull() || prepared.empty()) return;
  auto [request, messages] = splitPreparedAPIRequest(prepared);
  bootstrap_->SetLastAPIRequest(request);
  bootstrap_->SetLastAPIRequestMessages(messages);
  if (trackPromptID && shouldTrackPromptID(prepared)) {
    bootstrap_->SetPromptID(plainString(prepared, "uuid"));
  }
}



}  // namespace quarn::runtime
