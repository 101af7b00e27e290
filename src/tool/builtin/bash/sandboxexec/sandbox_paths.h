#pragma once

// The path forms of the sandbox configuration that the deny-write discovery
// and the runtime configuration share.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::sandboxexec {

// Trimmed, then lexically cleaned.
std::string cleanSandboxPath(std::string_view path);
// "*", "?", "[" or "]" anywhere.
bool sandboxPathHasGlob(std::string_view path);
// Both cleaned; |path| is |base| or lies below it.
bool sandboxPathWithin(std::string_view path, std::string_view base);
// Whether a path that is to become writable resolves (through links of its
// existing part) to somewhere other than itself or a place inside it.
bool sandboxWritePathEscapesBoundary(std::string_view path);
// An absolute path or pattern with the links of its fixed part (before the
// first glob character) resolved: /home/u/link/*.txt with link -> /data
// gives /data/*.txt.
std::string normalizeSandboxPathPattern(std::string_view path);
// Absolute canonical paths (links resolved as far as they exist, unless that
// escapes), blanks dropped, the first of repeats kept.
std::vector<std::string> dedupePaths(const std::vector<std::string>& paths);

}  // namespace quarn::sandboxexec
