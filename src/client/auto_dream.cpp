// A stand-in for the runtime's memory consolidation until the memory jobs
// provide it.

#include "agent/runtime/runtime.h"
#include "client/session_control.h"

namespace quarn::client {

platform::Result<AutoDreamResult> runtimeTryAutoDream(const platform::Context&, runtime::Runtime&) {
  return AutoDreamResult{.Status = "skipped", .Reason = "runner_unavailable"};
}

}  // namespace quarn::client
