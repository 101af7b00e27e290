// Stand-ins for the runtime's context-usage report and memory consolidation
// until the prompt assembly and the memory jobs provide them.

#include "agent/query/loop/context_window.h"
#include "agent/runtime/runtime.h"
#include "client/session_control.h"

namespace quarn::client {

loop::ContextUsageReport runtimeContextUsage(runtime::Runtime& rt, std::string_view) {
  loop::Loop* query = rt.Query();
  return query ? query->ContextUsage() : loop::ContextUsageReport{};
}

platform::Result<AutoDreamResult> runtimeTryAutoDream(const platform::Context&, runtime::Runtime&) {
  return AutoDreamResult{.Status = "skipped", .Reason = "runner_unavailable"};
}

}  // namespace quarn::client
