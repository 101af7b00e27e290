/*
 * Stores the session's configuration first, then builds the runner from it.
 */
#include "tool/executor/shell/shells.h"

#include <utility>

namespace quarn::executor {

Shells::Shells(Runtime& rt, Config config) : rt_(rt), config_(std::move(config)) {
  runner_ = buildShellRuntime();
}

}  // namespace quarn::executor
