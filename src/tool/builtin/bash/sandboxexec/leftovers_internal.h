#pragma once

// What the sandbox's own files share of the protected-path watch
// (leftovers.h has the watch itself).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/leftovers.h"

namespace quarn::sandboxexec {

// "ref: refs/..." or a 40- or 64-digit lower-case object id, on one line.
bool gitHeadContentValid(std::string_view content);

// Removes what now exists at each missing path (the first link on the way
// to it, when the command put one there) and writes back a watched file
// whose content is no longer valid; nothing is followed through a link.
// With |changedBefore|, what changed later than it (file status change
// time, anywhere below) is left as it is. The lines that say what was done,
// for the model; none when nothing was found.
std::vector<std::string> settleProtectedPathWatch(const ProtectedPathWatch& watch,
                                                  const std::optional<timespec>& changedBefore = std::nullopt);

// Writes the record of |watch| (0600, its folder 0700) and gives its path;
// until it is removed, its modification time is kept within a second of
// now. It is whole for every reader at once; platform::SyncFile puts it on
// the disk.
platform::Result<std::string> writeProtectedPathRecord(const std::string& directory, const ProtectedPathWatch& watch);
void removeProtectedPathRecord(const std::string& path);

}  // namespace quarn::sandboxexec
