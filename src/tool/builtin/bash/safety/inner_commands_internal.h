#pragma once

// The word-level steps of reading inner commands that the permission rules,
// the path checks and the read-only git checks take too: where a command may
// start behind a launcher, words joined back into a text, and the git keys
// that run a program.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::bash {

// The indexes where a command may start in |words|: 0, and behind a wrapper
// or launcher (sudo, setsid, xargs, nice...) any of its next operands, since
// a launcher's own option values are short.
std::vector<size_t> commandStartPositions(std::span<const std::string> words);

// The words joined with single blanks.
std::string joinShellWords(std::span<const std::string> words);

// The configuration keys with which git runs a program (lower case names,
// subsection removed: "diff.*.textconv" is "diff.textconv"); alias values
// count only when they begin with "!".
bool isGitProgramConfigKey(std::string_view key, std::string_view value);

}  // namespace quarn::bash
