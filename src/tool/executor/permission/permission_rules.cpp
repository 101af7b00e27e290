// The family decisions of files, settings, skills, web fetches and agents as
// pure functions over rule lists.

#include <utility>

#include "config/config.h"
#include "fmt/format.h"
#include "permission/rules.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/url/host.h"
#include "skill/names.h"
#include "tool/builtin/web/fetch/rules.h"
#include "tool/builtin/workspace/glob_matcher.h"
#include "tool/executor/permission/permission_families.h"
#include "tool/call_context.h"
#include "tool/input.h"
#include "tool/values.h"

namespace quarn::executor {

namespace {

bool isFileTool(std::string_view name) {
  return name == "Read" || name == "Edit" || name == "Write" || name == "Glob" || name == "Grep";
}

// Whether a rule with content for |ruleTool| applies to a call of |called|.
bool fileRuleApplies(std::string_view ruleTool, std::string_view called) {
  // Content rules cross tools in one direction for reading: a Read rule also governs Glob and
  // Grep, but a Grep rule does not govern Read. Edit and Write rules stand for each other.
  if (called == "Read") return ruleTool == "Read";
  if (called == "Edit" || called == "Write") return ruleTool == "Edit" || ruleTool == "Write";
  if (called == "Glob") return ruleTool == "Glob" || ruleTool == "Read";
  if (called == "Grep") return ruleTool == "Grep" || ruleTool == "Read";
  return false;
}

// The allow rules, then the command rules, as one sequence.
template <class F>
void eachAllowRule(const RuleList& allow, const RuleList& command, F&& f) {
  for (const auto& r : allow) f(r);
  for (const auto& r : command) f(r);
}

std::string allowRulesMessage(std::string_view family) {
  return fmt::format("Permission denied by {} allow rules", family);
}

// The allow rules, then the command rules, of one family: a rule |applies|
// skips is passed over; the first that |matches| allows; a rule that applies
// but does not match leaves the allow-rules denial behind.
template <class Applies, class Matches>
LocalDecision familyAllowRules(std::string_view family, const jsonvalue::Object& input, const RuleList& allow,
                               const RuleList& command, Applies applies, Matches matches) {
  // A match wins wherever it stands in the sequence. With rules for a and then b, a call for b
  // first sets |remembered| and is then allowed; |remembered| counts only when no rule matched.
  // Callers must run their deny rules before this, since nothing here looks at them.
  bool allowed = false, remembered = false;
  eachAllowRule(allow, command, [&](const std::string& rule) {
    if (allowed) return;
    auto [tool, content] = permission::ParseToolSpec(rule);
    // The family name is compared exactly, unlike the bare rules in fileDecision, which go through
    // ToolNameMatches.
    if (tool != family || !applies(content)) return;
    if (matches(content)) {
      allowed = true;
    } else {
      remembered = true;
    }
  });
  if (allowed) return AllowLocally(input);
  if (remembered) return DenyLocally(allowRulesMessage(family));
  return Undecided();
}

}  // namespace

// ---- files

std::optional<std::string> filePermissionPath(std::string_view toolName, const jsonvalue::Object& input) {
  if (toolName == "Glob" || toolName == "Grep") {
    auto p = tool::StringInput(input, "path");
    if (p && !platform::IsBlank(*p)) return p;
    // A search without a path is judged as one of the current directory, so it still meets the
    // path rules.
    return std::string(".");
  }
  if (toolName == "Read" || toolName == "Edit" || toolName == "Write") {
    return tool::StringInput(input, "file_path");
  }
  return std::nullopt;
}

std::string normalizeFilePattern(std::string_view pattern) {
  std::string p = config::ExpandHome(platform::TrimSpace(pattern));
  // Two leading slashes mark an absolute pattern: "//etc/x" becomes "/etc/x", while a text with
  // three or more is left as it is.
  if (p.starts_with("//") && !p.starts_with("///")) p.erase(0, 1);
  return p;
}

// Gives rules and paths one spelling, so they can be compared as text: relative to |root| when
// below it, absolute otherwise. With root "/w", "src/../a.txt" becomes "a.txt" and "/etc/x" stays
// "/etc/x". Blank text comes back empty.
std::string canonicalFileSpelling(std::string_view text, std::string_view root) {
  std::string p = normalizeFilePattern(text);
  if (p.empty()) return p;
  std::string abs = platform::IsAbs(p) ? platform::Clean(p) : platform::Clean(platform::Join(root, p));
  auto rel = platform::Rel(root, abs);
  // Testing for ".." alone or "../" keeps an entry such as "..cache", which lies below the root,
  // from being taken for an outside path.
  if (!rel || *rel == ".." || rel->starts_with("../")) return abs;
  return std::move(*rel);
}

std::optional<CanonicalFilePattern> canonicalFilePattern(std::string_view pattern, std::string_view root) {
  std::string body = normalizeFilePattern(pattern);
  // Patterns that start with "#" or "!" get no canonical form, so the caller must handle the empty
  // result.
  if (body.empty() || body.front() == '#' || body.front() == '!') return std::nullopt;
  CanonicalFilePattern out;
  if (body.ends_with("/**")) {
    body.resize(body.size() - 3);
    out.Directory = true;
  }
  while (body.size() > 1 && body.back() == '/') {
    body.pop_back();
    out.Directory = true;
  }
  if (body.empty()) body = "/";
  // A bare name matches the last element wherever it lies; a directory rule
  // or a pattern with a slash names one place below the root.
  out.Anchored = out.Directory || body.find('/') != std::string::npos;
  out.Glob = canonicalFileSpelling(body, root);
  return out;
}

// True when one of the spellings matches. The caller may pass several names for one file, and
// empty ones are skipped. A glob that does not compile matches nothing.
bool canonicalFilePatternMatches(const CanonicalFilePattern& pattern, const std::vector<std::string>& spellings) {
  auto glob = workspace::CompileGlobMatcher(pattern.Glob);
  if (!glob) return false;
  for (const std::string& spelling : spellings) {
    if (spelling.empty()) continue;
    if (!pattern.Anchored) {
      // An unanchored "*.log" is tested against "a.log" for the spelling "src/a.log", so the depth
      // of the file does not matter.
      if (glob->Match(platform::Base(spelling))) return true;
      continue;
    }
    if (!pattern.Directory) {
      if (glob->Match(spelling)) return true;
      continue;
    }
    // A directory rule covers the directory and every path below it: the
    // spelling itself or any of its leading parts.
    const bool absolute = spelling.starts_with('/');
    // These two directories need their own test because the prefixes tried below never equal them
    // for a deeper path: "/etc/x" yields "/etc" and "/etc/x" but not "/", and "src/a" yields no
    // ".".
    if (pattern.Glob == "/" ? absolute : pattern.Glob == "." && !absolute) return true;
    // For "src/a/b" this tries "src", "src/a" and the whole text. The search starts at 1 so that a
    // leading slash does not produce an empty prefix; at npos the substring is the full spelling,
    // which is tried before the loop ends.
    for (size_t end = spelling.find('/', 1); ; end = spelling.find('/', end + 1)) {
      if (glob->Match(std::string_view(spelling).substr(0, end))) return true;
      if (end == std::string::npos) break;
    }
  }
  return false;
}

// Deny rules come first, then allow rules for the whole tool, then allow rules with a pattern.
// Without a matcher or a path the call is left undecided, so the caller must have another step to
// settle it.
LocalDecision fileDecision(std::string_view toolName, const jsonvalue::Object& input,
                           const RuleList& deny, const RuleList& allow, const RuleList& command,
                           const FilePatternMatcher& matcher) {
  if (!matcher || !isFileTool(toolName)) return Undecided();
  auto path = filePermissionPath(toolName, input);
  if (!path) return Undecided();
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty()) {
      if (permission::ToolNameMatches(name, toolName)) {
        return DenyLocally(fmt::format("Permission denied by {} rule: {}", toolName, rule));
      }
    } else if (fileRuleApplies(name, toolName) && matcher(content, *path)) {
      return DenyLocally(std::string(kFilePatternDenied));
    }
  }
  bool allowed = false;
  // Runs as a pass of its own so that a bare rule such as "Read" allows the call without the
  // matcher being asked about any pattern.
  eachAllowRule(allow, command, [&](const std::string& rule) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty() && permission::ToolNameMatches(name, toolName)) allowed = true;
  });
  if (allowed) return AllowLocally(input);
  bool remembered = false;
  eachAllowRule(allow, command, [&](const std::string& rule) {
    if (allowed) return;
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty() || !fileRuleApplies(name, toolName)) return;
    if (matcher(content, *path)) {
      allowed = true;
    } else {
      remembered = true;
    }
  });
  if (allowed) return AllowLocally(input);
  if (remembered) return DenyLocally(allowRulesMessage(toolName));
  return Undecided();
}

// ---- Config

bool configRuleMatches(std::string_view key, std::string_view content) {
  std::string c = platform::TrimSpace(content);
  // A bare "Config" rule has empty content and so covers every setting.
  if (c.empty() || c == "*") return true;
  for (const auto& item : tool::SplitCSV(c)) {
    if (item == key) return true;
    // A trailing star makes the item a prefix: "model*" covers the key "modelName". Without it the
    // key must be equal, case included.
    if (item.ends_with('*') && key.starts_with(std::string_view(item).substr(0, item.size() - 1))) {
      return true;
    }
  }
  return false;
}

LocalDecision configDecision(const jsonvalue::Object& input, const RuleList& deny,
                             const RuleList& allow, const RuleList& command) {
  auto setting = tool::StringInput(input, "setting");
  std::string key = setting ? platform::TrimSpace(*setting) : std::string();
  if (key.empty()) return Undecided();
  // A call without "value" is allowed before the rules are read, so Config rules govern just the
  // calls that carry one.
  if (!input.Has("value")) return AllowLocally(input);
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (name == "Config" && configRuleMatches(key, content)) {
      return DenyLocally("Permission denied by Config rule: " + rule);
    }
  }
  return familyAllowRules("Config", input, allow, command,
                          [](const std::string&) { return true; },
                          [&](const std::string& content) { return configRuleMatches(key, content); });
}

// ---- Skill

std::optional<std::string> skillName(const jsonvalue::Object& input) {
  auto raw = tool::StringInput(input, "skill");
  if (!raw) return std::nullopt;
  std::string name = skill::NormalizeInvocationName(*raw);
  if (name.empty()) return std::nullopt;
  return name;
}

LocalDecision skillDecisionForName(std::string_view rawName, const jsonvalue::Object& input,
                                   const RuleList& deny, const RuleList& allow,
                                   const RuleList& command) {
  // Callers may pass the name as the user wrote it; the rules are compared with the normalized
  // form.
  std::string name = skill::NormalizeInvocationName(rawName);
  for (const auto& rule : deny) {
    auto [tool, content] = permission::ParseToolSpec(rule);
    if (tool == "Skill" && !platform::IsBlank(content) && skill::SkillRuleMatches(name, content)) {
      return DenyLocally(std::string(kSkillDenied));
    }
  }
  return familyAllowRules("Skill", input, allow, command,
                          [](const std::string& content) { return !platform::IsBlank(content); },
                          [&](const std::string& content) { return skill::SkillRuleMatches(name, content); });
}

// ---- WebFetch

LocalDecision webFetchDecision(const jsonvalue::Object& input, const RuleList& deny,
                               const RuleList& allow, const RuleList& command) {
  auto url = tool::StringInput(input, "url");
  if (!url || platform::IsBlank(*url)) return Undecided();
  auto target = webfetch::FetchRuleContent(*url);
  if (!target) return Undecided();
  for (const auto& rule : deny) {
    auto [tool, content] = permission::ParseToolSpec(rule);
    if (tool == "WebFetch" && !content.empty() && webfetch::FetchRuleMatches(target->Content, content)) {
      return DenyLocally(fmt::format("WebFetch denied access to {}.", target->Content));
    }
  }
  // The place of this line matters: after the deny rules, so that they can still refuse a
  // preapproved target, and before the allow rules, so that a list naming other hosts does not
  // deny it.
  if (target->Preapproved) return AllowLocally(input);
  return familyAllowRules("WebFetch", input, allow, command,
                          [](const std::string&) { return true; },
                          [&](const std::string& content) {
                            return content.empty() || webfetch::FetchRuleMatches(target->Content, content);
                          });
}

// Builds a check for the addresses a fetch reaches, from the deny rules that name an IP address.
// The result is an empty function when there are none, so test it before calling.
webfetch::FetchAddressCheck webFetchAddressCheck(const RuleList& deny) {
  std::vector<std::string> addressRules;
  for (const auto& rule : deny) {
    auto [tool, content] = permission::ParseToolSpec(rule);
    if (tool != "WebFetch" || platform::IsBlank(content)) continue;
    std::string host = platform::TrimSpace(content);
    if (host.starts_with("domain:")) host.erase(0, 7);
    // |host| serves this test alone. The rule's own content is kept, because FetchRuleMatches
    // compares it with a target that has the "domain:" prefix.
    if (platform::CanonicalIPAddress(host)) addressRules.push_back(content);
  }
  if (addressRules.empty()) return nullptr;
  // The function owns its copies of the rules and so may outlive |deny|.
  return [addressRules = std::move(addressRules)](std::string_view address) -> std::optional<std::string> {
    const std::string target = "domain:" + std::string(address);
    for (const std::string& content : addressRules) {
      if (webfetch::FetchRuleMatches(target, content)) return fmt::format("WebFetch denied access to {}.", target);
    }
    return std::nullopt;
  };
}

// ---- Agent

std::string agentTypeForPermission(const jsonvalue::Object& input, bool hasForkMessages,
                                   std::string_view forkParentSystemPrompt) {
  // A type named in the input wins over every sign of a fork; a blank one counts as absent. An
  // empty result means neither was found, and of the rule contents only a "*" item matches it in
  // agentTypeRuleMatches.
  auto type = tool::StringInput(input, "subagent_type");
  if (type) {
    std::string trimmed = platform::TrimSpace(*type);
    if (!trimmed.empty()) return trimmed;
  }
  if (hasForkMessages || !platform::IsBlank(forkParentSystemPrompt) ||
      tool::ReadCallContext(input).IsFork) {
    return "fork";
  }
  return {};
}

bool agentTypeRuleMatches(std::string_view agentType, std::string_view content) {
  std::string type = platform::TrimSpace(agentType);
  for (const auto& item : tool::SplitCSV(content)) {
    // The star works only as a whole item. "review*" is compared as plain text and does not cover
    // "reviewer".
    if (item == "*" || item == type) return true;
  }
  return false;
}

LocalDecision agentDecision(const jsonvalue::Object& input, bool hasForkMessages,
                            std::string_view forkParentSystemPrompt, const RuleList& deny,
                            const RuleList& allow, const RuleList& command) {
  std::string type = agentTypeForPermission(input, hasForkMessages, forkParentSystemPrompt);
  for (const auto& rule : deny) {
    auto [tool, content] = permission::ParseToolSpec(rule);
    if (tool == "Agent" && !platform::IsBlank(content) && agentTypeRuleMatches(type, content)) {
      return DenyLocally(fmt::format(
          "Agent type '{}' has been denied by permission rule '{}' from settings.", type, rule));
    }
  }
  // With no Agent allow rule at all the call is allowed.
  LocalDecision d = familyAllowRules("Agent", input, allow, command, [](const std::string&) { return true; },
                                     [&](const std::string& content) {
                                       return content.empty() || content == "*" ||
                                              agentTypeRuleMatches(type, content);
                                     });
  // Either way the result is handled: a deny rule, an allow rule, the allow-rules denial or this
  // default settles the call.
  return d.Handled ? d : AllowLocally(input);
}

}  // namespace quarn::executor
