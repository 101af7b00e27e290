#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::platform {

// The process environment, read and changed only through these calls. One
// reader-writer lock guards environ, so a thread that spawns a child can take
// a consistent snapshot while another thread calls Setenv.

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

// A snapshot of the environment as "K=V" entries, in environ order.
std::vector<std::string> Environ();

// Looks |name| up in an explicit "K=V" list; the last entry wins, as it does
// for a child that receives the list.
std::optional<std::string_view> LookupEnv(const std::vector<std::string>& env,
                                          std::string_view name);

}  // namespace quarn::platform
