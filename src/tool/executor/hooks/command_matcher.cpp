#include "tool/executor/hooks/command_matcher.h"

namespace quarn::hooks {

std::optional<std::vector<jsonvalue::Object>> cloneHookCommandMaps(
    const std::vector<jsonvalue::Object>& hooks) {
  if (hooks.empty()) return std::nullopt;
  std::vector<jsonvalue::Object> out;
  out.reserve(hooks.size());
  for (const auto& h : hooks) out.push_back(jsonvalue::CloneMap(h));
  return out;
}

std::optional<std::vector<CommandMatcher>> CloneCommands(const std::vector<CommandMatcher>& list) {
  if (list.empty()) return std::nullopt;
  std::vector<CommandMatcher> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    out.push_back({m.Matcher, cloneHookCommandMaps(m.Hooks).value_or(std::vector<jsonvalue::Object>{}),
                   m.SourceName, m.SourceRoot});
  }
  return out;
}

std::optional<CommandMatcherMap> CloneCommandMatchers(const CommandMatcherMap& matchers) {
  if (matchers.empty()) return std::nullopt;
  CommandMatcherMap out;
  for (const auto& [event, list] : matchers) {
    out[event] = CloneCommands(list).value_or(std::vector<CommandMatcher>{});
  }
  return out;
}

}  // namespace quarn::hooks
