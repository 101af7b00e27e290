// The state the skill discovery is asked under, rebuilt for every call so a
// change of directory, rules, context window or MCP commands counts at once.

#include "platform/text/text.h"
#include "tool/executor/runtime.h"
#include "tool/executor/skills.h"

namespace quarn::executor {

skill::DiscoverConfig Skills::skillDiscoverConfig() const {
  const Runtime& rt = *d_.runtime;
  const SkillOptions& options = config_.Options;
  const std::string mode = platform::TrimSpace(options.Mode);
  skill::DiscoverConfig c;
  c.AdditionalDirectories = d_.additionalDirectories();
  if (mode == "only") c.AllowedNames = options.Names;
  c.DisabledNames = options.DisabledNames;
  c.ConfigDir = d_.configDir;
  c.ContextWindow = rt.contextWindowSnapshot();
  c.Disabled = mode == "none";
  c.Env = rt.environmentSnapshot();
  c.MCPCommands = rt.catalog().MCPCommands();
  c.Mode = options.Mode;
  c.Settings = d_.settings;
  c.SettingSources = d_.settingSources;
  c.WorkingDirectory = rt.CurrentWorkingDirectory();
  return c;
}

}  // namespace quarn::executor
