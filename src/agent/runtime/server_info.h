#pragma once

// The commands and agents a runtime advertises, built from its sources.

#include <vector>

#include "agent/runtime/runtime.h"
#include "environment/workspace/registry.h"
#include "quarn/protocol/listing.h"
#include "tool/executor/slash_skill.h"

namespace quarn::runtime {

// Type "prompt", and a raw object of exactly nine keys.
protocol::SlashCommandInfo SlashSkillCommand(const executor::SlashSkill& skill);
std::vector<protocol::SlashCommandInfo> SlashSkillCommands(
    const std::vector<executor::SlashSkill>& skills);

// Skill commands, then the built-in ones that win over them; the workspace's
// commands come first and give way to those with the same key in their
// place. Configured agents first, workspace agents replacing them in place.
ServerInfoResult MergeServerInfo(const std::vector<protocol::SlashCommandInfo>& skillCommands,
                                 const std::vector<protocol::AgentInfo>& configuredAgents,
                                 const workspace::Snapshot* workspace);

}  // namespace quarn::runtime
