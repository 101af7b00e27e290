/*
 * Keeps, under one lock, what a session has read of each file and which files its tools changed.
 * Recorded states serve as the baseline for change detection, which compares them with the disk
 * and then makes the new content the baseline. Candidates for persistence gather separately until
 * a drain takes them all. File reads and diffs run with the lock released.
 */
#include "tool/executor/read_file_store.h"

#include <sys/stat.h>

#include <utility>

#include "platform/file/file.h"

namespace quarn::executor {

void ReadFileStore::put(std::string key, tool::ReadState state) {
  state_.lock()->ReadFileState.insert_or_assign(std::move(key), std::move(state));
}

std::optional<tool::ReadState> ReadFileStore::find(std::string_view key) const {
  auto fileState = state_.lock();
  auto it = fileState->ReadFileState.find(key);
  if (it == fileState->ReadFileState.end()) return std::nullopt;
  return it->second;
}

std::optional<tool::ReadState> ReadFileStore::findWithoutContent(std::string_view key) const {
  auto fileState = state_.lock();
  auto it = fileState->ReadFileState.find(key);
  if (it == fileState->ReadFileState.end()) return std::nullopt;
  const tool::ReadState& s = it->second;
  // Leaves Content unset, for callers that need only the times and range flags.
  return tool::ReadState{.FromRead = s.FromRead, .HasLimit = s.HasLimit, .IsPartialView = s.IsPartialView,
                         .Limit = s.Limit, .Offset = s.Offset, .TimestampMs = s.TimestampMs};
}

bool ReadFileStore::contains(std::string_view key) const { return state_.lock()->ReadFileState.contains(key); }

std::vector<std::string> ReadFileStore::keys() const {
  std::vector<std::string> out;
  auto fileState = state_.lock();
  out.reserve(fileState->ReadFileState.size());
  for (const auto& [key, _] : fileState->ReadFileState) out.push_back(key);
  return out;  // the map keeps byte order
}

std::vector<ChangedReadFile> ReadFileStore::detectChanged() {
  // The files and times only: a read state may hold a large file's content,
  // copied below just for a file that changed.
  std::vector<std::pair<std::string, int64_t>> watched;
  {
    auto fileState = state_.lock();
    for (const auto& [key, entry] : fileState->ReadFileState) {
      // A partial or ranged state does not hold the whole file, so diffing it against the disk
      // would show unread lines as changes.
      if (entry.IsPartialView || entry.HasLimit || entry.Offset > 0) continue;
      watched.emplace_back(key, entry.TimestampMs);
    }
  }
  std::vector<ChangedReadFile> changed;
  for (const auto& [key, timestampMs] : watched) {
    struct stat st {};
    // Files that are gone, are now directories or exceed the size limit are skipped, and keep
    // their old state.
    if (::stat(key.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        st.st_size > static_cast<off_t>(tool::kMaxReadStateFileBytes)) {
      continue;
    }
    // Whole milliseconds, the unit of TimestampMs: 12 s and 345678901 ns give 12345.
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (timestampMs >= mtime) continue;
    auto data = platform::ReadRegularFile(key, tool::kMaxReadStateFileBytes);
    if (!data) continue;
    std::string content = tool::NormalizeFileText(*data);
    tool::SharedText before;
    {
      auto fileState = state_.lock();
      auto it = fileState->ReadFileState.find(key);
      // The lock was free during the read, so the entry is looked up again and may be missing.
      if (it == fileState->ReadFileState.end()) continue;
      before = it->second.Content;
    }
    std::string snippet = tool::SnippetForTwoFileDiff(before, content);
    {
      auto fileState = state_.lock();
      // Stored even when the diff is empty, so a file whose time alone moved is not read again,
      // and a change is reported once.
      fileState->ReadFileState.insert_or_assign(
          key, tool::ReadStateFromContent(tool::SharedText(std::move(content)), false, mtime));
    }
    if (!snippet.empty()) changed.push_back({key, std::move(snippet)});
  }
  return changed;
}

void ReadFileStore::addPersistenceCandidate(tool::PersistenceCandidate candidate) {
  state_.lock()->PersistenceCandidates.push_back(std::move(candidate));
}

std::vector<tool::PersistenceCandidate> ReadFileStore::drainPersistenceCandidates() {
  std::vector<tool::PersistenceCandidate> taken;
  // The swap takes all candidates at once; compaction then runs on the local list, outside the
  // lock.
  taken.swap(state_.lock()->PersistenceCandidates);
  return tool::CompactPersistenceCandidates(taken);
}

}  // namespace quarn::executor
