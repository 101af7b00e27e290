// File-history checkpoints: backups of files before a tool changed them,
// filed under the user message of the change, and the rewind to them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/internal.h"
#include "session/store.h"

namespace quarn::session {

namespace {

using internal_errors::wrap;
using internal_errors::wrapErrno;
using jsonvalue::Object;
using platform::TrimSpace;

// Shown to the user through the outcome's Error field; the call itself still succeeds.
constexpr std::string_view kSnapshotNotFound = "没有找到对应消息的文件快照。";

// The first of the two keys that is present and not null.
const jsonvalue::Value* historyFirstPresent(const Object& o, std::string_view a, std::string_view b) {
  // A null under the first key falls through to the second.
  if (const jsonvalue::Value* v = o.Find(a); v != nullptr && v->IsPresent()) return v;
  if (const jsonvalue::Value* v = o.Find(b); v != nullptr && v->IsPresent()) return v;
  return nullptr;
}

// Present in the object (null included).
const jsonvalue::Value* historyFirstKey(const Object& o, std::string_view a, std::string_view b) {
  // Unlike historyFirstPresent, a null under the first key is returned and hides the second,
  // because for backups null has a meaning of its own.
  if (const jsonvalue::Value* v = o.Find(a)) return v;
  return o.Find(b);
}

std::string historyText(const jsonvalue::Value* v) {
  return v != nullptr && v->IsString() ? TrimSpace(v->AsString()) : std::string();
}

struct ResolvedBackup {
  std::string BackupPath;
  bool FileMissing = false;
  // What tells one backup of a path from another: the message it was taken
  // under, its version (0 when neither "version" nor the "@vN" name says)
  // and its time. A snapshot carries the unchanged backups of earlier
  // messages forward as copies, so these match across snapshots.
  std::string MessageID;
  int64_t Version = 0;
  std::string Time;
};

// Compares the whole identity, so a carried-forward copy counts as the same backup while a new one
// of equal content does not.
bool sameBackup(const ResolvedBackup& a, const ResolvedBackup& b) {
  return a.BackupPath == b.BackupPath && a.FileMissing == b.FileMissing && a.MessageID == b.MessageID &&
         a.Version == b.Version && a.Time == b.Time;
}

// An explicit positive "version" wins; otherwise the number is read off the file name. "ab12@v3"
// gives 3, while "dir@v2/x" gives 0, because a slash after the mark means it belongs to a
// directory.
int64_t backupVersion(const Object& b, std::string_view backupPath) {
  if (int64_t v = jsonvalue::IntValueLenient(b.Get("version")); v > 0) return v;
  const size_t at = backupPath.rfind("@v");
  if (at == std::string_view::npos || backupPath.find('/', at) != std::string_view::npos) return 0;
  auto n = platform::ParseInt(backupPath.substr(at + 2));
  return n.ok() && n.value > 0 ? n.value : 0;
}

struct HistorySnapshot {
  std::string MessageID;
  std::map<std::string, ResolvedBackup> Tracked;  // by resolved path
};

std::optional<ResolvedBackup> resolveBackupLocation(const std::string& historyDir, const Object& b) {
  const jsonvalue::Value* path = historyFirstKey(b, "backupPath", "backup_path");
  const jsonvalue::Value* name = historyFirstKey(b, "backupFileName", "backup_file_name");
  // An explicit null records that the file did not exist, so a rewind deletes it. A null name
  // counts only if no path key is present; a null path counts whatever the name says.
  if ((path != nullptr && !path->IsPresent()) || (path == nullptr && name != nullptr && !name->IsPresent())) {
    return ResolvedBackup{.FileMissing = true};
  }
  for (const char* key : {"backupPath", "backup_path"}) {
    if (std::string p = historyText(b.Find(key)); !p.empty()) {
      // An absolute path stands by itself; a relative one is taken from the session's history
      // directory.
      return ResolvedBackup{.BackupPath = p.starts_with('/') ? platform::Clean(p) : platform::Join(historyDir, p)};
    }
  }
  for (const char* key : {"backupFileName", "backup_file_name"}) {
    if (std::string n = historyText(b.Find(key)); !n.empty()) {
      return ResolvedBackup{.BackupPath = platform::Join(historyDir, n)};
    }
  }
  // Neither a null nor a usable text: the caller skips this backup instead of treating the file as
  // missing.
  return std::nullopt;
}

std::optional<ResolvedBackup> resolveFileHistoryBackup(const std::string& historyDir, const Object& b) {
  std::optional<ResolvedBackup> out = resolveBackupLocation(historyDir, b);
  if (!out) return out;
  out->MessageID = historyText(b.Find("messageId"));
  out->Version = backupVersion(b, out->BackupPath);
  out->Time = historyText(b.Find("backupTime"));
  return out;
}

// A relative path belongs to the project; with a blank project path it stays relative. A blank key
// gives "", which the caller skips.
std::string resolveTrackedFilePath(const std::string& projectPath, std::string_view tracked) {
  std::string p = TrimSpace(tracked);
  if (p.empty()) return {};
  if (p.starts_with('/') || platform::IsBlank(projectPath)) return platform::Clean(p);
  return platform::Join(projectPath, p);
}

struct HistoryState {
  std::vector<HistorySnapshot> Snapshots;
  std::vector<std::string> Paths;  // sorted
};

// Turns the logged snapshots into resolved paths and backups, in log order. Incomplete snapshots
// and backups are skipped, so an index into Snapshots need not match one into the log.
HistoryState restoreFileHistoryStateFromLog(const Log& log, const std::string& configDir) {
  HistoryState state;
  std::set<std::string> paths;
  const std::string historyDir = fileHistoryDir(configDir, log.SessionID);
  for (const Object& snapshot : log.FileHistorySnapshots) {
    const std::string id = historyText(snapshot.Find("messageId"));
    const jsonvalue::Value* tracked = historyFirstPresent(snapshot, "trackedFileBackups", "tracked_file_backups");
    if (id.empty() || tracked == nullptr || !tracked->IsObject() || tracked->AsObject().empty()) continue;
    HistorySnapshot out{id, {}};
    for (const auto& member : tracked->AsObject()) {
      if (!member.value.IsObject() || member.value.AsObject().empty()) continue;
      std::string resolved = resolveTrackedFilePath(log.ProjectPath, member.key);
      if (resolved.empty()) continue;
      auto backup = resolveFileHistoryBackup(historyDir, member.value.AsObject());
      if (!backup) continue;
      // If two keys resolve to one path, the later one wins.
      out.Tracked[resolved] = *backup;
      paths.insert(resolved);
    }
    if (!out.Tracked.empty()) state.Snapshots.push_back(std::move(out));
  }
  // The set gives sorted paths without repeats, so files are processed in a fixed order.
  state.Paths.assign(paths.begin(), paths.end());
  return state;
}

// The pointer refers into the snapshot and holds while the state is not changed.
const ResolvedBackup* listedBackup(const HistorySnapshot& s, const std::string& path) {
  auto it = s.Tracked.find(path);
  return it == s.Tracked.end() ? nullptr : &it->second;
}

// A rewind to the message of snapshot |target| puts |path| back as it stood
// when that message was sent: the backup taken under the message, else the
// first one taken after it (the content before the first change since). A
// path whose backups all come before the message is left alone (nullptr).
//
// The message's snapshot lists the latest backup of every path as its
// checkpoints left it; it was taken under the message when it names that
// message (a backup that names none: when it is not the one an earlier
// snapshot listed). Any other backup that a later snapshot lists was taken
// after it, and versions rise with time, so the lowest version is the first.
const ResolvedBackup* selectTargetBackup(const HistoryState& state, size_t target, const std::string& path) {
  const std::vector<HistorySnapshot>& snapshots = state.Snapshots;
  const ResolvedBackup* listed = listedBackup(snapshots[target], path);
  if (listed != nullptr) {
    bool takenAt = listed->MessageID == snapshots[target].MessageID;
    if (listed->MessageID.empty()) {
      const ResolvedBackup* before = nullptr;
      // Runs forward and overwrites, so |before| ends as the latest earlier listing, even if
      // snapshots in between leave the path out.
      for (size_t j = 0; j < target; ++j) {
        if (const ResolvedBackup* b = listedBackup(snapshots[j], path)) before = b;
      }
      // A first listing, or one that differs from the previous, is new in this snapshot. An equal
      // one was carried forward and says nothing about a change under this message.
      takenAt = before == nullptr || !sameBackup(*before, *listed);
    }
    if (takenAt) return listed;
  }
  const ResolvedBackup* first = nullptr;
  for (size_t j = target + 1; j < snapshots.size(); ++j) {
    const ResolvedBackup* b = listedBackup(snapshots[j], path);
    // A later snapshot may still list the target's backup; that copy predates the message and is
    // passed over.
    if (b == nullptr || (listed != nullptr && sameBackup(*b, *listed))) continue;
    // Versions are compared when both are known. Of 4 followed by 3, the 3 is chosen; if one of
    // them is 0, the backup from the earlier snapshot stays.
    if (first == nullptr || (b->Version > 0 && first->Version > 0 && b->Version < first->Version)) first = b;
  }
  return first;
}

struct OptionalFile {
  std::string Bytes;
  bool Exists = false;
};

platform::Result<OptionalFile> readOptionalFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    // A missing file is an ordinary answer, while other read errors are passed on.
    if (platform::IsNotExist(data.error())) return OptionalFile{};
    return platform::Fail(data.error());
  }
  return OptionalFile{std::move(*data), true};
}

struct FileChange {
  bool Changes = false;
  int64_t Insertions = 0, Deletions = 0;
};

// Counts the edits that lead from the current content to the backup, without writing anything.
platform::Result<FileChange> previewTrackedFileChange(const std::string& path, const ResolvedBackup& backup) {
  auto current = readOptionalFile(path);
  if (!current) return platform::Fail(current.error());
  if (backup.FileMissing) {
    // The rewind would delete the file, so its lines count as deletions; if it is already gone
    // there is no change.
    return FileChange{current->Exists, 0, current->Exists ? countContentLines(current->Bytes) : 0};
  }
  // A backup that has gone cannot be restored: the preview says so at once.
  auto saved = readOptionalFile(backup.BackupPath);
  if (!saved) return platform::Fail(saved.error());
  if (!saved->Exists) {
    return wrapErrno("session: read backup file failed: ", "open", backup.BackupPath, ENOENT);
  }
  if (current->Exists && current->Bytes == saved->Bytes) return FileChange{};
  if (!current->Exists) return FileChange{true, countContentLines(saved->Bytes), 0};
  // The current content goes first, so insertions are lines that the rewind brings back.
  auto [insertions, deletions] = computeLineDiffStats(current->Bytes, saved->Bytes);
  return FileChange{true, insertions, deletions};
}

platform::Result<void> applyTrackedFileChange(const std::string& path, const ResolvedBackup& backup) {
  if (backup.FileMissing) {
    // ENOENT means the file is already gone, which is the wanted state.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return wrapErrno("session: delete rewound file failed: ", "remove", path, errno);
    }
    return {};
  }
  // Run again at this point for its checks: a vanished backup ends in an error before the target
  // is touched, and a file that already matches is not rewritten.
  auto change = previewTrackedFileChange(path, backup);
  if (!change) return platform::Fail(change.error());
  if (!change->Changes) return {};
  auto bytes = platform::ReadFile(backup.BackupPath);
  if (!bytes) return wrap("session: read backup file failed: ", bytes.error());
  // The directory may have been removed along with the file since the backup was taken.
  if (auto made = platform::MkdirAll(platform::Dir(path), filesystem::SharedDirectoryMode()); !made) {
    return wrap("session: create rewind target directory failed: ", made.error());
  }
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // A file that exists keeps its own permissions; the backup's are used just for one that has to
    // be created again.
    mode = st.st_mode & 07777;
  } else {
    if (::stat(backup.BackupPath.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Copies the owner's bits to the group: 0600 has owner bits 0600, shifted to 0060, which gives
    // 0660. In the same way 0755 becomes 0775.
    if (filesystem::CollaborativeMode()) mode |= (mode & 0700) >> 3;
  }
  if (auto written = platform::WriteFileAtomic(path, *bytes, mode); !written) {
    return wrap("session: restore backup file failed: ", written.error());
  }
  return {};
}

}  // namespace

std::string fileHistoryDir(std::string_view configDir, std::string_view sessionID) {
  return platform::Join(config::Resolve(configDir), "file-history", TrimSpace(sessionID));
}

// Sixteen digest bytes make 32 hex digits, a name without slashes that is the same for the same
// path, so the versions of one file share a stem.
std::string fileHistoryBackupStem(std::string_view trackedPath) {
  const auto digest = platform::SHA256(trackedPath);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Compares the versions as numbers: "@v2" and "@v10" give 10, where a text order would put "@v2"
// last. An unreadable directory or no match gives 0, and names whose rest is no number are
// ignored.
int64_t highestFileHistoryVersionOnDisk(const std::string& dir, std::string_view stem) {
  int64_t highest = 0;
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return 0;
  const std::string prefix = std::string(stem) + "@v";
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    auto n = platform::ParseInt(std::string_view(e.name).substr(prefix.size()));
    if (n.ok()) highest = std::max(highest, n.value);
  }
  return highest;
}

platform::Result<void> writeFileHistoryBackupExclusive(const std::string& path, std::string_view content) {
  // O_EXCL makes the call fail if the name is taken, so an existing backup is not overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, filesystem::PrivateFileMode()));
  if (!fd) return platform::Fail(platform::MakePathError("open", path, errno));
  // A failed write removes the file, or a cut-off backup would keep the name and could later be
  // restored as the full content.
  if (auto w = platform::WriteAll(fd.get(), content); !w) {
    ::unlink(path.c_str());
    return w;
  }
  // Closed by hand because a write error can surface as late as close, and the destructor has no
  // way to report it.
  if (int err = fd.close(); err != 0) {
    ::unlink(path.c_str());
    return platform::Fail(platform::MakePathError("close", path, err));
  }
  return {};
}

// The returned views point into |normalized|, so the caller must keep that string alive and
// unchanged as long as it uses the lines.
std::vector<std::string_view> splitContentLines(std::string_view bytes, std::string& normalized) {
  normalized.clear();
  normalized.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Drops the CR of a CRLF pair, so files that differ just in line endings give the same lines.
    // A lone CR stays.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    normalized.push_back(bytes[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view text = normalized;
  size_t start = 0;
  // A final newline ends the last line and opens no new one: "a\nb\n" and "a\nb" both give 2
  // lines, "\n" gives 1 and empty text 0.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int64_t countContentLines(std::string_view bytes) {
  std::string normalized;
  return static_cast<int64_t>(splitContentLines(bytes, normalized).size());
}

// Returns insertions, then deletions, for turning |current| into |backup|.
std::pair<int64_t, int64_t> computeLineDiffStats(std::string_view current, std::string_view backup) {
  std::string cBuf, kBuf;
  // Two buffers, since both sets of lines are in use at the same time.
  const std::vector<std::string_view> c = splitContentLines(current, cBuf), k = splitContentLines(backup, kBuf);
  // The shortest edit script by the greedy forward search over diagonals:
  // memory linear in the two lengths; D insertions and deletions in all.
  const int64_t n = static_cast<int64_t>(c.size()), m = static_cast<int64_t>(k.size());
  const int64_t max = n + m;
  // Diagonals run from -max to max and the step below reads one neighbour on either side. With the
  // offset max + 1 the indices span 0 to 2 * max + 2, hence 2 * max + 3 slots.
  std::vector<int64_t> v(static_cast<size_t>(2 * max + 3), 0);
  const int64_t off = max + 1;
  int64_t d = 0;
  for (; d <= max; ++d) {
    bool done = false;
    for (int64_t diag = -d; diag <= d; diag += 2) {
      // v holds, per diagonal, the furthest line of |current| reached. Coming from diag + 1 keeps
      // x and takes a line of the backup, an insertion; coming from diag - 1 raises x, a deletion.
      // At the two outer diagonals just one neighbour has been reached.
      int64_t x = (diag == -d || (diag != d && v[diag - 1 + off] < v[diag + 1 + off])) ? v[diag + 1 + off]
                                                                                      : v[diag - 1 + off] + 1;
      int64_t y = x - diag;
      while (x < n && y < m && c[x] == k[y]) ++x, ++y;
      v[diag + off] = x;
      if (x >= n && y >= m) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  // Each common line is counted in both n and m and each edit once, so n + m = 2 * common + d. For
  // a, b, c against a, x, c: n = m = 3 and d = 2, so common is 2 and the result is one insertion
  // and one deletion.
  const int64_t common = (n + m - d) / 2;
  return {m - common, n - common};
}

platform::Result<RewindOutcome> rewindFilesFromLog(const std::string& configDir, const Log& log,
                                                   std::string_view messageID, bool dryRun) {
  HistoryState state = restoreFileHistoryStateFromLog(log, configDir);
  std::optional<size_t> target;
  for (size_t i = 0; i < state.Snapshots.size(); ++i) {
    // No break, so the last snapshot of the message is the target when several carry its id.
    if (state.Snapshots[i].MessageID == messageID) target = i;
  }
  RewindOutcome out;
  out.Found = true;
  // An unknown message is reported inside the outcome, not as a failed call.
  if (!target) {
    out.Result.Error = std::string(kSnapshotNotFound);
    return out;
  }
  std::vector<std::pair<std::string, ResolvedBackup>> selected;
  for (const std::string& path : state.Paths) {
    if (const ResolvedBackup* backup = selectTargetBackup(state, *target, path)) selected.emplace_back(path, *backup);
  }
  // The previews run over the whole selection before the first write, so a missing backup fails
  // the call while the files are still untouched. A dry run stops after this loop with the same
  // counts.
  for (const auto& [path, backup] : selected) {
    auto change = previewTrackedFileChange(path, backup);
    if (!change) return platform::Fail(change.error());
    if (!change->Changes) continue;
    out.Result.FilesChanged.push_back(path);
    out.Result.Insertions += change->Insertions;
    out.Result.Deletions += change->Deletions;
  }
  if (!dryRun) {
    for (const auto& [path, backup] : selected) {
      if (auto applied = applyTrackedFileChange(path, backup); !applied) return platform::Fail(applied.error());
    }
  }
  out.Result.CanRewind = true;
  return out;
}

}  // namespace quarn::session
