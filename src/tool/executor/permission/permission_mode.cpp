// Handler selection by mode, the family dispatcher, the MCP allow rules and
// the ask-rule test.

#include "tool/executor/permission/permission_mode.h"

#include <optional>

#include "permission/rules.h"
#include "platform/text/text.h"
#include "tool/catalog/catalog.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shell_safety.h"

namespace quarn::executor {

namespace {

// Picks the handler for a permission mode, sends a call to the local decision of its family, and
// tests MCP allow rules and ask rules by tool name. The dispatcher tries the file decision first
// and then goes by the exact tool name, while MCP tools are settled apart from it, by their names
// alone. The ask test looks at names before it turns to the families' content rules. Both rule
// tests take a new snapshot on each call, so a changed rule counts from the next call on. The free
// functions classify tool definitions and prepare suggestions and warnings for a call.
std::vector<std::string> ruleList(const std::optional<permission::NameSet>& set) {
  if (!set) return {};
  return {set->begin(), set->end()};
}

// One matching name is enough, and an empty list of names matches nothing. The ask test uses the
// exact lookup, the MCP decision the other one.
bool anyCandidate(const std::vector<std::string>& rules, const std::vector<std::string>& names,
                  bool exact) {
  for (const auto& n : names) {
    if (exact ? permission::SpecListContainsExactName(rules, n)
              : permission::SpecListContainsName(rules, n)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Case and surrounding blanks do not count, so " BYPASSPERMISSIONS " would match a constant
// spelled "bypassPermissions".
bool isBypassPermissionsMode(std::string_view mode) {
  return platform::EqualFold(platform::TrimSpaceView(mode), permission::kModeBypassPermissions);
}

bool isDontAskMode(std::string_view mode) {
  return platform::EqualFold(platform::TrimSpaceView(mode), permission::kModeDontAsk);
}

// Either sign is enough, so a tool from an MCP source counts even when its name lacks the prefix.
bool isMCPDefinition(const tool::Definition& d) {
  return platform::TrimSpaceView(d.Name).starts_with("mcp__") ||
         platform::TrimSpaceView(d.Source) == tool::kSourceMCP;
}

// The tool's own name comes first, then the name with its server when one is known: "search" from
// the server "docs" gives "search" and "mcp__docs__search". A rule may then be written in either
// form.
std::vector<std::string> mcpCandidateNames(const tool::Definition& d) {
  std::vector<std::string> names{d.Name};
  std::string_view server = platform::TrimSpaceView(d.SourceServer);
  if (!server.empty()) {
    names.push_back(std::string("mcp__").append(server).append("__").append(
        platform::TrimSpaceView(d.Name)));
  }
  return names;
}

// The annotation counts at the top level or inside the nested "_meta" object; the tool name alone
// settles it for AskUserQuestion.
bool definitionRequiresUserInteraction(const tool::Definition& d) {
  if (d.Name == "AskUserQuestion") return true;
  if (catalog::BoolAnnotation(d.Annotations, tool::kAnnotationRequiresUserInteraction)) return true;
  jsonvalue::Object meta = d.Annotations.Get("_meta").AsObject();
  return !meta.empty() && catalog::BoolAnnotation(meta, tool::kAnnotationRequiresUserInteraction);
}

namespace {

// The "command" string of a Bash or Monitor call, or nullopt.
std::optional<std::string> shellRuleCommand(std::string_view toolName, const jsonvalue::Object& input) {
  if (toolName != "Bash" && toolName != "Monitor") return std::nullopt;
  const jsonvalue::Value* command = input.Find("command");
  if (!command || !command->IsString()) return std::nullopt;
  return jsonvalue::StringValue(*command);
}

}  // namespace

// An MCP tool gets a single suggestion: an allow rule in the local settings with empty content, so
// it names the tool and not particular arguments. Bash and Monitor commands get theirs from the
// shell safety code. Everything else gets none, as does a shell call when |safety| is null.
std::vector<permission::Update> suggestionsForTool(std::string_view toolName, const jsonvalue::Object& input,
                                                   ShellSafety* safety) {
  if (toolName.starts_with("mcp__")) {
    permission::Update u;
    u.Type = std::string(permission::kUpdateAddRules);
    u.Behavior = std::string(permission::kBehaviorAllow);
    u.Destination = std::string(permission::kDestinationLocalSettings);
    u.Rules.push_back({std::string(toolName), ""});
    return {u};
  }
  auto command = shellRuleCommand(toolName, input);
  if (!command || !safety) return {};
  return safety->PermissionSuggestions(*command);
}

// Empty for a tool other than Bash or Monitor, for a command that is missing or not a string, and
// when |safety| is null.
std::string destructiveWarningForTool(std::string_view toolName, const jsonvalue::Object& input,
                                      ShellSafety* safety) {
  auto command = shellRuleCommand(toolName, input);
  if (!command || !safety) return "";
  return safety->DestructiveCommandWarning(*command);
}

permission::Handler Permissions::handlerForMode(std::string_view mode) const {
  // The mode is compared exactly, without the trimming and case folding of the tests above, so
  // pass it in its plain form. Every mode but auto gets the host handler, which may be empty.
  if (mode != permission::kModeAuto) return handler_;
  // In auto mode the review handler takes precedence over the host's. The fallback below captures
  // this object and must not outlive it.
  if (reviewHandler_) return reviewHandler_;
  // The fallback reads the host handler when it is called.
  return [this](const platform::Context& ctx,
                const permission::Request& request) -> platform::Result<permission::Decision> {
    // With neither handler set, the call is denied with a message instead of being let through.
    if (handler_) return handler_(ctx, request);
    return permission::Deny(std::string(kAutoReviewNotConfigured), false);
  };
}

// The file decision runs for every tool and leaves those without a file path undecided, so the
// names below need no entry for file tools. Names are compared exactly, and a tool of no known
// family stays undecided.
LocalDecision Permissions::localPermissionDecision(const tool::Definition& definition, const tool::Request& request,
                                                   const PermissionContext& context) const {
  const std::string& name = definition.Name;
  if (auto file = localFilePermissionDecision(name, request, context); file.Handled) return file;
  if (name == "Skill") return localSkillPermissionDecision(request, context);
  if (name == "PowerShell") return localPowerShellPermissionDecision(request, context);
  if (name == "WebFetch") return localWebFetchPermissionDecision(request, context);
  if (name == "ViewImage") return localViewImagePermissionDecision(request, context);
  if (name == "Agent") return localAgentPermissionDecision(request, context);
  if (name == "Config") return localConfigPermissionDecision(request, context);
  // Monitor carries a "command" as Bash does, so both are judged by the same shell rules.
  if (name == "Bash" || name == "Monitor") return localBashPermissionDecision(request, context);
  return Undecided();
}

// Allows or stays undecided, but never denies.
LocalDecision Permissions::localMCPPermissionDecision(const tool::Definition& definition, const tool::Request& request,
                                                      const PermissionContext& context) const {
  if (!isMCPDefinition(definition)) return Undecided();
  const auto candidates = mcpCandidateNames(definition);
  auto rules = permissionRulesSnapshot();
  // Ask rules are tested before the allow rules, so a tool named in both is left undecided instead
  // of being allowed.
  if (anyCandidate(ruleList(rules.AskTools), candidates, false)) return Undecided();
  // The snapshot's allow rules and the context's count alike; a match in either list allows the
  // call.
  std::vector<std::string> allow = ruleList(rules.AllowedTools);
  allow.insert(allow.end(), context.AllowedTools.begin(), context.AllowedTools.end());
  if (anyCandidate(allow, candidates, false)) return AllowLocally(request.Input);
  return Undecided();
}

bool Permissions::matchesAskRule(const tool::Definition& definition, const tool::Request& request,
                                 const PermissionContext& context) const {
  auto rules = permissionRulesSnapshot();
  // Without ask rules the answer is known, and neither the names nor the family test, which may
  // have to parse a command, is needed.
  if (!rules.AskTools || rules.AskTools->empty()) return false;
  std::vector<std::string> names{definition.Name};
  // A tool with a known server is also tried under its name with the server, so an ask rule in
  // that form finds it.
  if (!platform::TrimSpaceView(definition.SourceServer).empty()) {
    names = mcpCandidateNames(definition);
  }
  if (anyCandidate(ruleList(rules.AskTools), names, true)) return true;
  // Each family's deny test, with the ask rules in place of the deny rules.
  return familyAskRuleMatches(definition.Name, request, context);
}

}  // namespace quarn::executor
