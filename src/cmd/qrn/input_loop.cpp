#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "cmd/qrn/internal.h"
#include "cmd/qrn/line_reader.h"
#include "cmd/qrn/server.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// Lines held for the feeder while it waits on a full queue. The reader keeps
// reading meanwhile so that answers and cancellations still get through;
// beyond these bounds it waits too.
constexpr size_t kBacklogMaxLines = 4096;
constexpr size_t kBacklogMaxBytes = 64 * 1024 * 1024;

bool longRunningControlRequest(const Object& request) {
  return longRunningControlSubtype(
      jsonvalue::TrimmedStringValue(jsonvalue::FirstMapValue(request.Get("request")).Get("subtype")));
}

// The first JSON value of the line as an object; null gives an empty one.
Result<Object> decodeLine(std::string_view line) {
  auto value = jsonvalue::DecodeFirst(line);
  if (!value) return platform::Fail(Error::Wrap("decode stdin json: ", value.error()));
  if (value->IsAbsent()) return Object::New();
  if (!value->IsObject()) {
    return platform::Fail(fmt::format("decode stdin json: jsonvalue: cannot read {} as an object", kindWord(*value)));
  }
  return value->AsObject();
}

// Whether the loop itself handles the line at once rather than in order
// through the feeder: answers and cancellations (never held behind a full
// queue) and long control requests (which never wait for room).
bool routedAtOnce(std::string_view type, const Object& line) {
  if (type == "control_response" || type == "control_cancel_request") return true;
  return type == "control_request" && longRunningControlRequest(line);
}

bool fedInOrder(std::string_view type) {
  return type == "user" || type == "system" || type == "assistant" || type == "control_request" ||
         type == "update_environment_variables";
}

}  // namespace

struct RuntimeServer::Backlog {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<Object, size_t>> lines;
  size_t bytes = 0;
  bool closed = false;  // no more lines will come
  bool failed = false;  // the feeder stopped; nothing more is taken
  std::optional<Error> err;

  bool push(Object line, size_t size) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return failed || (lines.size() < kBacklogMaxLines && bytes < kBacklogMaxBytes); });
    if (failed) return false;
    bytes += size;
    lines.emplace_back(std::move(line), size);
    changed.notify_all();
    return true;
  }

  std::optional<Object> pop() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return closed || !lines.empty(); });
    if (lines.empty()) return std::nullopt;
    auto [line, size] = std::move(lines.front());
    lines.pop_front();
    bytes -= size;
    changed.notify_all();
    return std::move(line);
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    changed.notify_all();
  }

  // Stops taking lines; returns those that will never be handed on.
  std::deque<std::pair<Object, size_t>> fail(Error e) {
    std::lock_guard lock(mu);
    failed = true;
    err = std::move(e);
    std::deque<std::pair<Object, size_t>> dropped;
    dropped.swap(lines);
    bytes = 0;
    changed.notify_all();
    return dropped;
  }
};

Result<void> RuntimeServer::run(const Context& ctx) {
  startControlWorker(ctx);
  platform::ScopeExit onExit([this, &ctx] {
    stopControlWorker();
    shutdown(ctx);
    // A shutdown that "end_session" or a failed output began elsewhere is
    // awaited too, so the process never ends in the middle of it.
    waitShutdown();
  });

  if (baseConfig_.InputFormat != kInputFormatStreamJSON && !baseConfig_.Prompt.empty()) {
    if (auto r = ensureSession(ctx); !r) {
      markTurnPending("");
      failNewestPendingTurn(r.error());
      return r;
    }
    markTurnPending("");
    if (auto r = enqueueMessage(protocol::UserTextMessage{baseConfig_.Prompt, std::nullopt}); !r) {
      failNewestPendingTurn(r.error());
      return r;
    }
  }
  bool inputEnded = false;
  auto read = readLoop(ctx, inputEnded);
  if (read && inputEnded) {
    // The host has said all it will: queued control requests are answered,
    // then every turn it handed over runs to its result before the end.
    stopControlWorker();
    finishHandedTurns();
  }
  return read;
}

void RuntimeServer::feed(const Context& ctx, Backlog& lines) {
  while (auto line = lines.pop()) {
    if (auto r = handleLine(ctx, *line); !r) {
      for (const auto& [dropped, size] : lines.fail(r.error())) answerUnhandledLine(dropped, r.error());
      wakeReader();
      return;
    }
  }
}

void RuntimeServer::answerUnhandledLine(const Object& line, const Error& err) {
  if (jsonvalue::TrimmedStringValue(line.Get("type")) != "user") return;
  markTurnPending(jsonvalue::TrimmedStringValue(line.Get("session_id")));
  failNewestPendingTurn(err);
}

Result<void> RuntimeServer::readLoop(const Context& ctx, bool& inputEnded) {
  Backlog lines;
  std::thread feeder([&] { feed(ctx, lines); });

  LineReader reader(input_, wakeFd_);
  std::optional<Error> readErr;
  std::string raw;
  Error err;
  for (;;) {
    const LineReader::Status st = reader.next(raw, err);
    inputEnded = st == LineReader::Status::kEnd;
    if (st == LineReader::Status::kEnd || st == LineReader::Status::kWoken) break;
    if (st == LineReader::Status::kError) {
      readErr = err;
      break;
    }
    const std::string_view text = platform::TrimSpaceView(raw);
    if (text.empty()) continue;
    auto line = decodeLine(text);
    if (!line) {
      readErr = line.error();
      break;
    }
    const std::string type = jsonvalue::TrimmedStringValue(line->Get("type"));
    if (routedAtOnce(type, *line)) {
      if (auto r = handleLine(ctx, *line); !r) {
        readErr = r.error();
        break;
      }
    } else if (fedInOrder(type)) {
      if (!lines.push(*line, raw.size())) {
        std::optional<Error> why;
        {
          std::lock_guard lock(lines.mu);
          why = lines.err;
        }
        answerUnhandledLine(*line, why.value_or(Error(std::string(kErrInputStreamClosed))));
        break;
      }
    }
  }

  // No answer can arrive any more: every question waiting for the host
  // fails now, so that the control worker and the turns waiting on one go on
  // to their ends (a permission question counts as denied).
  requests_.close(Error(std::string(kErrInputStreamClosed)));
  // Lines read before the end are still handed on, in order.
  lines.close();
  feeder.join();
  {
    std::lock_guard lock(lines.mu);
    if (lines.err) return platform::Fail(*lines.err);
  }
  if (readErr) return platform::Fail(*readErr);
  std::lock_guard lock(mu_);
  if (outputError_) return platform::Fail(*outputError_);
  return {};
}

Result<void> RuntimeServer::handleLine(const Context& ctx, const Object& line) {
  const std::string type = jsonvalue::TrimmedStringValue(line.Get("type"));
  if (type == "user" || type == "system" || type == "assistant") {
    if (auto r = ensureSession(ctx); !r) {
      // A host that reads results learns why its turn never ran.
      if (type == "user") {
        markTurnPending(jsonvalue::TrimmedStringValue(line.Get("session_id")));
        failNewestPendingTurn(r.error());
      }
      return r;
    }
    const bool user = type == "user";
    const uint64_t turn = user ? markTurnPending(jsonvalue::TrimmedStringValue(line.Get("session_id"))) : 0;
    auto r = enqueueMessage(protocol::NewRawMessage(line));
    if (!r && !closing()) {
      // The session ended while the line was handed over (it closed itself
      // on a failure). The next session takes the line unless the ended one
      // already answered it.
      if (auto made = ensureSession(ctx); !made) {
        r = made;
      } else if (!user || turnStillPending(turn)) {
        r = enqueueMessage(protocol::NewRawMessage(line));
      } else {
        r = {};
      }
    }
    if (!r && user) failNewestPendingTurn(r.error());
    return r;
  }
  if (type == "control_request") return enqueueControlRequest(ctx, line);
  if (type == "control_response") {
    handleControlResponse(line);
    return {};
  }
  if (type == "control_cancel_request") {
    const std::string id = jsonvalue::TrimmedStringValue(line.Get("request_id"));
    activeControls_.cancel(id);
    requests_.cancel(id);
    return {};
  }
  if (type == "update_environment_variables") applyEnvironmentUpdate(ctx, line);
  return {};
}

// ---------------------------------------------------------------------------
// Control worker and long control requests

void RuntimeServer::startControlWorker(const Context& ctx) {
  std::shared_ptr<platform::BoundedQueue<Object>> queue;
  {
    std::lock_guard lock(mu_);
    if (!controlQueue_) controlQueue_ = std::make_shared<platform::BoundedQueue<Object>>(kControlQueueCapacity);
    queue = controlQueue_;
  }
  if (worker_.joinable()) return;
  worker_ = std::thread([this, queue, ctx] {
    for (;;) {
      auto request = queue->Receive(Context::Background());
      if (!request) return;
      if (auto w = handleControlRequest(ctx, *request); !w) {
        printDiagnostic(fmt::format("qrn control request failed: {}\n", w.error().message()));
      }
    }
  });
}

void RuntimeServer::stopControlWorker() {
  std::shared_ptr<platform::BoundedQueue<Object>> queue;
  {
    std::lock_guard lock(mu_);
    queue = std::move(controlQueue_);
    controlQueue_.reset();
  }
  if (queue) queue->Close();
  activeControls_.cancelAll();
  if (worker_.joinable()) worker_.join();
  longTasks_.Wait();
}

Result<void> RuntimeServer::enqueueControlRequest(const Context& ctx, const Object& request) {
  if (longRunningControlRequest(request)) return startLongControlRequest(ctx, request);
  std::shared_ptr<platform::BoundedQueue<Object>> queue;
  {
    std::lock_guard lock(mu_);
    if (!closing_) queue = controlQueue_;
  }
  if (!queue) return platform::Fail(std::string(kErrControlQueueClosed));
  if (auto r = queue->Send(Context::Background(), request); !r) {
    return platform::Fail(std::string(kErrControlQueueClosed));
  }
  return {};
}

Result<void> RuntimeServer::startLongControlRequest(const Context& ctx, const Object& request) {
  const std::string id = jsonvalue::TrimmedStringValue(request.Get("request_id"));
  if (id.empty()) return platform::Fail(std::string(kErrLongRequestIDMissing));
  if (closing()) return writeControlError(*writer_, id, kErrServerClosing);

  auto [taskCtx, cancel] = platform::WithCancel(ctx);
  if (!activeControls_.registerRequest(id, cancel)) {
    cancel();
    return writeControlError(*writer_, id, kErrLongRequestRunning);
  }
  auto submitted = longTasks_.TrySubmit([this, taskCtx = taskCtx, cancel = cancel, request, id](const Context&) {
    if (auto w = handleControlRequest(taskCtx, request); !w) {
      printDiagnostic(fmt::format("qrn long-running control request failed: {}\n", w.error().message()));
    }
    cancel();
    activeControls_.finish(id);
  });
  if (!submitted) {
    // Past the bound (or no thread to be had): answered at once, never queued.
    cancel();
    activeControls_.finish(id);
    const bool full = submitted.error().Is(platform::TaskPoolFull());
    return writeControlError(*writer_, id, full ? std::string(kErrTooManyLongRequests) : submitted.error().message());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Lenient readers

std::optional<std::vector<std::string>> stringSlice(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (!v || v->IsAbsent()) continue;
    if (v->IsList()) {
      std::vector<std::string> out;
      for (const Value& item : v->Items()) {
        if (std::string s = jsonvalue::TrimmedStringValue(item); !s.empty()) out.push_back(std::move(s));
      }
      if (!out.empty()) return out;
      continue;
    }
    if (const std::vector<std::string>* list = v->AsStringList()) return *list;
    if (v->IsString()) {
      std::vector<std::string> out = splitList(v->AsString());
      if (!out.empty()) return out;
    }
  }
  return std::nullopt;
}

}  // namespace quarn::qrn
