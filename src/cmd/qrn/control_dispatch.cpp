#include <fmt/core.h>

#include "cmd/qrn/server.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

Object encodeAutoDreamResult(const client::AutoDreamResult& r) {
  Object body{
      {"status", Value(r.Status)},
      {"reason", Value(r.Reason)},
      {"sessions_reviewed", Value(static_cast<long long>(r.SessionsReviewed))},
      {"next_check_at_ms", Value(static_cast<long long>(r.NextCheckAtMS))},
      {"summary", Value(r.Summary)},
  };
  body.Set("written_paths", r.WrittenPaths.empty() ? Value() : Value::StringListOf(r.WrittenPaths));
  return body;
}

}  // namespace

Result<void> runtimeServer::handleControlRequest(const Context& ctx, const Object& line) {
  const std::string id = jsonvalue::TrimmedStringValue(line.Get("request_id"));
  const Object request = jsonvalue::FirstMapValue(line.Get("request"));
  if (id.empty() || request.IsNull() || request.empty()) return {};

  const std::string subtype = jsonvalue::TrimmedStringValue(request.Get("subtype"));
  auto body = dispatchControlRequest(ctx, subtype, request);
  if (!body) return writeControlError(*writer_, id, body.error().message());
  return writeControlSuccess(*writer_, id, *body);
}

Result<Object> runtimeServer::dispatchControlRequest(const Context& ctx, std::string_view subtype,
                                                     const Object& request) {
  if (subtype == "interrupt") {
    interrupt(ctx, jsonvalue::TrimmedStringValue(request.Get("reason")));
    return Object();
  }
  if (subtype == "end_session") {
    // The reply goes out while the shutdown runs; the two may reach the
    // host in either order.
    shutdownInBackground();
    return Object();
  }
  if (subtype == "run_auto_dream") {
    Object body;
    auto r = withSession(ctx, [&](client::Session& s) -> Result<void> {
      auto dream = s.Control().TryAutoDream(ctx);
      if (!dream) return platform::Fail(dream.error());
      body = encodeAutoDreamResult(*dream);
      return {};
    });
    if (!r) return platform::Fail(r.error());
    return body;
  }
  return platform::Fail(fmt::format("unsupported control request subtype: {}", subtype));
}

void runtimeServer::handleControlResponse(const Object& line) {
  const Object response = jsonvalue::FirstMapValue(line.Get("response"));
  const std::string id = jsonvalue::TrimmedStringValue(response.Get("request_id"));
  if (id.empty()) return;
  if (jsonvalue::TrimmedStringValue(response.Get("subtype")) == "error") {
    requests_.resolve(id, Object(), Error(jsonvalue::TrimmedStringValue(response.Get("error"))));
    return;
  }
  requests_.resolve(id, jsonvalue::FirstMapValue(response.Get("response")), std::nullopt);
}

Result<void> runtimeServer::withSession(const Context& ctx,
                                        const std::function<Result<void>(client::Session&)>& operation) {
  if (auto r = ensureSession(ctx); !r) return r;
  std::shared_ptr<client::Session> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (!session) return platform::Fail(std::string(kErrSessionNotInitialized));
  return operation(*session);
}

Result<std::pair<Object, std::string>> runtimeServer::sendControlRequestWithID(const Context& ctx,
                                                                             const Object& request) {
  const std::string id = std::string(kOutboundRequestPrefix) + randomID();
  auto [waitCtx, cancel] = platform::WithCancel(ctx);
  std::shared_ptr<pendingDone> done = requests_.registerRequest(id, cancel);
  struct leave {
    controlRequests& table;
    const std::string& id;
    platform::CancelFunc cancel;
    ~leave() {
      table.cancel(id);
      cancel();
    }
  } onExit{requests_, id, cancel};

  Object line{{"request", Value(request)}, {"request_id", Value(id)}, {"type", Value("control_request")}};
  if (auto w = writer_->write(Value(std::move(line))); !w) return platform::Fail(w.error());

  auto result = done->Take(waitCtx);
  if (!result) {
    // Whoever ended the request first may have left its result: prefer it,
    // and tell the host only when the caller gave up on its own.
    if (auto late = done->TryTake()) result = std::move(*late);
  }
  if (result) {
    if (result->err) return platform::Fail(*result->err);
    return std::pair{std::move(result->response), id};
  }
  if (result.error().Is(platform::QueueClosed())) return platform::Fail(platform::Canceled());

  Error waitErr = waitCtx.Err().value_or(platform::Canceled());
  Object cancelLine{{"request_id", Value(id)}, {"type", Value("control_cancel_request")}};
  if (auto w = writer_->write(Value(std::move(cancelLine))); !w) {
    return platform::Fail(Error::Join({waitErr, w.error()}));
  }
  return platform::Fail(waitErr);
}

Result<Object> runtimeServer::sendControlRequest(const Context& ctx, const Object& request) {
  auto r = sendControlRequestWithID(ctx, request);
  if (!r) return platform::Fail(r.error());
  return std::move(r->first);
}

}  // namespace quarn::qrn
