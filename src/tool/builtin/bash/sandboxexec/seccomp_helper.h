#pragma once

// The seccomp helper re-entry: the runtime's own executable, started with
// kSeccompHelperFlag in front of a filter file and a program, installs the
// filter and then becomes that program (platform/seccomp does the work).

#include <span>
#include <string>
#include <string_view>

#include "platform/seccomp/seccomp.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kSeccompHelperFlag = platform::kSeccompHelperFlag;
inline constexpr size_t kSeccompInstructionSize = platform::kSeccompInstructionSize;
inline constexpr size_t kMaxSeccompInstructions = platform::kMaxSeccompInstructions;

using SeccompHelperOutcome = platform::SeccompHelperOutcome;

// |args| are the process arguments without the program name. Not handled
// unless the first one is exactly kSeccompHelperFlag; on success the process
// image is replaced and this never returns.
SeccompHelperOutcome HandleSandboxSeccompHelper(std::span<const std::string> args);

}  // namespace quarn::sandboxexec
