#pragma once

// The steps behind the control view of a session: each keeps the session's
// options in step and calls the agent runtime. The options are the live
// configuration the next turn reads; the caller guards them, and nothing
// here holds them across an emission.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/session_tasks.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/client/results.h"

namespace quarn::platform {
class Context;
}
namespace quarn::runtime {
class Runtime;
struct ContextUsageReport;
}

namespace quarn::client {

inline constexpr std::string_view kErrBypassNeedsLaunchPermission =
    "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch";
inline constexpr std::string_view kErrPathRequired = "client: path is required";
inline constexpr std::string_view kErrMessageUUIDRequired = "client: message uuid is required";
inline constexpr std::string_view kFileHistorySnapshotNotFound = "file history snapshot not found";

// Rebuilds the session's provider from |options|.
using ProviderRebuild = std::function<platform::Result<void>(const Options& options)>;

// The cancellation cause of an interrupt: the submit interrupt (text
// "interrupt", the one sentinel that the loop and the scheduler test for)
// when the trimmed reason is exactly "interrupt", "user-cancel" otherwise.
platform::Error interruptCause(std::string_view reason);

// The mode a permission change may store: trimmed, "default" when blank,
// and "bypassPermissions" in any letter case spelled so. The bypass is
// refused unless the session was launched allowing it. The control and the
// "set_permission_mode" short circuit both pass through it.
platform::Result<std::string> guardPermissionMode(const Options& options, std::string_view mode);
// The guarded mode stored in |options| (a bypass also keeps the launch
// permission); a refusal changes nothing.
platform::Result<std::string> storePermissionMode(Options& options, std::string_view mode);
// The "permission_mode_changed" status: built, recorded, emitted. Nothing
// without a runtime.
platform::Result<void> emitPermissionModeStatus(const SessionOutlet& outlet, std::string_view mode);

// Points the options' provider at |model| where the provider carries a
// model of its own: an OpenAI provider of the options gets it; without a
// provider, a default one that reads "OPENAI_MODEL" gets it there; other
// providers stay. True when the provider must be rebuilt.
bool providerModelChange(Options& options, std::string_view model);

// Whether |updates| names a model variable, and a fallback-model variable.
struct EnvironmentUpdateFlags {
  bool Model = false;
  bool Fallback = false;
};
EnvironmentUpdateFlags hasEnvironmentUpdate(const jsonvalue::StringMap& updates);
// Writes |updates| over the options' environment, re-derives the models,
// rebuilds the provider and hands |updates| to the runtime. Any failure
// restores the whole options record.
platform::Result<void> updateEnvironment(Options& options, const jsonvalue::StringMap& updates,
                                         runtime::Runtime* rt, const ProviderRebuild& rebuild);

// Every field of the report but its measured request; the API usage only
// when its object has a key.
ContextUsageResponse contextUsageResponse(const runtime::ContextUsageReport& report);
// The runtime's memory-consolidation pass.
platform::Result<AutoDreamResult> runtimeTryAutoDream(const platform::Context& ctx, runtime::Runtime& rt);

// Without a runtime or a snapshot: Error "file history snapshot not found".
platform::Result<RewindFilesResult> rewindFiles(runtime::Runtime* rt, std::string_view userMessageID,
                                                bool dryRun);

// Trimmed, blanks dropped, repeats dropped keeping the first, in order.
std::vector<std::string> normalizeMessageUUIDs(const std::vector<std::string>& ids);
platform::Result<void> removeMessages(runtime::Runtime* rt, const std::vector<std::string>& ids);
platform::Result<void> seedReadState(runtime::Runtime* rt, std::string_view path, int64_t mtimeMs);

// The session summary of the initialize answer.
InitializationResult initializationResult(runtime::Runtime& rt, const Options& options,
                                          std::string_view sessionID);

}  // namespace quarn::client
