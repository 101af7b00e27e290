/*
 * Parses, prints and compares permission-rule texts. ParseToolSpec splits a text into tool name
 * and unescaped content, and RuleValueToString joins the two again with escapes, so
 * NormalizeRuleString is simply one after the other. The list lookups parse every spec they reach
 * afresh and hand the name to ToolNameMatches, which also understands MCP patterns. No state is
 * kept between calls, and malformed text is treated as a bare name instead of being reported.
 */
#include "permission/rules.h"

#include "permission/internal.h"
#include "platform/text/text.h"

namespace quarn::permission {

namespace {

constexpr std::string_view kMCPPrefix = "mcp__";
constexpr std::string_view kMCPSeparator = "__";

// A byte is escaped when an odd number of backslashes directly precede it.
bool Escaped(std::string_view s, size_t i) {
  // Counts the backslashes directly before i. In "\\(" there are two, so they pair up and the
  // parenthesis is not escaped.
  size_t n = 0;
  while (i > n && s[i - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Scans left to right and does not rescan inserted text. An empty from would match at the same
// place forever, so callers must pass a non-empty one.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (true) {
    size_t at = s.find(from, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
  out.append(s.substr(i));
  return out;
}

struct MCPName {
  std::string_view server;
  std::optional<std::string_view> tool;
};

// Requires name to start with kMCPPrefix. The split is at the first separator, so "mcp__a__b__c"
// gives server "a" and tool "b__c", while "mcp__a" has no tool at all. Both views point into name.
MCPName SplitMCP(std::string_view name) {
  std::string_view rest = name.substr(kMCPPrefix.size());
  size_t at = rest.find(kMCPSeparator);
  if (at == std::string_view::npos) return {rest, std::nullopt};
  return {rest.substr(0, at), rest.substr(at + kMCPSeparator.size())};
}

// The file tools that stand in for one another when a rule has content.
bool CoveredByContentRule(std::string_view ruleTool, std::string_view name) {
  // Write and Edit cover each other, but the Read case below is one-way: a Read rule covers Glob
  // and Grep, not the reverse.
  if (name == "Write" || name == "Edit") return ruleTool == "Write" || ruleTool == "Edit";
  if (name == "Read") return ruleTool == "Read";
  if (name == "Glob" || name == "Grep") return ruleTool == name || ruleTool == "Read";
  return false;
}

}  // namespace

std::string escapeRuleContent(std::string_view content) {
  // Backslashes go first; otherwise those added before parentheses would be doubled too.
  std::string out = ReplaceAll(content, "\\", "\\\\");
  out = ReplaceAll(out, "(", "\\(");
  return ReplaceAll(out, ")", "\\)");
}

std::string unescapeRuleContent(std::string_view content) {
  std::string out = ReplaceAll(content, "\\(", "(");
  out = ReplaceAll(out, "\\)", ")");
  // Pairs collapse last. Done first, "\\(" would shrink to "\(" and then lose its remaining
  // backslash as well.
  return ReplaceAll(out, "\\\\", "\\");
}

std::pair<std::string, std::string> ParseToolSpec(std::string_view rule) {
  std::string_view text = platform::TrimSpaceView(rule);
  if (text.empty()) return {};
  size_t open = std::string_view::npos;
  // The first unescaped "(" and the last unescaped ")" delimit the content, so parentheses between
  // them need no escapes: "Bash(f(x))" has content "f(x)" and normalizes to "Bash(f\(x\))".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(' && !Escaped(text, i)) {
      open = i;
      break;
    }
  }
  size_t close = std::string_view::npos;
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == ')' && !Escaped(text, i)) {
      close = i;
      break;
    }
  }
  // The closing parenthesis must be the final character, so "Bash(a) b" stays whole as a tool
  // name.
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos || close <= open ||
      close != text.size() - 1) {
    return {std::string(text), std::string()};
  }
  std::string name = platform::TrimSpace(text.substr(0, open));
  if (name.empty()) return {std::string(text), std::string()};
  std::string_view content = text.substr(open + 1, close - open - 1);
  if (content.empty() || content == "*") return {std::move(name), std::string()};
  return {std::move(name), unescapeRuleContent(content)};
}

std::string RuleValueToString(std::string_view toolName, std::string_view content) {
  std::string name = platform::TrimSpace(toolName);
  if (name.empty()) return name;
  if (content.empty()) return name;
  name += '(';
  name += escapeRuleContent(content);
  name += ')';
  return name;
}

std::string RuleValueToString(const RuleValue& rule) {
  return RuleValueToString(rule.ToolName, rule.RuleContent);
}

std::string NormalizeRuleString(std::string_view rule) {
  auto [tool, content] = ParseToolSpec(rule);
  return RuleValueToString(tool, content);
}

bool ToolNameMatches(std::string_view pattern, std::string_view name) {
  pattern = platform::TrimSpaceView(pattern);
  name = platform::TrimSpaceView(name);
  if (pattern.empty() || name.empty()) return false;
  if (pattern == name) return true;
  // Patterns apply between MCP names only; other tools need the exact match above.
  if (!pattern.starts_with(kMCPPrefix) || !name.starts_with(kMCPPrefix)) return false;
  MCPName p = SplitMCP(pattern);
  MCPName n = SplitMCP(name);
  if (p.server != n.server) return false;
  if (!p.tool) return true;
  // Tested before the missing-tool check, so "mcp__srv__*" also matches plain "mcp__srv", which
  // "mcp__srv__get*" does not.
  if (*p.tool == "*") return true;
  if (!n.tool) return false;
  if (p.tool->ends_with('*')) return n.tool->starts_with(p.tool->substr(0, p.tool->size() - 1));
  return *p.tool == *n.tool;
}

bool SpecListContainsName(std::span<const std::string> specs, std::string_view name) {
  for (const std::string& spec : specs) {
    auto [tool, content] = ParseToolSpec(spec);
    // The content is ignored here: "Bash(git status)" is enough to name Bash.
    if (ToolNameMatches(tool, name)) return true;
    if (!platform::IsBlank(content) && CoveredByContentRule(tool, name)) return true;
  }
  return false;
}

bool SpecListContainsExactName(std::span<const std::string> specs, std::string_view name) {
  for (const std::string& spec : specs) {
    auto [tool, content] = ParseToolSpec(spec);
    // "Bash(*)" and "Bash()" qualify as well, since parsing reduces their content to empty.
    if (content.empty() && ToolNameMatches(tool, name)) return true;
  }
  return false;
}

std::optional<NameSet> ToSet(std::span<const std::string> names) {
  // Absent differs from empty: a list holding only blank names yields an empty set.
  if (names.empty()) return std::nullopt;
  NameSet out;
  for (const std::string& n : names) {
    std::string t = platform::TrimSpace(n);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace quarn::permission
