#include "cmd/qrn/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "client/normalize.h"
#include "cmd/qrn/internal.h"
#include "config/config.h"
#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "provider/stream_watchdog.h"
#include "quarn/protocol/control.h"
#include "tool/builtin/bash/sandboxexec/platform.h"
#include "tool/builtin/bash/shell_snapshot.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Error;
using platform::Result;

DiagnosticSink stderrSink() {
  // A failed write of standard error has nowhere to be reported.
  return [](std::string_view line) { platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line)); };
}

RuntimeServer::RuntimeServer(ServerConfig config)
    : input_(config.inputFd),
      stderr_(config.stderrLines ? std::move(config.stderrLines) : stderrSink()),
      writer_(config.writer ? std::move(config.writer) : std::make_shared<JSONWriter>(STDOUT_FILENO)),
      baseConfig_(std::move(config.baseConfig)),
      newSession_(std::move(config.newSession)),
      onWaitForTurns_(std::move(config.onWaitForTurns)),
      options_(baseConfig_.Options) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RuntimeServer::~RuntimeServer() {
  stopControlWorker();
  shutdown(Context::Background());
  waitShutdown();
  background_.Wait();
  std::thread forwarder;
  {
    std::lock_guard lock(mu_);
    forwarder = std::move(forwarder_);
  }
  if (forwarder.joinable()) forwarder.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RuntimeServer::printDiagnostic(std::string_view line) { stderr_(line); }

void RuntimeServer::wakeReader() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool RuntimeServer::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// ---------------------------------------------------------------------------
// Shutdown

void RuntimeServer::shutdown(const Context& ctx) {
  std::shared_ptr<client::InputQueue> input;
  std::shared_ptr<client::Session> session;
  std::shared_ptr<platform::Event> readDone;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    changed_.notify_all();
    input = inputStream_;
    session = session_;
    readDone = readDone_;
  }
  if (input) input->Close();
  if (session) platform::IgnoreResult(session->Close(ctx));  // close errors are not reported
  requests_.cancelAll(platform::Canceled());
  activeControls_.cancelAll();
  bash::ShutdownShellSnapshots();
  sandboxexec::ShutdownSandboxObservers();
  if (session && readDone) readDone->Wait();
  shutdownDone_.Fire();
}

void RuntimeServer::shutdownInBackground() {
  // A full pool holds a shutdown already, which is all that is needed.
  platform::IgnoreResult(background_.TrySubmit([this](const Context&) { shutdown(Context::Background()); }));
}

void RuntimeServer::waitShutdown() {
  if (closing()) shutdownDone_.Wait();
}

bool RuntimeServer::waitShutdownFor(std::chrono::milliseconds limit) { return shutdownDone_.WaitFor(limit); }

void RuntimeServer::finishHandedTurns() {
  requests_.close(Error(std::string(kErrInputStreamClosed)));
  provider::ForceStreamIdleWatchdogs();
  if (onWaitForTurns_) onWaitForTurns_(*this);
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return closing_ || pendingTurns_.empty(); });
}

// ---------------------------------------------------------------------------
// Session

Result<void> RuntimeServer::ensureSession(const Context& ctx) {
  client::Options copied;
  auto queue = std::make_shared<client::InputQueue>(client::kInputQueueCapacity);
  auto readDone = std::make_shared<platform::Event>();
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (session_ || inputStream_) return {};
    if (closing_) return platform::Fail(std::string(kErrServerClosing));
    copied = options_;
    inputStream_ = queue;
    readDone_ = readDone;
    previous = std::move(forwarder_);
  }
  // The forwarder of a session that ended by itself finishes answering its
  // pending turns before the next session's turns are counted.
  if (previous.joinable()) previous.join();
  // The report and the session's start share one reading of each settings file.
  const config::SettingsReadScope startSettings;
  reportSettingsErrors(copied);

  if (!newSession_) {
    Error err("qrn: no session factory");
    clearSessionCreation(queue, nullptr, err);
    return platform::Fail(std::move(err));
  }
  auto made = newSession_(ctx, copied);
  if (!made || !*made) {
    Error err = made ? Error("qrn: session factory returned no session") : made.error();
    clearSessionCreation(queue, nullptr, err);
    return platform::Fail(std::move(err));
  }
  std::shared_ptr<client::Session> session = std::move(*made);

  // A failure from here on closes the half-made session; readDone fires so
  // that a shutdown that saw the session does not wait for a forwarder that
  // never starts.
  auto abandon = [&](Error err) -> Result<void> {
    platform::IgnoreResult(session->Close(ctx));
    clearSessionCreation(queue, session, err);
    readDone->Fire();
    return platform::Fail(std::move(err));
  };

  std::optional<jsonvalue::StringMap> pending;
  bool closingNow = false;
  {
    std::lock_guard lock(mu_);
    closingNow = closing_;
    if (!closingNow) {
      session_ = session;
      changed_.notify_all();
      // Taken together with storing the session, so that an update that
      // arrives now goes straight to the session and is never overtaken by
      // an older pending one.
      pending = std::move(pendingEnv_);
      pendingEnv_.reset();
    }
  }
  if (closingNow) {
    // Shutdown began while the session was being made and could not close it.
    platform::IgnoreResult(session->Close(ctx));
    Error err{std::string(kErrServerClosing)};
    clearSessionCreation(queue, nullptr, err);
    readDone->Fire();
    return platform::Fail(std::move(err));
  }

  if (pending && !pending->empty()) {
    if (auto r = session->Control().UpdateEnvironment(ctx, *pending); !r) return abandon(r.error());
  }
  auto stream = session->StreamInput(ctx, queue);
  if (!stream) return abandon(stream.error());

  // The forwarder lives as long as the session, whoever made it: a long
  // control request's context, cancelled when that request ends, must not
  // end the stream.
  std::lock_guard lock(mu_);
  forwarder_ = std::thread([this, ctx = platform::WithoutCancel(ctx), s = std::move(*stream), readDone]() mutable {
    forwardMessages(ctx, std::move(s), std::move(readDone));
  });
  return {};
}

void RuntimeServer::reportSettingsErrors(const client::Options& options) {
  {
    std::lock_guard lock(mu_);
    if (settingsReported_) return;
    settingsReported_ = true;
  }
  // A source skipped in silence leaves a user guessing why a setting has no
  // effect; the session goes on without it.
  client::SettingsSources sources = client::settingsSources(options);
  for (const std::string& line : sources.Errors) printDiagnostic(fmt::format("qrn: settings: {}\n", line));
  for (const std::string& line : sources.Ignored) printDiagnostic(fmt::format("qrn: settings: {}\n", line));
}

void RuntimeServer::clearSessionCreation(const std::shared_ptr<client::InputQueue>& queue,
                                         const std::shared_ptr<client::Session>& session, const Error& why) {
  std::lock_guard lock(mu_);
  if (inputStream_ == queue) {
    inputStream_.reset();
    readDone_.reset();
  }
  if (session && session_ == session) session_.reset();
  creationError_ = why;
  changed_.notify_all();
}

Result<std::shared_ptr<client::Session>> RuntimeServer::awaitSession(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return session_ || !inputStream_ || ctx.Done(); });
  if (session_) return session_;
  if (inputStream_) return platform::Fail(ctx.Err().value_or(platform::Canceled()));
  if (creationError_) return platform::Fail(*creationError_);
  return platform::Fail(std::string(kErrSessionNotInitialized));
}

Result<void> RuntimeServer::enqueueMessage(protocol::OutboundMessage message) {
  std::shared_ptr<client::InputQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (!closing_) queue = inputStream_;
  }
  if (!queue) return platform::Fail(std::string(kErrInputStreamClosed));
  if (auto r = queue->Send(Context::Background(), std::move(message)); !r) {
    return platform::Fail(std::string(kErrInputStreamClosed));
  }
  return {};
}

uint64_t RuntimeServer::markTurnPending(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  pendingTurns_.push_back({platform::TrimSpace(sessionID), platform::Clock::now(), true, ++turnSerial_});
  return turnSerial_;
}

bool RuntimeServer::turnStillPending(uint64_t serial) {
  std::lock_guard lock(mu_);
  return std::any_of(pendingTurns_.begin(), pendingTurns_.end(),
                     [serial](const PendingTurnState& t) { return t.serial == serial; });
}

void RuntimeServer::clearPendingTurn() {
  std::lock_guard lock(mu_);
  if (!pendingTurns_.empty()) pendingTurns_.pop_front();
  changed_.notify_all();
}

PendingTurnState RuntimeServer::pendingTurn() {
  std::lock_guard lock(mu_);
  if (pendingTurns_.empty()) return {};
  return pendingTurns_.front();
}

size_t RuntimeServer::pendingTurnCount() {
  std::lock_guard lock(mu_);
  return pendingTurns_.size();
}

std::string RuntimeServer::currentSessionID() {
  std::shared_ptr<client::Session> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  return session ? session->ID() : std::string();
}

namespace {

// The result line that closes a turn for the host when the session cannot.
Object turnErrorResult(const PendingTurnState& turn, std::string sid, const std::string& text) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - turn.started).count();
  const int64_t ms = std::max<int64_t>(0, elapsed);
  return syntheticErrorResult(sid, text, ms, 1);
}

std::string streamClosedText(const std::optional<Error>& err) {
  const Error& closed = client::ErrStreamClosedBeforeResult();
  if (err && !err->Is(closed)) return fmt::format("{}: {}", closed.message(), err->message());
  return closed.message();
}

}  // namespace

bool RuntimeServer::writePendingTurnErrorResult(const std::optional<Error>& err) {
  const std::string text = streamClosedText(err);
  bool wrote = false;
  for (;;) {
    PendingTurnState turn;
    {
      std::lock_guard lock(mu_);
      if (pendingTurns_.empty()) break;
      turn = std::move(pendingTurns_.front());
      pendingTurns_.pop_front();
      changed_.notify_all();
    }
    std::string sid = turn.sessionID;
    if (sid.empty()) sid = currentSessionID();
    // A failed write is not reported: the host is gone.
    platform::IgnoreResult(writer_->write(Value(turnErrorResult(turn, std::move(sid), text))));
    wrote = true;
  }
  return wrote;
}

void RuntimeServer::failNewestPendingTurn(const Error& err) {
  PendingTurnState turn;
  {
    std::lock_guard lock(mu_);
    if (pendingTurns_.empty()) return;
    turn = std::move(pendingTurns_.back());
    pendingTurns_.pop_back();
    changed_.notify_all();
  }
  std::string sid = turn.sessionID;
  if (sid.empty()) sid = currentSessionID();
  platform::IgnoreResult(writer_->write(Value(turnErrorResult(turn, std::move(sid), err.message()))));
}

Result<void> RuntimeServer::writeRuntimeError(std::string_view text) {
  Object line{
      {"content", Value(text)},
      {"error", Value(text)},
      {"is_error", Value(true)},
      {"level", Value("error")},
      {"subtype", Value("runtime_error")},
      {"type", Value("system")},
      {"uuid", Value(platform::UniqueLongID(kRuntimeErrorPrefix))},
  };
  return writer_->write(Value(std::move(line)));
}

namespace {

// The object written for a session message: its raw object when it has one,
// else the record's own JSON form read back (numbers as floats).
Value rawMessagePayload(const protocol::ReceivedMessage& message) {
  if (message.Raw.IsPresent() && !message.Raw.empty()) return Value(message.Raw);
  if (auto text = jsonvalue::Encode(Value(message.ToMap()))) {
    if (auto back = jsonvalue::DecodeFirst(*text, jsonvalue::NumbersAsFloat64); back && back->IsObject()) {
      return *back;
    }
  }
  return Value(Object{{"type", Value(message.Type)}});
}

}  // namespace

Result<void> RuntimeServer::writeRuntimeMessage(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageSystem) {
    if (const protocol::SystemMessage* sys = message.System()) {
      if (const protocol::HookResponseAckMessage* ack = sys->HookResponseAck()) {
        const std::string id = platform::TrimSpace(ack->ControlRequestID);
        if (id.empty() || !supportsProtocolCapability(kCapabilityHookResponseAck)) return {};
        auto text = protocol::MarshalJSON(
            protocol::NewHookResponseAppliedAck(id, ack->HookEventName, ack->ToolUseID, message.SessionID));
        if (!text) return platform::Fail(text.error());
        return writer_->writeEncoded(std::move(*text));
      }
    }
  }
  return writer_->write(rawMessagePayload(message));
}

void RuntimeServer::failOutput(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!outputError_) outputError_ = err;
  }
  shutdownInBackground();
  wakeReader();
}

void RuntimeServer::forwardMessages(const Context& ctx, std::shared_ptr<client::Stream> stream,
                                    std::shared_ptr<platform::Event> readDone) {
  // Once standard output has failed nothing more can reach the host, but the
  // stream is still drained so that the session never blocks on a full
  // message queue while it shuts down.
  bool discarding = false;
  for (;;) {
    auto message = stream->Recv(ctx);
    if (message) {
      if (!discarding) {
        if (auto w = writeRuntimeMessage(*message); !w) {
          if (isEncodeFailure(w.error())) {
            // One message that cannot be written as JSON costs only itself.
            printDiagnostic(fmt::format("qrn message not written: {}\n", w.error().message()));
          } else {
            discarding = true;
            failOutput(w.error());
            continue;
          }
        }
      }
      if (message->Type == protocol::kMessageResult) clearPendingTurn();
      continue;
    }
    const Error& err = message.error();
    const bool ended = err.Is(client::EndOfStream()) || err.Is(platform::Canceled());
    const Error& answer = ended ? client::ErrStreamClosedBeforeResult() : err;
    if (ended) {
      if (!discarding) writePendingTurnErrorResult(answer);
    } else if (!discarding && !writePendingTurnErrorResult(err)) {
      platform::IgnoreResult(writeRuntimeError(err.message()));  // the host is gone or the line is lost
    }
    // Lines handed over while the session was ending reached no one: once it
    // is let go they are answered too.
    releaseEndedSession(readDone);
    if (!discarding) writePendingTurnErrorResult(answer);
    break;
  }
  readDone->Fire();
}

void RuntimeServer::releaseEndedSession(const std::shared_ptr<platform::Event>& readDone) {
  std::shared_ptr<client::Session> ended;
  std::shared_ptr<client::InputQueue> input;
  {
    std::lock_guard lock(mu_);
    if (closing_ || readDone_ != readDone) return;
    ended = std::move(session_);  // leaves the fields empty
    input = std::move(inputStream_);
    readDone_.reset();
  }
  // Nothing reads this queue any more: a line waiting to enter it fails and
  // is answered instead of blocking the input loop.
  if (input) input->Close();
  if (ended) platform::IgnoreResult(ended->Close(Context::Background()));
}

void RuntimeServer::applyEnvironmentUpdate(const Context& ctx, const Object& line) {
  Object variables = jsonvalue::FirstMapValue(line.Get("variables"));
  if (variables.IsNull() || variables.empty()) return;

  jsonvalue::StringMap updates;
  std::shared_ptr<client::Session> session;
  {
    std::lock_guard lock(mu_);
    jsonvalue::StringMap env = options_.Env;
    for (const jsonvalue::Member& m : variables.Members()) {
      std::string value = jsonvalue::TrimmedStringValue(m.value);
      // Into the process's in-process environment, which children start
      // from; the C library's own is never written once threads run. A name
      // the system refuses is still stored in the options.
      platform::IgnoreResult(platform::Setenv(m.key, value));
      env.insert_or_assign(std::string(m.key), value);
      updates.insert_or_assign(std::string(m.key), std::move(value));
    }
    client::Options next = options_.WithEnv(env);
    auto any = [&](std::initializer_list<std::string_view> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return updates.contains(k); });
    };
    if (any({"QUARN_API_PROVIDER", "QUARN_MODEL_PROVIDER", "DIREDIZAR_MODEL", "OPENAI_MODEL", "QUARN_MODEL",
             "MODEL"})) {
      if (std::string m = defaultRuntimeModel(env); !m.empty()) next = next.WithModel(std::move(m));
    }
    if (any({"QUARN_API_PROVIDER", "QUARN_MODEL_PROVIDER", "DIREDIZAR_FALLBACK_MODEL", "OPENAI_FALLBACK_MODEL",
             "QUARN_FALLBACK_MODEL"})) {
      if (std::string f = defaultRuntimeFallbackModel(env); !f.empty()) next = next.WithFallbackModel(std::move(f));
    }
    options_ = std::move(next);
    session = session_;
    if (!session) {
      if (!pendingEnv_) pendingEnv_.emplace();
      for (const auto& [k, v] : updates) pendingEnv_->insert_or_assign(k, v);
    }
  }
  if (session) {
    if (auto r = session->Control().UpdateEnvironment(ctx, updates); !r) {
      printDiagnostic(fmt::format("qrn environment update failed: {}\n", r.error().message()));
    }
  }
}

void RuntimeServer::interrupt(const Context& ctx, std::string_view reason) {
  std::shared_ptr<client::Session> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return;
  if (!reason.empty()) {
    platform::IgnoreResult(session->InterruptWithReason(ctx, reason));
  } else {
    platform::IgnoreResult(session->Interrupt(ctx));
  }
}

bool RuntimeServer::supportsProtocolCapability(std::string_view name) {
  std::lock_guard lock(mu_);
  return protocolCapabilities_.find(name) != protocolCapabilities_.end();
}

void RuntimeServer::setProtocolCapabilities(std::set<std::string> names) {
  std::lock_guard lock(mu_);
  protocolCapabilities_.clear();
  protocolCapabilities_.insert(names.begin(), names.end());
}

client::Options RuntimeServer::options() {
  std::lock_guard lock(mu_);
  return options_;
}

void RuntimeServer::updateOptions(const std::function<client::Options(client::Options)>& change) {
  std::lock_guard lock(mu_);
  options_ = change(options_);
}

}  // namespace quarn::qrn
