// The tool-call road: one path from a tool use of the model to its result.

#include <algorithm>
#include <array>

#include "config/config.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "tool/builtin/askuserquestion/questions.h"
#include "tool/call_context.h"
#include "tool/executor/git_operation.h"
#include "tool/executor/internal.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/result_shaping.h"
#include "tool/executor/runtime.h"
#include "tool/result_message.h"

namespace quarn::executor {

namespace {

// The user's answers to AskUserQuestion come only from the permission step
// (or the session's question handler): what the model wrote there itself
// would be reported as the user's.
constexpr std::array<std::string_view, 2> kUserAnswerKeys = {askuserquestion::kAnswersKey,
                                                             askuserquestion::kAnnotationsKey};

// Serves both as the text of the error result and as the "error" field for the PostToolUseFailure
// hooks, so the model and the hooks read the same reason.
constexpr std::string_view kToolHandlerNotConfigured = "Tool handler is not configured";

// The keys of a call's context are the runtime's own: the model may not send
// them. A built-in tool reads every "_" key as the executor's own (a
// subagent's history, system prompt and turn limit among them), so none of
// the model's reaches it; other tools lose the context's keys only, since
// their schemas may name such keys.
tool::Request withoutInternalKeys(tool::Request request, bool builtin) {
  const bool asksUser = request.Name == askuserquestion::kToolName;
  // The keys are collected first and erased afterwards, because erasing while walking the members
  // would disturb the loop. They are held as strings of their own, since the input they point into
  // is replaced below.
  std::vector<std::string> drop;
  for (const auto& member : request.Input) {
    std::string_view key = member.key;
    // For a built-in tool "_x" is dropped whatever it means; for another tool it stays unless it
    // is a key of the call context. The answer keys are dropped for AskUserQuestion alone, since
    // another tool may use such names for its own parameters.
    bool internal = (builtin && key.starts_with('_')) || tool::IsCallContextKey(key);
    for (auto k : kUserAnswerKeys) internal = internal || (asksUser && key == k);
    if (internal) drop.emplace_back(key);
  }
  if (drop.empty()) return request;
  // Erases from a clone, so the input object the caller holds keeps its keys.
  request.Input = jsonvalue::CloneMap(request.Input);
  for (const auto& key : drop) request.Input.Erase(key);
  return request;
}

tool::ExecutionResult errorExecution(const tool::Definition& definition,
                                     const tool::Request& request, std::string text) {
  return tool::NewExecution(definition, request, tool::ErrorResult(std::move(text)));
}

// Anything but a plain allow counts as no. A decision that asks is therefore refused wherever this
// is the only test.
bool isAllow(const permission::Decision& d) { return d.Behavior == permission::kBehaviorAllow; }

permission::Decision denial(std::string_view message) {
  return permission::Deny(std::string(message), false);
}

// The state of one call on the road.
struct Call {
  // The first three members are references, so a Call must not outlive the runWithProgress() call
  // that creates it.
  Runtime& rt;
  const platform::Context& ctx;
  const tool::ProgressCallback& progress;
  PermissionContext context;
  tool::Definition definition;
  tool::Request callRequest;
  // The input is kept twice. Hooks, permission rules and the permission handler see the observable
  // form, while the handler runs on callRequest; inputState carries a change of the first over to
  // the second.
  tool::Request observable;
  ObservableInputState inputState;
  std::vector<jsonvalue::Object> preMessages;  // the PreToolUse hooks' messages
  // Set by the decision applied last, and appended to the tool's result once the handler has run.
  std::vector<protocol::ResultContentBlock> decisionBlocks;
  bool hostApproved = false;  // see PermissionOutcome::HostApproved

  // Each way out of the call after the PreToolUse hooks passes through here, denials and failures
  // included; a return that skipped it would lose the hooks' messages.
  tool::ExecutionResult merged(tool::ExecutionResult result,
                               const std::vector<jsonvalue::Object>& after = {}) const {
    return hooks::MergeCommandMessages(preMessages, after, std::move(result));
  }

  tool::ExecutionResult denied(const permission::Decision& d) const {
    return merged(syntheticPermissionDeniedResult(observable, definition, d));
  }

  // The denial, with the PermissionDenied hooks and their retry note.
  tool::ExecutionResult deniedWithHooks(const permission::Decision& d) {
    tool::ExecutionResult result = syntheticPermissionDeniedResult(observable, definition, d);
    // The hooks run after the denial is settled and cannot turn it into an allow. All they can add
    // is the note that the model may retry.
    auto hooked = rt.commandHooks().runPermissionDeniedCommandHooks(ctx, definition, observable, d);
    if (hooked.Retry) result.Messages.push_back(hooks::PermissionDeniedRetryMessage());
    return merged(std::move(result));
  }

  void takeObservableInput(const jsonvalue::Object& input) {
    observable.Input = input;
    // The observable input must be set first, because callRequest is derived from it. Setting only
    // one of the two would let the handler run on an input that the permission check never saw.
    callRequest = inputState.callRequestForObservableInput(observable.Input, std::move(callRequest));
  }

  // Applies an allowing decision; a result when applying its updates failed.
  std::optional<tool::ExecutionResult> apply(const permission::Decision& d, bool takeInput = true) {
    // An empty updated input means no change, not a call without input. takeInput is false when
    // the decision merely carries a copy of the input that is already in place.
    if (takeInput && !d.UpdatedInput.empty()) takeObservableInput(d.UpdatedInput);
    // The updates are applied before the tool runs, and a failure ends the call: the tool must not
    // run on an approval that was only half carried out.
    if (auto ok = rt.permissions().applyPermissionDecisionUpdates(ctx, d); !ok) {
      return merged(errorExecution(definition, observable,
                                   "Permission update failed: " + ok.error().message()));
    }
    // Replaces the earlier blocks instead of adding to them: when a PreToolUse hook allowed the
    // call and decide() allows it again, the blocks of the second decision remain.
    decisionBlocks = permissionDecisionContentBlocks(d);
    return std::nullopt;
  }

  std::optional<tool::ExecutionResult> decide();
  tool::ExecutionResult runHandler();
};

// Steps 10 to 16: a result when the call ends here.
std::optional<tool::ExecutionResult> Call::decide() {
  PermissionOutcome outcome = rt.decidePermission(ctx, definition, observable, context);
  switch (outcome.Kind) {
    case PermissionOutcome::Kind::Failed:
      return merged(errorExecution(definition, observable, std::move(outcome.Failure)));
    case PermissionOutcome::Kind::Denied:
      return outcome.DeniedHooks ? deniedWithHooks(outcome.Decision) : denied(outcome.Decision);
    case PermissionOutcome::Kind::Allowed:
      // Set on this path only. An allow from a PreToolUse hook goes straight to apply() and does
      // not count as the host's approval.
      hostApproved = outcome.HostApproved;
      return apply(outcome.Decision, outcome.TakeInput);
  }
  return std::nullopt;
}

// Steps 17 to 24.
tool::ExecutionResult Call::runHandler() {
  // The plan tools need the call's permission context (a plan written where
  // the model says meets the Write decision), so the road runs them itself.
  const bool planTool = definition.Name == "EnterPlanMode" || definition.Name == "ExitPlanMode";
  // The plan tools are exempt because the road runs them without their handlers. For other tools
  // this check also guarantees that the last branch below finds a Handler to call.
  if (!planTool && !definition.Handler && !definition.StreamingHandler) {
    auto result = errorExecution(definition, callRequest, std::string(kToolHandlerNotConfigured));
    auto failure = rt.commandHooks().runCommandHooksWithExtra(
        ctx, "PostToolUseFailure", definition.Name, {}, observable,
        jsonvalue::Object{{"error", kToolHandlerNotConfigured}, {"is_interrupt", false}});
    return merged(std::move(result), failure.Messages);
  }
  // From here on the handler's request carries the runtime's context keys, while the hooks still
  // get the observable one without them.
  const tool::Request handlerRequest = rt.requestForHandler(definition, callRequest, context, hostApproved);
  // Read before the handler runs, since the tool may change the directory; the CwdChanged hooks at
  // the end compare it with the new one.
  const std::string previousCwd = rt.CurrentWorkingDirectory();

  platform::Result<tool::Result> ran = tool::Result{};
  const std::string& name = definition.Name;
  // Glob, Grep, ToolSearch and WebFetch need the call's permission context.
  if (name == "Glob") {
    ran = rt.search().runGlobWithContext(ctx, handlerRequest, context);
  } else if (name == "Grep") {
    ran = rt.search().runGrepWithContext(ctx, handlerRequest, context);
  } else if (name == "ToolSearch") {
    ran = rt.catalog().runToolSearchToolForContext(handlerRequest, context);
  } else if (name == "WebFetch" && definition.Handler) {
    // Tests the Handler as well, so a WebFetch that has only a streaming handler falls through to
    // the streaming branch.
    ran = rt.webTools().runWebFetchToolForContext(ctx, handlerRequest, context);
  } else if (name == "EnterPlanMode") {
    ran = rt.planRuntime().RunPlanEnter(ctx, handlerRequest, context);
  } else if (name == "ExitPlanMode") {
    ran = rt.planRuntime().RunPlanExit(ctx, handlerRequest, context);
  } else if (definition.StreamingHandler) {
    static const tool::ProgressCallback kIgnoreProgress = [](const tool::ProgressUpdate&) {};
    // A streaming handler gets a callable progress function even when the caller passed none, so
    // it can report without testing for one.
    ran = definition.StreamingHandler(ctx, handlerRequest, progress ? progress : kIgnoreProgress);
  } else {
    ran = definition.Handler(ctx, handlerRequest);
  }

  // Two kinds of failure part here. A handler that returns an error ends the call now, with the
  // PostToolUseFailure hooks and without the steps below. A handler that returns a result marked
  // IsError goes on through shaping and the PostToolUse hooks like a success.
  if (!ran) {
    auto result = appendDeferredToolSchemaHint(
        syntheticToolExecutionError(&ran.error(), handlerRequest, definition), context);
    auto failure = rt.commandHooks().runCommandHooksWithExtra(
        ctx, "PostToolUseFailure", definition.Name, {}, observable,
        jsonvalue::Object{{"error", ran.error().message()}, {"is_interrupt", false}});
    return merged(std::move(result), failure.Messages);
  }

  tool::Result result = std::move(*ran);
  if (result.IsError) {
    result = appendDeferredToolSchemaHintToResult(deferredToolSchemaHint(definition, context),
                                                  std::move(result));
  }
  // The content that came with the permission decision is added after the error hint and before
  // the shaping steps, so it passes through them with the rest of the result.
  result.AdditionalContent.insert(result.AdditionalContent.end(), decisionBlocks.begin(),
                                  decisionBlocks.end());
  // The order matters: each step takes the result of the one before. A large result is dealt with
  // first, then the form is normalized; the git check reads that normalized result, and the
  // observer is told after the runtime state was applied.
  result = rt.maybePersistLargeToolResult(definition, handlerRequest, result);
  result = tool::NormalizeExecution(name, result);
  rt.recordGitOperation(ctx, name, handlerRequest, result);
  result = rt.applyToolRuntimeState(name, context, std::move(result));
  rt.notifyToolResult(ctx, handlerRequest, result);

  auto post = rt.commandHooks().runPostToolUseCommandHooks(ctx, definition, observable, result);
  // A replacement output from a hook counts for MCP tools only and is ignored for others. The
  // observer was notified above, so it saw the result before the replacement.
  if (post.UpdatedMCPToolOutput.IsPresent() && isMCPDefinition(definition)) {
    result = tool::FromUpdatedMCPOutput(post.UpdatedMCPToolOutput, result);
  }
  std::vector<jsonvalue::Object> after = std::move(post.Messages);
  // The messages keep a fixed order: those of the PostToolUse hooks, then the ones left pending by
  // other hooks, then those of the CwdChanged hooks.
  for (auto& m : rt.commandHooks().drainPendingCommandHookMessages()) after.push_back(std::move(m));
  auto cwd = rt.commandHooks().runCwdChangedCommandHooks(ctx, previousCwd, rt.CurrentWorkingDirectory());
  for (auto& m : cwd.Messages) after.push_back(std::move(m));
  return merged(tool::NewExecution(definition, handlerRequest, result), after);
}

}  // namespace

// The steps go from the cheapest source to the most intrusive: local rules, MCP rules,
// PermissionRequest hooks, the mode, and at last the handler that asks. The first step that
// settles the matter wins. A matching ask rule keeps an allow by the local rules, by a hook or by
// bypass mode from settling it, but never lifts a denial.
PermissionOutcome Runtime::decidePermission(const platform::Context& ctx, const tool::Definition& definition,
                                            const tool::Request& observable, const PermissionContext& context) {
  // Kind is left at its default, which decide() has to read as Allowed. By default the decision's
  // input is taken over and the allow counts as the host's approval.
  auto allowed = [](permission::Decision d, bool takeInput = true, bool hostApproved = true) {
    PermissionOutcome o;
    o.Decision = std::move(d);
    o.TakeInput = takeInput;
    o.HostApproved = hostApproved;
    return o;
  };
  // deniedHooks decides whether decide() runs the PermissionDenied hooks for this refusal or just
  // returns it.
  auto refused = [](permission::Decision d, bool deniedHooks) {
    PermissionOutcome o;
    o.Kind = PermissionOutcome::Kind::Denied;
    o.Decision = std::move(d);
    o.DeniedHooks = deniedHooks;
    return o;
  };
  const std::string mode = platform::TrimSpace(context.Mode);

  if (auto local = permissions().localPermissionDecision(definition, observable, context); local.Handled) {
    if (!isAllow(local.Decision)) return refused(std::move(local.Decision), true);
    // With an ask rule in place the local allow is dropped and the later steps decide. Otherwise
    // it counts as host approval only if a rule gave it; an allow that follows from something
    // else, without a rule, does not.
    if (!permissions().matchesAskRule(definition, observable, context))
      return allowed(std::move(local.Decision), true, local.ByRule);
  }
  if (auto mcp = permissions().localMCPPermissionDecision(definition, observable, context); mcp.Handled) {
    if (!isAllow(mcp.Decision)) return refused(std::move(mcp.Decision), false);
    return allowed(std::move(mcp.Decision));
  }
  auto hooked = commandHooks().runPermissionRequestCommandHooks(ctx, definition, observable, context);
  if (hooked.PermissionDecision) {
    const auto& d = *hooked.PermissionDecision;
    // A hook's denial is final, while its allow still yields to an ask rule. Without a decision
    // from the hooks the steps below go on.
    if (!isAllow(d)) return refused(d, false);
    if (!permissions().matchesAskRule(definition, observable, context)) return allowed(d);
  }

  const bool askRule = permissions().matchesAskRule(definition, observable, context);
  const bool interaction = definitionRequiresUserInteraction(definition);
  // Bypass mode covers neither an ask rule nor a tool that needs the user's interaction; both go
  // on to the handler.
  if (isBypassPermissionsMode(mode) && !askRule && !interaction) {
    permission::Decision allow;
    allow.Behavior = std::string(permission::kBehaviorAllow);
    // The copy equals the observable input, which is why the outcome is built with takeInput
    // false: there is nothing to take over.
    allow.UpdatedInput = jsonvalue::CloneMapShallowIfNonEmpty(observable.Input);
    return allowed(std::move(allow), false);
  }
  // Stands after the steps that can allow a call without a question, so in this mode a rule or a
  // hook may still allow it. What would need a question is refused instead.
  if (isDontAskMode(mode)) return refused(denial(kDontAskDenied), true);

  permission::Handler handler = permissions().handlerForMode(mode);
  if (!handler) return refused(denial(kNoPermissionHandler), false);
  permission::Request ask;
  // Tells the handler that a person has to answer, either because a rule says ask or because the
  // tool itself is a dialogue with the user.
  ask.RequiresHuman = askRule || interaction;
  ask.ToolName = definition.Name;
  ask.Input = jsonvalue::CloneMapShallowIfNonEmpty(observable.Input);
  ask.PermissionSuggestions = suggestionsForTool(definition.Name, observable.Input, services_.ShellSafety.get());
  ask.DestructiveWarning = destructiveWarningForTool(definition.Name, observable.Input, services_.ShellSafety.get());
  ask.ToolUseID = observable.ToolUseID;
  auto answer = handler(ctx, ask);
  // A handler that fails is not a denial: decide() turns this into an error result with the
  // message, and no PermissionDenied hook runs.
  if (!answer) {
    PermissionOutcome o;
    o.Kind = PermissionOutcome::Kind::Failed;
    o.Failure = answer.error().message();
    return o;
  }
  if (!isAllow(*answer)) return refused(std::move(*answer), true);
  // Read before the next line moves the answer away. An allow by a reviewer lets the call run but
  // does not count as the host's approval, so the shell tools are not told that the host approved.
  const bool byHost = !answer->ByReviewer;
  return allowed(std::move(*answer), true, byHost);
}

tool::ExecutionResult Runtime::Run(const platform::Context& ctx, const tool::Request& request,
                                   const PermissionContext& context) {
  // The empty progress callback is replaced in runHandler() by one that ignores the updates.
  return runWithProgress(ctx, request, context, {});
}

tool::ExecutionResult Runtime::runWithProgress(const platform::Context& ctx,
                                               const tool::Request& request,
                                               const PermissionContext& input,
                                               const tool::ProgressCallback& progress, bool modelCall) {
  // Its hooks, its handler and what it starts may change settings files.
  const config::SettingsChangeScope mayChangeSettings;
  // A rule written since the last call holds for this one.
  permissions().refreshPermissionRules();
  // The diagnostic begun here is closed by done(), so each return below has to go through it; a
  // bare return would leave the diagnostic open.
  auto finish = beginToolDiagnostic(ctx, request);
  auto done = [&finish](tool::ExecutionResult result) {
    finish(result);
    return result;
  };

  // The members not listed start empty. The context is the effective one, and the steps below use
  // it instead of the caller's input.
  Call call{*this, ctx, progress, catalog_->effectivePermissionContext(input)};
  plan_->FollowPermissionMode(call.context.Mode);

  std::optional<tool::Definition> found = catalog_->findTool(request.Name);
  // A hidden tool is not offered unless the session's pool puts it back
  // (the structured output of a schema, the coordinator's tools), and an
  // agent is offered only its type's pool: a model's call of a tool it was
  // not offered is a call of a tool that does not exist.
  if (found && modelCall && (found->Hidden || call.context.AgentDefinition)) {
    bool offered = false;
    // Matched by the definition's own name, not by the requested one, so a tool found under
    // another name is still recognized in the pool.
    for (const auto& d : catalog_->AssemblePool(call.context)) offered = offered || d.Name == found->Name;
    if (!offered) found.reset();
  }
  if (!found) {
    // No definition exists, so a bare one with just the requested name stands in for the result. A
    // call of "Foo" reads "Error: No such tool available: Foo".
    tool::Definition unknown;
    unknown.Name = request.Name;
    const std::string text = "Error: No such tool available: " + request.Name;
    return done(syntheticToolUseError(toolUseErrorText(text), text, request, unknown));
  }
  call.definition = std::move(*found);
  if (!catalog_->visibleByDefinitionRules(call.definition, call.context)) {
    // This ends the call before any hook has run, so there are no messages to merge.
    return done(syntheticPermissionDeniedResult(request, call.definition, denial(kPermissionDenied)));
  }

  // Both forms of the input are fixed before the hooks run: the observable one is derived, while
  // callRequest starts as the request was given.
  std::tie(call.observable, call.inputState) = observableRequest(call.definition, request);
  call.callRequest = request;

  auto [pre, hooked] = commandHooks().runPreToolUseCommandHooks(ctx, call.definition, call.observable);
  call.preMessages = std::move(pre.Messages);
  // Done ahead of the blocking check, so an error result shows the input as the hooks left it. A
  // blocking error also wins over a permission decision from the same hooks.
  if (!pre.UpdatedInput.empty()) call.takeObservableInput(hooked.Input);
  if (!pre.BlockingError.empty()) {
    return done(call.merged(errorExecution(call.definition, call.callRequest,
                                           "PreToolUse hook feedback:\n" + pre.BlockingError)));
  }
  if (pre.PermissionDecision) {
    if (!isAllow(*pre.PermissionDecision)) return done(call.denied(*pre.PermissionDecision));
    // An allow from the hooks is applied but does not replace the permission step: a tool that
    // requires permission still goes through decide() below, with the updated input.
    if (auto failed = call.apply(*pre.PermissionDecision)) return done(std::move(*failed));
  }

  if (call.definition.RequiresPermission) {
    // A hook that ran may have written settings files.
    if (!pre.Outputs.empty()) permissions().refreshPermissionRules();
    if (auto ended = call.decide()) return done(std::move(*ended));
  }
  return done(call.runHandler());
}

tool::ExecutionResult Runtime::RunModelToolUse(const platform::Context& ctx,
                                               const tool::Request& request,
                                               const PermissionContext& context,
                                               const tool::ProgressCallback& progress) {
  std::optional<tool::Definition> definition = catalog_->findTool(request.Name);
  // A name the catalog does not know counts as not built in, so such a call loses the context's
  // keys only; it ends as an unknown tool anyway.
  const bool builtin = definition && definition->Source == tool::kSourceBuiltin;
  // The final argument marks the call as the model's, which turns on the check that the tool was
  // offered to it.
  return runWithProgress(ctx, withoutInternalKeys(request, builtin), context, progress, true);
}

std::unique_ptr<stream::StreamingExecutor> Runtime::NewStreamingExecutor(platform::Context ctx,
                                                                         PermissionContext context) {
  stream::Config c;
  c.FindTool = [this](std::string_view name) { return catalog_->findTool(name); };
  // The context is moved into the function, so the calls of this executor run under the context
  // given at its creation. These functions capture the runtime, which must therefore outlive the
  // executor. Tool calls take the road for model calls, with its key filter and its check of the
  // offered tools.
  c.RunTool = [this, context = std::move(context)](
                  const platform::Context& taskCtx, const tool::Request& request,
                  const tool::ProgressCallback& progress) -> platform::Result<tool::ExecutionResult> {
    return RunModelToolUse(taskCtx, request, context, progress);
  };
  c.WorkingDirectory = [this] { return CurrentWorkingDirectory(); };
  c.IsReadOnlyCommand = [this](std::string_view toolName, std::string_view command, std::string_view workingDirectory) {
    return permissions().isReadOnlyShellCommand(toolName, command, workingDirectory);
  };
  return stream::NewStreaming(std::move(ctx), std::move(c));
}

// Tells a handler what it cannot know from its input: the mode, the approval and which other tools
// exist. Each fact is set only for the tools named beside it, and it travels as extra members of
// the input.
tool::Request Runtime::requestForHandler(const tool::Definition& definition,
                                         const tool::Request& request,
                                         const PermissionContext& context, bool hostApproved) const {
  const std::string& name = definition.Name;
  tool::CallContext call;
  if (name == "Bash" || name == "Monitor") call.PermissionMode = platform::TrimSpace(context.Mode);
  // The approval reaches the shell tools only; for any other tool the flag stays false even if the
  // host said yes.
  call.HostApproved = hostApproved && (name == "Bash" || name == "Monitor" || name == "PowerShell");
  if (name == "Agent") {
    // The Agent tool may speak of an output file only if the model has some means to read it, be
    // it Read or Bash.
    call.CanReadOutputFile = toolVisibleForContext("Read", context) || toolVisibleForContext("Bash", context);
    call.CoordinatorMode = context.CoordinatorMode;
    call.EnableSummarization = context.CoordinatorMode || agents().progressSummaries();
  }
  call.HasTaskTool = name == "ExitPlanMode" && toolVisibleForContext("Agent", context);
  // A null input cannot take members, so it is replaced by a new object first.
  jsonvalue::Object input = request.Input.IsNull() ? jsonvalue::Object::New() : request.Input;
  // When there is no context to write, the request goes on unchanged.
  if (!tool::WriteCallContext(input, call)) return request;
  tool::Request out = request;
  out.Input = std::move(input);
  return out;
}

// Answers for a tool other than the one being called. In simple mode only Bash, Edit, Read and
// Write can be visible, so "Agent" gives false there and ExitPlanMode is told that there is no
// task tool.
bool Runtime::toolVisibleForContext(std::string_view name, const PermissionContext& context) const {
  std::optional<tool::Definition> d = catalog_->findTool(name);
  if (!d || d->Hidden || catalog_->isSpecialTool(d->Name)) return false;
  if (context.SimpleMode && d->Name != "Bash" && d->Name != "Edit" && d->Name != "Read" &&
      d->Name != "Write") {
    return false;
  }
  return catalog_->visibleByDefinitionRules(*d, context);
}

void Runtime::recordGitOperation(const platform::Context& ctx, std::string_view toolName,
                                 const tool::Request& request, const tool::Result& result) {
  const GitOperationHandler& handler = adapters_.File.GitOperation;
  // Leaves at once when nobody listens or the tool is not a shell. The choice of the shell's name
  // at the end relies on these two tools being the only ones that pass.
  if (!handler || (toolName != "Bash" && toolName != "PowerShell")) return;
  const jsonvalue::Object& meta = result.Metadata;
  if (meta.empty()) return;
  auto exitCode = jsonvalue::IntValueStrict(meta.Get("exit_code"));
  // A missing exit code counts like a failed command: an event is sent only for a command known to
  // have ended with 0.
  if (!exitCode || *exitCode != 0) return;
  const std::string command = platform::TrimSpace(jsonvalue::StringValue(meta.Get("command")));
  if (command.empty()) return;
  std::string output = jsonvalue::StringValue(meta.Get("stdout")) + "\n" + jsonvalue::StringValue(meta.Get("stderr"));
  // Cuts the trailing newlines by shortening the string to the trimmed length. With stdout "ok"
  // and an empty stderr the joined text is "ok" plus a newline, and "ok" remains.
  output.resize(platform::TrimTrailingNewlines(output).size());
  auto detection = detectGitOperation(command, output);
  if (!detection.Detected) return;
  protocol::GitOperationEvent event = std::move(detection.Event);
  event.ToolName = std::string(toolName);
  event.ToolUseID = request.ToolUseID;
  std::string cwd = platform::TrimSpace(jsonvalue::StringValue(meta.Get("cwd")));
  // The directory recorded with the result comes first, because the session's directory may have
  // changed during the command; the session's is used only when none was recorded.
  event.WorkingDirectory = cwd.empty() ? CurrentWorkingDirectory() : cwd;
  event.Shell = toolName == "Bash" ? "bash" : "powershell";
  handler(ctx, event);
}

void Runtime::notifyToolResult(const platform::Context& ctx, const tool::Request& request,
                               const tool::Result& result) const {
  if (lifecycle_.ToolResultObserver) lifecycle_.ToolResultObserver(ctx, request, result);
}

}  // namespace quarn::executor
