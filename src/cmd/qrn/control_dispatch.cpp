/*
 * Carries control requests between host and runtime in both directions. An incoming request is
 * looked up by subtype in a table of handlers, then offered to the MCP requests, and its result or
 * error is written back under the host's request id. Handlers that work on the session reach it
 * through withSession, which makes sure there is one. An outgoing request registers its own id in
 * requests_, writes its line and waits until handleControlResponse resolves that id. The stored
 * options, flag settings and session pointer are read here under mu_.
 */
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "client/normalize.h"
#include "cmd/qrn/control_context.h"
#include "cmd/qrn/control_mcp.h"
#include "cmd/qrn/control_settings.h"
#include "cmd/qrn/initialize.h"
#include "cmd/qrn/internal.h"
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

// The body has the same six keys for each outcome; written_paths holds a default Value instead of
// an empty list when nothing was written.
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

// Collects the ids from the first non-empty "message_uuids" list, the request's own before the
// payload's, and adds the single "message_uuid" to it. The two lists are never merged. The result
// is trimmed, free of blanks and duplicates, and in order of first appearance: ["a", " b "] with
// the single id "a" gives ["a", "b"].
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
    // The comparison uses the trimmed id, so two spellings that differ only in outer blanks count
    // as one.
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// The order of the arguments is the precedence: fields on the request itself win over those in its
// payload, and the first text that is not blank is taken. A request with prompt "x" and payload
// message "y" sends "x".
std::pair<std::string, std::string> taskMessagePayload(const Object& request) {
  const Object payload = jsonvalue::FirstMapValue(request.Get("payload"));
  std::string message = jsonvalue::FirstNonEmptyTrimmedString(request.Get("message_text"), request.Get("prompt"),
                                                               payload.Get("message"), payload.Get("prompt"),
                                                               payload.Get("content"));
  std::string summary = jsonvalue::FirstNonEmptyTrimmedString(request.Get("summary"), payload.Get("summary"));
  return {std::move(message), std::move(summary)};
}

}  // namespace

// A handler's failure becomes an error reply to the host, not a failure of this method; the
// returned error comes from writing the reply.
Result<void> RuntimeServer::handleControlRequest(const Context& ctx, const Object& line) {
  const std::string id = jsonvalue::TrimmedStringValue(line.Get("request_id"));
  const Object request = jsonvalue::FirstMapValue(line.Get("request"));
  // Without an id no reply could be matched to its request, so such a line is dropped without an
  // answer; a missing or empty request object is treated the same way.
  if (id.empty() || request.IsNull() || request.empty()) return {};
  // The host may have changed a settings file before it asked.
  config::SettingsFilesChanged();

  const std::string subtype = jsonvalue::TrimmedStringValue(request.Get("subtype"));
  auto body = dispatchControlRequest(ctx, subtype, request);
  if (!body) return writeControlError(*writer_, id, body.error().message());
  return writeControlSuccess(*writer_, id, *body);
}

// The control requests the host may send, one row each: the operation of a
// subtype and whether it runs as a long request (on a task of its own, never
// waiting for the queue). The MCP requests follow in their own table.
struct ControlRequestHandlers {
  using Handler = Result<Object> (*)(RuntimeServer&, const Context&, const Object& request);
  struct Row {
    std::string_view Subtype;
    bool LongRunning;
    Handler Handle;
  };

  // Outer blanks are removed here, so the handlers pass on and echo the trimmed text, not the
  // exact one the host sent.
  static std::string text(const Object& request, std::string_view key) {
    return jsonvalue::TrimmedStringValue(request.Get(key));
  }

  static Result<Object> initialize(RuntimeServer& s, const Context& ctx, const Object& request) {
    return s.initialize(ctx, request);
  }

  // Goes straight to the server instead of through onControl, and confirms with an empty object.
  static Result<Object> interrupt(RuntimeServer& s, const Context& ctx, const Object& request) {
    s.interrupt(ctx, text(request, "reason"));
    return Object();
  }

  // For the four option changes the session goes first; only a change it
  // accepted reaches the stored options, as the host sent it.
  static Result<Object> setModel(RuntimeServer& s, const Context& ctx, const Object& request) {
    const std::string model = text(request, "model");
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.SetModel(ctx, model); });
    if (!r) return platform::Fail(r.error());
    // updateOptions hands the callback the current options and takes back the changed ones, so
    // only the model differs and other stored changes are kept.
    s.updateOptions([&](client::Options o) { return o.WithModel(model); });
    return Object{{"model", Value(model)}};
  }

  static Result<Object> setPermissionMode(RuntimeServer& s, const Context& ctx, const Object& request) {
    const std::string mode = text(request, "mode");
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.SetPermissionMode(ctx, mode); });
    if (!r) return platform::Fail(r.error());
    s.updateOptions([&](client::Options o) { return o.WithPermissionMode(mode); });
    return Object{{"mode", Value(mode)}};
  }

  static Result<Object> setMaxThinkingTokens(RuntimeServer& s, const Context& ctx, const Object& request) {
    const Value& raw = request.Get("max_thinking_tokens");
    // A field that is not present counts as 0, and that 0 is sent to the session and stored like
    // any other number.
    const int64_t n = raw.IsPresent() ? jsonvalue::IntValueLenient(raw) : 0;
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.SetMaxThinkingTokens(ctx, n); });
    if (!r) return platform::Fail(r.error());
    s.updateOptions([&](client::Options o) { return o.WithMaxThinkingTokens(n); });
    return Object{{"max_thinking_tokens", Value(static_cast<long long>(n))}};
  }

  static Result<Object> updateEnvironmentVariables(RuntimeServer& s, const Context& ctx, const Object& request) {
    // The same text-map rule as the MCP "env" and "headers" maps.
    const jsonvalue::StringMap variables = stringMap(request.Get("variables")).value_or(jsonvalue::StringMap{});
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.UpdateEnvironment(ctx, variables); });
    if (!r) return platform::Fail(r.error());
    s.updateOptions([&](client::Options o) {
      // The new variables are laid over the stored ones: stored {A=1, B=2} with {B=3} becomes
      // {A=1, B=3}. Nothing is removed by this request. The merge happens inside the callback so
      // that it starts from the options current at that moment.
      jsonvalue::StringMap env = jsonvalue::CloneStringMap(o.Env);
      for (const auto& [k, v] : variables) env.insert_or_assign(k, v);
      return o.WithEnv(env);
    });
    // Counts the variables in the request, including those that already had the same value.
    return Object{{"updated", Value(static_cast<long long>(variables.size()))}};
  }

  static Result<Object> applyFlagSettings(RuntimeServer& s, const Context& ctx, const Object& request) {
    const Object settings = jsonvalue::FirstMapValue(request.Get("settings"));
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.ApplyFlagSettings(ctx, settings); });
    if (!r) return platform::Fail(r.error());
    // Remembered only after the session took them, because getSettings reports this store as the
    // flag settings in force.
    s.rememberFlagSettings(settings);
    return Object();
  }

  // Reads what is stored and never creates a session; the only thing asked of an existing one is
  // its last good copy of broken files.
  static Result<Object> getSettings(RuntimeServer& s, const Context& ctx, const Object&) {
    client::Options stored;
    Object flags;
    std::shared_ptr<client::Session> session;
    {
      // All three are taken under one lock so that they belong to the same moment. The lock ends
      // with the block, before files are looked at or the session is called, and the shared
      // pointer keeps the session alive from then on.
      std::lock_guard lock(s.mu_);
      stored = s.options_;
      flags = jsonvalue::CloneMap(s.flagSettings_);
      session = s.session_;
    }
    // The settings files the session reads are listed too; a broken one as
    // the session still holds it.
    const client::SettingsSources sources = client::settingsSources(stored);
    std::vector<std::pair<std::string, Object>> lastGood;
    if (session && !sources.Broken.empty()) {
      // A failure here is not passed on: the snapshot is then made with an empty list of last good
      // files.
      if (auto kept = session->Control().LastGoodSettingsFiles(ctx)) lastGood = std::move(*kept);
    }
    // Passed to settingsFilesInForce, which may fill it, so that call has to come before the
    // snapshot tests it. The snapshot gets a null pointer when it stayed empty.
    std::optional<Object> flagFile;
    const auto files = settingsFilesInForce(sources, lastGood, flagFile);
    return settingsSnapshot(stored, flags, files, flagFile ? &*flagFile : nullptr);
  }

  static Result<Object> getContextUsage(RuntimeServer& s, const Context& ctx, const Object&) {
    return contextUsage(s, ctx);
  }

  static Result<Object> rewindFileChanges(RuntimeServer& s, const Context& ctx, const Object& request) {
    return rewindFiles(s, ctx, request);
  }

  static Result<Object> removeMessages(RuntimeServer& s, const Context& ctx, const Object& request) {
    std::vector<std::string> ids = controlMessageUUIDs(request);
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.RemoveMessages(ctx, ids); });
    if (!r) return platform::Fail(r.error());
    // Taken before the ids are moved into the reply. It is the number of distinct ids that were
    // asked for, not a count reported by the session.
    const auto removed = static_cast<long long>(ids.size());
    return Object{{"message_uuids", ids.empty() ? Value() : Value::StringListOf(std::move(ids))},
                  {"removed", Value(removed)}};
  }

  static Result<Object> seedReadState(RuntimeServer& s, const Context& ctx, const Object& request) {
    const std::string path = text(request, "path");
    const int64_t mtime = jsonvalue::Int64ValueLenient(request.Get("mtime"));
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.SeedReadState(ctx, path, mtime); });
    if (!r) return platform::Fail(r.error());
    return Object();
  }

  static Result<Object> stopTask(RuntimeServer& s, const Context& ctx, const Object& request) {
    const std::string taskID = text(request, "task_id");
    auto r = onControl(s, ctx, [&](client::SessionControl& c) { return c.StopTask(ctx, taskID); });
    if (!r) return platform::Fail(r.error());
    return Object();
  }

  static Result<Object> sendTaskMessage(RuntimeServer& s, const Context& ctx, const Object& request) {
    // task_id wins when both are given; agent_id is used only when task_id is blank.
    const std::string taskID = jsonvalue::FirstNonEmptyTrimmedString(request.Get("task_id"), request.Get("agent_id"));
    const auto [message, summary] = taskMessagePayload(request);
    auto r = onControl(s, ctx, [&](client::SessionControl& c) {
      return c.SendTaskMessage(ctx, taskID, message, summary);
    });
    if (!r) return platform::Fail(r.error());
    return Object{{"task_id", Value(taskID)}, {"status", Value("queued")}};
  }

  static Result<Object> runAutoDream(RuntimeServer& s, const Context& ctx, const Object&) {
    // withSession passes back only success or failure, so the operation writes its result into
    // this variable; it is read only once the call has succeeded.
    Object body;
    auto r = onControl(s, ctx, [&](client::SessionControl& c) -> Result<void> {
      auto dream = c.TryAutoDream(ctx);
      if (!dream) return platform::Fail(dream.error());
      body = encodeAutoDreamResult(*dream);
      return {};
    });
    if (!r) return platform::Fail(r.error());
    return body;
  }

  static Result<Object> subagentControl(RuntimeServer& s, const Context& ctx, const Object& request) {
    // Checked before the session is touched: without the capability this
    // request never creates one.
    if (!s.supportsProtocolCapability(kCapabilitySubagentControl)) {
      return platform::Fail(fmt::format("{} was not negotiated", kCapabilitySubagentControl));
    }
    const std::string toolUseID = text(request, "tool_use_id");
    const std::string operation = text(request, "operation");
    const Object input = jsonvalue::FirstMapValue(request.Get("input"));
    Object body;
    auto r = onControl(s, ctx, [&](client::SessionControl& c) -> Result<void> {
      // The session's answer is returned to the host as it is, without an encoder in between.
      auto got = c.ControlSubagent(ctx, toolUseID, operation, input);
      if (!got) return platform::Fail(got.error());
      body = std::move(*got);
      return {};
    });
    if (!r) return platform::Fail(r.error());
    return body;
  }

  static Result<Object> endSession(RuntimeServer& s, const Context&, const Object&) {
    // The reply goes out while the shutdown runs; the two may reach the
    // host in either order.
    s.shutdownInBackground();
    return Object();
  }

  static Result<Object> cancelAsyncMessage(RuntimeServer&, const Context&, const Object&) {
    return Object{{"cancelled", Value(false)}};
  }

  // Subtypes have to be unique: find returns the first match, so a second row of the same name
  // would never run. Only run_auto_dream and subagent_control are marked as long requests.
  static constexpr Row kRows[] = {
      {"initialize", false, initialize},
      {"interrupt", false, interrupt},
      {"set_model", false, setModel},
      {"set_permission_mode", false, setPermissionMode},
      {"set_max_thinking_tokens", false, setMaxThinkingTokens},
      {"update_environment_variables", false, updateEnvironmentVariables},
      {"apply_flag_settings", false, applyFlagSettings},
      {"get_settings", false, getSettings},
      {"get_context_usage", false, getContextUsage},
      {"rewind_files", false, rewindFileChanges},
      {"remove_messages", false, removeMessages},
      {"seed_read_state", false, seedReadState},
      {"stop_task", false, stopTask},
      {"send_task_message", false, sendTaskMessage},
      {"run_auto_dream", true, runAutoDream},
      {"subagent_control", true, subagentControl},
      {"end_session", false, endSession},
      {"cancel_async_message", false, cancelAsyncMessage},
  };

  // Compares the whole subtype exactly, case included. The pointer refers to the static table and
  // stays valid for the life of the program.
  static const Row* find(std::string_view subtype) {
    for (const Row& row : kRows) {
      if (row.Subtype == subtype) return &row;
    }
    return nullptr;
  }
};

// Looks only at this table: an MCP or unknown subtype gives false.
bool longRunningControlSubtype(std::string_view subtype) {
  const ControlRequestHandlers::Row* row = ControlRequestHandlers::find(subtype);
  return row && row->LongRunning;
}

// The table is asked first, so a subtype listed there hides an MCP request of the same name. The
// MCP call has three outcomes: no value means the subtype is not one of its own and ends in the
// unsupported error, a value with an error is a failed request, and otherwise the value is reduced
// to an object for the reply.
Result<Object> RuntimeServer::dispatchControlRequest(const Context& ctx, std::string_view subtype,
                                                     const Object& request) {
  if (const ControlRequestHandlers::Row* row = ControlRequestHandlers::find(subtype)) {
    return row->Handle(*this, ctx, request);
  }
  if (auto mcp = handleMCPControlRequest(*this, ctx, subtype, request)) {
    if (!*mcp) return platform::Fail((*mcp).error());
    return jsonvalue::FirstMapValue(**mcp);
  }
  return platform::Fail(fmt::format("unsupported control request subtype: {}", subtype));
}

// Merges by top-level key: {"a": 1, "b": 2} followed by {"b": 3} leaves {"a": 1, "b": 3}. A nested
// object is replaced as a whole, not merged. The values are cloned so that the store does not
// share them with the request.
void RuntimeServer::rememberFlagSettings(const Object& settings) {
  if (settings.IsNull() || settings.empty()) return;
  std::lock_guard lock(mu_);
  // The store starts out null and is created by the first settings that are not empty.
  if (flagSettings_.IsNull()) flagSettings_ = Object::New(settings.size());
  for (const jsonvalue::Member& m : settings.Members()) flagSettings_.Set(m.key, jsonvalue::CloneValue(m.value));
}

// Hands the host's answer to whoever waits in sendControlRequestWithID. The id is read from the
// inner response object, not from the line, and a line without one is ignored. A subtype of
// "error" resolves the request with an error; any other subtype counts as success.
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

// The order matters: ensureSession sees to it that a session exists or is being made, and
// awaitSession then waits for the finished one. The operation runs only when both succeeded, and
// its own result is returned unchanged.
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
  // Registered before the line is written, since the answer may arrive as soon as the host has
  // read it and would otherwise find no entry for its id.
  std::shared_ptr<PendingDone> done = requests_.registerRequest(id, cancel);
  // Runs on every way out, so no entry stays behind in requests_ after a failed write or a wait
  // that was given up. It refers to the id by reference, which works because the id is declared
  // earlier and so destroyed later.
  platform::ScopeExit onExit([this, &id, cancel] {
    requests_.cancel(id);
    cancel();
  });

  Object line{{"request", Value(request)}, {"request_id", Value(id)}, {"type", Value("control_request")}};
  if (auto w = writer_->write(Value(std::move(line))); !w) return platform::Fail(w.error());

  // Ends with the answer, with the end of waitCtx or with a closed queue. waitCtx also ends with
  // the caller's context, from which it is derived.
  auto result = done->Take(waitCtx);
  if (!result) {
    // Whoever ended the request first may have left its result: prefer it,
    // and tell the host only when the caller gave up on its own.
    if (auto late = done->TryTake()) result = std::move(*late);
  }
  if (result) {
    // A result may itself carry an error, namely the host's own error answer; it ends the request
    // like any answer, and no cancel line is sent.
    if (result->err) return platform::Fail(*result->err);
    return std::pair{std::move(result->response), id};
  }
  // A closed queue means that the request was ended on this side, so the caller gets a plain
  // cancellation and the host is not told.
  if (result.error().Is(platform::QueueClosed())) return platform::Fail(platform::Canceled());

  // Read before the scope exit cancels waitCtx, so it still gives the reason why the wait ended.
  Error waitErr = waitCtx.Err().value_or(platform::Canceled());
  Object cancelLine{{"request_id", Value(id)}, {"type", Value("control_cancel_request")}};
  if (auto w = writer_->write(Value(std::move(cancelLine))); !w) {
    // Both errors are kept: the reason for giving up and the failure to tell the host about it.
    return platform::Fail(Error::Join({waitErr, w.error()}));
  }
  return platform::Fail(waitErr);
}

// For callers that have no use for the generated id; waiting, cancelling and errors are the same
// as above.
Result<Object> RuntimeServer::sendControlRequest(const Context& ctx, const Object& request) {
  auto r = sendControlRequestWithID(ctx, request);
  if (!r) return platform::Fail(r.error());
  return std::move(r->first);
}

}  // namespace quarn::qrn
