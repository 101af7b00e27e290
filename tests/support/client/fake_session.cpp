/*
 * Plays a client session in memory: calls are logged, one consumer thread answers input messages,
 * and replies travel through the bounded queue out_ to whoever calls Recv on a stream. StreamInput
 * starts the consumer, Emit fills the queue, recv empties it and EndStream closes it. The log, the
 * queue and the flags sit behind mu_. All waits share the condition variable changed_, so a change
 * wakes every waiter and each checks its own condition. Calls are logged before a scripted error
 * is returned, so failed calls can be counted too. FakeFactory hands out such sessions and can
 * hold or fail their creation.
 */
#include "support/client/fake_session.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::testing {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

constexpr size_t kOutCapacity = 64;

// A message that does not decode is still delivered, with Type "invalid" and the original object
// in Raw, so the reader sees it in its place in the stream.
protocol::ReceivedMessage decode(const Object& message) {
  auto m = protocol::DecodeMessage(message);
  if (m) return std::move(*m);
  protocol::ReceivedMessage bad;
  bad.Type = "invalid";
  bad.Raw = message;
  return bad;
}

[[maybe_unused]] Error notScripted() { return Error("fake: not scripted"); }

// The key must equal the operation name exactly. No lock is needed because behaviour_ is const.
// Callers that return a record wrap r.error() again, since their result type is not Result<void>.
Result<void> controlFailure(const FakeBehaviour& b, std::string_view op) {
  if (auto it = b.controlErrors.find(op); it != b.controlErrors.end()) return platform::Fail(it->second);
  return {};
}

// {"a", "b"} becomes "a,b" and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

class FakeSession::FakeStream final : public client::Stream {
 public:
  // Keeps a plain pointer, so the session must outlive its streams. A stream has no queue of its
  // own: two streams of one session draw from the same out_, and each message goes to just one of
  // them.
  explicit FakeStream(FakeSession* s) : s_(s) {}
  Result<protocol::ReceivedMessage> Recv(const Context& ctx) override { return s_->recv(ctx); }

 private:
  FakeSession* s_;
};

FakeSession::FakeSession(FakeBehaviour behaviour) : behaviour_(std::move(behaviour)) {
  // Derived from the background context, so the consumer is stopped through stopConsumer_ and not
  // by the context passed to StreamInput.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  consumerCtx_ = ctx;
  stopConsumer_ = cancel;
}

FakeSession::~FakeSession() {
  // The consumer uses this object, and destroying a joinable std::thread terminates the program,
  // so the thread is told to stop and joined before the members go. After Close has joined it,
  // joinable() is false and the join is skipped.
  stopConsumer_();
  ReleaseInterrupts();
  if (consumer_.joinable()) consumer_.join();
}

// Takes mu_ itself, so callers must not hold it. The wake-up serves WaitForCalls, which recounts
// the log.
void FakeSession::record(std::string op, std::string arg) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(op), std::move(arg)});
  changed_.notify_all();
}

void FakeSession::Emit(const Object& message) {
  protocol::ReceivedMessage m = decode(message);
  std::unique_lock lock(mu_);
  // Waits for room or for the end, so an Emit stuck on a full queue returns once EndStream runs.
  // After the end the message is dropped.
  changed_.wait(lock, [&] { return ended_ || out_.size() < kOutCapacity; });
  if (ended_) return;
  out_.push_back(std::move(m));
  changed_.notify_all();
}

void FakeSession::EndStream(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // The first end wins: after EndStream(err), the plain EndStream() in Close leaves err in place.
  // out_ is not touched, so recv still hands out what was queued.
  if (ended_) return;
  ended_ = true;
  endError_ = std::move(err);
  changed_.notify_all();
}

void FakeSession::ReleaseInterrupts() {
  std::lock_guard lock(mu_);
  // Stays set, so later interrupts do not block either.
  interruptsReleased_ = true;
  changed_.notify_all();
}

void FakeSession::ResumeInput() {
  std::lock_guard lock(mu_);
  inputResumed_ = true;
  changed_.notify_all();
}

void FakeSession::SetID(std::string id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
}

std::vector<FakeSession::Call> FakeSession::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t FakeSession::CountCalls(std::string_view op) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Call& c : calls_) n += c.op == op;
  return n;
}

// Counts from the start of the log, so earlier calls count too: with two "input" entries logged,
// waiting for 2 returns true at once.
bool FakeSession::WaitForCalls(std::string_view op, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const Call& c : calls_) count += c.op == op;
    return count >= n;
  });
}

std::vector<jsonvalue::StringMap> FakeSession::EnvironmentUpdates() const {
  std::lock_guard lock(mu_);
  return envUpdates_;
}

size_t FakeSession::InputsReceived() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

Result<protocol::ReceivedMessage> FakeSession::recv(const Context& ctx) {
  // Registered before taking the lock: on a done context it runs at once.
  auto wake = ctx.OnDone([this] {
    // Taking mu_ before notifying keeps the wake-up from falling between recv's check of
    // ctx.Done() and its wait, where it would be lost.
    std::lock_guard inner(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // The order of the checks matters: queued messages come first, even after the end or on a done
    // context, then the end, then cancellation. With two messages queued and the stream ended, two
    // calls return them and the third fails. endError_ is not cleared, so further calls fail the
    // same way.
    if (!out_.empty()) {
      protocol::ReceivedMessage m = std::move(out_.front());
      out_.pop_front();
      changed_.notify_all();
      return m;
    }
    if (ended_) return platform::Fail(endError_.value_or(client::EndOfStream()));
    if (ctx.Done()) return platform::Fail(Error::Wrap("client: operation aborted: ", *ctx.Err()));
    changed_.wait(lock);
  }
}

// Body of the consumer thread, which handles one message at a time until Receive fails or a held
// turn is cancelled. For a user message holdUntilInterrupt takes precedence, and replyToUser
// counts only when it is off. Other types are just counted and logged.
void FakeSession::consume(std::shared_ptr<client::InputQueue> input) {
  if (behaviour_.ignoreInput) {
    auto wake = consumerCtx_.OnDone([this] {
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    // inputResumed_ stays set, so a ResumeInput() made before the consumer gets here is not
    // missed.
    changed_.wait(lock, [&] { return inputResumed_ || consumerCtx_.Done(); });
  }
  for (;;) {
    auto m = input->Receive(consumerCtx_);
    if (!m) return;
    Object payload = protocol::EncodeOutboundMessage(*m, "");
    const std::string type = jsonvalue::TrimmedStringValue(payload.Get("type"));
    const std::string sid = jsonvalue::TrimmedStringValue(payload.Get("session_id"));
    {
      // Counted before it is logged, so once WaitForCalls("input", n) succeeds, InputsReceived()
      // is at least n.
      std::lock_guard lock(mu_);
      ++inputs_;
    }
    record("input", type);
    if (type != "user") continue;
    if (behaviour_.holdUntilInterrupt) {
      // The count is taken before the "working" message goes out. If a test interrupts as soon as
      // it sees that message, interrupts_ may go from 0 to 1 before the wait below begins, and the
      // wait still passes. Interrupts made before this point do not end the turn.
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = interrupts_;
      }
      Emit(Object{{"type", Value("assistant")},
                  {"session_id", Value(sid)},
                  {"message", Value(Object{{"role", Value("assistant")}, {"content", Value("working")}})}});
      auto wake = consumerCtx_.OnDone([this] {
        std::lock_guard inner(mu_);
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return interrupts_ != seen || consumerCtx_.Done(); });
      if (consumerCtx_.Done()) return;
      // Emit locks mu_, which is not recursive, so the lock must be given up first.
      lock.unlock();
      Emit(Object{{"type", Value("result")},
                  {"subtype", Value("error_during_execution")},
                  {"is_error", Value(true)},
                  {"result", Value("interrupted")},
                  {"session_id", Value(sid)}});
    } else if (behaviour_.replyToUser) {
      Emit(Object{{"type", Value("result")},
                  {"subtype", Value("success")},
                  {"is_error", Value(false)},
                  {"result", Value("ok")},
                  {"session_id", Value(sid)}});
    }
  }
}

Result<std::shared_ptr<client::Stream>> FakeSession::StreamInput(const Context&,
                                                                 std::shared_ptr<client::InputQueue> input) {
  record("StreamInput");
  if (behaviour_.streamInputError) return platform::Fail(*behaviour_.streamInputError);
  std::lock_guard lock(mu_);
  // Close sets closed_ under this same lock, so consumer_ no longer changes once closed_ is true
  // and Close can join it without the lock.
  if (closed_) return platform::Fail(client::ErrSessionClosed());
  // Only the first call to get here starts the consumer. A later one gets another stream on the
  // same queue.
  if (!consumer_.joinable()) consumer_ = std::thread([this, input] { consume(input); });
  return std::shared_ptr<client::Stream>(std::make_shared<FakeStream>(this));
}

std::string FakeSession::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

Result<void> FakeSession::Close(const Context&) {
  record("Close");
  {
    std::lock_guard lock(mu_);
    // A repeated Close is logged but returns at once, even while the first is still at work.
    if (closed_) return {};
    closed_ = true;
  }
  if (behaviour_.closeDelay.count() > 0) {
    std::this_thread::sleep_for(behaviour_.closeDelay);
    // Has to come before EndStream, after which Emit drops messages.
    Emit(Object{{"type", Value("system")}, {"subtype", Value("closed")}});
  }
  // Runs without mu_, which the consumer needs in order to finish. The stream ends only after the
  // join, so a reply the consumer is still emitting is queued ahead of the end.
  stopConsumer_();
  ReleaseInterrupts();
  if (consumer_.joinable()) consumer_.join();
  EndStream();
  return {};
}

Result<void> FakeSession::Interrupt(const Context& ctx) { return InterruptWithReason(ctx, ""); }

// Interrupt() lands here with an empty reason, so both are logged as "Interrupt". The count goes
// up before any blocking, so a held turn ends even while blockInterrupt keeps the caller waiting.
Result<void> FakeSession::InterruptWithReason(const Context&, std::string_view reason) {
  record("Interrupt", std::string(reason));
  std::unique_lock lock(mu_);
  ++interrupts_;
  changed_.notify_all();
  if (behaviour_.blockInterrupt) changed_.wait(lock, [&] { return interruptsReleased_; });
  return {};
}

Result<void> FakeSession::SetPermissionMode(const Context&, std::string_view mode) {
  record("SetPermissionMode", std::string(mode));
  return controlFailure(behaviour_, "SetPermissionMode");
}
Result<void> FakeSession::SetModel(const Context&, std::string_view model) {
  record("SetModel", std::string(model));
  return controlFailure(behaviour_, "SetModel");
}
Result<void> FakeSession::SetMaxThinkingTokens(const Context&, int64_t tokens) {
  record("SetMaxThinkingTokens", std::to_string(tokens));
  return controlFailure(behaviour_, "SetMaxThinkingTokens");
}

Result<void> FakeSession::UpdateEnvironment(const Context&, const jsonvalue::StringMap& env) {
  std::string arg;
  for (const auto& [k, v] : env) arg += k + "=" + v + ";";
  {
    // Stored before it is logged, so a test woken by WaitForCalls("UpdateEnvironment", 1) already
    // finds the entry in EnvironmentUpdates(). That holds even when the scripted error is returned
    // afterwards.
    std::lock_guard lock(mu_);
    envUpdates_.push_back(env);
  }
  record("UpdateEnvironment", arg);
  if (behaviour_.updateEnvironmentError) return platform::Fail(*behaviour_.updateEnvironmentError);
  return {};
}

Result<client::AutoDreamResult> FakeSession::TryAutoDream(const Context& ctx) {
  record("TryAutoDream");
  if (behaviour_.dreamUntilCancelled) {
    ctx.Wait();
    return platform::Fail(ctx.Err().value_or(platform::Canceled()));
  }
  client::AutoDreamResult r;
  r.Status = "skipped";
  r.Reason = "fake";
  r.SessionsReviewed = 2;
  r.NextCheckAtMS = 1700000000000;
  return r;
}

// ---- Control view: records each call with its arguments as "a|b|..." and
// answers with the scripted record, or the scripted error.

Result<client::ContextUsageResponse> FakeSession::ContextUsage(const Context&) {
  record("ContextUsage");
  if (auto r = controlFailure(behaviour_, "ContextUsage"); !r) return platform::Fail(r.error());
  return behaviour_.contextUsage;
}
Result<client::RewindFilesResult> FakeSession::RewindFiles(const Context&, std::string_view id, bool dryRun) {
  // For an id of "m1" the log shows "m1|dry" or "m1|real".
  record("RewindFiles", std::string(id) + (dryRun ? "|dry" : "|real"));
  if (auto r = controlFailure(behaviour_, "RewindFiles"); !r) return platform::Fail(r.error());
  return behaviour_.rewind;
}
Result<void> FakeSession::RemoveMessages(const Context&, const std::vector<std::string>& ids) {
  record("RemoveMessages", joined(ids));
  return controlFailure(behaviour_, "RemoveMessages");
}
Result<void> FakeSession::SeedReadState(const Context&, std::string_view path, int64_t mtime) {
  record("SeedReadState", std::string(path) + "|" + std::to_string(mtime));
  return controlFailure(behaviour_, "SeedReadState");
}
Result<void> FakeSession::StopTask(const Context&, std::string_view id) {
  record("StopTask", std::string(id));
  return controlFailure(behaviour_, "StopTask");
}
Result<void> FakeSession::SendTaskMessage(const Context&, std::string_view id, std::string_view message,
                                         std::string_view summary) {
  record("SendTaskMessage", std::string(id) + "|" + std::string(message) + "|" + std::string(summary));
  return controlFailure(behaviour_, "SendTaskMessage");
}
Result<void> FakeSession::ApplyFlagSettings(const Context&, const Object& settings) {
  record("ApplyFlagSettings", jsonvalue::Stringify(Value(settings)));
  return controlFailure(behaviour_, "ApplyFlagSettings");
}
Result<client::InitializationResult> FakeSession::InitializationResult(const Context&) {
  record("InitializationResult");
  if (auto r = controlFailure(behaviour_, "InitializationResult"); !r) return platform::Fail(r.error());
  // behaviour_ is const, so the record is copied before the ID is filled in. ID() locks mu_, which
  // record has released by now.
  client::InitializationResult out = behaviour_.initialization;
  if (out.SessionID.empty()) out.SessionID = ID();
  return out;
}
Result<Object> FakeSession::ControlSubagent(const Context&, std::string_view toolUseID, std::string_view operation,
                                            const Object& input) {
  record("ControlSubagent",
         std::string(toolUseID) + "|" + std::string(operation) + "|" + jsonvalue::Stringify(Value(input)));
  if (auto r = controlFailure(behaviour_, "ControlSubagent"); !r) return platform::Fail(r.error());
  return behaviour_.subagentReply;
}

// ---- MCP view: records each call and answers as the session client does.

Result<client::MCPStatusReport> FakeSession::Status(const Context&) {
  // Logged as "MCPStatus" and not under the method's own name, so that is the op to count or wait
  // for.
  record("MCPStatus");
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  return client::MCPStatusReport{behaviour_.mcpServers, behaviour_.mcpStatusRaw};
}

// Replaces the set of server names and reports the difference. With a and b in place and b and c
// given, Added is c and Removed is a. The new set is kept and logged even when mcpError then fails
// the call.
Result<mcp::SetServersResult> FakeSession::SetServers(const Context&, const client::MCPServerConfigs& servers) {
  std::vector<std::string> next;
  for (const auto& [name, config] : servers) next.push_back(name);
  std::string arg;
  for (const std::string& n : next) arg += (arg.empty() ? "" : ",") + n;
  mcp::SetServersResult r;
  {
    std::lock_guard lock(mu_);
    serverSets_.push_back(servers);
    std::vector<std::string> before;
    if (mcpNames_) {
      before = *mcpNames_;
    } else {
      for (const mcp::ServerStatus& s : behaviour_.mcpServers) before.push_back(s.Name);
      // std::set_difference needs sorted ranges, and a test may list the scripted servers in any
      // order.
      std::sort(before.begin(), before.end());
    }
    std::set_difference(next.begin(), next.end(), before.begin(), before.end(), std::back_inserter(r.Added));
    std::set_difference(before.begin(), before.end(), next.begin(), next.end(), std::back_inserter(r.Removed));
    // An empty set is stored as an empty list, not as a missing value, so the next call does not
    // fall back to the scripted servers.
    mcpNames_ = next;
  }
  record("SetServers", arg);
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  r.Raw = Object{{"added", Value::StringListOf(r.Added)}, {"removed", Value::StringListOf(r.Removed)}};
  return r;
}

std::vector<client::MCPServerConfigs> FakeSession::ServerSets() const {
  std::lock_guard lock(mu_);
  return serverSets_;
}

namespace {
Result<void> requireServerName(std::string_view server) {
  if (server.empty()) return platform::Fail("client: mcp server name is required");
  return {};
}
}  // namespace

Result<Object> FakeSession::Authenticate(const Context&, std::string_view server) {
  record("Authenticate", std::string(server));
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  // mcpError is checked first, so when it is set an empty name yields the scripted error and not
  // this one.
  if (auto r = requireServerName(server); !r) return platform::Fail(r.error());
  return Object{{"message", Value("MCP OAuth token is not available")}, {"status", Value("needs-auth")}};
}

Result<Object> FakeSession::ClearAuth(const Context&, std::string_view server) {
  record("ClearAuth", std::string(server));
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  return Object{{"cleared", Value(true)}};
}

Result<Object> FakeSession::SubmitOAuthCallbackURL(const Context&, std::string_view server, std::string_view url) {
  record("SubmitOAuthCallbackURL", std::string(server) + " " + std::string(url));
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  return Object{{"accepted", Value(false)},
                {"message", Value("MCP OAuth callback URL submission is not supported by the native SDK runtime")},
                {"status", Value("unsupported")}};
}

Result<void> FakeSession::Reconnect(const Context&, std::string_view server) {
  record("Reconnect", std::string(server));
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  return requireServerName(server);
}

Result<void> FakeSession::SetEnabled(const Context&, std::string_view server, bool enabled) {
  // Enabling a server named "files" is logged as "files=on", disabling it as "files=off".
  record("SetEnabled", std::string(server) + (enabled ? "=on" : "=off"));
  if (behaviour_.mcpError) return platform::Fail(*behaviour_.mcpError);
  return requireServerName(server);
}

client::SessionFactory FakeFactory::factory() {
  // Captures the factory by pointer, so the factory must outlive the returned function. The
  // options are stored and announced before the hold, which lets WaitForCreation see a held
  // creation. Waiting gives up mu_, so other methods stay usable meanwhile. fail_ is read after
  // the hold, so a FailWith made during it decides that creation too.
  return [this](const Context&, const client::Options& options) -> Result<std::shared_ptr<client::Session>> {
    std::unique_lock lock(mu_);
    created_.push_back(options);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (fail_) return platform::Fail(*fail_);
    session_ = std::make_shared<FakeSession>(behaviour_);
    ++made_;
    changed_.notify_all();
    return std::shared_ptr<client::Session>(session_);
  };
}

void FakeFactory::FailWith(Error err) {
  std::lock_guard lock(mu_);
  // Stays set, so creations keep failing from here on. No wake-up is needed because no wait
  // depends on fail_.
  fail_ = std::move(err);
}

// Null until a creation succeeds. The caller shares ownership, so the session lives on after the
// factory has made a newer one.
std::shared_ptr<FakeSession> FakeFactory::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::vector<client::Options> FakeFactory::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

void FakeFactory::HoldCreation() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeFactory::ReleaseCreation() {
  std::lock_guard lock(mu_);
  hold_ = false;
  changed_.notify_all();
}

bool FakeFactory::WaitForCreation(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return !created_.empty(); });
}

// The way to wait for a second session, since WaitForSession stays true from the first one on. A
// failed creation shows up in created() but does not count here.
bool FakeFactory::WaitForSessions(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return made_ >= n; });
}

bool FakeFactory::WaitForSession(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return session_ != nullptr; });
}

}  // namespace quarn::testing
