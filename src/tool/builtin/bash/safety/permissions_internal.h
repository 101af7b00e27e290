#pragma once

// The rewrites the permission rules match a command after, for their own
// steps and tests: wrapper chains, leading assignments, comment lines and
// output redirections taken off.

#include <string>
#include <string_view>

namespace quarn::bash {

// The command a leading wrapper chain (env, nice, time, nohup, stdbuf,
// timeout) and leading assignments run, rebuilt from its shell words.
std::string stripExecutionWrappers(std::string_view command);

// Leading assignments removed: any name when |anyName|, else only the
// harmless ones with plain values.
std::string stripLeadingEnvVars(std::string_view text, bool anyName);

// Lines that are blank or comments outside quotes removed; the text itself
// when nothing would be left.
std::string stripCommentLines(std::string_view text);

// The lexer tokens without output redirections and their targets.
std::string stripOutputRedirections(std::string_view text);

}  // namespace quarn::bash
