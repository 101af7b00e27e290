#pragma once

// The steps of reading a typed slash command and judging it that the
// command lookup, the prompt commands and the short-circuit replies share:
// the first user text, the name and arguments, the runtime-context cut, and
// the tests of a command's type, safety and availability.

#include <optional>
#include <string>
#include <string_view>

#include "agent/runtime/commands.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/listing.h"

namespace quarn::runtime {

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
