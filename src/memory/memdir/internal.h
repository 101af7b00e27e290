#pragma once

// Pieces of the topic-file scan, for the module and its tests.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "memory/memdir/memdir.h"

namespace quarn::memdir {

// The longest line the header reader takes (the line feed included).
inline constexpr size_t kMaxFrontmatterLineBytes = 64 * 1024;

// The front matter keys of |text|, lower case, values trimmed and without
// surrounding quotes; empty without a closed front matter.
std::map<std::string, std::string, std::less<>> parseFrontmatter(std::string_view text);

// The first |limit| lines of the regular file at |path|, joined with line
// feeds (one final carriage return of each dropped). A line longer than the
// line buffer ends the read; it fails the file only when no line came first.
// Pipes, devices and directories are refused without blocking.
std::optional<std::string> readFirstLines(std::string_view path, size_t limit);

// The header of one file under |directory|; none when it cannot be read.
std::optional<Header> readMemoryHeader(std::string_view directory, std::string_view path);

}  // namespace quarn::memdir
