/*
 * Carries out control requests on a live session: permission mode, model, thinking tokens,
 * environment, conversation edits, file rewinds and status reports. Most requests enter through
 * SessionControlView, which refuses them while the engine is inactive and then passes them to free
 * functions that take plain options or a runtime. Options and runtime hold overlapping settings,
 * so a model or mode change is stored in the options first and then applied to the runtime if
 * there is one. Provider rebuilds and status messages follow once the options lock is free, since
 * a rebuild takes that lock again.
 */
#include "client/session_control.h"

#include <set>
#include <utility>

#include "agent/runtime/commands.h"
#include "agent/runtime/context_usage.h"
#include "agent/runtime/runtime.h"
#include "client/normalize.h"
#include "client/provider.h"
#include "client/session_engine.h"
#include "platform/text/text.h"
#include "quarn/client/session.h"
#include "quarn/permission/permission.h"
#include "session/store.h"
#include "tool/interrupt.h"

namespace quarn::client {
namespace {

constexpr std::string_view kEnvAPIProviderName = "QUARN_API_PROVIDER";
constexpr std::string_view kEnvModelProviderName = "QUARN_MODEL_PROVIDER";

// Variables whose presence in an update re-derives the model, and the
// fallback model.
constexpr std::string_view kModelUpdateKeys[] = {kEnvAPIProviderName, kEnvModelProviderName, "DIREDIZAR_MODEL",
                                                 "OPENAI_MODEL",      "QUARN_MODEL",         "MODEL"};
// The two provider variables stand in both lists, so an update that names either of them raises
// the model flag and the fallback flag together.
constexpr std::string_view kFallbackUpdateKeys[] = {kEnvAPIProviderName, kEnvModelProviderName,
                                                    "DIREDIZAR_FALLBACK_MODEL", "OPENAI_FALLBACK_MODEL",
                                                    "QUARN_FALLBACK_MODEL"};

// Presence alone counts, not the value: a variable set to an empty string still matches. N is
// deduced from the array, so a key added to a list is tested without another change.
template <size_t N>
bool namesAny(const jsonvalue::StringMap& updates, const std::string_view (&keys)[N]) {
  for (std::string_view key : keys) {
    if (updates.contains(key)) return true;
  }
  return false;
}

}  // namespace

// The comparison is exact after trimming: " interrupt " gives the submit interrupt, while
// "Interrupt" or "interrupt now" gives "user-cancel".
platform::Error interruptCause(std::string_view reason) {
  if (platform::TrimSpaceView(reason) == "interrupt") return tool::SubmitInterrupt();
  return platform::Error("user-cancel");
}

// Pure check that returns the mode to store and leaves the options alone. The order matters: blank
// input is settled before ParseMode sees it, and the bypass test runs on a mode that is already
// known. With the bypass allowed, " bypassPermissions " comes back as "bypassPermissions"; without
// it the same input is an error.
platform::Result<std::string> guardPermissionMode(const Options& options, std::string_view mode) {
  std::string trimmed = platform::TrimSpace(mode);
  if (trimmed.empty()) return std::string(permission::kModeDefault);
  // An unknown mode leaves the session's mode as it was.
  if (auto known = permission::ParseMode(trimmed); !known) return platform::Fail(known.error());
  // The runtime trims a mode and the executor bypasses in any letter case,
  // so every spelling of the bypass meets the guard and is stored as one.
  if (!isBypassPermissionsMode(trimmed)) return trimmed;
  if (!options.allowsDangerouslySkipPermissions()) {
    return platform::Fail(std::string(kErrBypassNeedsLaunchPermission));
  }
  return std::string(permission::kModeBypassPermissions);
}

// The guard runs on the same options record that is then written, so the caller must hold that
// record still for the whole call; changeSessionPermissionMode does so by calling this inside
// updateOptions.
platform::Result<std::string> storePermissionMode(Options& options, std::string_view mode) {
  auto guarded = guardPermissionMode(options, mode);
  if (!guarded) return guarded;
  options.Runtime.PermissionMode = *guarded;
  // Set after the guard has passed, so this flag cannot grant a bypass by itself. Moving to
  // another mode later does not clear it.
  if (*guarded == permission::kModeBypassPermissions) options.Runtime.AllowDangerouslySkipPermissions = true;
  return guarded;
}

// Builds the status, records it in the runtime, then emits it. A message that could not be
// recorded is not emitted. Failures of the first two steps get the prefix below; an error from
// Emit is returned as it came.
platform::Result<void> emitPermissionModeStatus(const SessionOutlet& outlet, std::string_view mode) {
  if (!outlet.Runtime) return {};
  auto failed = [](const platform::Error& cause) {
    return platform::Fail(platform::Error::Wrap("client: emit permission mode status failed: ", cause));
  };
  auto message = outlet.Runtime->systemMessages().NewStatusMessage(outlet.SessionID, mode);
  if (!message) return failed(message.error());
  if (auto recorded = outlet.Runtime->RecordLocalMessage(*message); !recorded) return failed(recorded.error());
  // An outlet without an emitter still counts as success, because the status has been recorded by
  // then.
  return outlet.Emit ? outlet.Emit(*message) : platform::Result<void>();
}

// Changes the options and leaves the rebuild to the caller, who must do it when the result is
// true; until then the running client still uses the old model.
bool providerModelChange(Options& options, std::string_view model) {
  if (options.Provider) {
    auto withModel = openAIProviderWithModel(*options.Provider, model);
    // A null result means the provider takes no model this way, so the options stay untouched and
    // no rebuild is asked for.
    if (!withModel) return false;
    options.Provider = std::move(withModel);
    return true;
  }
  // The default provider is derived from the environment, not stored in the options, so the model
  // has to travel through the environment. For model "m1" the next line stores OPENAI_MODEL=m1,
  // which the following rebuild reads.
  if (!providerRuntimeModelOverridesRequest(*defaultProvider(options.Env), options.Env)) return false;
  options.Env["OPENAI_MODEL"] = std::string(model);
  return true;
}

// An update of "MODEL" gives {true, false}, one of "OPENAI_FALLBACK_MODEL" gives {false, true},
// one of "QUARN_API_PROVIDER" gives {true, true}, and an unlisted name gives {false, false}.
EnvironmentUpdateFlags hasEnvironmentUpdate(const jsonvalue::StringMap& updates) {
  return {.Model = namesAny(updates, kModelUpdateKeys), .Fallback = namesAny(updates, kFallbackUpdateKeys)};
}

// Works in place on the options and undoes its work from a full copy on failure. The sequence is
// environment, derived models, provider, runtime: later steps read what earlier ones wrote, and
// the runtime comes after the rebuild so that a provider that cannot be built leaves it untouched.
platform::Result<void> updateEnvironment(Options& options, const jsonvalue::StringMap& updates,
                                         runtime::Runtime* rt, const ProviderRebuild& rebuild) {
  if (updates.empty()) return {};
  // Taken before the first write. Restoring single keys would not be enough, since the model
  // defaults and RepositoryEnv change as well.
  Options previous = options;
  for (const auto& [key, value] : updates) {
    options.Env[key] = value;
    options.RepositoryEnv.erase(key);  // the host's value wins for every command
  }
  EnvironmentUpdateFlags flags = hasEnvironmentUpdate(updates);
  // Must follow the loop, because the defaults are derived from the merged environment, and
  // precede the rebuild, which needs the resulting models.
  applyProviderModelDefaults(options, flags.Model, flags.Fallback);
  if (auto rebuilt = rebuild(options); !rebuilt) {
    // With the engine's rebuild, the client in use is replaced only after a successful build, so
    // restoring the options is enough here.
    options = std::move(previous);
    return rebuilt;
  }
  if (!rt) return {};
  if (auto updated = rt->UpdateEnvironment(updates); !updated) {
    options = std::move(previous);
    // By now the provider has been built from the new environment, so it is built again from the
    // restored options. The caller gets the runtime's error; a second failure here would only hide
    // the first cause.
    platform::IgnoreResult(rebuild(options));
    return updated;
  }
  // Resolved from the merged environment and applied even when neither flag was raised, so the
  // runtime's selection agrees with the options after the update.
  ModelSelection selection = resolveRuntimeModelSelection(options.Model, options.Env);
  rt->ApplyPersistentModelSelection(selection.Model, selection.PlanModel);
  return {};
}

ContextUsageResponse contextUsageResponse(const runtime::ContextUsageReport& report) {
  ContextUsageResponse r;
  r.Categories = report.Categories;
  r.TotalTokens = report.TotalTokens;
  r.MaxTokens = report.MaxTokens;
  r.RawMaxTokens = report.RawMaxTokens;
  r.Percentage = report.Percentage;
  r.Model = report.Model;
  r.IsAutoCompactEnabled = report.IsAutoCompactEnabled;
  r.AutoCompactThreshold = report.AutoCompactThreshold;
  r.MemoryFiles = report.MemoryFiles;
  r.MCPTools = report.MCPTools;
  r.Agents = report.Agents;
  r.DeferredBuiltinTools = report.DeferredBuiltinTools;
  r.SystemTools = report.SystemTools;
  r.SystemPromptSections = report.SystemPromptSections;
  r.GridRows = report.GridRows;
  r.SlashCommands = report.SlashCommands;
  // A missing or empty usage object leaves APIUsage unset, which lets a reader tell "no usage
  // reported" from a usage of zero tokens.
  if (report.APIUsage && !report.APIUsage->empty()) {
    const jsonvalue::Object& usage = *report.APIUsage;
    r.APIUsage = ContextUsageAPIUsage{
        .InputTokens = jsonvalue::IntValueLenient(usage.Get("input_tokens")),
        .OutputTokens = jsonvalue::IntValueLenient(usage.Get("output_tokens")),
        .CacheCreationInputTokens = jsonvalue::IntValueLenient(usage.Get("cache_creation_input_tokens")),
        .CacheReadInputTokens = jsonvalue::IntValueLenient(usage.Get("cache_read_input_tokens"))};
  }
  return r;
}

// The returned Result holds a value on every path, so callers must read Status and Reason to learn
// whether the pass did its work.
platform::Result<AutoDreamResult> runtimeTryAutoDream(const platform::Context& ctx, runtime::Runtime& rt) {
  // A failed attempt is an answer too; its error is in the session's log.
  auto [outcome, err] = rt.memoryJobs().TryAutoDream(ctx);
  return AutoDreamResult{.Status = std::move(outcome.Status),
                         .Reason = std::move(outcome.Reason),
                         .SessionsReviewed = outcome.SessionsReviewed,
                         .NextCheckAtMS = outcome.NextCheckAtMS,
                         .Summary = std::move(outcome.Summary),
                         .WrittenPaths = std::move(outcome.WrittenPaths)};
}

// Two kinds of failure leave here. A missing runtime or snapshot is a successful Result whose
// Error field has text; an error from TryRewindFiles itself becomes a failed Result. Callers need
// to check both.
platform::Result<RewindFilesResult> rewindFiles(runtime::Runtime* rt, std::string_view userMessageID, bool dryRun) {
  if (rt == nullptr) return RewindFilesResult{.Error = std::string(kFileHistorySnapshotNotFound)};
  auto outcome = rt->TryRewindFiles(userMessageID, dryRun);
  if (!outcome) return std::unexpected(outcome.error());
  // A more specific text wins over the general one: not found with Error "x" falls through and
  // returns "x", while not found with no text returns the snapshot message.
  if (!outcome->Found && outcome->Result.Error.empty()) {
    return RewindFilesResult{.Error = std::string(kFileHistorySnapshotNotFound)};
  }
  const session::RewindResult& r = outcome->Result;
  return RewindFilesResult{.CanRewind = r.CanRewind,
                           .Error = r.Error,
                           .FilesChanged = r.FilesChanged,
                           .Insertions = r.Insertions,
                           .Deletions = r.Deletions};
}

// For example {" a ", "", "b", "a"} becomes {"a", "b"}. The set answers whether an id was seen,
// and the vector keeps the order, which the sorted set would lose.
std::vector<std::string> normalizeMessageUUIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    std::string trimmed = platform::TrimSpace(id);
    // The set stores its own copy of the id, which is what allows the next line to move the string
    // into the output.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// The ids are checked before the runtime, so a request without a usable id gets the uuid error
// even when there is no runtime.
platform::Result<void> removeMessages(runtime::Runtime* rt, const std::vector<std::string>& ids) {
  std::vector<std::string> uuids = normalizeMessageUUIDs(ids);
  if (uuids.empty()) return platform::Fail(std::string(kErrMessageUUIDRequired));
  if (!rt) return platform::Fail(ErrSessionClosed());
  auto state = rt->ConversationState();
  // Without a conversation state there is nothing to remove, and the call succeeds.
  if (!state) return {};
  return state->RemoveMessagesByUUIDs(uuids);
}

// A blank path is reported before a missing runtime. The path is passed on untrimmed, since spaces
// can be part of a file name.
platform::Result<void> seedReadState(runtime::Runtime* rt, std::string_view path, int64_t mtimeMs) {
  if (platform::IsBlank(path)) return platform::Fail(std::string(kErrPathRequired));
  if (!rt) return platform::Fail(ErrSessionClosed());
  return rt->SeedReadState(path, mtimeMs);
}

// Joins three sources: the runtime's server info, its configuration snapshot and the session's
// options. The caller supplies the session id, and nothing is written back.
InitializationResult initializationResult(runtime::Runtime& rt, const Options& options,
                                          std::string_view sessionID) {
  runtime::ServerInfoResult info = rt.ServerInfo();
  InitializationResult r;
  r.Model = platform::TrimSpace(rt.ConfigSnapshot().Model.EffectiveModel());
  AccountInfo account = providerAccountInfo(options);
  // Account stays unset when these four fields are empty, instead of being sent as an empty
  // record.
  if (!account.APIProvider.empty() || !account.APIKeySource.empty() || !account.Organization.empty() ||
      !account.TokenSource.empty()) {
    r.Account = account;
  }
  // The list holds the effective model or nothing; a blank model gives an empty list, not an entry
  // with an empty id.
  if (!r.Model.empty()) {
    r.Models.push_back({.ID = r.Model, .Name = r.Model, .DisplayName = r.Model, .Vendor = account.APIProvider});
  }
  r.SessionID = std::string(sessionID);
  r.CWD = options.CWD;
  // The stored mode, or "default" when none is stored, is what the runtime is given when asked for
  // its current mode.
  std::string mode = options.Runtime.PermissionMode.empty() ? std::string(permission::kModeDefault)
                                                            : options.Runtime.PermissionMode;
  r.PermissionMode = rt.CurrentPermissionMode(mode);
  for (const auto& command : info.Commands) {
    std::string name = platform::TrimSpace(command.Name);
    // Commands with a blank name and those the SDK cannot dispatch are left out, so a client is
    // not offered a command it could not send.
    if (name.empty() || !runtime::IsSDKDispatchableSlashCommand(command)) continue;
    r.Commands.push_back({.Name = std::move(name),
                          .Description = command.Description,
                          .ArgumentHint = command.ArgumentHint,
                          .Raw = jsonvalue::CloneMap(command.Raw)});
  }
  for (const auto& agent : info.Agents) {
    r.Agents.push_back({.Name = agent.Name,
                        .Description = agent.Description,
                        .Prompt = agent.Prompt,
                        .Model = agent.Model,
                        .Raw = jsonvalue::CloneMap(agent.Raw)});
  }
  r.AvailableOutputStyles = {"default"};
  r.FastModeState = rt.fastMode().FastModeState();
  return r;
}

namespace {

using platform::Context;
using platform::Result;

platform::Error closed() { return ErrSessionClosed(); }

// The control view: every call goes to the engine as it is at the time of
// the call. Operations that only change the options need an active session;
// the others need its runtime too.
class SessionControlView final : public SessionControl {
 public:
  // Holds a plain reference: the view must not outlive its engine. The engine creates it in its
  // constructor and keeps it as a member.
  explicit SessionControlView(SessionEngine& engine) : engine_(engine) {}

  Result<void> SetPermissionMode(const Context&, std::string_view mode) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    return changeSessionPermissionMode(engine_, mode);
  }

  Result<void> SetModel(const Context&, std::string_view model) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    return changeSessionModel(engine_, model);
  }

  Result<void> SetMaxThinkingTokens(const Context&, int64_t tokens) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    // Only the stored options change; the runtime is not called.
    engine_.updateOptions([&](Options& o) { o.Runtime.MaxThinkingTokens = tokens; });
    return {};
  }

  Result<void> UpdateEnvironment(const Context&, const jsonvalue::StringMap& updates) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    if (updates.empty()) return {};
    // The provider is built from the stored options, so each candidate is
    // stored before its rebuild; the final record (restored on failure) is
    // stored last.
    Options working = engine_.options();
    auto rebuild = [this](const Options& candidate) {
      engine_.replaceOptions(candidate);
      return engine_.rebuildProvider();
    };
    // The temporary shared_ptr lives until the end of this full expression, so the raw pointer
    // stays valid during the call even if the engine swaps its runtime meanwhile. The other calls
    // that pass runtime().get() rely on the same rule.
    auto updated = updateEnvironment(working, updates, engine_.runtime().get(), rebuild);
    engine_.replaceOptions(std::move(working));
    return updated;
  }

  Result<ContextUsageResponse> ContextUsage(const Context&) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    return contextUsageResponse(rt->contextUsage().ContextUsage(engine_.options().Runtime.PermissionMode));
  }

  Result<AutoDreamResult> TryAutoDream(const Context& ctx) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    return runtimeTryAutoDream(ctx, *rt);
  }

  // An active engine is required, but a null runtime is passed on, as rewindFiles has its own
  // answer for it.
  Result<RewindFilesResult> RewindFiles(const Context&, std::string_view userMessageID, bool dryRun) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    return rewindFiles(engine_.runtime().get(), userMessageID, dryRun);
  }

  Result<void> RemoveMessages(const Context&, const std::vector<std::string>& ids) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    return removeMessages(engine_.runtime().get(), ids);
  }

  Result<void> SeedReadState(const Context&, std::string_view path, int64_t mtime) override {
    if (!engine_.isActive()) return platform::Fail(closed());
    return seedReadState(engine_.runtime().get(), path, mtime);
  }

  // No activity check here: the outlet carries the Active flag to stopTask, and SendTaskMessage
  // works the same way.
  Result<void> StopTask(const Context& ctx, std::string_view taskID) override {
    return stopTask(ctx, controlOutlet(), taskID);
  }

  Result<void> SendTaskMessage(const Context&, std::string_view taskID, std::string_view message,
                               std::string_view summary) override {
    return sendTaskMessage(controlOutlet(), taskID, message, summary);
  }

  Result<void> ApplyFlagSettings(const Context&, const jsonvalue::Object& settings) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    // The runtime gets its own copy, so it does not share the caller's settings object.
    return rt->ApplyFlagSettings(jsonvalue::CloneMapPreserveTypedSlices(settings));
  }

  Result<std::vector<std::pair<std::string, jsonvalue::Object>>> LastGoodSettingsFiles(const Context&) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    return rt->sessionPermissions().LastGoodSettingsFiles();
  }

  // The return type needs its namespace, because inside this class the plain name means the
  // method.
  Result<client::InitializationResult> InitializationResult(const Context&) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    return initializationResult(*rt, engine_.options(), engine_.currentSessionID());
  }

  Result<jsonvalue::Object> ControlSubagent(const Context& ctx, std::string_view toolUseID,
                                            std::string_view operation, const jsonvalue::Object& input) override {
    auto rt = activeRuntime();
    if (!rt) return platform::Fail(closed());
    return rt->ControlSubagent(ctx, toolUseID, operation, input);
  }

 private:
  // Null stands for both an inactive session and a missing runtime, so callers test once. The
  // shared_ptr they hold keeps the runtime object alive for the rest of the call.
  std::shared_ptr<runtime::Runtime> activeRuntime() {
    return engine_.isActive() ? engine_.runtime() : nullptr;
  }
  SessionOutlet controlOutlet() {
    SessionOutlet outlet = engineOutlet(engine_);
    outlet.Active = engine_.isActive();
    return outlet;
  }

  SessionEngine& engine_;
};

}  // namespace

std::unique_ptr<SessionControl> newSessionControl(SessionEngine& engine) {
  return std::make_unique<SessionControlView>(engine);
}

Result<void> interruptSession(SessionEngine& engine, const Context& ctx) {
  return interruptSessionWithReason(engine, ctx, "");
}

// Refused on an inactive session. The cause given to cancelAgentLoop is what tells a submit
// interrupt from an ordinary cancel.
Result<void> interruptSessionWithReason(SessionEngine& engine, const Context&, std::string_view reason) {
  if (!engine.isActive()) return platform::Fail(closed());
  engine.cancelAgentLoop(interruptCause(reason));
  return {};
}

// Takes effect in four steps: resolve the name against the environment, store it, apply it to the
// runtime, then point the provider at it. There is no activity check; SetModel makes it before
// calling.
Result<void> changeSessionModel(SessionEngine& engine, std::string_view model) {
  ModelSelection selection = resolveRuntimeModelSelection(model, engine.options().Env);
  engine.updateOptions([&](Options& o) { o.Model = selection.Model; });
  if (auto rt = engine.runtime()) rt->ApplyPersistentModelSelection(selection.Model, selection.PlanModel);
  bool rebuild = false;
  // The answer leaves the callback through a local because updateOptions returns nothing. The
  // rebuild waits until after this call: it reads the options under the same lock, which is not
  // recursive, so rebuilding inside the callback would deadlock.
  engine.updateOptions([&](Options& o) { rebuild = providerModelChange(o, selection.Model); });
  return rebuild ? engine.rebuildProvider() : Result<void>();
}

Result<void> changeSessionPermissionMode(SessionEngine& engine, std::string_view mode) {
  // Guarded and stored in one step, so a concurrent change cannot slip a
  // mode past the guard.
  Result<std::string> stored;
  engine.updateOptions([&](Options& o) { stored = storePermissionMode(o, mode); });
  // A refused mode stops here, so neither the runtime nor the message stream sees it.
  if (!stored) return platform::Fail(stored.error());
  auto rt = engine.runtime();
  // Without a runtime the change still succeeds: the mode stays in the options, from which a later
  // start configures its runtime.
  if (!rt) return {};
  // Applied before the status goes out, so a reader of the status finds the runtime already in the
  // new mode.
  rt->ApplyPermissionMode(*stored);
  return emitPermissionModeStatus(engineOutlet(engine), *stored);
}

}  // namespace quarn::client
