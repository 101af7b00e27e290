#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "client/normalize.h"
#include "cmd/qrn/control_context.h"
#include "cmd/qrn/control_mcp.h"
#include "cmd/qrn/control_settings.h"
#include "cmd/qrn/initialize.h"
#include "cmd/qrn/server.h"
#include "config/config.h"
#include "platform/scope/scope_exit.h"
#include "platform/crypto/crypto.h"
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

// Runs one SessionControl operation through withSession.
template <class F>
Result<void> onControl(RuntimeServer& server, const Context& ctx, F&& operation) {
  return server.withSession(ctx, [&](client::Session& s) -> Result<void> { return operation(s.Control()); });
}

std::vector<std::string> controlMessageUUIDs(const Object& request) {
  const Object payload = jsonvalue::FirstMapValue(request.Get("payload"));
  std::vector<std::string> list;
  for (const Value* v : {&request.Get("message_uuids"), &payload.Get("message_uuids")}) {
    if (auto items = stringSlice({v}); items && !items->empty()) {
      list = std::move(*items);
      break;
    }
  }
  if (std::string one = jsonvalue::FirstNonEmptyTrimmedString(request.Get("message_uuid"), payload.Get("message_uuid"));
      !one.empty()) {
    list.push_back(std::move(one));
  }
  std::vector<std::string> out;
  for (const std::string& item : list) {
    std::string id = platform::TrimSpace(item);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::pair<std::string, std::string> taskMessagePayload(const Object& request) {
  const Object payload = jsonvalue::FirstMapValue(request.Get("payload"));
  std::string message = jsonvalue::FirstNonEmptyTrimmedString(request.Get("message_text"), request.Get("prompt"),
                                                               payload.Get("message"), payload.Get("prompt"),
                                                               payload.Get("content"));
  std::string summary = jsonvalue::FirstNonEmptyTrimmedString(request.Get("summary"), payload.Get("summary"));
  return {std::move(message), std::move(summary)};
}

}  // namespace

Result<void> RuntimeServer::handleControlRequest(const Context& ctx, const Object& line) {
  const std::string id = jsonvalue::TrimmedStringValue(line.Get("request_id"));
  const Object request = jsonvalue::FirstMapValue(line.Get("request"));
  if (id.empty() || request.IsNull() || request.empty()) return {};
  // The host may have changed a settings file before it asked.
  config::SettingsFilesChanged();

  const std::string subtype = jsonvalue::TrimmedStringValue(request.Get("subtype"));
  auto body = dispatchControlRequest(ctx, subtype, request);
  if (!body) return writeControlError(*writer_, id, body.error().message());
  return writeControlSuccess(*writer_, id, *body);
}

Result<Object> RuntimeServer::dispatchControlRequest(const Context& ctx, std::string_view subtype,
                                                     const Object& request) {
  auto text = [&](std::string_view key) { return jsonvalue::TrimmedStringValue(request.Get(key)); };

  if (subtype == "initialize") return initialize(ctx, request);
  if (subtype == "interrupt") {
    interrupt(ctx, text("reason"));
    return Object();
  }
  // For the four option changes the session goes first; only a change it
  // accepted reaches the stored options, as the host sent it.
  if (subtype == "set_model") {
    const std::string model = text("model");
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.SetModel(ctx, model); });
    if (!r) return platform::Fail(r.error());
    updateOptions([&](client::Options o) { return o.WithModel(model); });
    return Object{{"model", Value(model)}};
  }
  if (subtype == "set_permission_mode") {
    const std::string mode = text("mode");
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.SetPermissionMode(ctx, mode); });
    if (!r) return platform::Fail(r.error());
    updateOptions([&](client::Options o) { return o.WithPermissionMode(mode); });
    return Object{{"mode", Value(mode)}};
  }
  if (subtype == "set_max_thinking_tokens") {
    const Value& raw = request.Get("max_thinking_tokens");
    const int64_t n = raw.IsPresent() ? jsonvalue::IntValueLenient(raw) : 0;
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.SetMaxThinkingTokens(ctx, n); });
    if (!r) return platform::Fail(r.error());
    updateOptions([&](client::Options o) { return o.WithMaxThinkingTokens(n); });
    return Object{{"max_thinking_tokens", Value(static_cast<long long>(n))}};
  }
  if (subtype == "update_environment_variables") {
    // The same text-map rule as the MCP "env" and "headers" maps.
    const jsonvalue::StringMap variables = stringMap(request.Get("variables")).value_or(jsonvalue::StringMap{});
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.UpdateEnvironment(ctx, variables); });
    if (!r) return platform::Fail(r.error());
    updateOptions([&](client::Options o) {
      jsonvalue::StringMap env = jsonvalue::CloneStringMap(o.Env);
      for (const auto& [k, v] : variables) env.insert_or_assign(k, v);
      return o.WithEnv(env);
    });
    return Object{{"updated", Value(static_cast<long long>(variables.size()))}};
  }
  if (subtype == "apply_flag_settings") {
    const Object settings = jsonvalue::FirstMapValue(request.Get("settings"));
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.ApplyFlagSettings(ctx, settings); });
    if (!r) return platform::Fail(r.error());
    rememberFlagSettings(settings);
    return Object();
  }
  if (subtype == "get_settings") {
    client::Options stored;
    Object flags;
    std::shared_ptr<client::Session> session;
    {
      std::lock_guard lock(mu_);
      stored = options_;
      flags = jsonvalue::CloneMap(flagSettings_);
      session = session_;
    }
    // The settings files the session reads are listed too; a broken one as
    // the session still holds it.
    const client::SettingsSources sources = client::settingsSources(stored);
    std::vector<std::pair<std::string, Object>> lastGood;
    if (session && !sources.Broken.empty()) {
      if (auto kept = session->Control().LastGoodSettingsFiles(ctx)) lastGood = std::move(*kept);
    }
    std::optional<Object> flagFile;
    const auto files = settingsFilesInForce(sources, lastGood, flagFile);
    return settingsSnapshot(stored, flags, files, flagFile ? &*flagFile : nullptr);
  }
  if (subtype == "get_context_usage") return contextUsage(*this, ctx);
  if (subtype == "rewind_files") return rewindFiles(*this, ctx, request);
  if (subtype == "remove_messages") {
    std::vector<std::string> ids = controlMessageUUIDs(request);
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.RemoveMessages(ctx, ids); });
    if (!r) return platform::Fail(r.error());
    const auto removed = static_cast<long long>(ids.size());
    return Object{{"message_uuids", ids.empty() ? Value() : Value::StringListOf(std::move(ids))},
                  {"removed", Value(removed)}};
  }
  if (subtype == "seed_read_state") {
    const std::string path = text("path");
    const int64_t mtime = jsonvalue::Int64ValueLenient(request.Get("mtime"));
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.SeedReadState(ctx, path, mtime); });
    if (!r) return platform::Fail(r.error());
    return Object();
  }
  if (subtype == "stop_task") {
    const std::string taskID = text("task_id");
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) { return c.StopTask(ctx, taskID); });
    if (!r) return platform::Fail(r.error());
    return Object();
  }
  if (subtype == "send_task_message") {
    const std::string taskID = jsonvalue::FirstNonEmptyTrimmedString(request.Get("task_id"), request.Get("agent_id"));
    const auto [message, summary] = taskMessagePayload(request);
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) {
      return c.SendTaskMessage(ctx, taskID, message, summary);
    });
    if (!r) return platform::Fail(r.error());
    return Object{{"task_id", Value(taskID)}, {"status", Value("queued")}};
  }
  if (subtype == "run_auto_dream") {
    Object body;
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) -> Result<void> {
      auto dream = c.TryAutoDream(ctx);
      if (!dream) return platform::Fail(dream.error());
      body = encodeAutoDreamResult(*dream);
      return {};
    });
    if (!r) return platform::Fail(r.error());
    return body;
  }
  if (subtype == "subagent_control") {
    // Checked before the session is touched: without the capability this
    // request never creates one.
    if (!supportsProtocolCapability(kCapabilitySubagentControl)) {
      return platform::Fail(fmt::format("{} was not negotiated", kCapabilitySubagentControl));
    }
    const std::string toolUseID = text("tool_use_id");
    const std::string operation = text("operation");
    const Object input = jsonvalue::FirstMapValue(request.Get("input"));
    Object body;
    auto r = onControl(*this, ctx, [&](client::SessionControl& c) -> Result<void> {
      auto got = c.ControlSubagent(ctx, toolUseID, operation, input);
      if (!got) return platform::Fail(got.error());
      body = std::move(*got);
      return {};
    });
    if (!r) return platform::Fail(r.error());
    return body;
  }
  if (subtype == "end_session") {
    // The reply goes out while the shutdown runs; the two may reach the
    // host in either order.
    shutdownInBackground();
    return Object();
  }
  if (subtype == "cancel_async_message") return Object{{"cancelled", Value(false)}};
  if (auto mcp = handleMCPControlRequest(*this, ctx, subtype, request)) {
    if (!*mcp) return platform::Fail((*mcp).error());
    return jsonvalue::FirstMapValue(**mcp);
  }
  return platform::Fail(fmt::format("unsupported control request subtype: {}", subtype));
}

void RuntimeServer::rememberFlagSettings(const Object& settings) {
  if (settings.IsNull() || settings.empty()) return;
  std::lock_guard lock(mu_);
  if (flagSettings_.IsNull()) flagSettings_ = Object::New(settings.size());
  for (const jsonvalue::Member& m : settings.Members()) flagSettings_.Set(m.key, jsonvalue::CloneValue(m.value));
}

void RuntimeServer::handleControlResponse(const Object& line) {
  const Object response = jsonvalue::FirstMapValue(line.Get("response"));
  const std::string id = jsonvalue::TrimmedStringValue(response.Get("request_id"));
  if (id.empty()) return;
  if (jsonvalue::TrimmedStringValue(response.Get("subtype")) == "error") {
    requests_.resolve(id, Object(), Error(jsonvalue::TrimmedStringValue(response.Get("error"))));
    return;
  }
  requests_.resolve(id, jsonvalue::FirstMapValue(response.Get("response")), std::nullopt);
}

Result<void> RuntimeServer::withSession(const Context& ctx,
                                        const std::function<Result<void>(client::Session&)>& operation) {
  if (auto r = ensureSession(ctx); !r) return r;
  // Another task may be making the session right now: its creation is awaited.
  auto session = awaitSession(ctx);
  if (!session) return platform::Fail(session.error());
  return operation(**session);
}

Result<std::pair<Object, std::string>> RuntimeServer::sendControlRequestWithID(const Context& ctx,
                                                                             const Object& request) {
  // After the end of input no answer can come: nothing is asked.
  if (auto closed = requests_.closedError()) return platform::Fail(*closed);
  const std::string id = platform::UniqueLongID(kOutboundRequestPrefix);
  auto [waitCtx, cancel] = platform::WithCancel(ctx);
  std::shared_ptr<PendingDone> done = requests_.registerRequest(id, cancel);
  platform::ScopeExit onExit([this, &id, cancel] {
    requests_.cancel(id);
    cancel();
  });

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

Result<Object> RuntimeServer::sendControlRequest(const Context& ctx, const Object& request) {
  auto r = sendControlRequestWithID(ctx, request);
  if (!r) return platform::Fail(r.error());
  return std::move(r->first);
}

}  // namespace quarn::qrn
