#pragma once

// Where the command wrapped by env, nice, time, nohup, stdbuf, timeout,
// setsid, unbuffer, doas, ionice, chrt, taskset or flock starts in a word
// list that begins with the wrapper's name.

#include <span>
#include <string>

namespace quarn::bash {

// The index of the wrapped command's first word, or -1.
int executionWrapperCommandIndex(std::span<const std::string> words);
// The index of timeout's duration word, or -1.
int timeoutWrappedCommandIndex(std::span<const std::string> words);
int stdbufWrappedCommandIndex(std::span<const std::string> words);
int envWrappedCommandIndex(std::span<const std::string> words);

}  // namespace quarn::bash
