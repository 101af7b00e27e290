#pragma once

#include <string>
#include <vector>

namespace quarn::skill {

// Skill names as the host gives them: trimmed, blanks dropped, and a name
// whose lower-case form was already seen dropped; the first spelling and the
// order are kept.
std::vector<std::string> NormalizeNames(const std::vector<std::string>& names);

}  // namespace quarn::skill
