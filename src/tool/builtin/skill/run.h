#pragma once

// The Skill tool: resolves a skill by name, renders it with its arguments,
// runs its shell snippets and answers inline (the rendered text follows the
// result as a meta user message) or, for a "fork" skill, through a child agent.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"
#include "skill/shell_expansion.h"
#include "tool/builtin/agent/run.h"
#include "tool/tool.h"

namespace quarn::skilltool {

// Who asked for a run.
inline constexpr std::string_view kUserSlashSource = "user-slash";
inline constexpr std::string_view kProactiveSource = "quarn-proactive";

// A resolved skill invoked by a request.
struct Invocation {
  tool::Request Request;
  skill::ResolvedSkill Resolved;
};

// The collaborators of one session; every field may be absent.
struct SkillEnvironment {
  std::shared_ptr<skill::Discovery> Discovery;
  skill::DiscoverConfig DiscoverConfig;
  std::function<void(const platform::Context&, const skill::InvokedEvent&)> InvokedHandler;
  std::function<std::string()> NextAgentID;
  std::function<void(const platform::Context&, const Invocation&)> RegisterHooks;
  std::function<std::string(std::string_view)> ResolveModel;
  agenttool::AgentRunner AgentRunner;
  skill::ShellCommandRunner RunShellCommand;
  std::function<std::string()> SessionID;
  std::function<void(const platform::Context&, const skill::UsageEvent&)> UsageHandler;
};

// One resolved skill run.
struct ResolvedRun {
  tool::Request Request;
  SkillEnvironment Environment;
  skill::ResolvedSkill Resolved;
};

// The handler; every failure is an error result, never an error value.
platform::Result<tool::Result> RunSkill(const platform::Context& ctx, const std::string& workingDirectory,
                                        const tool::Request& request, const SkillEnvironment& environment);

// Renders the skill and returns it inline (structured output "status"
// "inline", "content", ...) or runs it as a forked agent. |source| is the
// invocation trigger; blank reads as "quarn-proactive".
platform::Result<tool::Result> RunResolvedSkill(const platform::Context& ctx,
                                                const std::string& workingDirectory,
                                                std::string_view source, const ResolvedRun& run);

// Runs the expanded skill text as the prompt of a child agent through the
// session's agent runner and answers with the child's result.
platform::Result<tool::Result> RunForkedSkill(const platform::Context& ctx, const std::string& content,
                                              const std::string& workingDirectory, std::string_view trigger,
                                              const ResolvedRun& run);
}  // namespace quarn::skilltool
