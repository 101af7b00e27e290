#pragma once

// What the files of this module share beyond its public headers.

#include "permission/rules.h"

namespace quarn::permission {

std::string unescapeRuleContent(std::string_view content);

}  // namespace quarn::permission
