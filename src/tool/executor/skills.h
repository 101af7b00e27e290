#pragma once

// The session's skills: skills as slash commands, the skill listing, and
// the services the skill module asks of the session (its hooks, model
// aliases and the shell commands a skill embeds, each under the session's
// permission rules).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context/context.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"
#include "skill/shell_expansion.h"
#include "tool/executor/config.h"
#include "tool/executor/guarded.h"
#include "tool/executor/hooks/command_matcher.h"
#include "tool/executor/session_services.h"
#include "tool/executor/slash_skill.h"

namespace quarn::skilltool {
struct Invocation;
}

namespace quarn::executor {

class CommandHooks;
class Runtime;
struct ToolEntryPoints;

class Skills {
 public:
  struct Dependencies {
    // The permission steps, the shell and the skill tool's environment of
    // the session; it outlives the skills.
    Runtime* runtime = nullptr;
    std::shared_ptr<SkillDiscovery> discovery;
    const ToolEntryPoints* tools = nullptr;
    // The session's command hooks, which a skill's hooks join.
    CommandHooks* commandHooks = nullptr;
    std::function<std::vector<std::string>()> additionalDirectories;
    std::string configDir;
    std::string settings;
    std::vector<std::string> settingSources;
  };
  Skills(SkillConfig config, Dependencies deps);

  const SkillConfig& config() const { return config_; }

  std::vector<SlashSkill> SlashSkills();
  // The skill, whether it was found, and the run's failure.
  std::tuple<SlashSkill, bool, platform::Result<void>> ResolveSlashSkill(const platform::Context& ctx,
                                                                         std::string_view name,
                                                                         std::string_view args,
                                                                         std::string_view sessionID);
  std::tuple<SlashSkillRun, bool, platform::Result<void>> RunSlashSkill(const platform::Context& ctx,
                                                                        std::string_view name,
                                                                        std::string_view args,
                                                                        std::string_view sessionID);
  std::vector<skill::ListingEntry> SkillListingEntries();
  void recordFileSkillPath(std::string_view path);
  bool skillsDisabled() const;
  bool skillToolsExplicitlyEnabled() const;
  std::vector<std::string> allowedSkillNameList() const;
  void registerSkillHooks(const platform::Context& ctx, const skilltool::Invocation& invocation);
  platform::Result<skill::ShellCommandResult> runSkillCommand(const platform::Context& ctx,
                                                              const std::vector<std::string>& allowedTools,
                                                              const std::string& command,
                                                              const std::string& shell,
                                                              const std::string& skillName);
  // The session state the skill discovery is asked under, read at the call.
  skill::DiscoverConfig skillDiscoverConfig() const;

 private:
  SkillConfig config_;
  Dependencies d_;
};

}  // namespace quarn::executor
