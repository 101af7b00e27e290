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

// The first text of a user message's content: a non-blank string trimmed,
// else the trimmed "text" of the first non-empty text block of a list.
std::string extractFirstUserText(const jsonvalue::Value& content);
// "/name args": split at the first space, tab, CR or LF; arguments starting
// with "(MCP)" move that mark to the name as " (MCP)".
std::optional<SlashCommandInvocation> parseSlashCommandText(std::string_view text);
// The arguments before a host's "<quarn_runtime_context>" block, trimmed.
std::string stripRuntimeContextSuffix(std::string_view args);
// The command of a payload's "message", its arguments cut before the
// runtime-context block.
std::optional<SlashCommandInvocation> extractSlashCommandInvocation(const jsonvalue::Object& payload);
// The first user text is a lone "/".
bool isMalformedSlashCommandPayload(const jsonvalue::Object& payload);
// A model name a command may set: 1 to 256 code points after trimming, no
// angle brackets, CR, LF or tab.
bool isSafeModelCommandArgument(std::string_view argument);
// The trimmed Type, else the trimmed raw "type".
std::string slashCommandType(const protocol::SlashCommandInfo& command);
// A headless built-in name, or a command of type "local-jsx" (any case).
bool isHeadlessUnavailableCommand(std::string_view name, const protocol::SlashCommandInfo& command);
// A prompt command that expands inline: type blank or "prompt", not
// disabled non-interactively, not forked, not refused to users. Raw keys
// count only as JSON booleans.
bool isInlinePromptCommand(const protocol::SlashCommandInfo& command);
// A runtime skill whose context is "fork" (any case).
bool isForkedRuntimeSkill(const protocol::SlashCommandInfo& command);
// Trimmed, one leading "/" dropped.
std::string trimSlashCommandName(std::string_view name);

}  // namespace quarn::runtime
