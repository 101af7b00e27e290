// Selecting, running and merging the session's command hooks.

#include "tool/executor/command_hooks.h"

#include "config/env/env.h"
#include "config/settings/settings.h"
#include "permission/updates_record.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/matching.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/runtime.h"  // PermissionContext

namespace quarn::executor {

namespace {

// Whichever text wins comes back trimmed, and two blank ones give an empty string. With "  " and
// "FileChanged" the result is "FileChanged".
std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string_view t = platform::TrimSpaceView(a);
  return std::string(t.empty() ? platform::TrimSpaceView(b) : t);
}

// Reduces the reported action to the three words that hooks are shown. Matching is case-sensitive
// after trimming, so " create " becomes "add", while "Delete" and an empty action both become
// "change".
std::string fileChangeAction(std::string_view raw) {
  std::string_view action = platform::TrimSpaceView(raw);
  if (action == "add" || action == "create") return "add";
  if (action == "remove" || action == "unlink" || action == "delete") return "unlink";
  return "change";
}

}  // namespace

// An unset variable counts as false. matchingCommandHooks asks this before anything else, so both
// run paths are switched off at one point while the registered hooks stay in place.
bool simpleModeHooksDisabled() {
  auto v = platform::Getenv(kSimpleEnv);
  return v && env::Truthy(*v);
}

// Builds a fresh response with its action trimmed, so the outcome RunCommandHooks returns does not
// depend on the merged record it came from.
std::optional<protocol::ElicitationResponse> cloneElicitationResponse(
    const std::optional<protocol::ElicitationResponse>& response) {
  if (!response) return std::nullopt;
  return protocol::ElicitationResponse{platform::TrimSpace(response->Action),
                                       jsonvalue::CloneMapShallowIfNonEmpty(response->Content)};
}

// A repository's hook may refuse, ask or stop, but its "allow" (and its
// acceptance of an elicitation) never stands in for the user's or the
// host's answer: the question goes on as if it had not answered.
void dropRepositoryAllowance(std::string_view event, const jsonvalue::Object& command,
                             hooks::CommandResult& result) {
  // The mark sits on the command's own object and counts only as a boolean true. A command without
  // it, or with the string "true", keeps its whole result.
  const jsonvalue::Value& mark = command.Get(settings::kHookFromRepositoryKey);
  if (!mark.IsBool() || !mark.AsBool()) return;
  if (result.PermissionDecision &&
      platform::TrimSpaceView(result.PermissionDecision->Behavior) == permission::kBehaviorAllow) {
    // Emptying the optional matters for the merge: runCommandHooksWithExtra copies only decisions
    // that are set, so a "deny" from an earlier hook survives a later repository hook's "allow".
    result.PermissionDecision.reset();
    // What the allowing answer would have run instead.
    if (event == "PermissionRequest") result.UpdatedInput = jsonvalue::Object();
  }
  // Only an acceptance is taken away; a response with another action stays and is merged as usual.
  if (result.ElicitationResponse && platform::TrimSpaceView(result.ElicitationResponse->Action) == "accept") {
    result.ElicitationResponse.reset();
  }
}

// Folds in one entry and must be called in hook order, because some fields append, some keep the
// first value and some take the last. It leaves UpdatedInput, PermissionDecision, Retry and
// UpdatedMCPToolOutput alone; runCommandHooksWithExtra merges those itself, and RunCommandHooks
// does not carry them.
void mergeOutcome(hooks::CommandResult& into, const hooks::CommandResult& entry) {
  into.Messages.insert(into.Messages.end(), entry.Messages.begin(), entry.Messages.end());
  // The first blocking error stands: entries with "A" and then "B" leave "A".
  if (into.BlockingError.empty()) into.BlockingError = entry.BlockingError;
  // The list and the single text are kept in step, with the single text equal to the newest list
  // item. An entry with the list "a", "b" followed by one with only the single text "c" gives "a",
  // "b", "c" and the single text "c". When an entry has both, its list wins, so its single text is
  // not added twice.
  if (!entry.AdditionalContexts.empty()) {
    into.AdditionalContexts.insert(into.AdditionalContexts.end(), entry.AdditionalContexts.begin(),
                                   entry.AdditionalContexts.end());
    into.AdditionalContext = entry.AdditionalContexts.back();
  } else if (!entry.AdditionalContext.empty()) {
    into.AdditionalContext = entry.AdditionalContext;
    into.AdditionalContexts.push_back(entry.AdditionalContext);
  }
  // Once set, the flag is not cleared by later entries. The reason comes from the latest entry
  // that stopped; a reason on an entry that did not stop is ignored.
  if (entry.PreventContinuation) {
    into.PreventContinuation = true;
    into.StopReason = entry.StopReason;
  }
  // For this field and the next the last value wins, but an entry that has none does not erase an
  // earlier one.
  if (!entry.InitialUserMessage.empty()) into.InitialUserMessage = entry.InitialUserMessage;
  if (entry.ElicitationResponse) into.ElicitationResponse = entry.ElicitationResponse;
  into.Outputs.insert(into.Outputs.end(), entry.Outputs.begin(), entry.Outputs.end());
  into.WatchPaths.insert(into.WatchPaths.end(), entry.WatchPaths.begin(), entry.WatchPaths.end());
}

// The guard is held while the runner matches and is released on return. The caller then works from
// its own list of matches, so hooks run without the lock and removeSessionCommandHook can take it
// again in the middle of a run.
std::vector<hooks::MatchedCommand> CommandHooks::matchingCommandHooks(std::string_view event,
                                                                 std::string_view match,
                                                                 const jsonvalue::Object& input) {
  if (simpleModeHooksDisabled()) return {};
  auto sessionHooks = sessionHooks_.lock();
  auto it = sessionHooks->find(event);
  if (it == sessionHooks->end() || it->second.empty()) return {};
  return deps_.Runner->MatchCommands(event, match, input, it->second);
}

// Built anew for each hook, so a directory or environment that changes between two hooks of one
// event reaches the second. Both callbacks in deps_ must be set, since calling an empty
// std::function throws.
hooks::ExecutorConfig CommandHooks::commandHookExecutor() const {
  hooks::ExecutorConfig c;
  c.AsyncCommandHandler = deps_.Config.AsyncCommandHandler;
  c.CallbackRunner = deps_.Config.CallbackRunner;
  c.ConfigDir = deps_.ConfigDir;
  c.Environment = deps_.Environment().value_or(env::Map{});
  c.EvaluationRunner = deps_.Config.EvaluationRunner;
  c.HTTPAllowedEnvVars = deps_.Config.HTTPAllowedEnvVars;
  c.HTTPAllowedEnvVarsSet = deps_.Config.HTTPAllowedEnvVarsSet;
  c.HTTPAllowedURLs = deps_.Config.HTTPAllowedURLs;
  c.HTTPAllowedURLsSet = deps_.Config.HTTPAllowedURLsSet;
  c.IncludeEvents = deps_.Config.IncludeEvents;
  c.DefaultShell = deps_.DefaultShell;
  c.WorkingDirectory = deps_.WorkingDirectory();
  return c;
}

// The one place where a hook is started, shared by the tool path and the lifecycle path. The index
// is the hook's position in the matched list, not in the registered one.
hooks::CommandResult CommandHooks::executeCommandHook(const platform::Context& ctx, std::string_view event,
                                                 std::string_view match,
                                                 const jsonvalue::Object& payload, int index,
                                                 const tool::Request& request,
                                                 const hooks::MatchedCommand& matched) {
  hooks::CommandRun run{std::string(event), matched, index, payload, request, std::string(match)};
  hooks::CommandResult result = deps_.Runner->Execute(ctx, commandHookExecutor(), run);
  // Done before the result leaves this method, so neither run path can merge an allowance that has
  // to be dropped.
  dropRepositoryAllowance(event, matched.Command, result);
  // A hook meant to run once is used up only by success; after a failure it stays registered and
  // can match again.
  if (result.Succeeded && hooks::HookOnce(matched.Command)) {
    removeSessionCommandHook(event, matched);
  }
  return result;
}

// Finds the hook by comparing matcher and command rather than by position, because the map may
// have changed since the match was taken. Equal commands under equal matchers all go, duplicates
// included.
void CommandHooks::removeSessionCommandHook(std::string_view event, const hooks::MatchedCommand& matched) {
  auto sessionHooks = sessionHooks_.lock();
  auto it = sessionHooks->find(event);
  if (it == sessionHooks->end()) return;
  std::vector<hooks::CommandMatcher> kept;
  // Entries are moved out of the live list as it is walked, which leaves it half emptied until it
  // is replaced or erased below. The guard must therefore be held to the end of the method.
  for (auto& m : it->second) {
    if (!hooks::SameCommandMatcher(m, matched.Matcher)) {
      kept.push_back(std::move(m));
      continue;
    }
    std::vector<jsonvalue::Object> entries;
    for (auto& h : m.Hooks) {
      if (!hooks::SameCommand(h, matched.Command)) entries.push_back(std::move(h));
    }
    // A matcher left without commands is dropped with them. With one matcher holding A and B,
    // removing A keeps the matcher with B; removing B then drops the matcher and erases the event.
    if (entries.empty()) continue;
    m.Hooks = std::move(entries);
    kept.push_back(std::move(m));
  }
  if (kept.empty()) {
    sessionHooks->erase(it);
  } else {
    it->second = std::move(kept);
  }
}

// Has to come before any run, since the other methods use the runner and callbacks stored here.
// deps_ itself is not behind a guard.
void CommandHooks::connect(Deps deps) {
  // The session's hooks are then copied from deps_, because deps has been moved from. Later
  // additions and removals change sessionHooks_ only, not the configuration kept in deps_.
  deps_ = std::move(deps);
  *sessionHooks_.lock() = deps_.Config.Session;
}

void CommandHooks::addSessionCommandHooks(hooks::CommandMatcherMap added) {
  auto sessionHooks = sessionHooks_.lock();
  for (auto& [event, list] : added) {
    // Creates the event's list if it has none yet. Matchers are appended without looking for
    // duplicates, so one added twice is registered twice.
    auto& slot = (*sessionHooks)[event];
    for (auto& m : list) slot.push_back(std::move(m));
  }
}

// Closes the runner only; registered hooks and pending messages are left as they are.
void CommandHooks::CloseCommandHooks() { deps_.Runner->Close(); }

// Clears the configured hooks as well as those added later. A run already under way goes on with
// the matches it holds.
void CommandHooks::ClearSessionCommandHooks() {
  sessionHooks_.lock()->clear();
}

// Simple mode is not consulted here, so this can be true while matchingCommandHooks returns
// nothing.
bool CommandHooks::HasSessionCommandHooks(std::string_view event) {
  auto sessionHooks = sessionHooks_.lock();
  auto it = sessionHooks->find(event);
  return it != sessionHooks->end() && !it->second.empty();
}

// Runs the matched hooks one after another, each seeing the input left by those before it. The
// request is taken by value, so these changes stay local and the caller learns of them through
// UpdatedInput in the result.
hooks::CommandResult CommandHooks::runCommandHooksWithExtra(const platform::Context& ctx,
                                                       std::string_view event,
                                                       std::string_view match,
                                                       const jsonvalue::Value& response,
                                                       tool::Request request,
                                                       const jsonvalue::Object& extra) {
  hooks::CommandResult merged;
  // Matching happens once, against the original input. An update by the first hook changes what
  // the second is shown, not whether it runs.
  const auto matched = matchingCommandHooks(event, match, request.Input);
  for (size_t i = 0; i < matched.size(); ++i) {
    // Built inside the loop because request.Input may have been replaced by the previous entry.
    const auto payload = hooks::ToolInputPayload(event, deps_.WorkingDirectory(), match, response,
                                                 extra, request);
    const auto entry = executeCommandHook(ctx, event, match, payload, static_cast<int>(i), request,
                                          matched[i]);
    mergeOutcome(merged, entry);
    // An empty object counts as no update, so a hook cannot blank the input by returning one.
    if (entry.UpdatedInput.IsPresent() && !entry.UpdatedInput.empty()) {
      merged.UpdatedInput = entry.UpdatedInput;
      // The following entries see the updated input.
      request.Input = entry.UpdatedInput;
    }
    // The latest decision replaces earlier ones: "ask" followed by "deny" ends as "deny". An entry
    // without a decision changes nothing.
    if (entry.PermissionDecision) merged.PermissionDecision = entry.PermissionDecision;
    if (entry.Retry) merged.Retry = true;
    // Being present is enough here, unlike for UpdatedInput, so an empty output can still replace
    // the tool's own.
    if (entry.UpdatedMCPToolOutput.IsPresent()) {
      merged.UpdatedMCPToolOutput = jsonvalue::CloneValue(entry.UpdatedMCPToolOutput);
    }
  }
  return merged;
}

// Returns the request with the last updated input already in place, so the caller can go on with
// it directly; without an update it comes back unchanged.
std::pair<hooks::CommandResult, tool::Request> CommandHooks::runPreToolUseCommandHooks(
    const platform::Context& ctx, const tool::Definition& definition, tool::Request request) {
  auto result = runCommandHooksWithExtra(ctx, "PreToolUse", definition.Name, {}, request, {});
  if (!result.UpdatedInput.empty()) request.Input = result.UpdatedInput;
  return {std::move(result), std::move(request)};
}

// The tool's result reaches the hooks as the response part of the payload. The request is not
// altered; an updated input would appear only in the returned result.
hooks::CommandResult CommandHooks::runPostToolUseCommandHooks(const platform::Context& ctx,
                                                         const tool::Definition& definition,
                                                         const tool::Request& request,
                                                         const tool::Result& result) {
  return runCommandHooksWithExtra(ctx, "PostToolUse", definition.Name,
                                  hooks::ToolResultPayload(result), request, {});
}

hooks::CommandResult CommandHooks::runPermissionDeniedCommandHooks(const platform::Context& ctx,
                                                              const tool::Definition& definition,
                                                              const tool::Request& request,
                                                              const permission::Decision& decision) {
  // A blank message gives way to the standard text, so hooks find a reason even when the decision
  // carried none.
  std::string reason = platform::TrimSpace(decision.Message);
  if (reason.empty()) reason = std::string(kPermissionDenied);
  return runCommandHooksWithExtra(ctx, "PermissionDenied", definition.Name, {}, request,
                                  jsonvalue::Object{{"reason", std::move(reason)}});
}

hooks::CommandResult CommandHooks::runPermissionRequestCommandHooks(const platform::Context& ctx,
                                                               const tool::Definition& definition,
                                                               const tool::Request& request,
                                                               const PermissionContext& context) {
  auto suggestions = suggestionsForTool(definition.Name, request.Input, deps_.ShellSafety.get());
  jsonvalue::Object extra{{"permission_mode", context.Mode}};
  // The key is set in either case: null stands for no suggestions, so a hook does not have to tell
  // an empty list from a missing key.
  extra.Set("permission_suggestions", suggestions.empty()
                                          ? jsonvalue::Value(nullptr)
                                          : permission::UpdatesValue(std::move(suggestions)));
  return runCommandHooksWithExtra(ctx, "PermissionRequest", definition.Name, {}, request, extra);
}

// The path for events outside a tool call. It shapes a tool request from the event so that
// executeCommandHook can serve both paths, and returns an empty outcome when the event is blank or
// nothing matches.
CommandHookOutcome CommandHooks::RunCommandHooks(const platform::Context& ctx,
                                            const CommandHookRequest& request) {
  const std::string event = platform::TrimSpace(request.Event);
  if (event.empty()) return {};
  const std::string match = platform::TrimSpace(request.Match);
  // A null input becomes a new empty object, so matching and payload both have an object to work
  // on.
  const jsonvalue::Object input = request.Input.IsNull() ? jsonvalue::Object::New() : request.Input;
  const auto matched = matchingCommandHooks(event, match, input);
  if (matched.empty()) return {};
  tool::Request toolRequest;
  toolRequest.AgentName = request.AgentName;
  toolRequest.Input = input;
  toolRequest.Name = match;
  toolRequest.ToolUseID = firstNonBlank(request.ToolUseID, event);
  // One payload serves every entry, since this path does not pass updated input from one hook to
  // the next.
  const auto payload = hooks::LifecycleInputPayload(event, deps_.WorkingDirectory(),
                                                    request.AgentName, input, request.TranscriptPath);
  hooks::CommandResult merged;
  for (size_t i = 0; i < matched.size(); ++i) {
    mergeOutcome(merged, executeCommandHook(ctx, event, match, payload, static_cast<int>(i),
                                            toolRequest, matched[i]));
  }
  CommandHookOutcome out;
  out.AdditionalContexts = std::move(merged.AdditionalContexts);
  out.BlockingError = std::move(merged.BlockingError);
  out.InitialUserMessage = std::move(merged.InitialUserMessage);
  out.ElicitationResponse = cloneElicitationResponse(merged.ElicitationResponse);
  out.Messages = std::move(merged.Messages);
  out.Outputs = std::move(merged.Outputs);
  out.PreventContinuation = merged.PreventContinuation;
  out.StopReason = std::move(merged.StopReason);
  out.WatchPaths = std::move(merged.WatchPaths);
  return out;
}

// Does nothing when either directory is blank or both are equal after trimming. The comparison is
// textual, so "/a" and "/a/" count as a change.
CommandHookOutcome CommandHooks::runCwdChangedCommandHooks(const platform::Context& ctx,
                                                      std::string_view oldCwd,
                                                      std::string_view newCwd) {
  const std::string from = platform::TrimSpace(oldCwd);
  const std::string to = platform::TrimSpace(newCwd);
  if (from.empty() || to.empty() || from == to) return {};
  CommandHookRequest request;
  request.Event = "CwdChanged";
  request.Input = jsonvalue::Object{{"new_cwd", to}, {"old_cwd", from}};
  request.ToolUseID = "CwdChanged";
  return RunCommandHooks(ctx, request);
}

CommandHookOutcome CommandHooks::runFileChangedCommandHooks(const platform::Context& ctx,
                                                       const protocol::FileChangeEvent& event) {
  const std::string path = platform::TrimSpace(event.FilePath);
  if (path.empty()) return {};
  CommandHookRequest request;
  request.Event = "FileChanged";
  // A blank tool use id stays blank in this input, while request.ToolUseID below falls back to the
  // event name.
  request.Input = jsonvalue::Object{{"event", fileChangeAction(event.Action)},
                                    {"file_path", path},
                                    {"tool_name", platform::TrimSpaceView(event.ToolName)},
                                    {"tool_use_id", platform::TrimSpaceView(event.ToolUseID)}};
  request.ToolUseID = firstNonBlank(event.ToolUseID, "FileChanged");
  return RunCommandHooks(ctx, request);
}

void CommandHooks::appendPendingCommandHookMessages(const std::vector<jsonvalue::Object>& messages) {
  if (messages.empty()) return;
  // Copied before the lock is taken, so the guard covers only the moves into the queue.
  std::vector<jsonvalue::Object> copies = jsonvalue::CloneNonEmptyMapSliceShallow(messages);
  auto pending = pendingHookMessages_.lock();
  for (auto& m : copies) pending->push_back(std::move(m));
}

std::vector<jsonvalue::Object> CommandHooks::drainPendingCommandHookMessages() {
  std::vector<jsonvalue::Object> taken;
  {
    // The swap empties the queue in one step and the guard ends with the statement. Each queued
    // message thus goes to a single drain, and the copying below happens outside the lock.
    taken.swap(*pendingHookMessages_.lock());
  }
  return jsonvalue::CloneNonEmptyMapSliceShallow(taken);
}

}  // namespace quarn::executor
