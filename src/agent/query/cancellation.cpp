/*
 * Forwards the query layer's submit-interrupt test to the tool layer.
 */
#include "agent/query/cancellation.h"

#include "tool/interrupt.h"

namespace quarn::query {

bool IsSubmitInterrupt(const platform::Context& ctx) { return tool::IsSubmitInterrupt(ctx); }

}  // namespace quarn::query
