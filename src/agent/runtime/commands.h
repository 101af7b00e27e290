#pragma once

// The slash commands and agents a session advertises, merged from their
// sources, and the lookup of one command by name.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/agent/definition.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/listing.h"

namespace quarn::runtime {

// The name without one leading "/", trimmed and lower-cased.
std::string NormalizeControlViewKey(std::string_view name);

// The commands every session offers, in their order.
std::vector<protocol::SlashCommandInfo> BuiltinSlashCommands();

// Later entries with the same key replace earlier ones in the earlier
// place; entries with an empty key are appended. Results are deep copies.
std::vector<protocol::SlashCommandInfo> MergeSlashCommands(
    const std::vector<protocol::SlashCommandInfo>& first,
    const std::vector<protocol::SlashCommandInfo>& second);
std::vector<protocol::AgentInfo> MergeAgents(const std::vector<protocol::AgentInfo>& first,
                                             const std::vector<protocol::AgentInfo>& second);

std::vector<protocol::SlashCommandInfo> CloneSlashCommandInfos(
    const std::vector<protocol::SlashCommandInfo>& commands);
std::vector<protocol::AgentInfo> CloneAgentInfos(const std::vector<protocol::AgentInfo>& agents);
// A present object always: empty stays a new empty object.
jsonvalue::Object CloneMetadataMap(const jsonvalue::Object& raw);

// The configured agents sorted by name.
std::vector<protocol::AgentInfo> ConfiguredAgentInfos(
    const std::map<std::string, agent::Definition, std::less<>>& definitions);

// |key| equals the command's name without one leading "/", trimmed;
// case-sensitive, and a blank name never matches.
bool RuntimeCommandNameMatches(std::string_view key, const protocol::SlashCommandInfo& command);

// The first command of |commands| named |name| (trimmed, one leading "/"
// removed, case kept).
std::optional<protocol::SlashCommandInfo> FindCommandIn(
    std::string_view name, const std::vector<protocol::SlashCommandInfo>& commands);

// Built-in commands the headless runtime does not offer: exact names, one
// leading "/" dropped and trimmed; a blank name is never one.
bool IsHeadlessBuiltinCommand(std::string_view name);

// Whether a host may send the command: never a command the user may not
// invoke or one without a name; always "compact" and "model"; never a
// headless built-in; a prompt command only when inline or a forked skill.
bool IsSDKDispatchableSlashCommand(const protocol::SlashCommandInfo& command);

// The slash-command name at the start of the first text of a "user"
// message ("(MCP)" arguments add " (MCP)"); nullopt otherwise.
std::optional<std::string> ExtractSlashCommandName(const jsonvalue::Object& message);

// A slash command as typed: its name (without the "/") and its arguments.
struct SlashCommandInvocation {
  std::string Name;
  std::string Args;
};

}  // namespace quarn::runtime
