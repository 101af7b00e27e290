#include "agent/runtime/lifecycle_hooks.h"

#include <utility>

namespace quarn::runtime {

LifecycleHooks::LifecycleHooks(Links links, std::vector<prompt::File> instructionFiles)
    : links_(std::move(links)) {
  runs_.ReplaceInstructionFiles(std::move(instructionFiles));
}

}  // namespace quarn::runtime
