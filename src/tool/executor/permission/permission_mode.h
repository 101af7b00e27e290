#pragma once

// Permission modes and the parts of a permission request that depend on the
// tool alone.

#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"
#include "tool/tool.h"

namespace quarn::executor {

inline constexpr std::string_view kAutoReviewNotConfigured = "自动审核未配置，需要人工批准";
inline constexpr std::string_view kDontAskDenied =
    "Permission denied because the runtime is in don't ask mode.";
inline constexpr std::string_view kNoPermissionHandler =
    "Permission denied because no permission handler is configured for this interactive "
    "permission request.";
inline constexpr std::string_view kPermissionDenied = "Permission denied";

// Modes are trimmed first; "auto" compares exactly, these two ignore case.
bool isBypassPermissionsMode(std::string_view mode);
bool isDontAskMode(std::string_view mode);

// Whether the tool is an MCP tool: its trimmed name begins with "mcp__" or
// its source is "mcp".
bool isMCPDefinition(const tool::Definition& definition);
// The definition's name and, with a server, "mcp__<server>__<name>".
std::vector<std::string> mcpCandidateNames(const tool::Definition& definition);

// "AskUserQuestion", or "diredizar/requiresUserInteraction" true in the
// annotations or under their "_meta".
bool definitionRequiresUserInteraction(const tool::Definition& definition);

class ShellSafety;

// The updates a host may accept to allow such calls from now on; shell
// commands (Bash, Monitor) get theirs from |safety|.
std::vector<permission::Update> suggestionsForTool(std::string_view toolName, const jsonvalue::Object& input,
                                                   ShellSafety* safety);
// A warning for a destructive shell command; "" when there is none.
std::string destructiveWarningForTool(std::string_view toolName, const jsonvalue::Object& input,
                                      ShellSafety* safety);

}  // namespace quarn::executor
