#pragma once

// The header line of a recalled memory file.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace quarn::memdir {

// "Memory (saved today): <path>:" or "yesterday" for a memory at most one
// whole day old by |now|; for an older one a freshness warning, a blank line
// and "Memory: <path>:". A modification in the future counts as today.
std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli, platform::Time now);
// The same measured against the process clock.
std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli);

}  // namespace quarn::memdir
