#pragma once

// One path word of a command, judged without running anything.

#include <string>
#include <string_view>

namespace quarn::bash {

// Quotes around the word removed, a leading "~" expanded, a relative word
// joined onto |workingDirectory| (the process's when empty), cleaned.
std::string resolveShellPath(std::string_view word, std::string_view workingDirectory);
// Depends on expansion at run time: "$", a backtick or "%", a leading "=",
// or a "~" other than "~" alone or "~/".
bool hasDynamicShellPath(std::string_view word);
// A "/"-separated component is "..".
bool hasParentTraversal(std::string_view word);

}  // namespace quarn::bash
