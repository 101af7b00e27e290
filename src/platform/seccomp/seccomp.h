#pragma once

// The seccomp helper step: a process reads a filter file (classic BPF, the
// kernel's 8-byte records, little-endian), gives up every capability, sets
// no_new_privs, installs the filter and becomes the program it was given.
// Both the qrn binary (re-entered with kSeccompHelperFlag) and the small
// helper program built beside it run this one implementation; it needs
// nothing beyond the C library, so the helper starts in a fraction of the
// time a second start of qrn takes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform {

inline constexpr std::string_view kSeccompHelperFlag = "--quarn-sandbox-apply-seccomp";
// One classic-BPF instruction (struct sock_filter) is 8 bytes on disk.
inline constexpr size_t kSeccompInstructionSize = 8;
inline constexpr size_t kMaxSeccompInstructions = 4096;

// A filter file holds a non-empty multiple of 8 bytes and at most 4096
// instructions.
Result<void> ValidateSeccompFilter(std::string_view bytes);

// Reads and validates |filterPath|, drops every capability (a process that
// keeps one may not be traced or have its memory read by one that lacks it:
// what the sandbox's own processes rely on), sets no_new_privs, installs the
// filter on the calling thread and execs |program| (exact path, no PATH
// search) with |args| after it and |environment| ("NAME=value" entries: the
// caller's, which may hold more than the C library's own list). Returns only
// on failure.
Error ApplySeccompFileAndExec(const std::string& filterPath, const std::string& program,
                              std::span<const std::string> args, std::span<const std::string> environment);

struct SeccompHelperOutcome {
  bool handled = false;
  // Set when handled: the helper only returns when it failed.
  std::optional<Error> error;
};

// |args| are the process arguments without the program name. Not handled
// unless the first one is exactly kSeccompHelperFlag; on success the process
// image is replaced by the program, run with |environment|, and this never
// returns.
SeccompHelperOutcome RunSeccompHelper(std::span<const std::string> args, std::span<const std::string> environment);

}  // namespace quarn::platform
