#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::skill {

// Skill names as the host gives them: trimmed, blanks dropped, and a name
// whose lower-case form was already seen dropped; the first spelling and the
// order are kept.
std::vector<std::string> NormalizeNames(const std::vector<std::string>& names);

// A skill name as invoked: trimmed, one leading "/" removed.
std::string NormalizeInvocationName(std::string_view name);

// Whether a Skill rule's content covers the skill |name| (both normalised):
// the same name, or "prefix:*" whose prefix begins the name. An empty content
// covers nothing.
bool SkillRuleMatches(std::string_view name, std::string_view content);

// |names| without those whose trimmed, lower-case form is among the trimmed,
// lower-case |disabled| names; unchanged when either list is empty.
std::vector<std::string> RemoveDisabledNames(const std::vector<std::string>& names,
                                             const std::vector<std::string>& disabled);

}  // namespace quarn::skill
