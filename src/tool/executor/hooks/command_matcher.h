#pragma once

// One matcher of the command-hook table and its deep copies.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

struct CommandMatcher {
  std::string Matcher;                  // pattern text
  std::vector<jsonvalue::Object> Hooks;  // hook entries, each with "type"
  std::string SourceName;               // blank for configured hooks
  std::string SourceRoot;
};

using CommandMatcherMap = std::map<std::string, std::vector<CommandMatcher>, std::less<>>;

// Each hook object deep-copied in order; none for an empty list.
std::optional<std::vector<jsonvalue::Object>> cloneHookCommandMaps(
    const std::vector<jsonvalue::Object>& hooks);
// A deep copy of one list; none for an empty list.
std::optional<std::vector<CommandMatcher>> CloneCommands(const std::vector<CommandMatcher>& list);
// A deep copy per event; an empty map gives none. An event's matcher whose
// hook list is empty stays, with no hooks.
std::optional<CommandMatcherMap> CloneCommandMatchers(const CommandMatcherMap& matchers);

}  // namespace quarn::hooks
