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

}  // namespace quarn::sandboxexec
