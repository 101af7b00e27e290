#pragma once

// The engine behind one public Session: lifecycle flags and once-guards, the
// bounded message queue and its signals, the session id, the first
// background error, the provider reference, the runtime and the turn runner.
// The control, MCP and task views reach the session only through the
// accessors here.
//
// Locks: activeMu is held for writing during the whole of start and by the
// first step of close; optionsMu_ guards options_; stateMu guards the session
// id and the read error; partsMu_ guards runtime_, provider_, diagnostics_
// and streams_. None is held across an emission, a runtime call or a
// callback, except activeMu across start.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/provider.h"
#include "observability/diagnostics.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "platform/task/task_pool.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/client/session.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {
class Runtime;
struct Config;
struct ShortCircuitPlan;
struct QueryConfig;
}  // namespace quarn::runtime
namespace quarn::loop {
struct QueryResult;
}

namespace quarn::client {

inline constexpr int kMessageBufferSize = 64;

inline constexpr std::string_view kErrMessageStreamRequired = "client: message stream is required";
inline constexpr std::string_view kErrForkRequiresPersistence =
    "client: fork session requires transcript persistence";
inline constexpr std::string_view kErrForkRequiresResumeID = "client: fork session requires a resume session id";

using MessageQueue = platform::BoundedQueue<protocol::ReceivedMessage>;

// The queue and the three signals of one run of the session; a restart after
// a close makes new ones. Copies share them.
struct SessionStreams {
  int Buffer = kMessageBufferSize;
  std::shared_ptr<MessageQueue> Messages;
  std::shared_ptr<platform::Signal> ReadDone;
  std::shared_ptr<platform::Signal> FirstResult;
  std::shared_ptr<platform::Signal> InputClosed;
  // Done once ReadDone is raised, so that waits on other queues end with it.
  platform::Context ReadDoneContext;
  platform::CancelFunc CancelReadDone;

  static SessionStreams Fresh(int buffer);
  // Raises ReadDone and ends ReadDoneContext.
  void RaiseReadDone() const;
};

struct SessionLifecycle {
  std::shared_mutex activeMu;
  bool active = false;  // under activeMu
  // Rearmed by a restart; replaced only under activeMu held for writing.
  std::shared_ptr<platform::Once> closeOnce = std::make_shared<platform::Once>();
  std::shared_ptr<platform::Once> inputCloseOnce = std::make_shared<platform::Once>();
  mutable std::shared_mutex stateMu;
  std::string sessionID;                  // under stateMu
  std::optional<platform::Error> readErr;  // under stateMu
  std::shared_mutex inputStreamMu;
  bool inputStreamActive = false;  // under inputStreamMu
};

// One turn at a time. begin stores the turn's cancel function; finish clears
// it and releases the turn's context; interrupt cancels with a cause.
class TurnRunner {
 public:
  bool begin(platform::CancelFunc cancel);
  void finish(const platform::CancelFunc& cancel);
  // Nothing when no turn runs. No cause: the context's own cancellation.
  void interrupt(const std::optional<platform::Error>& cause);
  void wait();
  bool running() const;
  // The running turn has emitted its result; what is left of it (session
  // state, files persisted) needs nothing of the host.
  void markResult();
  // When the running turn has emitted its result, waits until it has ended
  // and gives true; false while a turn runs without a result.
  bool waitForEndingTurn();
  // Waits until no turn runs or |ctx| is done; whether no turn runs.
  bool waitIdle(const platform::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::optional<platform::CancelFunc> cancel_;  // under mu_
  int tasks_ = 0;                               // under mu_
  bool resultEmitted_ = false;                  // under mu_
};

class SessionEngine {
 public:
  // Seams tests use to script the runtime's construction; empty members get
  // the production ones.
  struct Seams {
    std::function<platform::Result<std::shared_ptr<runtime::Runtime>>(runtime::Config)> NewRuntime;
  };

  explicit SessionEngine(Options options, Seams seams = {});
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // --- Lifecycle -------------------------------------------------------------
  platform::Result<void> start(const platform::Context& ctx);
  platform::Result<void> close(const platform::Context& ctx);
  platform::Result<std::shared_ptr<Stream>> streamInput(const platform::Context& ctx,
                                                        std::shared_ptr<InputQueue> input);
  platform::Result<protocol::ReceivedMessage> recv(const platform::Context& ctx);
  bool isActive();
  // Waits for every input consumer and turn task the engine started,
  // those started meanwhile too; on one of those tasks, for every other.
  void joinTasks();

  // --- Messages --------------------------------------------------------------
  // The one road onto the queue. A "result" raises the first-result signal
  // first; a full queue holds the caller. After close the message is
  // dropped: nothing is recorded and nothing blocks.
  platform::Result<void> emitMessage(const protocol::ReceivedMessage& message);
  void signalFirstResult();
  SessionStreams streams() const;

  // --- Session ids and errors -------------------------------------------------
  std::string currentSessionID() const;
  std::string sessionID() const;
  void setLifecycleSessionID(std::string_view id);
  void setReadError(const platform::Error& err);
  std::optional<platform::Error> readError() const;

  // --- Options, runtime and provider ------------------------------------------
  Options options() const;
  // Changes the stored options under their guard; a turn started after the
  // call sees the change.
  void updateOptions(const std::function<void(Options&)>& change);
  void replaceOptions(Options options);
  std::shared_ptr<runtime::Runtime> runtime() const;
  std::shared_ptr<ProviderClientRef> provider() const;
  observability::DiagnosticHandler diagnostics() const;
  // Rebuilds the provider client from the stored options (a changed
  // environment); the reference keeps its identity.
  platform::Result<void> rebuildProvider();

  // --- Turns -------------------------------------------------------------------
  TurnRunner& turns() { return turns_; }
  platform::Result<void> sendMessage(const platform::Context& ctx, const protocol::OutboundMessage& message,
                                     std::string_view sessionID);
  platform::Result<void> sendRawMessage(const platform::Context& ctx, const jsonvalue::Object& payload,
                                        std::string_view sessionID);
  // Cancels the running turn with |cause| (none: the close's cancellation).
  void cancelAgentLoop(const std::optional<platform::Error>& cause);
  // The emitter the query loop calls for every message of a turn.
  platform::Result<void> dispatchAgentLoopMessage(const protocol::ReceivedMessage& message);
  platform::Result<void> dispatchAgentLoopRaw(const jsonvalue::Object& payload);

  // --- Views -----------------------------------------------------------------
  SessionControl& control() { return *control_; }
  SessionMCP& mcp() { return *mcp_; }

 private:
  friend class SessionEngineTestPeer;

  void resetLifecycleIfNeededLocked();
  platform::Result<void> rebuildProviderLocked(const Options& options);
  platform::Result<observability::DiagnosticHandler> diagnosticHandler(const Options& options);
  void consumeInputStream(const std::shared_ptr<InputQueue>& input, const SessionStreams& streams,
                          const std::shared_ptr<platform::Once>& inputCloseOnce);
  void finishInputStreamFor(const SessionStreams& streams, const std::shared_ptr<platform::Once>& inputCloseOnce);
  platform::Result<void> materializeSessionFork(Options& options);
  static platform::Result<void> requireResumedTranscript(const Options& options);
  void closeAgentLoopStreams();
  platform::Result<void> spawn(std::function<void()> task);

  platform::Result<void> completeShortCircuit(const platform::Context& ctx, const runtime::ShortCircuitPlan& plan);
  platform::Result<void> startAgentLoop(const jsonvalue::Object& payload);
  void runTurn(platform::Context ctx, platform::CancelFunc cancel, std::string sessionID, std::string recallQuery,
               bool disableTools, int64_t maxOutputTokens, bool skipAutoMemory, platform::TimePoint startedAt);
  platform::Result<void> runAgentLoop(const platform::Context& ctx, std::string_view sessionID,
                                      std::string_view recallQuery, bool disableTools, int64_t maxOutputTokens,
                                      bool skipAutoMemory, platform::TimePoint startedAt);
  platform::Result<void> emitQuerySuccessResult(std::string_view sessionID, platform::TimePoint startedAt,
                                                const loop::QueryResult& result);
  platform::Result<void> emitQueryErrorResult(std::string_view sessionID, platform::TimePoint startedAt,
                                              const platform::Error& err);
  platform::Result<void> applyAgentLoopShortCircuitControl(const protocol::ControlRequest& control);
  runtime::QueryConfig agentLoopQueryConfig(std::string_view sessionID) const;

  Seams seams_;
  mutable std::shared_mutex optionsMu_;
  Options options_;  // under optionsMu_
  SessionLifecycle lifecycle_;
  mutable std::mutex partsMu_;
  SessionStreams streams_;                        // under partsMu_
  std::shared_ptr<runtime::Runtime> runtime_;      // under partsMu_
  std::shared_ptr<ProviderClientRef> provider_;    // under partsMu_
  observability::DiagnosticHandler diagnostics_;  // under partsMu_
  TurnRunner turns_;
  std::unique_ptr<SessionControl> control_;
  std::unique_ptr<SessionMCP> mcp_;
  // The input consumers and turns. Unbounded, so no task waits behind
  // another; a finished task's thread waits a while for the next one.
  // Last: it ends and joins them before anything they use goes.
  platform::TaskPool tasks_{platform::TaskPool::Options{.maxWorkers = SIZE_MAX}};
};

// "client: operation aborted: <err>" keeping both matchable, for an error
// that is a cancellation and not already an abort; every other error as it
// is. A deadline that passed stays a deadline.
platform::Error abortError(const platform::Error& err);
platform::Result<std::shared_ptr<Session>> newSession(const platform::Context& ctx, const Options& options,
                                                      SessionEngine::Seams seams);

// 16 lower-case hexadecimal digits of 8 random bytes; the Unix time in
// nanoseconds when the random source fails.
std::string randomAgentLoopID();

inline constexpr std::string_view kSessionEndReasonUserExit = "user_exit";
inline constexpr std::string_view kErrRuntimeNotInitialized = "client: runtime is not initialized";
inline constexpr std::string_view kErrAgentLoopAlreadyRunning = "client: agent loop already running";

// The recall query of an outbound payload: "recall_query", else the text of
// a message that is not meta, synthetic, hidden or of a purpose.
std::string recallQueryFromAgentLoopPayload(const jsonvalue::Object& payload);
// The category of a provider failure in |err|'s chain; "" for none or "unknown".
std::string terminalReasonFromError(const platform::Error& err);

// --- The views and task events, each defined with its own operations ----------
// The model and permission-mode changes of the control view, which the
// short circuits of a turn make too: the options, the runtime, the provider
// client and (for a mode) the status message. A mode is guarded and stored
// in one step (see guardPermissionMode).
platform::Result<void> changeSessionModel(SessionEngine& engine, std::string_view model);
platform::Result<void> changeSessionPermissionMode(SessionEngine& engine, std::string_view mode);
std::unique_ptr<SessionControl> newSessionControl(SessionEngine& engine);
std::unique_ptr<SessionMCP> newSessionMCP(SessionEngine& engine);
// Interrupt and InterruptWithReason of the public session.
platform::Result<void> interruptSession(SessionEngine& engine, const platform::Context& ctx);
platform::Result<void> interruptSessionWithReason(SessionEngine& engine, const platform::Context& ctx,
                                                  std::string_view reason);
// Puts the engine's task handlers into the runtime configuration's tools.
void installTaskHandlers(SessionEngine& engine, runtime::Config& config);
// The "session_state_changed" message; only when the process environment
// switches session-state events on.
platform::Result<void> emitSessionStateChanged(SessionEngine& engine, std::string_view sessionID,
                                               std::string_view state);
// The "files_persisted" message of the turn's persistence candidates.
platform::Result<void> emitFilesPersisted(SessionEngine& engine, const platform::Context& ctx,
                                          std::string_view sessionID);

}  // namespace quarn::client
