#include "session/catalog.h"

#include <sys/stat.h>

#include <cstdint>

#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "session/internal.h"
#include "session/paths.h"

namespace quarn::session {

std::string LatestSessionID(std::string_view configDir, std::string_view cwd) {
  if (CanonicalizePath(cwd).empty()) return {};
  const std::string project = ProjectDir(configDir, cwd);
  auto entries = filesystem::ReadDir(project);
  if (!entries) return {};
  std::string best;
  int64_t bestTime = 0;
  for (const auto& entry : *entries) {
    if (entry.IsDir() || !entry.name.ends_with(kTranscriptSuffix)) continue;
    const std::string id = entry.name.substr(0, entry.name.size() - kTranscriptSuffix.size());
    if (!isValidSessionUUID(id)) continue;
    struct stat st;
    const std::string path = platform::Join(project, entry.name);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Names come in order, so the first of equal times stays.
    if (best.empty() || mtime > bestTime) {
      best = id;
      bestTime = mtime;
    }
  }
  return best;
}

}  // namespace quarn::session
