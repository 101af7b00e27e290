#pragma once
// A one-line note for shell commands that match a known destructive pattern
// (discarding work, rewriting history, removing files, dropping tables...).
// It never refuses anything; it informs whoever decides.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::bash {

// The note for |command|, or "" when none applies; one note at most.
std::string DestructiveCommandWarning(std::string_view command);

// The pieces between "&", ";", "|" and line feeds, empty pieces dropped;
// quoting is not looked at.
std::vector<std::string> commandSegments(std::string_view command);

}  // namespace quarn::bash
