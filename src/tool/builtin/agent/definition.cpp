#include "tool/builtin/agent/definition.h"

#include <algorithm>
#include <set>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/schema.h"

namespace quarn::agenttool {

bool ShouldInjectAgentListInMessages(const env::Map& environment) {
  constexpr std::string_view kName = "QUARN_AGENT_LIST_IN_MESSAGES";
  std::optional<std::string> value;
  if (auto it = environment.find(kName); it != environment.end()) {
    value = it->second;
  } else {
    value = platform::Getenv(kName);
  }
  return value && !env::DefinedFalsy(*value, true);
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Agent";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Launch a subagent that works on a task on its own and reports back.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "start a subagent for a delegated task");
  return d;
}

namespace {

std::vector<std::string> trimNonEmpty(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string trimmed = platform::TrimSpace(name);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string ToolsDescription(const agent::Definition& definition) {
  std::vector<std::string> allowed = trimNonEmpty(definition.Tools);
  std::vector<std::string> denied = trimNonEmpty(definition.DisallowedTools);
  if (allowed.empty()) return denied.empty() ? "All tools" : "All tools except " + joinNames(denied);
  if (denied.empty()) return joinNames(allowed);
  std::set<std::string, std::less<>> deniedSet(denied.begin(), denied.end());
  std::erase_if(allowed, [&](const std::string& name) { return deniedSet.contains(name); });
  return allowed.empty() ? "None" : joinNames(allowed);
}

std::vector<std::string> AgentListLines(const agent::Definitions& definitions) {
  // The map is ordered by type already.
  std::vector<std::string> lines;
  for (const auto& [type, definition] : definitions) {
    if (platform::IsBlank(type)) continue;
    std::string description = platform::TrimSpace(definition.Description);
    if (description.empty()) description = "No description provided";
    lines.push_back("- " + type + ": " + description + " (Tools: " + ToolsDescription(definition) + ")");
  }
  return lines;
}

}  // namespace quarn::agenttool
