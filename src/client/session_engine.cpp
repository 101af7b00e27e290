/*
 * Runs one session from start to close and lets it start again afterwards. Start turns the options
 * into a provider and a runtime; input tasks feed messages to turns one at a time; emitted
 * messages go through a bounded queue to the readers. What belongs to a single run, its queue and
 * signals, sits in SessionStreams, which tasks copy so that they stay with their own run. Separate
 * locks guard activity, options, parts and ids, and slow calls on the parts are made outside the
 * parts lock. Close must come before joinTasks, since it ends the waits that tasks may be blocked
 * in.
 */
#include "client/session_engine.h"

#include <utility>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/runtime/runtime.h"
#include "client/agent_runner.h"
#include "client/normalize.h"
#include "client/runtime_config.h"
#include "client/session_mcp.h"
#include "observability/provider_trace.h"
#include "platform/text/text.h"
#include "config/config.h"
#include "session/catalog.h"
#include "session/store.h"
#include "tool/executor/runtime.h"

namespace quarn::client {

using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// A stream reads the engine's current queue. One handed out by the public
// session shares the engine, so it stays valid after the session goes.
class EngineStream final : public Stream {
 public:
  // Without an owner the caller must keep the engine alive for as long as the stream is used; the
  // engine's own streamInput returns such a stream.
  explicit EngineStream(SessionEngine* engine, std::shared_ptr<SessionEngine> owner = nullptr)
      : engine_(engine), owner_(std::move(owner)) {}
  Result<protocol::ReceivedMessage> Recv(const Context& ctx) override {
    if (!engine_) return platform::Fail(ErrSessionClosed());
    return engine_->recv(ctx);
  }

 private:
  SessionEngine* engine_;
  std::shared_ptr<SessionEngine> owner_;
};

// What a user of the public seam holds. Its end closes the session and joins
// the engine's tasks, which reach the engine without owning it.
class EngineSession final : public Session {
 public:
  explicit EngineSession(std::shared_ptr<SessionEngine> engine) : engine_(std::move(engine)) {}
  // Close first, join second: an input task may be waiting on a context that close cancels, and
  // joining before that could wait without end. A destructor has no way to report close errors, so
  // a caller who wants them calls Close beforehand.
  ~EngineSession() override {
    platform::IgnoreResult(engine_->close(Context::Background()));
    engine_->joinTasks();
  }

  Result<std::shared_ptr<Stream>> StreamInput(const Context& ctx, std::shared_ptr<InputQueue> input) override {
    auto bound = engine_->streamInput(ctx, std::move(input));
    if (!bound) return bound;
    // The stream returned by the engine does not own it, so it is replaced by one that does. Both
    // read the same queue, and no message is lost by the swap.
    return std::shared_ptr<Stream>(std::make_shared<EngineStream>(engine_.get(), engine_));
  }
  std::string ID() const override {
    std::string id = engine_->sessionID();
    // "default" is the engine's placeholder for a session without an id, so users of the public
    // interface get an empty string instead.
    return id == "default" ? std::string() : id;
  }
  Result<void> Close(const Context& ctx) override { return engine_->close(ctx); }
  Result<void> Interrupt(const Context& ctx) override { return interruptSession(*engine_, ctx); }
  Result<void> InterruptWithReason(const Context& ctx, std::string_view reason) override {
    return interruptSessionWithReason(*engine_, ctx, reason);
  }
  SessionControl& Control() override { return engine_->control(); }
  SessionMCP& MCP() override { return engine_->mcp(); }

 private:
  std::shared_ptr<SessionEngine> engine_;
};

DiagnosticHandler toClientHandler(const observability::DiagnosticHandler& handler) {
  // An empty handler has to stay empty. Wrapped, it would look set to whoever tests it and fail
  // when called.
  if (!handler) return {};
  return [handler](const DiagnosticEvent& e) {
    handler(observability::DiagnosticEvent{e.Component, e.Event, e.Attributes});
  };
}

}  // namespace

// --- Errors -------------------------------------------------------------------

const Error& ErrOperationAborted() {
  // Created on first use and left undestroyed on purpose, so the reference stays valid even for
  // code that runs during static destruction.
  static const auto* err = new Error("client: operation aborted");
  return *err;
}

// Turns a cancellation into an error that answers Is for both the abort and the original cause,
// with the text "client: operation aborted: " before the original. Other errors, and those already
// marked as aborted, pass unchanged, so applying it twice adds no second prefix.
Error abortError(const Error& err) {
  if (err.Is(ErrOperationAborted()) || !err.Is(platform::Canceled())) return err;
  return Error::WithDetail<bool>(ErrOperationAborted().message() + ": " + err.message(), true,
                                 {ErrOperationAborted(), err});
}

// --- Sessions -----------------------------------------------------------------

Result<std::shared_ptr<Session>> newSession(const Context& ctx, const Options& options, SessionEngine::Seams seams) {
  auto engine = std::make_shared<SessionEngine>(options, std::move(seams));
  // When the start fails, no session object exists yet. The engine goes with its last reference,
  // and its destructor closes a runtime that the start may have left behind.
  if (auto started = engine->start(ctx); !started) return std::unexpected(started.error());
  return std::shared_ptr<Session>(std::make_shared<EngineSession>(std::move(engine)));
}

Result<std::shared_ptr<Session>> NewSession(const Context& ctx, const Options& options) {
  return newSession(ctx, options, {});
}

// --- Streams ------------------------------------------------------------------

SessionStreams SessionStreams::Fresh(int buffer) {
  // Makes the state of one run. A buffer of zero or less falls back to kMessageBufferSize. The
  // context comes from Background, so cancelling the call that started the session does not end
  // its input tasks.
  SessionStreams s;
  s.Buffer = buffer > 0 ? buffer : kMessageBufferSize;
  s.Messages = std::make_shared<MessageQueue>(static_cast<size_t>(s.Buffer));
  s.ReadDone = std::make_shared<platform::Signal>();
  s.FirstResult = std::make_shared<platform::Signal>();
  s.InputClosed = std::make_shared<platform::Signal>();
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  s.ReadDoneContext = ctx;
  s.CancelReadDone = cancel;
  return s;
}

void SessionStreams::RaiseReadDone() const {
  // The signal serves quick checks and the context wakes blocked waits. Firing the signal first
  // means that a task woken by the context already finds it fired.
  ReadDone->Fire();
  CancelReadDone();
}

// --- The engine ---------------------------------------------------------------

SessionEngine::SessionEngine(Options options, Seams seams)
    : seams_(std::move(seams)), options_(std::move(options)), streams_(SessionStreams::Fresh(kMessageBufferSize)) {
  // The views keep a reference to this engine, so they are made here and live as members.
  control_ = newSessionControl(*this);
  mcp_ = newSessionMCP(*this);
}

SessionEngine::~SessionEngine() {
  // Tasks use the runtime through a plain pointer to the engine, so they must be finished before
  // it is closed. This does not close the session: an active one must be closed beforehand, or a
  // waiting input task would hold up the join.
  joinTasks();
  if (auto rt = runtime()) rt->Close();
}

Result<void> SessionEngine::spawn(std::function<void()> task) {
  // The pool's own context is ignored; input tasks learn about the end of a run from
  // ReadDoneContext. An error means the task was not accepted and will not run.
  return tasks_.TrySubmit([task = std::move(task)](const Context&) { task(); });
}

void SessionEngine::joinTasks() { tasks_.Wait(); }

bool SessionEngine::isActive() {
  // Start holds this lock exclusively for its whole length, so a call from another thread waits
  // for the start to finish, and code inside start must not call this.
  std::shared_lock lock(lifecycle_.activeMu);
  return lifecycle_.active;
}

SessionStreams SessionEngine::streams() const {
  // Returns a copy whose members are shared pointers: it keeps pointing at the same run even after
  // a restart puts new streams in place.
  std::lock_guard lock(partsMu_);
  return streams_;
}

Options SessionEngine::options() const {
  // A snapshot: changes made to the copy do not reach the session, and later changes to the
  // session do not show in it.
  std::shared_lock lock(optionsMu_);
  return options_;
}

void SessionEngine::updateOptions(const std::function<void(Options&)>& change) {
  // The callback runs under the exclusive lock, which makes a check and a write one step. It must
  // be short and must not call options(), currentSessionID() or another function that takes this
  // lock, as that would deadlock.
  std::unique_lock lock(optionsMu_);
  change(options_);
}

void SessionEngine::replaceOptions(Options options) {
  std::unique_lock lock(optionsMu_);
  options_ = std::move(options);
}

std::shared_ptr<runtime::Runtime> SessionEngine::runtime() const {
  std::lock_guard lock(partsMu_);
  return runtime_;
}

std::shared_ptr<ProviderClientRef> SessionEngine::provider() const {
  std::lock_guard lock(partsMu_);
  return provider_;
}

observability::DiagnosticHandler SessionEngine::diagnostics() const {
  std::lock_guard lock(partsMu_);
  return diagnostics_;
}

// --- Session ids and errors ---------------------------------------------------

std::string SessionEngine::currentSessionID() const {
  // Looks for an id from the most to the least current source: the runtime, the id noted in the
  // lifecycle, the configured id, the id to resume, then "default". Each lock is released before
  // the next source is asked.
  if (auto rt = runtime()) return rt->CurrentSessionID("default");
  {
    std::shared_lock lock(lifecycle_.stateMu);
    if (!lifecycle_.sessionID.empty()) return lifecycle_.sessionID;
  }
  Options opts = options();
  if (!opts.Session.ID.empty()) return opts.Session.ID;
  if (!opts.Session.ResumeID.empty()) return opts.Session.ResumeID;
  return "default";
}

// Unlike currentSessionID this does not fall back to the options: without a runtime or a noted id
// the result is empty.
std::string SessionEngine::sessionID() const {
  if (auto rt = runtime()) return rt->CurrentSessionID("default");
  std::shared_lock lock(lifecycle_.stateMu);
  return lifecycle_.sessionID;
}

void SessionEngine::setLifecycleSessionID(std::string_view id) {
  // An empty id is ignored, so a noted one is not erased by accident; clearing it is left to the
  // reset before a restart.
  if (id.empty()) return;
  std::unique_lock lock(lifecycle_.stateMu);
  lifecycle_.sessionID = std::string(id);
}

void SessionEngine::setReadError(const Error& err) {
  std::unique_lock lock(lifecycle_.stateMu);
  // The first error wins, because later ones are often consequences of it. Close reports it, and a
  // restart clears it.
  if (!lifecycle_.readErr) lifecycle_.readErr = err;
}

std::optional<Error> SessionEngine::readError() const {
  std::shared_lock lock(lifecycle_.stateMu);
  return lifecycle_.readErr;
}

// --- Start --------------------------------------------------------------------

void SessionEngine::resetLifecycleIfNeededLocked() {
  std::shared_ptr<runtime::Runtime> replaced;
  {
    std::lock_guard lock(partsMu_);
    // ReadDone fires in close, so an unfired signal means there is no ended run to clean up. A
    // start that failed halfway also leaves here and keeps its streams.
    if (!streams_.ReadDone || !streams_.ReadDone->Fired()) return;
    streams_ = SessionStreams::Fresh(streams_.Buffer);
    // Taken out under the lock and closed at the end of the function, so a slow close does not
    // block readers of the parts.
    replaced = std::exchange(runtime_, nullptr);
    provider_.reset();
  }
  // A Once cannot be used again, so the new run gets new ones. Tasks of the old run still hold the
  // old inputCloseOnce and cannot use up the new one.
  lifecycle_.closeOnce = std::make_shared<platform::Once>();
  lifecycle_.inputCloseOnce = std::make_shared<platform::Once>();
  {
    std::unique_lock lock(lifecycle_.inputStreamMu);
    lifecycle_.inputStreamActive = false;
  }
  {
    std::unique_lock lock(lifecycle_.stateMu);
    lifecycle_.sessionID.clear();
    lifecycle_.readErr.reset();
  }
  if (replaced) replaced->Close();
}

// Works on the start's own copy of the options. With Fork set and ResumeID "a", the store makes a
// new session, say "b"; afterwards ResumeID and ID are both "b" and Fork is false.
Result<void> SessionEngine::materializeSessionFork(Options& options) {
  if (!options.Session.Fork) return {};
  // Persist has three states: unset passes, and only an explicit false is refused.
  if (options.Session.Persist == std::optional<bool>(false)) {
    return platform::Fail(std::string(kErrForkRequiresPersistence));
  }
  if (platform::IsBlank(options.Session.ResumeID)) return platform::Fail(std::string(kErrForkRequiresResumeID));
  auto store = session::NewStore(config::ResolveFromMap(options.Env, ""));
  auto forked = store->Fork({.SourceID = options.Session.ResumeID,
                             .CWD = options.CWD,
                             .UpToUUID = platform::TrimSpace(options.Session.ResumeAt),
                             .Title = platform::TrimSpace(options.Session.Title),
                             .TargetID = platform::TrimSpace(options.Session.ID)});
  if (!forked) return std::unexpected(forked.error());
  // The session starts as a plain resume of the fork; a restart does not fork again.
  options.Session.ContinueLatest = false;
  // Both ids name the fork, so the transcript check that follows in start looks up the fork, not
  // its source.
  options.Session.ResumeID = forked->SessionID;
  options.Session.ID = forked->SessionID;
  options.Session.ResumeAt.clear();
  options.Session.Title.clear();
  options.Session.Fork = false;
  return {};
}

// A resume names a conversation that must exist; a fork checked its source
// already.
Result<void> SessionEngine::requireResumedTranscript(const Options& options) {
  // Skipped when there is nothing to resume or persistence is explicitly off.
  if (platform::IsBlank(options.Session.ResumeID) || options.Session.Persist == std::optional<bool>(false)) return {};
  return session::RequireSessionTranscript(config::ResolveFromMap(options.Env, ""), options.Session.ResumeID,
                                           options.CWD);
}

Result<observability::DiagnosticHandler> SessionEngine::diagnosticHandler(const Options& options) {
  observability::DiagnosticHandler wrapper = toObservability(options.Callbacks.Diagnostics);
  if (!observability::ProviderDebugJSONLEnabled(options.Env)) return wrapper;
  auto trace =
      observability::NewProviderDebugJSONLHandler(options.Env, options.CWD, [this] { return currentSessionID(); });
  if (!trace) return std::unexpected(trace.error());
  return observability::CombineDiagnosticHandlers({wrapper, *trace});
}

// Takes the parts lock itself, so a caller must not hold it. The options' own provider comes
// first, otherwise one is chosen from the environment.
Result<void> SessionEngine::rebuildProviderLocked(const Options& options) {
  std::shared_ptr<Provider> chosen = options.Provider ? options.Provider : defaultProvider(options.Env);
  auto diagnostics = diagnosticHandler(options);
  if (!diagnostics) return std::unexpected(diagnostics.error());
  {
    std::lock_guard lock(partsMu_);
    diagnostics_ = *diagnostics;
  }
  // Runs without the parts lock because the provider may report diagnostics, whose trace handler
  // asks for the session id.
  auto built = chosen->applyProvider(ProviderApplyContext{options.Env, toClientHandler(*diagnostics)});
  if (!built) return std::unexpected(built.error());
  std::lock_guard lock(partsMu_);
  if (!provider_) provider_ = std::make_shared<ProviderClientRef>();
  // The client is swapped inside the shared reference, so a runtime that holds the reference
  // reaches the new client without being rebuilt. A failed build returns earlier and leaves the
  // old client in place.
  provider_->replace(*built);
  return {};
}

Result<void> SessionEngine::rebuildProvider() { return rebuildProviderLocked(options()); }

Result<void> SessionEngine::start(const Context& ctx) {
  // Held until the function returns, so two concurrent starts cannot both build a runtime; the
  // second finds the session active and succeeds at once.
  std::unique_lock lock(lifecycle_.activeMu);
  if (lifecycle_.active) return {};
  // The start's many readers share one reading of each settings file.
  const config::SettingsReadScope startSettings;
  resetLifecycleIfNeededLocked();

  auto normal = normalized(options());
  if (!normal) return std::unexpected(normal.error());
  if (auto forked = materializeSessionFork(*normal); !forked) return forked;
  if (auto resumed = requireResumedTranscript(*normal); !resumed) return resumed;
  // Stored after the fork and the resume check have passed, so a failure in either leaves the
  // session's options as they were.
  replaceOptions(*normal);
  const Options& opts = *normal;
  replaceSDKMCPServers(*mcp_, sdkMCPServerRegistry(opts));

  // Comes before the steps below because they read what it sets: the provider reference for vision
  // and the diagnostics handler for the configuration.
  if (auto rebuilt = rebuildProviderLocked(opts); !rebuilt) return rebuilt;
  auto config = buildRuntimeConfig(opts, session::LatestSessionID);
  if (!config) return std::unexpected(config.error());
  auto ref = provider();
  auto vision = buildVisionRuntime(opts.Env, ref, toClientHandler(diagnostics()));
  if (!vision) return std::unexpected(vision.error());
  config->Vision = *vision;
  // A runner supplied through the configuration is kept; the default one fills the gap.
  if (!config->Tools.Agent.Runner) config->Tools.Agent.Runner = defaultAgentRunner(agentRunnerParent(*this));
  config->Diagnostics = diagnostics();
  installTaskHandlers(*this, *config);

  // The seam lets a caller substitute its own way of making a runtime; without it the ordinary one
  // is made.
  auto built = seams_.NewRuntime ? seams_.NewRuntime(std::move(*config)) : runtime::Runtime::New(std::move(*config));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<runtime::Runtime> replaced;
  {
    std::lock_guard parts(partsMu_);
    replaced = std::exchange(runtime_, *built);
  }
  // A runtime a failed start left behind still holds its connections.
  if (replaced) replaced->Close();
  (*built)->systemPrompt().PrefetchGitStatus();
  (*built)->mcpServers().SetMCPAuthenticateHandler(
      [this](const Context& c, std::string_view server) { return mcp_->Authenticate(c, server); });
  // On failure the runtime stays in place while the session remains inactive; the next start
  // replaces and closes it.
  if (auto connected = (*built)->mcpServers().ConnectMCPServers(ctx); !connected) return connected;
  // Set last, so a session counts as active only when its servers are connected and a failed step
  // leaves it inactive.
  lifecycle_.active = true;
  return {};
}

// --- Input --------------------------------------------------------------------

Result<std::shared_ptr<Stream>> SessionEngine::streamInput(const Context& ctx, std::shared_ptr<InputQueue> input) {
  if (!input) return platform::Fail(std::string(kErrMessageStreamRequired));
  // Checked before the start, so an already cancelled call does not build a runtime.
  if (auto err = ctx.Err()) return platform::Fail(abortError(*err));
  if (auto started = start(ctx); !started) return std::unexpected(started.error());
  {
    std::unique_lock lock(lifecycle_.inputStreamMu);
    lifecycle_.inputStreamActive = true;
  }
  // Read after start, which may have replaced the streams. The task gets this copy and so belongs
  // to the run just started.
  SessionStreams current = streams();
  std::shared_ptr<platform::Once> inputCloseOnce;
  {
    std::shared_lock lock(lifecycle_.activeMu);
    inputCloseOnce = lifecycle_.inputCloseOnce;
  }
  auto spawned = spawn([this, input, current, inputCloseOnce] { consumeInputStream(input, current, inputCloseOnce); });
  // The caller gets an error and no stream when the task pool does not accept the consumer.
  if (!spawned) return platform::Fail("client: start input consumer: " + spawned.error().message());
  return std::shared_ptr<Stream>(std::make_shared<EngineStream>(this));
}

void SessionEngine::consumeInputStream(const std::shared_ptr<InputQueue>& input, const SessionStreams& streams,
                                       const std::shared_ptr<platform::Once>& inputCloseOnce) {
  for (;;) {
    // Fails when the input ends or when the run is over, and both lead to the same orderly finish.
    auto item = input->Receive(streams.ReadDoneContext);
    if (!item) {
      finishInputStreamFor(streams, inputCloseOnce);
      return;
    }
    // A message that arrives while a turn runs is the next turn: it waits
    // for the running one to end, in arrival order, instead of failing.
    if (!turns_.waitIdle(streams.ReadDoneContext) || !isActive()) {
      finishInputStreamFor(streams, inputCloseOnce);
      return;
    }
    // Sent with the Background context, so the turn does not depend on the context of the
    // StreamInput call, which may be long gone.
    if (auto sent = sendMessage(Context::Background(), *item, ""); !sent) {
      // Noted before close, because close collects it. Close does not join the tasks, which is why
      // this task can call it without waiting for itself.
      setReadError(sent.error());
      platform::IgnoreResult(close(Context::Background()));
      return;
    }
  }
}

void SessionEngine::finishInputStreamFor(const SessionStreams& streams,
                                         const std::shared_ptr<platform::Once>& inputCloseOnce) {
  // The input is not declared closed before a first result has been emitted or the run has ended.
  // The outcome is ignored because both cases continue the same way.
  platform::IgnoreResult(streams.FirstResult->Wait(streams.ReadDoneContext));
  // Consumers of one run share this Once, so the first to finish closes the input and later ones
  // do nothing.
  inputCloseOnce->Do([&] {
    {
      std::unique_lock lock(lifecycle_.inputStreamMu);
      lifecycle_.inputStreamActive = false;
    }
    streams.InputClosed->Fire();
  });
}

// --- Messages -----------------------------------------------------------------

// The signal fires once per run; a restart makes a new one.
void SessionEngine::signalFirstResult() { streams().FirstResult->Fire(); }

Result<void> SessionEngine::emitMessage(const protocol::ReceivedMessage& message) {
  SessionStreams current = streams();
  // After close nothing reaches the queue: a late emitter neither blocks nor
  // fails.
  if (current.ReadDone->Fired()) return {};
  if (message.Type == protocol::kMessageResult) {
    // Signalled before the message is queued: Send may block on a full queue, and the end of the
    // input should not depend on a slow reader.
    signalFirstResult();
    turns_.markResult();
  }
  auto sent = current.Messages->Send(Context::Background(), message);
  // Close may come between the check above and this send; the closed queue then counts as success,
  // just like a message that came after close.
  if (!sent && sent.error().Is(platform::QueueClosed())) return {};
  return sent;
}

Result<protocol::ReceivedMessage> SessionEngine::recv(const Context& ctx) {
  // The copy keeps a waiting reader on the queue it started with, even if the session restarts
  // meanwhile.
  SessionStreams current = streams();
  auto item = current.Messages->Receive(ctx);
  if (item) return std::move(*item);
  // A closed queue is the normal end and becomes EndOfStream; a cancelled wait becomes the abort
  // error, so readers can tell the two apart.
  if (item.error().Is(platform::QueueClosed())) return platform::Fail(EndOfStream());
  return platform::Fail(abortError(item.error()));
}

// --- Close --------------------------------------------------------------------

void SessionEngine::closeAgentLoopStreams() {
  SessionStreams current = streams();
  // Raised before the queue closes, so new emitters stop at their check and only those already
  // past it meet a closed queue.
  current.RaiseReadDone();
  current.Messages->Close();
}

Result<void> SessionEngine::close(const Context& ctx) {
  std::shared_ptr<platform::Once> once;
  {
    // The shared lock is released before the Once runs, because its body takes the same lock
    // exclusively and a shared lock cannot be upgraded.
    std::shared_lock lock(lifecycle_.activeMu);
    if (!lifecycle_.active) return {};
    once = lifecycle_.closeOnce;
  }
  std::vector<Error> errors;
  // The errors are local to the call: whoever runs the body gets them, while another caller that
  // finds it done returns success.
  once->Do([&] {
    {
      std::unique_lock lock(lifecycle_.activeMu);
      // Cleared first, so that control calls are refused and the input task stops taking messages
      // while the rest winds down.
      lifecycle_.active = false;
    }
    auto rt = runtime();
    if (rt) {
      // The memory jobs of the session finish first, for at most a minute;
      // the drain ends early with the caller's context.
      if (auto drained = rt->memoryJobs().Drain(ctx); !drained) errors.push_back(drained.error());
      // Runs even when the drain failed; both errors are collected and the shutdown goes on.
      if (auto ended = rt->lifecycleHooks().RunSessionEndCommandHooks(ctx, kSessionEndReasonUserExit); !ended) {
        errors.push_back(ended.error());
      }
    }
    cancelAgentLoop(std::nullopt);
    // The turns end before the streams do, so a cancelled turn can still queue its last messages.
    turns_.wait();
    closeAgentLoopStreams();
    // The server processes of its MCP connections end with the run.
    if (rt) rt->Close();
    if (auto err = readError()) errors.push_back(*err);
  });
  if (errors.empty()) return {};
  // A single error is returned as it is, without a join around it; two or more are joined into
  // one.
  if (errors.size() == 1) return platform::Fail(errors.front());
  return platform::Fail(Error::Join(errors));
}

}  // namespace quarn::client
