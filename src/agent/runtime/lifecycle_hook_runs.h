#pragma once

// Which of the runtime's once-only lifecycle hooks have fired, and the
// instruction files the InstructionsLoaded hooks are told of (those of the
// start, then those a compaction reloaded). One lock guards them; it is
// never held while a hook runs.

#include <mutex>
#include <optional>
#include <vector>

#include "prompt/instructions.h"

namespace quarn::runtime {

class LifecycleHookRuns {
 public:
  enum class Once { setup, sessionStart, sessionEnd };

  // Marks |hook| as fired; false when it already was.
  bool Claim(Once hook);
  // The files of the start-up InstructionsLoaded firing, once. Without files
  // nothing is claimed: files a compaction reloads later still get their
  // start-up firing.
  std::optional<std::vector<prompt::File>> ClaimInstructionsLoaded();
  std::vector<prompt::File> InstructionFiles() const;
  void ReplaceInstructionFiles(std::vector<prompt::File> files);

 private:
  mutable std::mutex mu_;
  bool setupRan_ = false;                     // under mu_
  bool sessionStartRan_ = false;              // under mu_
  bool sessionEndRan_ = false;                // under mu_
  bool instructionsLoadedRan_ = false;        // under mu_
  std::vector<prompt::File> instructionFiles_;  // under mu_
};

}  // namespace quarn::runtime
