#include "agent/runtime/lifecycle_hook_runs.h"

namespace quarn::runtime {

bool LifecycleHookRuns::Claim(Once hook) {
  std::lock_guard lock(mu_);
  bool& ran = hook == Once::setup ? setupRan_ : hook == Once::sessionStart ? sessionStartRan_ : sessionEndRan_;
  if (ran) return false;
  ran = true;
  return true;
}

std::optional<std::vector<prompt::File>> LifecycleHookRuns::ClaimInstructionsLoaded() {
  std::lock_guard lock(mu_);
  if (instructionsLoadedRan_ || instructionFiles_.empty()) return std::nullopt;
  instructionsLoadedRan_ = true;
  return instructionFiles_;
}

std::vector<prompt::File> LifecycleHookRuns::InstructionFiles() const {
  std::lock_guard lock(mu_);
  return instructionFiles_;
}

void LifecycleHookRuns::ReplaceInstructionFiles(std::vector<prompt::File> files) {
  std::lock_guard lock(mu_);
  instructionFiles_ = std::move(files);
}

}  // namespace quarn::runtime
