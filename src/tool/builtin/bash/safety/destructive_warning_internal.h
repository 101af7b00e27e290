#pragma once

// The git-clean test the destructive-command notes and their tests share.

#include <string_view>

namespace quarn::bash {

// Some word of |segment| is a short-option cluster holding "n".
bool gitCleanHasDryRunShortFlag(std::string_view segment);

}  // namespace quarn::bash
