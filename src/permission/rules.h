#pragma once

// Permission-rule texts: a tool name, optionally followed by content in
// parentheses ("Bash(git status)", "mcp__srv__*"), with backslash escapes for
// parentheses inside the content.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/permission/permission.h"

namespace quarn::permission {

// (tool name, content); content "" and "*" both mean none. ("", "") for text
// that trims to empty. Malformed texts become bare tool names.
std::pair<std::string, std::string> ParseToolSpec(std::string_view rule);
// The rule text in normal form: the trimmed name, plus "(escaped content)"
// when the content is not empty; "" when the name is blank.
std::string RuleValueToString(std::string_view toolName, std::string_view content);
std::string RuleValueToString(const RuleValue& rule);
std::string NormalizeRuleString(std::string_view rule);

std::string escapeRuleContent(std::string_view content);

// Whether a rule's tool name covers the called tool: exact (case-sensitive)
// equality, or an MCP server / tool pattern ("mcp__srv", "mcp__srv__*",
// "mcp__srv__get*").
bool ToolNameMatches(std::string_view pattern, std::string_view name);

// Whether some rule of |specs| names the tool; a rule with content for Edit
// or Write also covers the other, one for Read covers Glob and Grep.
bool SpecListContainsName(std::span<const std::string> specs, std::string_view name);
// Whether some rule without content names the tool.
bool SpecListContainsExactName(std::span<const std::string> specs, std::string_view name);

using NameSet = std::set<std::string, std::less<>>;
// The trimmed, non-blank names; absent for an empty list.
std::optional<NameSet> ToSet(std::span<const std::string> names);

}  // namespace quarn::permission
