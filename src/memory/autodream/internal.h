#pragma once

// What the files of this module share beyond its public headers.

#include "memory/autodream/autodream.h"

namespace quarn::autodream {

std::string activeLockPath(std::string_view dir);
std::string completionPath(std::string_view dir);

}  // namespace quarn::autodream
