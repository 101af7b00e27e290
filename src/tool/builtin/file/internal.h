#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/file/helpers.h"

namespace quarn::file {

std::string suggestPathUnderWorkingDirectory(std::string_view path, std::string_view workingDirectory);
std::string findSimilarFile(std::string_view path);

}  // namespace quarn::file
