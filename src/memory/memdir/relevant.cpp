/*
 * Narrows the topic files of a directory to the few a selector names for a query. Scanned headers
 * lose those already surfaced, the rest are offered, and the names that come back are mapped to
 * paths and times. Names that were not offered and repeats are skipped without using up a place,
 * and the selector's order decides which ones fit the limit.
 */
#include <map>

#include "memory/memdir/memdir.h"

namespace quarn::memdir {

platform::Result<std::vector<RelevantMemory>> FindRelevantMemories(
    const platform::Context& ctx, std::string_view query, std::string_view directory,
    const std::vector<std::string>& recentTools, const std::set<std::string, std::less<>>& surfaced,
    const Selector& selector) {
  if (!selector) return std::vector<RelevantMemory>{};
  std::vector<Header> offered;
  for (Header& header : ScanMemoryFiles(ctx, directory)) {
    if (!surfaced.contains(header.FilePath)) offered.push_back(std::move(header));
  }
  if (offered.empty()) return std::vector<RelevantMemory>{};
  SelectRequest request{.Memories = offered, .Query = std::string(query), .RecentTools = recentTools};
  auto names = selector(ctx, request);
  if (!names) return std::unexpected(names.error());
  std::map<std::string_view, const Header*, std::less<>> byName;
  // The map holds views and pointers into |offered|, which must not change from here on; the
  // request has its own copy.
  for (const Header& header : offered) byName[header.Filename] = &header;
  std::vector<RelevantMemory> out;
  std::set<std::string_view, std::less<>> taken;
  for (const std::string& name : *names) {
    if (out.size() >= kMaxRelevantMemories) break;
    auto it = byName.find(name);
    if (it == byName.end()) continue;
    if (!taken.insert(it->second->FilePath).second) continue;
    out.push_back(RelevantMemory{.MtimeMs = it->second->MtimeMs, .Path = it->second->FilePath});
  }
  return out;
}

}  // namespace quarn::memdir
