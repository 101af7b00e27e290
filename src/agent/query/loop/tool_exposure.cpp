// The loop's side of tool exposure: the options of one request's tools, the
// tools and their discovery transport, and what tool execution learns of
// tool search.

#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/tool_schemas.h"
#include "platform/text/text.h"

namespace quarn::loop {

// Leaves Exposure at its default. A caller that builds definitions must set it first, as
// buildModelToolsAndTransportForMessages does.
ToolSchemaOptions Loop::toolSchemaOptions() const {
  ToolSchemaOptions options;
  options.ContextWindow = effectiveContextWindow();
  options.Env = envOrEmpty(config_.Env);
  options.Model = platform::TrimSpace(conversation_->Model().EffectiveModel());
  return options;
}

std::pair<std::vector<provider::ToolDefinition>, std::string>
Loop::buildModelToolsAndTransportForMessages(const std::vector<tool::Definition>& pool,
                                             context::MessageView messages,
                                             const std::vector<const provider::Client*>& clients) {
  ToolSchemaOptions options = toolSchemaOptions();
  options.Exposure = toolExposureForRequest(pool, options, clients);
  // Inline sends the schemas of deferred tools too, so there is nothing left to search for: the
  // search tool is dropped and the transport is empty.
  if (options.Exposure == kToolExposureInline) {
    return {buildModelToolsWithOptions(filterToolDiscoveryModelTools(pool), ctx_.ToolSchemaCache,
                                       options),
            ""};
  }
  // Synchronising has to come before Names(), or a tool discovered in these very messages would be
  // filtered out of the request that should offer it.
  state_.Activation.Synchronize(messages);
  auto tools = buildModelToolsWithOptions(filterDeferredModelTools(pool, state_.Activation.Names()),
                                          ctx_.ToolSchemaCache, options);
  return {std::move(tools), options.Exposure};
}

loop::PermissionContext Loop::toolExecutionPermissionContext(
    context::MessageView messages,
    const loop::PermissionContext& permissions, const provider::Request& request) {
  // Tests the request's own tools, not the pool: a request built inline holds no search tool, so
  // its permissions pass through unchanged.
  if (!hasToolNamed(request.Tools, kToolSearchToolName)) return permissions;
  state_.Activation.Synchronize(messages);
  loop::PermissionContext out = permissions;
  out.ToolSearchAvailable = true;
  out.DiscoveredToolNames = state_.Activation.Names();
  // Any transport other than schema promotion, an empty one included, is reported as native
  // references.
  out.ToolDiscoveryMode = request.ToolDiscoveryTransport == provider::kToolDiscoverySchemaPromotion
                              ? provider::kToolDiscoverySchemaPromotion
                              : provider::kToolDiscoveryNativeReferences;
  return out;
}

std::vector<std::string> Loop::DeferredToolCatalogNames(const loop::PermissionContext& permissions) {
  const auto pool = tools_->AssemblePool(permissions);
  // Makes the same two tests as toolExposureForRequest, so that no deferred names are listed for a
  // pool that would go out inline.
  if (!hasToolSearch(pool) || !toolSearchAllowedForRequest(pool, toolSchemaOptions())) return {};
  return deferredModelToolNames(pool);
}

}  // namespace quarn::loop
