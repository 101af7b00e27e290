#pragma once

// RuntimeServer: the one server record of qrn. It reads JSON lines from the
// host, drives one client::Session made on first need, copies every message
// the session emits to standard output, answers control requests and sends
// control requests of its own to the host.
//
// Threads: the input loop (run's caller), a feeder that hands conversation
// lines and queued control requests on in order, the control worker, one
// task per long control request, the session's forwarder, and background
// shutdowns. mu_ guards the fields below it and is never held across a
// session operation, a session creation, a queue put or a line write.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/qrn/cli.h"
#include "cmd/qrn/control_host.h"
#include "cmd/qrn/control_tables.h"
#include "cmd/qrn/json_writer.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "platform/task/task_pool.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/session.h"

namespace quarn::qrn {

inline constexpr size_t kControlQueueCapacity = 32;
// Long control requests running at once; one more is refused with an error
// reply at once and the server goes on serving.
inline constexpr size_t kMaxLongControlRequests = 16;

inline constexpr std::string_view kErrServerClosing = "runtime server is closing";
inline constexpr std::string_view kErrInputStreamClosed = "runtime input stream is closed";
inline constexpr std::string_view kErrControlQueueClosed = "runtime control queue is closed";
inline constexpr std::string_view kErrSessionNotInitialized = "session is not initialized";
inline constexpr std::string_view kErrLongRequestRunning = "control request is already running";
inline constexpr std::string_view kErrLongRequestIDMissing = "long-running control request id is missing";
inline constexpr std::string_view kErrTooManyLongRequests = "too many long-running control requests";

// Where the server's own diagnostic lines go (standard error); |line| ends
// with a line break.
using DiagnosticSink = std::function<void(std::string_view line)>;

struct ServerConfig {
  int inputFd = 0;
  DiagnosticSink stderrLines;
  std::shared_ptr<JSONWriter> writer;
  RuntimeCLI baseConfig;
  client::SessionFactory newSession;
  // Called once the input has ended and the server begins to wait for the
  // turns handed over (tests whose sessions never end a turn stop it here).
  std::function<void(class RuntimeServer&)> onWaitForTurns;
};

// The table of control request handlers (control_dispatch.cpp).
struct ControlRequestHandlers;

// A turn the host is owed a result line for.
struct PendingTurnState {
  std::string sessionID;
  platform::TimePoint started{};
  bool pending = false;
  uint64_t serial = 0;  // tells this turn from the others still owed
};

class RuntimeServer final : public ControlHost {
 public:
  explicit RuntimeServer(ServerConfig config);
  ~RuntimeServer();
  RuntimeServer(const RuntimeServer&) = delete;
  RuntimeServer& operator=(const RuntimeServer&) = delete;

  // --- Lifecycle -----------------------------------------------------------

  // Reads input until its end or the first error; on the way out stops the
  // control worker and shuts the server down, waiting for that shutdown
  // even when another task began it.
  platform::Result<void> run(const platform::Context& ctx);
  // Ends the server once; a second call returns at once.
  void shutdown(const platform::Context& ctx);
  // Starts shutdown() on a task of its own.
  void shutdownInBackground();
  // Waits until a shutdown that has begun has finished.
  void waitShutdown();
  // As waitShutdown, for at most |limit|; whether it finished.
  bool waitShutdownFor(std::chrono::milliseconds limit);
  bool closing();

  // Interrupts the running turn (the signal watcher's SIGINT).
  void interrupt(const platform::Context& ctx, std::string_view reason);
  JSONWriter& writer() { return *writer_; }

  // --- ControlHost -----------------------------------------------------------

  platform::Result<std::pair<jsonvalue::Object, std::string>> sendControlRequestWithID(
      const platform::Context& ctx, const jsonvalue::Object& request) override;
  platform::Result<jsonvalue::Object> sendControlRequest(const platform::Context& ctx,
                                                         const jsonvalue::Object& request) override;
  bool supportsProtocolCapability(std::string_view name) override;
  platform::Result<void> withSession(
      const platform::Context& ctx,
      const std::function<platform::Result<void>(client::Session&)>& operation) override;
  client::Options options() override;

  // --- For tests -------------------------------------------------------------

  ControlRequests& requests() { return requests_; }
  void setProtocolCapabilities(std::set<std::string> names);

 private:
  // The rest is the server's own: the input loop, control dispatch, the
  // handshake and the session's turns, spread over the files named below.

  // --- Input loop ----------------------------------------------------------

  // One trimmed, non-empty decoded line, as the loop routes it.
  platform::Result<void> handleLine(const platform::Context& ctx, const jsonvalue::Object& line);
  void startControlWorker(const platform::Context& ctx);
  void stopControlWorker();
  platform::Result<void> enqueueControlRequest(const platform::Context& ctx, const jsonvalue::Object& request);
  platform::Result<void> startLongControlRequest(const platform::Context& ctx, const jsonvalue::Object& request);

  // --- Control requests ------------------------------------------------------

  // Answers one control request line with exactly one reply (none without an
  // id or a body); returns only the reply write's error.
  platform::Result<void> handleControlRequest(const platform::Context& ctx, const jsonvalue::Object& line);
  // The operation of one subtype: the reply body, or the error reply's cause.
  platform::Result<jsonvalue::Object> dispatchControlRequest(const platform::Context& ctx, std::string_view subtype,
                                                             const jsonvalue::Object& request);
  // The host's answer to one of the server's own requests.
  void handleControlResponse(const jsonvalue::Object& line);
  void updateOptions(const std::function<client::Options(client::Options)>& change);
  // Merges the top-level keys of |settings| into the remembered flag settings.
  void rememberFlagSettings(const jsonvalue::Object& settings);

  friend struct ControlRequestHandlers;

  // The handshake (initialize.cpp): accepted once, then "Already initialized".
  platform::Result<jsonvalue::Object> initialize(const platform::Context& ctx, const jsonvalue::Object& request);
  platform::Result<jsonvalue::Object> initializationResult(const platform::Context& ctx);
  // The negotiated capabilities in their fixed order.
  std::vector<std::string> protocolCapabilityNames();

  // --- Session and turns -----------------------------------------------------

  platform::Result<void> ensureSession(const platform::Context& ctx);
  // The session, once a creation under way on another task has ended (or
  // |ctx| is done); a failed creation gives its own error.
  platform::Result<std::shared_ptr<client::Session>> awaitSession(const platform::Context& ctx);
  // After the end of input: no request to the host waits any more, every
  // stream has its idle watchdog, and every turn handed over runs to its
  // result unless a shutdown begins first.
  void finishHandedTurns();
  // Once per process: a line on standard error for every settings source
  // that cannot be read or decoded.
  void reportSettingsErrors(const client::Options& options);
  platform::Result<void> enqueueMessage(protocol::OutboundMessage message);
  // Pending turns are counted: every user line handed to the session owes
  // the host one result line, and several may be queued at once.
  // Returns the turn's serial number.
  uint64_t markTurnPending(std::string_view sessionID);
  bool turnStillPending(uint64_t serial);
  // A result line was written: the oldest pending turn is answered.
  void clearPendingTurn();
  // The oldest pending turn.
  PendingTurnState pendingTurn();
  size_t pendingTurnCount();
  std::string currentSessionID();
  // One synthetic error result for every pending turn, oldest first; false
  // when none is pending.
  bool writePendingTurnErrorResult(const std::optional<platform::Error>& err);
  // The turn marked last could not be handed over: it gets its own error
  // result at once.
  void failNewestPendingTurn(const platform::Error& err);
  platform::Result<void> writeRuntimeMessage(const protocol::ReceivedMessage& message);
  platform::Result<void> writeRuntimeError(std::string_view text);
  void applyEnvironmentUpdate(const platform::Context& ctx, const jsonvalue::Object& line);

  ControlCancellations& activeControls() { return activeControls_; }
  void printDiagnostic(std::string_view line);

  struct Backlog;
  // |inputEnded|: the loop stopped at the end of standard input.
  platform::Result<void> readLoop(const platform::Context& ctx, bool& inputEnded);
  void feed(const platform::Context& ctx, Backlog& lines);
  // A line read but never handed on: a user line still gets its result.
  void answerUnhandledLine(const jsonvalue::Object& line, const platform::Error& err);
  void forwardMessages(const platform::Context& ctx, std::shared_ptr<client::Stream> stream,
                       std::shared_ptr<platform::Event> readDone);
  // A session whose stream ended while the server is not shutting down
  // (it closed itself on a failure) is let go: the
  // next line that needs a session makes a new one.
  void releaseEndedSession(const std::shared_ptr<platform::Event>& readDone);
  void clearSessionCreation(const std::shared_ptr<client::InputQueue>& queue,
                            const std::shared_ptr<client::Session>& session, const platform::Error& why);
  void failOutput(const platform::Error& err);
  void wakeReader();

  const int input_;
  DiagnosticSink stderr_;
  std::shared_ptr<JSONWriter> writer_;
  const RuntimeCLI baseConfig_;
  client::SessionFactory newSession_;
  std::function<void(RuntimeServer&)> onWaitForTurns_;
  ControlRequests requests_;
  ControlCancellations activeControls_;
  int wakeFd_ = -1;  // makes the input loop stop waiting for a line

  std::thread worker_;
  platform::TaskPool longTasks_{platform::TaskPool::Options{.maxWorkers = kMaxLongControlRequests}};
  // Shutdowns begun elsewhere ("end_session", a failed output); one runs,
  // the rest find it begun and return at once.
  platform::TaskPool background_{platform::TaskPool::Options{.maxWorkers = 1, .maxQueued = 4}};
  std::thread forwarder_;
  platform::Event shutdownDone_;

  std::mutex mu_;
  // Signalled when the session is stored or its creation ends, when a
  // pending turn is answered and when shutdown begins.
  std::condition_variable changed_;
  std::optional<platform::Error> creationError_;  // of the last failed creation
  bool settingsReported_ = false;
  client::Options options_;
  std::shared_ptr<platform::BoundedQueue<jsonvalue::Object>> controlQueue_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<client::InputQueue> inputStream_;
  std::shared_ptr<platform::Event> readDone_;
  std::optional<jsonvalue::StringMap> pendingEnv_;
  bool closing_ = false;
  bool initialized_ = false;
  jsonvalue::Object flagSettings_;
  std::set<std::string, std::less<>> protocolCapabilities_;
  std::deque<PendingTurnState> pendingTurns_;
  uint64_t turnSerial_ = 0;
  // The first failure of a standard-output write by the forwarder: the
  // protocol cannot go on, so the input loop ends with it.
  std::optional<platform::Error> outputError_;
};

}  // namespace quarn::qrn
