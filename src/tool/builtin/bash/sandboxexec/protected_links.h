#pragma once

// Other names of protected files. A read-only bind protects a path, not the
// file behind it: a hard link of .git/config shipped elsewhere in the
// project would let a sandboxed command rewrite it. The other names inside
// the writable paths are found so that they are bound read-only as well.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace quarn::sandboxexec {

// The names, inside |writable| and outside every protected path, of the
// regular files that |protectedPaths| name or hold (only those inside a
// writable path count: no other name of a file can be made from within the
// sandbox, since a link does not cross the read-only binds). Only a file
// with more than one link needs looking for, so the usual cost is one
// status per protected path inside a writable one and per entry of a
// protected directory there (writable folders inside it not entered).
// Refuses when a protected directory holds more than 100,000 entries, or
// when the writable paths hold more than 200,000 entries before every name
// of a linked file was accounted for.
struct SandboxLinkSearchLimits {
  size_t ProtectedEntries = 100'000;
  size_t WritableEntries = 200'000;
};
platform::Result<std::vector<std::string>> sandboxProtectedFileLinks(const std::vector<std::string>& protectedPaths,
                                                                     const std::vector<std::string>& writable,
                                                                     SandboxLinkSearchLimits limits = {});

}  // namespace quarn::sandboxexec
