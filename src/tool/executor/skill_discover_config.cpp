// The state the skill discovery is asked under, rebuilt for every call so a
// change of directory, rules, context window or MCP commands counts at once.

#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

skill::DiscoverConfig Runtime::skillDiscoverConfig() const {
  const SkillOptions& options = skills_.Options;
  const std::string mode = platform::TrimSpace(options.Mode);
  skill::DiscoverConfig c;
  c.AdditionalDirectories = permissions_.additionalDirectories();
  if (mode == "only") c.AllowedNames = options.Names;
  c.DisabledNames = options.DisabledNames;
  c.ConfigDir = workspace_.configDir_;
  c.ContextWindow = contextWindowSnapshot();
  c.Disabled = mode == "none";
  c.Env = environmentSnapshot();
  c.MCPCommands = MCPCommands();
  c.Mode = options.Mode;
  c.Settings = workspace_.settings_;
  c.SettingSources = workspace_.settingSources_;
  c.WorkingDirectory = CurrentWorkingDirectory();
  return c;
}

}  // namespace quarn::executor
