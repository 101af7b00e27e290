/*
 * Chains the payload stages into two sequences, a full one for provider requests and a short one
 * for single messages. Each stage works on the result of the one before, and a failing stage ends
 * the chain with its error.
 */
#include "agent/query/loop/request_pipeline.h"

#include "agent/query/loop/loop.h"

namespace quarn::loop {

using jsonvalue::Object;

// --- The two sequences, in their fixed order.

platform::Result<Object> Loop::runProviderRequestPipelineLocked(const Object& payload,
                                                                bool nativeToolSearch) {
  Object out = NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, nativeToolSearch, requestStages_).Value;
  // The strips keep their findings in requestStages_ by normalised message, so normalisation has
  // to come first.
  out = StripAdvisorBlocks(out, requestStages_);
  out = StripServerSideToolBlocks(out, requestStages_);
  out = StripExcessMediaItems(out, kMaxRequestMediaItems, requestStages_);
  auto budgeted = enforceToolResultBudgetLocked(out);
  if (!budgeted) return budgeted;
  out = applyCachedMicrocompactLocked(*budgeted);
  auto cleaned = applyLocalToolHistoryCleanupLocked(out);
  if (!cleaned) return cleaned;
  return applyAPIContextManagementLocked(*cleaned);
}

platform::Result<Object> Loop::runMessagePipelineLocked(const Object& payload) {
  // Runs without requestStages_, whose entries follow a request's message positions.
  Object out = NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, false).Value;
  out = applyCachedMicrocompactLocked(out);
  return applyAPIContextManagementLocked(out);
}

}  // namespace quarn::loop
