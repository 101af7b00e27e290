/*
 * Builds the provider request for one model pass from the conversation, the run options and the
 * loop's state. prepareModelRequest holds mu_ throughout: it projects context collapses, has
 * buildModelRequest assemble a typed request, turns that into a payload for the stage pipeline and
 * folds the outcome back into the request. buildModelRequest settles permissions and model name
 * first, since the tool pool and later fields depend on them. It also writes state_.Request: the
 * deferred tool names left there are read by the caller after the lock is released.
 */
#include <utility>

#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/thinking.h"
#include "platform/text/text.h"
#include "tool/values.h"

namespace quarn::loop {

platform::Result<provider::Request> Loop::prepareModelRequest(const RunOptions& options) {
  // buildModelRequest reads and writes state_ without locking by itself, so it has to be called
  // with mu_ held, as here.
  std::lock_guard lock(mu_);
  // Done before the build takes the message list, or the request would be made from the list as it
  // stood before the projection.
  conversation_->ProjectContextCollapses();
  syncTurnStateLocked();
  auto built = buildModelRequest(options);
  if (!built) return std::unexpected(built.error());
  // Both arguments read *built, which the last statement moves away; keep that order.
  auto piped = runProviderRequestPipelineLocked(providerRequestPayload(*built, requestStages_),
                                                providerRequestUsesNativeToolSearch(*built));
  if (!piped) return std::unexpected(piped.error());
  // The stages may have recorded transitions.
  syncTurnStateLocked();
  return providerRequestFromPayload(*piped, std::move(*built), requestStages_);
}

platform::Result<provider::Request> Loop::buildModelRequest(const RunOptions& options) {
  const env::Map& env = envOrEmpty(config_.Env);
  const provider::Config model = conversation_->Model().Clone();

  // The callback wins over the fixed context and is asked on each build, so a change of
  // permissions between passes reaches the tool pool.
  loop::PermissionContext permissions =
      options.PermissionContextFunc ? options.PermissionContextFunc() : options.PermissionContext;
  if (!ctx_.SkillCommandTools.empty())
    permissions.CommandTools =
        tool::AppendUniqueStrings(permissions.CommandTools, ctx_.SkillCommandTools);

  const context::MessageList messages = conversation_->MutableMessageList();
  std::string modelName = runtimeMainLoopModel(messages, model, permissions);
  if (modelName.empty()) return platform::Fail("query: provider model is required");

  std::vector<tool::Definition> pool = tools_->AssemblePool(permissions);
  if (options.DisableTools) pool.clear();
  std::vector<provider::SystemBlock> systemBlocks = options.SystemPromptBlocksFunc
                                                        ? options.SystemPromptBlocksFunc(permissions)
                                                        : options.SystemPromptBlocks;
  const std::string querySource = config_.QuerySource();
  const QuerySourcePolicy policy = querySourcePolicyFor(querySource);

  std::vector<std::string> betas = model.Betas;
  // The header follows the latched flag, while out.Speed below follows options.FastMode, so the
  // header can stay when the speed changes.
  if (options.FastModeHeaderLatched)
    betas = tool::AppendUniqueStrings(betas, std::vector<std::string>{std::string(kFastModeBeta)});

  auto [tools, transport] =
      buildModelToolsAndTransportForMessages(pool, messages, {options.Provider.get()});
  auto projected = applyLocalMicrocompactProjectionLocked(messages, tools, transport);
  if (!projected) return std::unexpected(projected.error());

  // A blank configured key counts as unset: "  " with the session id " s1 " gives "s1".
  std::string cacheKey = platform::TrimSpace(config_.PromptCacheKey);
  if (cacheKey.empty()) cacheKey = platform::TrimSpace(options.SessionID);

  // The first request with tool search and deferred tools fixes the list for
  // the loop's life, so the listed tools never change under the prompt cache.
  std::vector<std::string> deferred;
  if (hasToolNamed(tools, kToolSearchToolName)) {
    auto& request = state_.Request;
    if (!request.DeferredToolNamesLatched) {
      auto candidates = deferredToolNamesForRequest(pool, tools);
      // An empty list is not latched, so a later request can still be the one that fixes the
      // names.
      if (!candidates.empty()) {
        request.StableDeferredToolNames = std::move(candidates);
        request.DeferredToolNamesLatched = true;
      }
    }
    deferred = request.StableDeferredToolNames;
  }
  // Written on every build that gets here, even when empty, so that the names of an earlier
  // request are not announced again.
  state_.Request.LastDeferredToolNames = std::move(deferred);

  provider::Request out;
  out.Model = modelName;
  out.System = platform::TrimSpace(options.SystemPrompt);
  out.SystemBlocks = std::move(systemBlocks);
  // Without a projection the request uses the message list as it was read above.
  const context::MessageList& requestList = *projected ? **projected : messages;
  out.Messages = BuildModelMessages(requestList, modelMessages_);
  out.Tools = std::move(tools);
  // The output limit comes first: thinking is bounded by it.
  out.MaxTokens = requestMaxTokens(model, options.MaxOutputTokens);
  out.Thinking = ResolveProviderThinking(options.MaxThinkingTokens, out.MaxTokens, env, model);
  out.Effort = ResolveProviderEffort(env, model);
  out.OutputFormat = providerOutputFormat(model.OutputFormat);
  // A total of 0 sends no budget at all. Once the loop has its own remaining amount, that replaces
  // the configured one.
  if (model.TaskBudget && model.TaskBudget->Total > 0) {
    out.TaskBudget = provider::TaskBudget{
        .Total = model.TaskBudget->Total,
        .Remaining = state_.Budget.TaskBudgetRemaining ? state_.Budget.TaskBudgetRemaining
                                                       : model.TaskBudget->Remaining};
  }
  out.Speed = providerFastModeSpeed(modelName, options.FastMode, env);
  out.Betas = std::move(betas);
  out.Metadata = jsonvalue::Object{{"client", kRequestMetadataClient}};
  // Depends on out.Thinking, so it has to come after thinking is resolved. With nothing to merge
  // the field stays unset.
  if (auto merged = mergeContextManagementPayloads(
          {DefaultContextManagementForRequestThinking(out.Thinking, env),
           ContextManagementPayload(config_.APIContextManagement)}))
    out.ContextManagement = std::move(*merged);
  out.PromptCache = provider::PromptCacheConfig{
      .Disabled = false,
      .SkipWrite = policy.SkipCacheWrite,
      .UseCachedMicrocompact = cachedMicrocompactReferenceConfigLocked(modelName).Enabled,
      .PostCompaction = state_.Cache.PostCompaction,
      .Key = std::move(cacheKey),
      .AgentID = platform::TrimSpace(config_.PromptCacheAgentID),
      .QuerySource = querySource,
      .TTL = platform::TrimSpace(config_.PromptCacheTTL)};
  out.ToolDiscoveryTransport = std::move(transport);
  return out;
}

}  // namespace quarn::loop
