#pragma once

// The qrn process from start to exit: the seccomp-helper re-entry, the
// command line, the version switch, signals, the server and the exit code.

#include <span>
#include <string>

#include "quarn/client/session.h"

namespace quarn::qrn {

inline constexpr int kExitOK = 0;
inline constexpr int kExitRunError = 1;
inline constexpr int kExitUsage = 2;

// |args| without the program name. Serves standard input and output with
// sessions made by |newSession|; returns the process exit code (SIGTERM
// ends the process from inside with code 0).
int Main(std::span<const std::string> args, client::SessionFactory newSession);

}  // namespace quarn::qrn
