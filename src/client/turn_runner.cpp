// One outbound message of the host becomes one turn: the runtime prepares it
// and either answers it locally or the turn task runs the query, every
// message of which comes back through the runtime's dispatch.

#include <utility>

#include "agent/query/loop/query_result.h"
#include "agent/runtime/config.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/turn.h"
#include "client/session_engine.h"
#include "config/config.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "quarn/protocol/system_message.h"

namespace quarn::client {

using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// Compared exactly, after applyAgentLoopShortCircuitControl has trimmed the subtype of a plan's
// control.
constexpr std::string_view kControlSetModel = "set_model";
constexpr std::string_view kControlSetPermissionMode = "set_permission_mode";
constexpr std::string_view kCompacted = "Conversation compacted.";

// Picks the hook messages that sendRawMessage passes on to the host. Type and subtype must both
// match; a message of another kind is skipped there without an error.
bool isHookProgressMessage(const protocol::ReceivedMessage& m) {
  return m.Type == protocol::kMessageSystem &&
         (m.Subtype == protocol::kSystemHookStarted || m.Subtype == protocol::kSystemHookProgress ||
          m.Subtype == protocol::kSystemHookResponse);
}

// True for a real boolean true alone: the string "true" or the number 1 counts as false.
bool isTrue(const jsonvalue::Object& payload, std::string_view key) {
  const jsonvalue::Value& v = payload.Get(key);
  return v.IsBool() && v.AsBool();
}

}  // namespace

// --- The turn runner ------------------------------------------------------------

bool TurnRunner::begin(platform::CancelFunc cancel) {
  // cancel_ marks the current turn, tasks_ counts the turn tasks that have not finished. finish
  // clears cancel_ before it lowers tasks_, so a new turn can begin while the old task still
  // counts, and tasks_ is then 2.
  std::lock_guard lock(mu_);
  if (cancel_) return false;
  cancel_ = std::move(cancel);
  // The result of the turn before must not count for this one, or waitForEndingTurn would wait out
  // a turn that has just begun.
  resultEmitted_ = false;
  ++tasks_;
  return true;
}

void TurnRunner::markResult() {
  std::lock_guard lock(mu_);
  if (cancel_) resultEmitted_ = true;
}

bool TurnRunner::waitForEndingTurn() {
  std::unique_lock lock(mu_);
  // No turn: true at once. A turn that has not given its result: false at once, so the caller can
  // refuse the new message. Past the result: wait until the tasks are done, then true.
  if (!cancel_ || !resultEmitted_) return !cancel_;
  idle_.wait(lock, [this] { return tasks_ == 0; });
  return true;
}

bool TurnRunner::waitIdle(const Context& ctx) {
  // Registered before mu_ is taken, because the callback locks mu_ itself. That lock closes the
  // gap between the waiter's check of ctx.Done() and its sleep, in which the wake-up could be
  // lost.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Both parts of the idle test are needed, since finish clears cancel_ while its task still
  // counts. The return below looks at the turn state alone, so it is true for an idle runner even
  // if the context has ended.
  idle_.wait(lock, [&] { return (tasks_ == 0 && !cancel_) || ctx.Done(); });
  return tasks_ == 0 && !cancel_;
}

void TurnRunner::finish(const platform::CancelFunc& cancel) {
  {
    std::lock_guard lock(mu_);
    // From here on an interrupt finds no turn, running() says false and a new turn can begin.
    cancel_.reset();
  }
  // Called without mu_ held, since a callback on a context may lock it, as the one in waitIdle
  // does.
  cancel();
  {
    std::lock_guard lock(mu_);
    // Lowered last, so a waiter that sees 0 knows that the turn's context has been cancelled too.
    // The test keeps the count from going below 0.
    if (tasks_ > 0) --tasks_;
  }
  idle_.notify_all();
}

void TurnRunner::interrupt(const std::optional<Error>& cause) {
  std::optional<platform::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it. cancel_ stays set: the turn remains current
    // until finish is called for it.
    cancel = cancel_;
  }
  if (!cancel) return;
  if (cause) {
    (*cancel)(*cause);
  } else {
    (*cancel)();
  }
}

void TurnRunner::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return tasks_ == 0; });
}

bool TurnRunner::running() const {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

// --- Payloads -----------------------------------------------------------------------

std::string recallQueryFromAgentLoopPayload(const jsonvalue::Object& payload) {
  // An explicit recall_query wins over the message text and over the flags tested below, so even a
  // hidden message can have one.
  std::string explicitQuery = platform::TrimSpace(jsonvalue::StringValue(payload.Get("recall_query")));
  if (!explicitQuery.empty()) return explicitQuery;
  if (isTrue(payload, "is_meta") || isTrue(payload, "is_synthetic") || isTrue(payload, "hidden_from_user") ||
      !platform::IsBlank(jsonvalue::StringValue(payload.Get("purpose")))) {
    return "";
  }
  const jsonvalue::Value& content = payload.Get("message").AsObject().Get("content");
  if (content.IsString()) return platform::TrimSpace(content.AsString());
  // Blocks of type "Text" with text " a ", of type "image", and of type "text" with text "b" give
  // "a\nb": the type is compared without regard to case, and blank texts leave no empty line.
  auto list = jsonvalue::AnySlice(content);
  if (!list) return "";
  std::string joined;
  for (const jsonvalue::Value& item : list->Items()) {
    jsonvalue::Object block = item.AsObject();
    if (!platform::EqualFold(platform::TrimSpace(jsonvalue::StringValue(block.Get("type"))), "text")) continue;
    std::string text = platform::TrimSpace(jsonvalue::StringValue(block.Get("text")));
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return platform::TrimSpace(joined);
}

// --- Sending ----------------------------------------------------------------------------

Result<void> SessionEngine::sendMessage(const Context& ctx, const protocol::OutboundMessage& message,
                                        std::string_view sessionID) {
  return sendRawMessage(ctx, protocol::EncodeOutboundMessage(message, sessionID), sessionID);
}

Result<void> SessionEngine::sendRawMessage(const Context& ctx, const jsonvalue::Object& payload,
                                           std::string_view sessionID) {
  // A closed session is an error even for an empty payload, which on an open one is a success that
  // starts nothing.
  if (!isActive()) return platform::Fail(ErrSessionClosed());
  if (payload.IsNull() || payload.empty()) return {};
  jsonvalue::Object copy = jsonvalue::CloneMap(payload);
  const jsonvalue::Value* id = copy.Find("session_id");
  // A session_id already present is kept, even a blank one; if it is still blank in
  // startAgentLoop, the current id is used there.
  if (!id || id->IsAbsent()) {
    copy.Set("session_id", sessionID.empty() ? currentSessionID() : std::string(sessionID));
  }
  if (auto rt = runtime()) {
    auto prepared = rt->PrepareOutbound(copy, currentSessionID());
    if (!prepared) {
      // A message the session cannot take (an id that names no transcript, a
      // transcript that cannot be written) fails its own turn; the session
      // serves on.
      return emitQueryErrorResult("", platform::Clock::now(),
                                  Error::Wrap("client: prepare outbound message failed: ", prepared.error()));
    }
    for (const protocol::ReceivedMessage& hook : prepared->HookMessages) {
      if (!isHookProgressMessage(hook)) continue;
      if (auto emitted = emitMessage(hook); !emitted) return emitted;
    }
    // A plan is answered without a turn task: turns_.begin is not called, and the caller's context
    // is the one used.
    if (prepared->Plan) return completeShortCircuit(ctx, *prepared->Plan);
    if (prepared->Prepared.IsPresent() && !prepared->Prepared.empty()) copy = std::move(prepared->Prepared);
  }
  // The last point at which the caller's context counts. The turn gets a context of its own, so
  // ending ctx later does not stop it.
  if (auto err = ctx.Err()) return platform::Fail(abortError(*err));
  return startAgentLoop(copy);
}

// --- Short circuits ---------------------------------------------------------------------

runtime::QueryConfig SessionEngine::agentLoopQueryConfig(std::string_view sessionID) const {
  // Holds what the session decides. runAgentLoop adds what comes from the message, such as the
  // recall query and the output limit; a manual compaction runs without those.
  Options opts = options();
  runtime::QueryConfig q;
  q.Provider = provider();
  q.SessionID = std::string(sessionID);
  q.PermissionMode = opts.Runtime.PermissionMode.empty() ? std::string("default") : opts.Runtime.PermissionMode;
  q.CoordinatorMode = opts.CoordinatorMode;
  q.MaxTurns = opts.Runtime.MaxTurns;
  q.MaxThinkingTokens = opts.Runtime.MaxThinkingTokens;
  return q;
}

Result<void> SessionEngine::applyAgentLoopShortCircuitControl(const protocol::ControlRequest& control) {
  // Success can also mean that nothing was done: a blank model and a subtype that is neither of
  // the two change nothing.
  std::string subtype = platform::TrimSpace(control.Subtype);
  if (subtype == kControlSetModel) {
    std::string model = platform::TrimSpace(control.Model);
    if (model.empty()) return {};
    return changeSessionModel(*this, model);
  }
  // The same guard as the control: a bypass the launch did not allow is
  // refused here too.
  if (subtype == kControlSetPermissionMode) return changeSessionPermissionMode(*this, control.Mode);
  return {};
}

// Does what the plan asks, lets the runtime build the messages, then records and emits them. A
// failed compaction or control does not end the call: its error is handed to CompleteShortCircuit
// as stepErr.
Result<void> SessionEngine::completeShortCircuit(const Context& ctx, const runtime::ShortCircuitPlan& plan) {
  auto rt = runtime();
  if (!rt) return platform::Fail(std::string(kErrRuntimeNotInitialized));
  runtime::ShortCircuitPlan completed = plan;
  std::optional<Error> stepErr;
  Result<runtime::ShortCircuitMessages> messages;
  if (plan.Kind == runtime::kShortCircuitForkSkill) {
    messages = rt->slashCommandTurns().CompleteForkedSlashSkill(ctx, &completed);
  } else {
    if (plan.Kind == runtime::kShortCircuitManualCompact) {
      auto compacted = rt->CompactSessionNow(
          ctx, plan.CommandArgs, [this](const protocol::ReceivedMessage& m) { return dispatchAgentLoopMessage(m); },
          agentLoopQueryConfig(plan.SessionID));
      if (compacted) {
        completed.DisplayText = std::string(kCompacted);
      } else {
        stepErr = compacted.error();
      }
    } else if (plan.Control) {
      if (auto applied = applyAgentLoopShortCircuitControl(*plan.Control); !applied) stepErr = applied.error();
    }
    messages = rt->slashCommandTurns().CompleteShortCircuit(&completed, stepErr);
  }
  // The host's turn always ends with a result: a completion that fails, or
  // that has nothing to show, still gives one.
  std::string sessionID = platform::IsBlank(completed.SessionID) ? currentSessionID() : completed.SessionID;
  // Returns what the emission returns, so a failure that could be told to the host is not also an
  // error of the send.
  auto failed = [&](const Error& err) { return emitQueryErrorResult(sessionID, platform::Clock::now(), err); };
  constexpr std::string_view kCompleteFailed = "client: complete short circuit failed: ";
  if (!messages) return failed(Error::Wrap(kCompleteFailed, messages.error()));
  if (messages->Emitted.empty()) {
    std::string why = "runtime: no local answer for plan kind " + platform::Quote(plan.Kind);
    if (stepErr) why += ": " + stepErr->message();
    return failed(Error::Wrap(kCompleteFailed, Error(std::move(why))));
  }
  // Recorded before the first of them is emitted: if a record fails, the host gets the error
  // result instead of these messages, not after some of them.
  for (const protocol::ReceivedMessage& m : messages->Recorded) {
    if (auto recorded = rt->RecordLocalMessage(m); !recorded) {
      return failed(Error::Wrap("client: record local short circuit message failed: ", recorded.error()));
    }
  }
  for (const protocol::ReceivedMessage& m : messages->Emitted) {
    if (auto emitted = emitMessage(m); !emitted) return emitted;
  }
  return {};
}

// --- The turn ---------------------------------------------------------------------------

void SessionEngine::cancelAgentLoop(const std::optional<Error>& cause) { turns_.interrupt(cause); }

Result<void> SessionEngine::startAgentLoop(const jsonvalue::Object& payload) {
  // Success means that the turn task was started. What the turn then does is told by its messages
  // and by setReadError, not by this return value.
  if (!provider()) return platform::Fail(std::string(kErrProviderNotConfigured));
  if (!runtime()) return platform::Fail(std::string(kErrRuntimeNotInitialized));
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // A host sends its next line once it has read a result; the turn that
  // gave it may still be sending its closing messages, and is waited for.
  // Only a line sent before the result finds a turn running.
  bool begun = turns_.begin(cancel);
  // The second begin can still fail, if another caller took the slot after the wait.
  if (!begun && turns_.waitForEndingTurn()) begun = turns_.begin(cancel);
  if (!begun) {
    // Cancels the context just made, not that of the running turn.
    cancel();
    return platform::Fail(std::string(kErrAgentLoopAlreadyRunning));
  }
  std::string sessionID = platform::TrimSpace(jsonvalue::StringValue(payload.Get("session_id")));
  if (sessionID.empty()) sessionID = currentSessionID();
  std::string recall = recallQueryFromAgentLoopPayload(payload);
  // Exact after trimming: " none " turns the tools off, "None" does not.
  bool disableTools = platform::TrimSpace(jsonvalue::StringValue(payload.Get("tool_access"))) == "none";
  int64_t maxOutputTokens = jsonvalue::IntValue(payload.Get("max_output_tokens"));
  bool skipAutoMemory = isTrue(payload, "skip_auto_memory");
  platform::TimePoint startedAt = platform::Clock::now();
  auto spawned =
      spawn([this, ctx, cancel, sessionID, recall, disableTools, maxOutputTokens, skipAutoMemory, startedAt] {
        runTurn(ctx, cancel, sessionID, recall, disableTools, maxOutputTokens, skipAutoMemory, startedAt);
      });
  // runTurn, whose scope exit calls finish, did not run. Without the call here the slot would stay
  // taken and later messages would be refused.
  if (!spawned) {
    turns_.finish(cancel);
    return platform::Fail("client: start turn: " + spawned.error().message());
  }
  return {};
}

void SessionEngine::runTurn(Context ctx, platform::CancelFunc cancel, std::string sessionID, std::string recallQuery,
                            bool disableTools, int64_t maxOutputTokens, bool skipAutoMemory,
                            platform::TimePoint startedAt) {
  // Declared first and so destroyed last: the slot is freed after the closing messages below and
  // after turnSettings is gone. It covers the early returns as well.
  platform::ScopeExit finished([&] { turns_.finish(cancel); });
  // The turn's consumers share one reading of each settings file, taken as
  // the files are when it begins (a session's start may still hold one).
  config::SettingsFilesChanged();
  const config::SettingsReadScope turnSettings;
  auto recordAndReport = [&](const Error& err) {
    Error aborted = abortError(err);
    setReadError(aborted);
    if (auto reported = emitQueryErrorResult(sessionID, startedAt, aborted); !reported) {
      setReadError(abortError(reported.error()));
    }
  };
  auto rt = runtime();
  Options opts = options();
  std::string mode = opts.Runtime.PermissionMode.empty() ? std::string("default") : opts.Runtime.PermissionMode;
  if (rt) {
    // A failed init message is noted and the turn goes on, while a failed "running" state below
    // ends it.
    if (std::optional<protocol::ReceivedMessage> init = rt->systemMessages().BuildSystemInitMessage(sessionID, mode)) {
      if (auto emitted = emitMessage(*init); !emitted) setReadError(abortError(emitted.error()));
    }
  }
  if (auto running = emitSessionStateChanged(*this, sessionID, "running"); !running) {
    recordAndReport(running.error());
    return;
  }
  auto ran = runAgentLoop(ctx, sessionID, recallQuery, disableTools, maxOutputTokens, skipAutoMemory, startedAt);
  // A cancellation while the session is still active is reported like another error, and the
  // closing messages follow. Of the outcomes here, only a cancellation with the session closed
  // skips them.
  if (!ran) {
    // A turn the session's close cancelled ends without a word.
    if (ran.error().Is(platform::Canceled()) && !isActive()) return;
    recordAndReport(ran.error());
  }
  if (auto idle = emitSessionStateChanged(*this, sessionID, "idle"); !idle) setReadError(abortError(idle.error()));
  // Not the turn's context, which may have been cancelled by now.
  if (auto files = emitFilesPersisted(*this, Context::Background(), sessionID); !files) {
    setReadError(abortError(files.error()));
  }
}

Result<void> SessionEngine::runAgentLoop(const Context& ctx, std::string_view sessionID, std::string_view recallQuery,
                                         bool disableTools, int64_t maxOutputTokens, bool skipAutoMemory,
                                         platform::TimePoint startedAt) {
  runtime::QueryConfig q = agentLoopQueryConfig(sessionID);
  q.RecallQuery = platform::TrimSpace(recallQuery);
  q.MaxOutputTokens = maxOutputTokens;
  q.DisableTools = disableTools;
  q.SkipAutoMemory = skipAutoMemory;
  auto rt = runtime();
  if (!rt) return platform::Fail(std::string(kErrRuntimeNotInitialized));
  auto result = rt->RunQuery(
      ctx, [this](const protocol::ReceivedMessage& m) { return dispatchAgentLoopMessage(m); }, q);
  if (!result) return std::unexpected(result.error());
  // A stopped run is no error and gets no success result from here; runTurn still sends "idle"
  // after it.
  if (result->Stopped) return {};
  return emitQuerySuccessResult(sessionID, startedAt, *result);
}

// --- Dispatch ---------------------------------------------------------------------------

Result<void> SessionEngine::dispatchAgentLoopMessage(const protocol::ReceivedMessage& message) {
  setLifecycleSessionID(message.SessionID);
  auto rt = runtime();
  // Without a runtime there is no decision to ask for: the message goes out as it is, except a
  // tombstone, which is dropped.
  if (!rt) {
    if (message.Type == protocol::kMessageTombstone) return {};
    return emitMessage(message);
  }
  auto decision = rt->DispatchReceivedMessage(message);
  if (!decision) return std::unexpected(decision.error());
  // Done before anything is emitted, so a continuation that fails leaves the host without a part
  // of this message's output.
  for (const jsonvalue::Object& continuation : decision->Continuations) {
    auto prepared = rt->PrepareContinuationMessage(continuation, currentSessionID());
    if (!prepared) return std::unexpected(prepared.error());
  }
  // Tombstones among the side messages are applied to the conversation state and not emitted;
  // without a state they are dropped. The first failure ends the list.
  auto emitSide = [&](const std::vector<protocol::ReceivedMessage>& side) -> Result<void> {
    for (const protocol::ReceivedMessage& m : side) {
      if (m.Type == protocol::kMessageTombstone) {
        if (auto state = rt->ConversationState()) {
          if (auto applied = state->ApplyTombstone(m); !applied) return applied;
        }
        continue;
      }
      if (auto emitted = emitMessage(m); !emitted) return emitted;
    }
    return {};
  };
  // The host sees Before, then the message or its replacement, then After. With Emit false the
  // side messages still go out.
  if (auto before = emitSide(decision->Before); !before) return before;
  if (decision->Emit) {
    if (auto emitted = emitMessage(decision->Replacement ? *decision->Replacement : message); !emitted) {
      return emitted;
    }
  }
  return emitSide(decision->After);
}

Result<void> SessionEngine::dispatchAgentLoopRaw(const jsonvalue::Object& payload) {
  auto decoded = protocol::DecodeMessage(payload);
  if (!decoded) return std::unexpected(decoded.error());
  return dispatchAgentLoopMessage(*decoded);
}

}  // namespace quarn::client
