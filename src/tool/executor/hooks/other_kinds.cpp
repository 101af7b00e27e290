// The runners of HTTP, prompt, agent and callback hooks and of hooks declared
// asynchronous. They give an empty result until those kinds are built.

#include "tool/executor/hooks/executor.h"

namespace quarn::hooks {

CommandResult Executor::executeHTTP(const platform::Context&, const CommandRun&) const { return {}; }

CommandResult Executor::executeEvaluation(const platform::Context&, const CommandRun&) const {
  return {};
}

CommandResult Executor::executeCallback(const platform::Context&, const CommandRun&) const {
  return {};
}

CommandResult Executor::executeAsync(const platform::Context&, const CommandRun&,
                                     std::string_view) const {
  return {};
}

}  // namespace quarn::hooks
