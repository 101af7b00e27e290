// The checks of the "permissions" section and of one permission-rule text.

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "config/settingsvalidation/settingsvalidation.h"
#include "config/settingsvalidation/settingsvalidation_internal.h"
#include "platform/text/text.h"

namespace quarn::settingsvalidation {

namespace {

// One rule split at its parentheses: "Bash(ls:*)" gives Tool "Bash" and Content "ls:*". Content
// keeps its backslashes and spaces; HasParentheses decides whether it is checked at all.
struct ParsedRule {
  std::string Tool;
  std::string Content;
  bool HasParentheses = false;
};

// A parenthesis at |at| is escaped by an odd run of backslashes before it.
bool escaped(std::string_view rule, size_t at) {
  // Counts leftwards from the parenthesis, and the bound on at stops the count at the start of the
  // text. One backslash escapes the parenthesis; two form a pair of their own and leave it active.
  size_t backslashes = 0;
  while (at > backslashes && rule[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Byte offsets of the code points of |rule|, so a multi-byte character is
// never taken for a parenthesis.
std::vector<size_t> codePointStarts(std::string_view rule) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < rule.size();) {
    starts.push_back(i);
    size_t size = 0;
    platform::DecodeRune(rule, i, &size);
    // Moves on at least one byte even when the decoder reports no size, so the loop ends for any
    // input.
    i += size == 0 ? 1 : size;
  }
  return starts;
}

// Splits at the first unescaped "(" and the last unescaped ")", so inner parentheses stay in the
// content: "Bash(echo (a))" gives "echo (a)".
ParsedRule parsePermissionRule(std::string_view rule) {
  const auto starts = codePointStarts(rule);
  size_t open = std::string_view::npos;
  for (size_t at : starts) {
    if (rule[at] == '(' && !escaped(rule, at)) {
      open = at;
      break;
    }
  }
  if (open == std::string_view::npos) return {platform::TrimSpace(rule), "", false};
  ParsedRule parsed{platform::TrimSpace(rule.substr(0, open)), "", true};
  const std::string_view rest = rule.substr(open + 1);
  size_t close = std::string_view::npos;
  // These offsets count from the start of rest, not of rule. Cutting there hides no backslash from
  // escaped(), because the character before rest is the "(" itself.
  for (size_t at : codePointStarts(rest)) {
    if (rest[at] == ')' && !escaped(rest, at)) close = at;
  }
  parsed.Content = std::string(close == std::string_view::npos ? rest : rest.substr(0, close));
  return parsed;
}

bool looksFileBoundary(std::string_view c) {
  return c.find("**") != std::string_view::npos || c.starts_with('*') || c.ends_with('*') ||
         c.find("/*") != std::string_view::npos || c.find("*.") != std::string_view::npos;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Returns the first objection, or "" when there is none. A tool without a branch here may have any
// content.
std::string validatePermissionRuleContent(std::string_view tool, std::string_view content) {
  if (tool == "Bash") {
    // "ls:*" passes, while "ls:* -l" is refused because text follows the pattern.
    if (contains(content, ":*") && !content.ends_with(":*")) {
      return "The :* pattern must be at the end. Move :* to the end for prefix matching, or use * for wildcard "
             "matching";
    }
    // A lone ":*" gets past the test above, since it does end with the pattern, and needs its own
    // refusal.
    if (content == ":*") return "Prefix cannot be empty before :*. Specify a command prefix before :*";
    return "";
  }
  if (tool == "Glob" || tool == "Read" || tool == "Edit" || tool == "Write") {
    if (contains(content, ":*")) {
      return "The \":*\" syntax is only for Bash prefix rules. Use glob patterns like \"*\" or \"**\" for file "
             "matching";
    }
    // Content without "*" must skip the boundary test, which a plain path would fail.
    if (contains(content, "*") && !looksFileBoundary(content)) {
      return "Wildcard placement might be incorrect. Wildcards are typically used at path boundaries";
    }
    return "";
  }
  if (tool == "WebFetch") {
    // Tested before the prefix so that a URL gets the message about URLs. It also catches "://"
    // after "domain:", which the prefix test would let through.
    if (contains(content, "://") || content.starts_with("http")) {
      return "WebFetch permissions use domain format, not URLs. Use \"domain:hostname\" format";
    }
    if (!content.starts_with("domain:")) {
      return "WebFetch permissions must use \"domain:\" prefix. Use \"domain:hostname\" format";
    }
    return "";
  }
  if (tool == "WebSearch" && (contains(content, "*") || contains(content, "?"))) {
    return "WebSearch does not support wildcards. Use exact search terms without * or ?";
  }
  return "";
}

// A bad element is reported under its index, as in "allow[2]", and the loop goes on, so one bad
// rule does not hide the next.
void validatePermissionRuleArray(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsList()) return addSettingsError(list, path, "Expected array");
  const jsonvalue::List items = v.AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", path, i);
    if (!items[i].IsString()) {
      addSettingsError(list, at, "Expected string");
    } else if (std::string message = validatePermissionRule(items[i].AsString()); !message.empty()) {
      addSettingsError(list, at, message);
    }
  }
}

}  // namespace

// Returns the first problem found, or "" for a good rule. The count and the empty-pair test run
// before the split, so their messages win over those about the tool name.
std::string validatePermissionRule(std::string_view rule) {
  if (platform::IsBlank(rule)) return "Permission rule cannot be empty";
  int opens = 0, closes = 0;
  // Escaped parentheses stay out of the count: "Bash(echo \()" has one of each and passes.
  for (size_t at : codePointStarts(rule)) {
    if (rule[at] == '(' && !escaped(rule, at)) ++opens;
    if (rule[at] == ')' && !escaped(rule, at)) ++closes;
  }
  if (opens != closes) {
    return "Mismatched parentheses. Ensure all opening parentheses have matching closing parentheses";
  }
  for (size_t i = 0; i + 1 < rule.size(); ++i) {
    // The pair counts at any depth, so "Bash(foo())" is refused too. That is why the name for the
    // message is cut at the first "(" and not at i.
    if (rule[i] != '(' || rule[i + 1] != ')' || escaped(rule, i)) continue;
    const std::string tool = platform::TrimSpace(rule.substr(0, rule.find('(')));
    if (tool.empty()) return "Empty parentheses with no tool name. Specify a tool name before the parentheses";
    return fmt::format("Empty parentheses. Either specify a pattern or use just {} without parentheses. Examples: {}, {}",
                       platform::Quote(tool), tool, tool + "(some-pattern)");
  }
  const ParsedRule parsed = parsePermissionRule(rule);
  // Catches "(abc)", and ensures that there is a first character to decode below.
  if (parsed.Tool.empty()) return "Tool name cannot be empty";
  // Must come before the uppercase test, which the lowercase "mcp__" prefix would fail.
  if (parsed.Tool.starts_with("mcp__")) {
    return parsed.HasParentheses ? "MCP rules do not support patterns in parentheses" : "";
  }
  size_t size = 0;
  const char32_t first = platform::DecodeRune(parsed.Tool, 0, &size);
  // Asks for the Unicode category of uppercase letters, so an accented capital passes, while a
  // digit or underscore does not.
  if (utf8proc_category(static_cast<utf8proc_int32_t>(first)) != UTF8PROC_CATEGORY_LU) {
    return "Tool names must start with uppercase";
  }
  if (parsed.HasParentheses) return validatePermissionRuleContent(parsed.Tool, parsed.Content);
  return "";
}

// Absent keys are skipped, so each one is optional, and a problem under one key does not stop the
// checks of the others.
void validatePermissions(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (const char* key : {"allow", "deny", "ask"}) {
    if (const auto* rules = object.Find(key)) validatePermissionRuleArray(path + "." + key, *rules, list);
  }
  if (const auto* dirs = object.Find("additionalDirectories")) {
    requireStringArrayValue(path + ".additionalDirectories", *dirs, list);
  }
  if (const auto* mode = object.Find("defaultMode")) {
    requireEnum(path + ".defaultMode", *mode, kDefaultModes, list);
  }
  for (const char* key : {"disableBypassPermissionsMode", "disableAutoMode"}) {
    if (const auto* v2 = object.Find(key)) requireEnum(path + "." + key, *v2, {"disable"}, list);
  }
}

// Uses the same kDefaultModes table as validatePermissions, and settings::DefaultModeOf relies on
// it when a session loads. Spaces around the mode are ignored, and a blank string counts as naming
// no mode, not as an error.
std::string DefaultModeProblem(const jsonvalue::Value& value) {
  if (!value.IsString()) return "Expected string";
  const std::string_view mode = platform::TrimSpaceView(value.AsString());
  if (mode.empty() || std::find(std::begin(kDefaultModes), std::end(kDefaultModes), mode) != std::end(kDefaultModes)) {
    return "";
  }
  return expectedOneOf(kDefaultModes);
}

}  // namespace quarn::settingsvalidation
