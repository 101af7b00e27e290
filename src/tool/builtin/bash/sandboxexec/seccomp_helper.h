#pragma once

// The seccomp helper re-entry: the runtime's own executable, started with
// kSeccompHelperFlag in front of a filter file and a program, installs the
// filter and then becomes that program.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kSeccompHelperFlag = "--quarn-sandbox-apply-seccomp";
// One classic-BPF instruction (struct sock_filter) is 8 bytes on disk.
inline constexpr size_t kSeccompInstructionSize = 8;
inline constexpr size_t kMaxSeccompInstructions = 4096;

struct SeccompHelperOutcome {
  bool handled = false;
  // Set when handled: the helper only returns when it failed.
  std::optional<platform::Error> error;
};

// |args| are the process arguments without the program name. Not handled
// unless the first one is exactly kSeccompHelperFlag; on success the process
// image is replaced and this never returns.
SeccompHelperOutcome HandleSandboxSeccompHelper(std::span<const std::string> args);

// A filter file holds a non-empty multiple of 8 bytes and at most 4096
// instructions.
platform::Result<void> validateSandboxSeccompFilter(std::string_view bytes);

// Reads and validates |filterPath|, sets no_new_privs, installs the filter
// and execs |program| (exact path, no PATH search) with |args| after it and
// the current environment. Returns only on failure.
platform::Error applySandboxSeccompAndExec(const std::string& filterPath, const std::string& program,
                                           std::span<const std::string> args);

}  // namespace quarn::sandboxexec
