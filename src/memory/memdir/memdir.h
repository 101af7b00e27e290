#pragma once

// Memory topic files: the modes of what the memory subsystem writes, the
// scan of a topic directory into headers, their manifest, the age texts of
// a memory and the choice of relevant memories for a query.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"

namespace quarn::memdir {

// 0700 (0770 when the process environment's "QUARN_RUNTIME_ISOLATION" is
// "enforced"), read at every call.
mode_t StoreDirectoryMode();
// 0600 (0660 in a managed runtime).
mode_t StoreFileMode();

// "user", "project", "feedback", "reference", or "" for none.
using MemoryType = std::string;
// Whether |type| is one of the four kinds, exactly.
bool IsMemoryType(std::string_view type);

// One scanned topic file.
struct Header {
  std::string Description;
  std::string Filename;  // relative to the scanned directory
  std::string FilePath;  // as walked, cleaned
  int64_t MtimeMs = 0;
  MemoryType Type;
};

inline constexpr size_t kMaxScannedMemoryFiles = 200;
inline constexpr size_t kFrontmatterLines = 30;

// The headers of the ".md" files under |directory| (MEMORY.md left out at
// any depth, links to directories not followed, only regular files read),
// newest first then by name, at most 200. A cancelled scan gives nothing.
std::vector<Header> ScanMemoryFiles(const platform::Context& ctx, std::string_view directory);

// "- [type] name (2025-03-09T14:05:07.042Z): description" per header.
std::string FormatMemoryManifest(const std::vector<Header>& headers);

// Whole days from |modifiedUnixMilli| to |now|; 0 for a time in the future.
int64_t MemoryAgeDays(int64_t modifiedUnixMilli, platform::Time now);
// "today", "yesterday" or "N days ago".
std::string MemoryAge(int64_t modifiedUnixMilli, platform::Time now);
// The staleness warning from two days on, else "".
std::string MemoryFreshnessText(int64_t modifiedUnixMilli, platform::Time now);
// The warning inside a system reminder and a line feed, or "".
std::string MemoryFreshnessNote(int64_t modifiedUnixMilli, platform::Time now);
std::string MemoryFreshnessNote(int64_t modifiedUnixMilli);

// "Memory (saved today): <path>:" or "yesterday" for a memory at most one
// whole day old by |now|; for an older one a freshness warning, a blank line
// and "Memory: <path>:". A modification in the future counts as today.
std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli, platform::Time now);
// The same measured against the process clock.
std::string MemoryHeader(std::string_view path, int64_t modifiedUnixMilli);

// What a selector is asked: the offered headers, the query and the tools
// used lately.
struct SelectRequest {
  std::vector<Header> Memories;
  std::string Query;
  std::vector<std::string> RecentTools;
};

// Chooses file names (the headers' Filename) for a request.
using Selector =
    std::function<platform::Result<std::vector<std::string>>(const platform::Context&, const SelectRequest&)>;

struct RelevantMemory {
  int64_t MtimeMs = 0;
  std::string Path;
};

inline constexpr size_t kMaxRelevantMemories = 5;

// The topic files of |directory| the selector picks for |query|, at most
// five, leaving out those whose path is in |surfaced|. No selector, or
// nothing left to offer, gives nothing without asking it; its error is
// returned unchanged.
platform::Result<std::vector<RelevantMemory>> FindRelevantMemories(
    const platform::Context& ctx, std::string_view query, std::string_view directory,
    const std::vector<std::string>& recentTools, const std::set<std::string, std::less<>>& surfaced,
    const Selector& selector);

}  // namespace quarn::memdir
