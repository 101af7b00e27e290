// The least control view and task events of a session, until their own
// operations land: interrupts, the permission-mode guard and status, and
// "not available" for the rest.

#include "agent/runtime/runtime.h"
#include "client/normalize.h"
#include "client/session_engine.h"
#include "platform/text/text.h"

namespace quarn::client {

using platform::Context;
using platform::Error;
using platform::Result;

namespace {

// Returned when the bypass is asked for and the stored launch flag is not set.
constexpr std::string_view kErrBypassNotAllowed =
    "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch";

// Builds a fresh error with the shared text for each refused operation.
Error notAvailable() { return Error(std::string(kErrNotAvailable)); }

// Each operation here fails at once without reading its arguments or touching the engine, so a
// refused call leaves options, provider and runtime as they were. Interrupts do not pass through
// this class; they are the free functions below.
class StubControl final : public SessionControl {
 public:
  explicit StubControl(SessionEngine& engine) : engine_(engine) {}

  Result<void> SetPermissionMode(const Context&, std::string_view) override { return platform::Fail(notAvailable()); }
  Result<void> SetModel(const Context&, std::string_view) override { return platform::Fail(notAvailable()); }
  Result<void> SetMaxThinkingTokens(const Context&, int64_t) override { return platform::Fail(notAvailable()); }
  Result<void> UpdateEnvironment(const Context&, const jsonvalue::StringMap&) override {
    return platform::Fail(notAvailable());
  }
  Result<ContextUsageResponse> ContextUsage(const Context&) override { return platform::Fail(notAvailable()); }
  Result<AutoDreamResult> TryAutoDream(const Context&) override { return platform::Fail(notAvailable()); }
  Result<RewindFilesResult> RewindFiles(const Context&, std::string_view, bool) override {
    return platform::Fail(notAvailable());
  }
  Result<void> RemoveMessages(const Context&, const std::vector<std::string>&) override {
    return platform::Fail(notAvailable());
  }
  Result<void> SeedReadState(const Context&, std::string_view, int64_t) override {
    return platform::Fail(notAvailable());
  }
  Result<void> StopTask(const Context&, std::string_view) override { return platform::Fail(notAvailable()); }
  Result<void> SendTaskMessage(const Context&, std::string_view, std::string_view, std::string_view) override {
    return platform::Fail(notAvailable());
  }
  Result<void> ApplyFlagSettings(const Context&, const jsonvalue::Object&) override {
    return platform::Fail(notAvailable());
  }
  Result<client::InitializationResult> InitializationResult(const Context&) override {
    return platform::Fail(notAvailable());
  }
  Result<jsonvalue::Object> ControlSubagent(const Context&, std::string_view, std::string_view,
                                            const jsonvalue::Object&) override {
    return platform::Fail(notAvailable());
  }

 private:
  // No method reads it; the attribute keeps the compiler from warning about an unused member.
  [[maybe_unused]] SessionEngine& engine_;
};

}  // namespace

std::unique_ptr<SessionControl> newSessionControl(SessionEngine& engine) {
  return std::make_unique<StubControl>(engine);
}

// Cancels with the cause "user-cancel" and reports success whatever state the session is in, so
// success does not show that a turn was running.
Result<void> interruptSession(SessionEngine& engine, const Context&) {
  engine.cancelAgentLoop(Error("user-cancel"));
  return {};
}

// A reason that trims to exactly "interrupt" is kept as the cause; other text is replaced by
// "user-cancel" and goes no further. " interrupt " therefore gives "interrupt", and "stop" gives
// "user-cancel".
Result<void> interruptSessionWithReason(SessionEngine& engine, const Context&, std::string_view reason) {
  engine.cancelAgentLoop(Error(platform::TrimSpace(reason) == "interrupt" ? "interrupt" : "user-cancel"));
  return {};
}

// Leaves the configuration as the engine's start built it.
void installTaskHandlers(SessionEngine&, runtime::Config&) {}

// Reports success without sending anything, so callers carry on as if the event had gone out.
Result<void> emitSessionStateChanged(SessionEngine&, std::string_view, std::string_view) { return {}; }

Result<void> emitFilesPersisted(SessionEngine&, const Context&, std::string_view) { return {}; }

// Trims, maps blank to "default" and spells the bypass one way. Other text passes through trimmed
// and unchecked against the known modes: "plan " gives "plan".
Result<std::string> guardPermissionMode(const Options& options, std::string_view mode) {
  std::string trimmed = platform::TrimSpace(mode);
  if (trimmed.empty()) return std::string("default");
  if (!isBypassPermissionsMode(trimmed)) return trimmed;
  // Tested after the spelling check, so the flag matters for the bypass alone; other modes do not
  // depend on it.
  if (!options.Runtime.AllowDangerouslySkipPermissions) return platform::Fail(std::string(kErrBypassNotAllowed));
  return std::string("bypassPermissions");
}

// Success with no change to the provider or the options.
Result<void> applyProviderModelControl(SessionEngine&, std::string_view) { return {}; }

// Builds the status from the runtime and sends it through the engine's emitMessage, which drops it
// quietly once the session's streams have ended. Without a runtime there is nothing to build it
// with, and the call succeeds.
Result<void> emitPermissionModeStatus(SessionEngine& engine, std::string_view mode) {
  auto rt = engine.runtime();
  if (!rt) return {};
  auto status = rt->NewStatusMessage(engine.currentSessionID(), mode);
  if (!status) return platform::Fail(Error::Wrap("client: emit permission mode status failed: ", status.error()));
  // Building and sending share one prefix, so the wrapped cause is what tells the two failures
  // apart.
  if (auto emitted = engine.emitMessage(*status); !emitted) {
    return platform::Fail(Error::Wrap("client: emit permission mode status failed: ", emitted.error()));
  }
  return {};
}

}  // namespace quarn::client
