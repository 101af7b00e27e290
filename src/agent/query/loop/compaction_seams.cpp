#include "agent/query/loop/loop.h"

namespace quarn::loop {

// Automatic and reactive compaction of the conversation come with the
// compaction engine; until then no request compacts anything.
platform::Result<bool> Loop::maybeAutoCompact(const platform::Context&, const MessageEmitter&,
                                              const RunOptions&, const provider::Request&) {
  return false;
}

platform::Result<bool> Loop::maybeReactiveCompact(const platform::Context&, const platform::Error&,
                                                  const MessageEmitter&, const RunOptions&,
                                                  const provider::Request&) {
  return false;
}

void Loop::advanceAutoCompactTurn() {
  std::lock_guard lock(mu_);
  auto& tracking = state_.AutoCompactTracking;
  if (tracking.Compacted || !tracking.TurnID.empty()) tracking.TurnCounter++;
}

}  // namespace quarn::loop
