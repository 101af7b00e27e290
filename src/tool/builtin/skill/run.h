#pragma once

// The Skill tool's entry points; stand-ins until the skill runner lands.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"
#include "tool/builtin/agent/run.h"
#include "tool/tool.h"

namespace quarn::skilltool {

// The invocation source of a slash command.
inline constexpr std::string_view kUserSlashSource = "user-slash";

// What running one shell command embedded in a skill gave.
struct SkillShellOutcome {
  bool IsError = false;
  bool Interrupted = false;
  bool Denied = false;
  std::string Message;  // why it was denied
  std::string Stderr;
  std::string Stdout;
};

using ShellCommandRunner = std::function<platform::Result<SkillShellOutcome>(
    const platform::Context&, const std::vector<std::string>& allowedTools, const std::string& command,
    const std::string& shell, const std::string& skillName)>;

// A resolved skill invoked by a request.
struct Invocation {
  tool::Request Request;
  skill::ResolvedInvocation Resolved;
};

struct SkillEnvironment {
  std::shared_ptr<skill::Discovery> Discovery;
  skill::DiscoverConfig DiscoverConfig;
  std::function<void(const platform::Context&, const skill::InvokedEvent&)> InvokedHandler;
  std::function<std::string()> NewInvocationID;
  std::function<void(const platform::Context&, const Invocation&)> RegisterHooks;
  std::function<std::string(std::string_view)> ResolveModel;
  agenttool::AgentRunner RunAgent;
  ShellCommandRunner RunShellCommand;
  std::function<std::string()> SessionID;
  std::function<void(const platform::Context&, const skill::UsageEvent&)> UsageHandler;
};

// One resolved skill run.
struct ResolvedRun {
  tool::Request Request;
  SkillEnvironment Environment;
  skill::ResolvedInvocation Resolved;
};

platform::Result<tool::Result> RunSkill(const platform::Context& ctx, const std::string& workingDirectory,
                                        const tool::Request& request, const SkillEnvironment& environment);

// Renders the skill and returns it inline (structured output "status"
// "inline", "content", ...) or runs it as a forked agent (status "forked",
// "result").
platform::Result<tool::Result> RunResolvedSkill(const platform::Context& ctx,
                                                const std::string& workingDirectory,
                                                std::string_view source, const ResolvedRun& run);

}  // namespace quarn::skilltool
