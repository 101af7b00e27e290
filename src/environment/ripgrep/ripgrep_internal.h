#pragma once

// Resolution with the running executable's path given, so tests can place a
// copy "next to the executable" without touching the real one's directory.

#include <string_view>

#include "environment/ripgrep/ripgrep.h"

namespace quarn::ripgrep {

platform::Result<Resolution> ResolveWithExecutable(const env::Map& overrides, std::string_view executable);

}  // namespace quarn::ripgrep
