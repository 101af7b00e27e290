// The steps between and after the passes of a query: the Stop hooks and the
// continuations they ask for, the structured-output reminder, the PreCompact
// hook of the loop's compaction, and the memory jobs at the end of a turn.

#include "agent/runtime/hook_messages.h"
#include "agent/runtime/lifecycle_hooks.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "agent/runtime/turn_steps.h"
#include "platform/text/text.h"

namespace quarn::runtime {

// Looks for a message with the same trimmed uuid in the conversation. A blank uuid identifies
// nothing and counts as not recorded.
bool runtimeMutableMessageRecorded(const context::State& conversation,
                                   const protocol::ReceivedMessage& message) {
  std::string_view uuid = platform::TrimSpaceView(message.UUID);
  if (uuid.empty()) return false;
  bool found = false;
  conversation.VisitMutableMessages([&](const protocol::ReceivedMessage& m) {
    // The flag is overwritten at each visit, so the false returned on a match has to end the walk;
    // otherwise a later message would reset it.
    found = platform::TrimSpaceView(m.UUID) == uuid;
    return !found;
  });
  return found;
}

platform::Result<LifecycleHooks::StopHookOutcome> LifecycleHooks::runQueryStopHooks(
    const platform::Context& ctx, std::string_view sessionID, bool stopHookActive,
    int64_t remindersSent, const loop::MessageEmitter& emitter) {
  if (!links_.Tools) return StopHookOutcome{};
  std::string id = platform::TrimSpace(sessionID);
  // A blank session id falls back to the recorder's current one. With neither, no hook is fired
  // and the default outcome is returned.
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  if (id.empty()) return StopHookOutcome{};

  std::string cwd = jsonvalue::StringValue(baseLifecycleHookInput(id).Get("cwd"));
  std::string transcript = links_.Session ? links_.Session->TranscriptPath() : std::string();
  std::shared_ptr<context::State> conversation = links_.Conversation();
  std::string last = conversation ? lastAssistantMessageText(*conversation) : "";
  hook::Input input = stopHookInput(cwd, id, transcript, stopHookActive, last);
  // The payload starts from the same base fields that gave the cwd above and takes its stop fields
  // from the input built by stopHookInput. The last assistant message is left out when it is
  // empty, so a hook sees no key instead of an empty string.
  jsonvalue::Object payload = baseLifecycleHookInput(id);
  payload.Set("stop_hook_active", input.StopHookActive.value_or(false));
  if (!input.LastAssistantMessage.empty()) {
    payload.Set("last_assistant_message", input.LastAssistantMessage);
  }
  executor::CommandHookOutcome outcome =
      fireLifecycleHooks(ctx, hook::kStop, std::move(payload), "", hook::kStop);

  const std::string blocking = platform::TrimSpace(outcome.BlockingError);
  // True only when the hooks left something to act on: a message, a non-blank blocking error or a
  // refusal to continue. Hooks that ran silently count as not run.
  const bool hooksRan =
      !outcome.Messages.empty() || !blocking.empty() || outcome.PreventContinuation;

  auto continueWith = [&](const protocol::ReceivedMessage& message) {
    return links_.EmitContinuation(id, emitter, message);
  };
  // The hooks' own messages go out first, ahead of the feedback or the reminder. A message that
  // fails to decode or to send ends the step with its error, and the later ones are not sent.
  for (const jsonvalue::Object& object : outcome.Messages) {
    auto decoded = decodeLifecycleCommandHookMessage(object, id);
    if (!decoded) return std::unexpected(decoded.error());
    if (auto sent = continueWith(*decoded); !sent) return std::unexpected(sent.error());
  }
  // A hook may prevent continuation without saying so in its messages. One is then built from the
  // stop reason, and the check on the existing messages keeps the stop from being reported twice.
  if (outcome.PreventContinuation && !hasStoppedContinuationHookMessage(outcome.Messages)) {
    auto decoded = decodeLifecycleCommandHookMessage(
        stopHookStoppedContinuationMessage(id, outcome.StopReason), id);
    if (!decoded) return std::unexpected(decoded.error());
    if (auto sent = continueWith(*decoded); !sent) return std::unexpected(sent.error());
  }

  auto feedback = [&](std::string_view text) -> platform::Result<void> {
    auto message = decodeLocalUserMessage(id, randomRuntimeUUID(),
                                          std::string(kStopHookFeedbackPrefix) + std::string(text),
                                          /*isMeta=*/true, /*isReplay=*/false);
    if (!message) return std::unexpected(message.error());
    return continueWith(*message);
  };
  // A blocking error asks for another pass, unless a hook also prevented continuation, which takes
  // precedence. The trimmed copy serves just for the blank test; the feedback and the continuation
  // carry the text as the hook gave it.
  if (!blocking.empty() && !outcome.PreventContinuation) {
    if (auto sent = feedback(outcome.BlockingError); !sent) return std::unexpected(sent.error());
    return StopHookOutcome{.continuation = outcome.BlockingError, .hooksRan = hooksRan};
  }

  // A hook that prevented continuation has the last word: no reminder.
  bool wantsStructuredOutput = false;
  if (!outcome.PreventContinuation && conversation) wantsStructuredOutput = links_.WantsStructuredOutput();
  if (wantsStructuredOutput) {
    // Reached with a conversation only, since the flag stays false without one. A value already
    // produced by the tool makes the reminder unnecessary.
    jsonvalue::Value produced = conversation->StructuredOutputTool();
    wantsStructuredOutput = produced.IsAbsent();
  }
  if (wantsStructuredOutput) {
    // The caller keeps the count and passes it in. The reminder goes out while the count is below
    // the limit; once the limit is reached, a still missing output fails the query instead of
    // looping on.
    if (remindersSent >= kMaxStructuredOutputReminders) {
      return platform::Fail(std::string(kErrStructuredOutputMissing));
    }
    if (auto sent = feedback(kStructuredOutputReminder); !sent) return std::unexpected(sent.error());
    return StopHookOutcome{.continuation = std::string(kStructuredOutputReminder),
                           .hooksRan = true,
                           .reminder = true};
  }
  return StopHookOutcome{.stopped = outcome.PreventContinuation, .hooksRan = hooksRan};
}

platform::Result<void> Runtime::prepareAndEmitQueryContinuationMessage(
    std::string_view sessionID, const loop::MessageEmitter& emitter,
    const protocol::ReceivedMessage& message) {
  // Without an emitter the call succeeds and does nothing: the message is not added to the
  // conversation either.
  if (!emitter) return {};
  jsonvalue::Object raw = message.Raw.IsNull() || message.Raw.empty()
                              ? jsonvalue::Object::New()
                              : jsonvalue::CloneMapPreserveTypedSlices(message.Raw);
  auto prepared = PrepareContinuationMessage(raw, sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  auto decoded = protocol::DecodeMessage(*prepared);
  if (!decoded) return std::unexpected(decoded.error());
  // What is recorded and emitted is the message decoded again after preparation, not the one
  // passed in. It is recorded before the emitter runs, so it stays in the conversation even if the
  // emitter returns an error.
  appendQueryContinuationMutableMessage(*decoded);
  return emitter(*decoded);
}

void Runtime::appendQueryContinuationMutableMessage(const protocol::ReceivedMessage& message) {
  if (!conversation_) return;
  // User, assistant and attachment messages are the ones kept in the conversation. Other types,
  // such as system messages, are still emitted by the caller but leave no trace here.
  if (message.Type != protocol::kMessageUser && message.Type != protocol::kMessageAssistant &&
      message.Type != protocol::kMessageAttachment) {
    return;
  }
  // Guards against a second copy of a message whose uuid is already there. A message with a blank
  // uuid passes this test and is appended.
  if (runtimeMutableMessageRecorded(*conversation_, message)) return;
  conversation_->AppendMutableMessage(message);
}

}  // namespace quarn::runtime
