#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::platform {

// The environment as the process's threads share it. The real process
// environment is read once, at the first call of any function here; from
// then on every read and change goes to an in-process copy behind one
// reader-writer lock, and the C library's environ is never written again
// (setenv while other threads run races with every getenv of the C library
// and of other libraries). Children get an envp built from the copy
// (Environ()). A library that reads the environment itself sees only the
// values of the start: its callers pass later values explicitly.

// The value of |name|, nullopt when it is not set (an empty value is set).
std::optional<std::string> Getenv(std::string_view name);
// The value of |name|, or |fallback| when it is not set.
std::string GetenvOr(std::string_view name, std::string_view fallback);

// Fails with "setenv: invalid argument" for an empty name, a name holding
// '=' or NUL, or a value holding NUL.
Result<void> Setenv(std::string_view name, std::string_view value);
// Removing a variable that is not set succeeds; a bad name fails with
// "unsetenv: invalid argument".
Result<void> Unsetenv(std::string_view name);

// A snapshot of the environment as "K=V" entries: the process's order, a
// changed variable in its old place, new ones at the end.
std::vector<std::string> Environ();

// Looks |name| up in an explicit "K=V" list; the last entry wins, as it does
// for a child that receives the list.
std::optional<std::string_view> LookupEnv(const std::vector<std::string>& env,
                                          std::string_view name);

}  // namespace quarn::platform
