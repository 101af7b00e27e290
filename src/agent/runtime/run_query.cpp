// Running a query: the run options of each pass of the loop, the passes with
// their Stop hooks and continuations, the system prompt, the main-thread
// agent of the permission context, and manual compaction.

#include <memory>

#include "agent/runtime/fast_mode.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_steps.h"
#include "observability/execution.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "provider/model_alias.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kErrNoEmitter = "runtime: message emitter is required";
// Labels the execution of a manual compaction, where RunQuery derives the label from the
// configuration.
constexpr std::string_view kCompactQuerySource = "compact";
constexpr std::string_view kWebFetchModelAlias = "small";

// Trims a copy once at the entry points, so that the callbacks, hooks and diagnostics of a query
// see the same session id and permission mode.
QueryConfig trimmedQuery(const QueryConfig& query) {
  QueryConfig out = query;
  out.SessionID = platform::TrimSpace(query.SessionID);
  out.PermissionMode = platform::TrimSpace(query.PermissionMode);
  return out;
}

}  // namespace

// Works the context out afresh on each call: the query's mode goes through
// EffectivePermissionContext, then the agent definition is added, then the result is turned into
// the loop's form. The loop gets this as a callback too, so an agent type changed during a run
// shows in later calls.
loop::PermissionContext Runtime::queryPermissionContext(const QueryConfig& query) const {
  executor::PermissionContext base;
  base.CoordinatorMode = query.CoordinatorMode;
  base.Mode = query.PermissionMode;
  return LoopPermissionContext(mainThreadAgentPermissionContext(EffectivePermissionContext(base)));
}

// Adds the definition of the agent type held in the bootstrap state. A subagent gets one in every
// case, an empty one if its type is blank or unknown; the main thread gets one only when the type
// is found, and otherwise keeps its context unchanged.
executor::PermissionContext Runtime::mainThreadAgentPermissionContext(
    executor::PermissionContext context) const {
  if (!bootstrap_ || !tools_) return context;
  bool subagent = false;
  bool background = false;
  {
    // The lock covers just the copying of the two flags and is released before the bootstrap state
    // and the catalog are asked.
    std::shared_lock lock(mu_);
    subagent = config_.Subagent;
    background = config_.SubagentInBackground;
  }
  std::string agentType = platform::TrimSpace(bootstrap_->Snapshot().MainThreadAgentType);
  std::optional<agent::Definition> found =
      agentType.empty() ? std::nullopt : tools_->catalog().AgentDefinition(agentType);
  agent::Definition definition = found ? std::move(*found) : agent::Definition{};
  if (subagent) {
    // A child is never the main thread: a type without a definition still
    // gets a subagent's pool.
    context.AgentDefinition = std::make_shared<const agent::Definition>(std::move(definition));
    context.AgentIsMainThread = false;
    context.AgentIsAsync = background;
    return context;
  }
  if (!found) return context;
  context.AgentDefinition = std::make_shared<const agent::Definition>(std::move(definition));
  context.AgentIsMainThread = true;
  return context;
}

// Gathers what one pass of the loop needs. Several callbacks capture this as a plain pointer, so
// the runtime must outlive the returned options; the other captures are copies, which lets the
// options leave the caller's scope.
loop::RunOptions Runtime::queryRunOptions(const platform::Context&, const QueryConfig& query,
                                          const loop::PermissionContext& permissions,
                                          std::function<loop::PermissionContext()> permissionContextFunc,
                                          FastModeFlags fastMode) {
  std::vector<provider::SystemBlock> blocks = systemPrompt_->querySystemPromptBlocks(permissions);
  // The text is made from the blocks here, before they are moved into the options.
  std::string prompt = systemPromptText(blocks);
  std::string date = systemPrompt_->currentDateUserContext();
  std::vector<std::string> prefix = systemPrompt_->queryInstructionPrefixBlocks();
  const std::string sessionID = platform::TrimSpace(query.SessionID);

  loop::RunOptions options;
  // With tools disabled, neither the pre-compact hook nor the session summary loader is set.
  if (!query.DisableTools) {
    options.PreCompactHook = [this, permissionContextFunc](const platform::Context& hookCtx,
                                                           const loop::PreCompactHookRequest& request) {
      // The permission context is fetched when the hook runs, not when the options are built,
      // since a compaction may come late in a pass.
      return compactAttachments_->runQueryPreCompactHook(hookCtx, request.SessionID, request.Trigger,
                                                         request.CustomInstructions, permissionContextFunc());
    };
    options.SessionSummaryLoader = [this, sessionID](const platform::Context& compactCtx) {
      return memoryJobs_->SessionSummaryCompaction(compactCtx, sessionID);
    };
  }
  options.ToolUseSummaryRunner = queryToolUseSummaryRunner(query.Provider);

  std::optional<ForkCacheContext> fork;
  {
    std::shared_lock lock(mu_);
    fork = config_.ForkCacheContext;
  }
  options.Provider = query.Provider;
  options.SessionID = sessionID;
  // A fork context supplies the system prompt, its blocks, the prefix and the user context
  // together, so a request does not mix the fork's parts with those computed above.
  if (fork) {
    options.SystemPrompt = fork->SystemPrompt;
    options.SystemPromptBlocks = fork->SystemPromptBlocks;
    options.UserPrefixBlocks = fork->UserPrefixBlocks;
    options.UserContext = fork->UserContext;
  } else {
    options.SystemPrompt = std::move(prompt);
    options.SystemPromptBlocks = std::move(blocks);
    options.UserPrefixBlocks = std::move(prefix);
    options.UserContext = {{"currentDate", std::move(date)}};
  }
  options.PermissionContext = permissions;
  options.PermissionContextFunc = permissionContextFunc;
  // Holds its own copy of the fork context and returns those fixed blocks whatever the
  // permissions. Without a fork the blocks are built again for the context passed in, so they can
  // follow a change of permissions.
  options.SystemPromptBlocksFunc = [this, fork](const loop::PermissionContext& context) {
    if (fork) return fork->SystemPromptBlocks;
    return systemPrompt_->querySystemPromptBlocks(context);
  };
  if (query.DisableTools) {
    options.RefreshTools = [] {};
  } else {
    // After each tool round: a file the tools touched may have revealed
    // skills, and the request that carries the results announces them.
    options.RefreshTools = [this, permissionContextFunc, sessionID] {
      // The MCP tools are synced first, so that the context and both listings are worked out after
      // the set of tools is up to date.
      mcpServers_->syncMCPTools();
      const loop::PermissionContext current = permissionContextFunc();
      listings_->surfaceDeferredToolCatalog(sessionID, current);
      listings_->surfaceSkillListing(sessionID, current);
    };
  }
  options.MaxTurns = query.MaxTurns;
  options.MaxThinkingTokens = query.MaxThinkingTokens;
  options.MaxOutputTokens = query.MaxOutputTokens;
  options.FastMode = fastMode.On;
  options.FastModeHeaderLatched = fastMode.HeaderLatched;
  options.DisableTools = query.DisableTools;
  return options;
}

// Reacts to a compact boundary and ignores all other messages. The memory jobs forget the message
// they had summarized up to, and the session metadata is appended again. A failed append is
// ignored on purpose, so it cannot fail the query.
void Runtime::observeQueryCompactBoundary(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return;
  const protocol::SystemMessage* system = message.System();
  if (system == nullptr || system->CompactBoundary() == nullptr) return;
  memoryJobs_->ForgetSummarizedMessage();
  if (session_) platform::IgnoreResult(session_->ReAppendMetadata(message.SessionID));
}

// Wraps the caller's emitter, which goes first: if it fails, the error is returned and neither the
// diagnostics nor the compaction bookkeeping sees the message. The copies of emitter and ctx keep
// the wrapper usable after this call returns.
loop::MessageEmitter Runtime::queryEmitter(const platform::Context& ctx,
                                           const loop::MessageEmitter& emitter) {
  return [this, emitter, ctx](const protocol::ReceivedMessage& message) -> platform::Result<void> {
    if (auto sent = emitter(message); !sent) return sent;
    diagnostics_->observeDiagnosticMessage(ctx, message);
    observeQueryCompactBoundary(message);
    return {};
  };
}

// Sets the provider on the executor's web tools, not on the query, so each call replaces what the
// previous one set. The model alias is resolved against the environment as it is at that moment.
void Runtime::setQueryWebFetchProvider(const QueryConfig& query) {
  if (!tools_) return;
  tools_->webTools().SetWebFetchProvider(query.Provider,
                                          provider::ResolveModelAlias(kWebFetchModelAlias, envSnapshot()));
}

// Runs passes of the loop until one ends for good. After a pass the Stop hooks may ask for
// another, then the token budget may; when neither does, the turn-end memory work is scheduled and
// the result returned. The two checks at the top fail before diagnostics begin, so they have
// nothing to finish.
platform::Result<loop::QueryResult> Runtime::RunQuery(const platform::Context& ctx,
                                                      const loop::MessageEmitter& emitter,
                                                      const QueryConfig& queryConfig) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  if (!emitter) return platform::Fail(std::string(kErrNoEmitter));
  const QueryConfig query = trimmedQuery(queryConfig);
  // Carries the query, the caller's unwrapped emitter and a new network cache to permission
  // reviews through the context. The cache is made once per query, so all passes share it.
  platform::Context queryCtx = platform::WithValue(
      ctx, permissionReviewContextKey,
      PermissionReviewContext{.config = query,
                              .emit = emitter,
                              .networkCache = std::make_shared<NetworkReviewCache>()});
  std::string source;
  {
    std::shared_lock lock(mu_);
    source = RuntimeQuerySource(config_);
  }
  // Must come before the diagnostics, the emitter and the recall are set up, because they are
  // handed this context.
  queryCtx = observability::BeginExecution(queryCtx, query.SessionID, source).ctx;
  QueryDiagnosticFinish finish = diagnostics_->beginQueryDiagnostic(queryCtx, query);
  // Every return below goes through done, which closes the diagnostic begun above. The error
  // pointer refers into result and is good only during the call to finish.
  auto done = [&finish](platform::Result<loop::QueryResult> result) {
    if (result) {
      finish(*result, nullptr);
    } else {
      finish(loop::QueryResult{}, &result.error());
    }
    return result;
  };

  const loop::MessageEmitter queryEmitter = this->queryEmitter(queryCtx, emitter);

  std::shared_ptr<RelevantMemoryPrefetch> recall;
  // Closes the recall on every way out, early errors included. It captures by reference because
  // recall is still null here and is assigned further down; being declared after recall, it runs
  // before that pointer is destroyed.
  platform::ScopeExit closeRecall([&recall] {
    if (recall) recall->Close();
  });
  if (!query.DisableTools) {
    // Saved events are sent before the first pass starts, and a failure to send them ends the
    // query.
    if (auto flushed = memoryJobs_->FlushSavedEvents(queryEmitter); !flushed) {
      return done(std::unexpected(flushed.error()));
    }
    setQueryWebFetchProvider(query);
    recall = memoryJobs_->PrepareRecall(queryCtx, query.Provider, query.SessionID, query.RecallQuery);
  }
  auto permissionContextFunc = [this, query] { return queryPermissionContext(query); };

  int64_t turns = 0;
  bool stopHookActive = false;
  int64_t reminders = 0;
  while (true) {
    // Fast mode, permissions and listings are taken anew on each pass, since the previous pass or
    // its hooks may have changed them. The listings are surfaced before the options are built and
    // the loop runs.
    FastModeFlags fast = fastMode_->queryFastModeState();
    loop::PermissionContext permissions = permissionContextFunc();
    if (!query.DisableTools) listings_->surfaceQueryListings(query.SessionID, permissions);
    loop::RunOptions options = queryRunOptions(queryCtx, query, permissions, permissionContextFunc, fast);
    if (recall) {
      // The callback shares ownership of the recall, so the object stays alive as long as the
      // options do.
      options.CollectPrefetchedAttachments = [recall](int64_t iteration) { return recall->Collect(iteration); };
    }
    auto ran = query_->Run(queryCtx, queryEmitter, options);
    if (!ran) return done(ran);
    loop::QueryResult result = std::move(*ran);
    if (result.Stopped || result.IsError || query.DisableTools) {
      // turns holds the earlier passes only at this point, so it is added: after a first pass of 3
      // turns, a second that stops after 2 reports 5. Stop hooks, the token budget and the
      // turn-end work are all skipped on this path.
      result.NumTurns += turns;
      return done(std::move(result));
    }

    auto stop = lifecycleHooks_->runQueryStopHooks(queryCtx, query.SessionID, stopHookActive, reminders, queryEmitter);
    if (!stop) return done(std::unexpected(stop.error()));
    // From here on turns includes this pass, which is why the exits below assign it instead of
    // adding.
    turns += result.NumTurns;
    // Checked before stopped, so a continuation wins if both are set. stopHookActive stays true
    // for the rest of the query, and reminders counts only the continuations marked as such; both
    // are passed to the next hook run.
    if (!stop->continuation.empty()) {
      if (stop->reminder) ++reminders;
      stopHookActive = true;
      continue;
    }
    // A stop by a hook ends the query without asking the token budget and without scheduling the
    // turn-end work.
    if (stop->stopped) {
      result.NumTurns = turns;
      result.StopHooksRan = stop->hooksRan;
      result.Stopped = true;
      return done(std::move(result));
    }

    // Passes on the usage of this pass alone. A continuation without a message is treated as none
    // and the query ends normally; otherwise the message is decoded and emitted before the next
    // pass, and failing at either step ends the query.
    auto budget = query_->MaybeTokenBudgetContinuation(query.SessionID, result.Usage);
    if (!budget) return done(std::unexpected(budget.error()));
    if (budget->Continue && !budget->Message.IsNull() && !budget->Message.empty()) {
      auto message = protocol::DecodeMessage(budget->Message);
      if (!message) return done(std::unexpected(message.error()));
      if (auto sent = prepareAndEmitQueryContinuationMessage(query.SessionID, queryEmitter, *message);
          !sent) {
        return done(std::unexpected(sent.error()));
      }
      continue;
    }

    result.NumTurns = turns;
    result.StopHooksRan = stop->hooksRan;
    memoryJobs_->ScheduleTurnEnd(queryCtx, query.SessionID, query.SkipAutoMemory);
    return done(std::move(result));
  }
}

// Prepares the same way as a pass of RunQuery, with diagnostics, listings, permissions and
// options, but makes a single compaction call. There are no Stop hooks, memory recall or turn-end
// work.
platform::Result<void> Runtime::CompactSessionNow(const platform::Context& ctx,
                                                  std::string_view customInstructions,
                                                  const loop::MessageEmitter& emitter,
                                                  const QueryConfig& queryConfig) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  if (!emitter) return platform::Fail(std::string(kErrNoEmitter));
  const QueryConfig query = trimmedQuery(queryConfig);
  platform::Context compactCtx =
      observability::BeginExecution(ctx, query.SessionID, kCompactQuerySource).ctx;
  QueryDiagnosticFinish finish = diagnostics_->beginQueryDiagnostic(compactCtx, query);
  const loop::MessageEmitter queryEmitter = this->queryEmitter(compactCtx, emitter);
  setQueryWebFetchProvider(query);
  auto permissionContextFunc = [this, query] { return queryPermissionContext(query); };
  loop::PermissionContext permissions = permissionContextFunc();
  listings_->surfaceQueryListings(query.SessionID, permissions);
  FastModeFlags fast = fastMode_->queryFastModeState();
  loop::RunOptions options =
      queryRunOptions(compactCtx, query, permissions, permissionContextFunc, fast);
  auto compacted = query_->ManualCompact(compactCtx, customInstructions, queryEmitter, options);
  // There is no query result to report, so the diagnostic closes with an empty one and only the
  // error tells success from failure. The pointer refers into compacted, so finish has to run
  // before it is returned.
  finish(loop::QueryResult{}, compacted ? nullptr : &compacted.error());
  return compacted;
}

}  // namespace quarn::runtime
