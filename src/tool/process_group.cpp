#include "tool/process_group.h"

#include <csignal>

namespace quarn::tool {

void ConfigureCommand(platform::Command* command) {
  if (!command) return;
  command->interrupt_signal = SIGKILL;
  command->kill_grace = platform::Clock::duration::zero();
}

platform::Result<void> CancelProcessTree(const platform::Process* process) {
  if (!process || !process->valid()) return {};
  return process->KillGroup(SIGKILL);
}

}  // namespace quarn::tool
