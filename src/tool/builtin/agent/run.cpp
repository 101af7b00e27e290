#include "tool/builtin/agent/run.h"

#include "tool/builtin/agent/definition.h"

namespace quarn::agenttool {

platform::Result<tool::Result> Run(const platform::Context&, const tool::Request&, const Env&) {
  return std::unexpected(platform::Error("agent: not available in this build"));
}

std::string promptForDefinitions(const agent::Definitions& definitions, bool coordinator,
                                 const std::optional<env::Map>&) {
  std::string out = Definition().Description;
  out += coordinator ? "\n\nAs the coordinator, hand each piece of work to one of these agent types:"
                     : "\n\nAvailable agent types and the tools they have access to:";
  for (const auto& line : AgentListLines(definitions)) out += "\n" + line;
  return out;
}

}  // namespace quarn::agenttool
