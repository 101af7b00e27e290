/*
 * Lists stored sessions and finds the transcript of one session id. A listing collects candidate
 * files from the project directories, reads the head and tail of each through a task pool in
 * batches, and turns them into entries by text search. With a limit or an offset, file times are
 * taken first and the candidates sorted, so that reading can stop early; otherwise everything is
 * read and sorted afterwards. Both ways keep one entry per session id. A lookup by id walks the
 * project directories too but only checks file status. The worktree resolver supplies further
 * directories for both.
 */
#include "session/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "environment/filesystem/filesystem.h"
#include "config/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "session/internal.h"
#include "session/paths.h"

namespace quarn::session {

namespace {

using platform::TrimSpace;

// The number of files read per round, also given to the pool. A limited listing stops only between
// rounds, so a limit of 1 still reads up to 32 files.
constexpr size_t kCatalogBatch = 32;
constexpr auto kGitWorktreeTimeout = std::chrono::seconds(5);

// A transcript found by name but not read yet. MTime stays 0 when the listing needs no early sort;
// ProjectPath is the fallback for the entry's CWD and is empty when every project is listed.
struct CatalogCandidate {
  std::string SessionID;
  std::string FilePath;
  int64_t MTime = 0;
  std::string ProjectPath;
};

// Pairs the directory that holds the transcripts with the working path it is listed for.
struct CatalogProject {
  std::string StoragePath;
  std::string ProjectPath;
};

int64_t mtimeMillis(const struct stat& st) {
  // Widened before the multiplication so that a narrow time type cannot overflow. The nanoseconds
  // are cut, not rounded: 5 s and 1,999,999 ns give 5001.
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The subdirectories of |dir| (links not followed), in name order.
std::vector<std::string> readDirectories(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = filesystem::ReadDir(dir);
  // A missing or unreadable directory counts as one without subdirectories, so a fresh
  // configuration lists nothing instead of failing.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == filesystem::DirEntry::Type::kDirectory) out.push_back(platform::Join(dir, e.name));
  }
  // The order matters to FindSessionFile, which returns the first directory that holds the file.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether any entry of the projects directory, followed when it is a link,
// holds a non-empty |name|.
bool anyProjectHolds(const std::string& configDir, const std::string& name) {
  const std::string projects = projectsDir(configDir);
  auto entries = filesystem::ReadDir(projects);
  if (!entries) return false;
  for (const auto& e : *entries) {
    struct stat st;
    // Entry types need no check: below a plain file, stat simply fails.
    const std::string path = platform::Join(platform::Join(projects, e.name), name);
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
  }
  return false;
}

void listCatalogCandidates(const std::string& dir, const std::string& projectPath, bool withTimes,
                           std::vector<CatalogCandidate>& out) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Only files named by a valid session UUID plus the transcript suffix are taken; other files
    // in the directory are passed over.
    if (e.IsDir() || !e.name.ends_with(kTranscriptSuffix)) continue;
    std::string stem = e.name.substr(0, e.name.size() - kTranscriptSuffix.size());
    if (!isValidSessionUUID(stem)) continue;
    CatalogCandidate c{std::move(stem), platform::Join(dir, e.name), 0, projectPath};
    if (withTimes) {
      struct stat st;
      // The file may have vanished since the directory was read; it is then left out.
      if (::stat(c.FilePath.c_str(), &st) != 0) continue;
      c.MTime = mtimeMillis(st);
    }
    out.push_back(std::move(c));
  }
}

// Returns the chosen text as it is, untrimmed. The arguments have all been computed before the
// call, so their order sets the preference and saves no work.
std::string catalogFirstNonBlank(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!platform::IsBlank(c)) return c;
  }
  return {};
}

std::optional<CatalogEntry> readCatalogCandidate(const CatalogCandidate& c) {
  auto lite = readSessionLite(c.FilePath);
  if (!lite) return std::nullopt;
  auto entry = parseSessionInfoFromLite(c.SessionID, *lite, c.ProjectPath);
  // Keeps the time the candidate was sorted by. If the file grew between the stat and the read,
  // the newer time would make the entry look out of order in the result.
  if (entry && c.MTime > 0) entry->LastModified = c.MTime;
  return entry;
}

// One task per candidate; each writes only its own slot.
std::vector<std::optional<CatalogEntry>> readCatalogCandidateBatch(platform::TaskPool& pool,
                                                                   std::span<const CatalogCandidate> batch) {
  // Sized once and never resized while tasks run, so they can fill different elements without a
  // lock.
  std::vector<std::optional<CatalogEntry>> slots(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    auto submitted = pool.TrySubmit([&slots, &batch, i](const platform::Context&) {
      slots[i] = readCatalogCandidate(batch[i]);
    });
    // When the pool takes no task, the file is read on the calling thread, so no slot is left
    // unread.
    if (!submitted) slots[i] = readCatalogCandidate(batch[i]);
  }
  // The tasks refer to this function's slots and batch, so it must not return before they have
  // finished.
  pool.Wait();
  return slots;
}

// Reads every candidate and keeps the best copy of each session id, which can occur in several
// project directories. Sorting waits until the end, because the times are known only once the
// files have been read.
std::vector<CatalogEntry> readAllCatalogCandidates(const std::vector<CatalogCandidate>& candidates) {
  struct Selected {
    CatalogEntry Info;
    std::string FilePath;
  };
  std::map<std::string, Selected> kept;
  platform::TaskPool pool(kCatalogBatch);
  for (size_t start = 0; start < candidates.size(); start += kCatalogBatch) {
    std::span<const CatalogCandidate> batch(candidates.data() + start,
                                            std::min(kCatalogBatch, candidates.size() - start));
    auto slots = readCatalogCandidateBatch(pool, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!slots[i]) continue;
      // Copied because the slot it comes from is moved into the map below.
      const std::string id = slots[i]->SessionID;
      auto it = kept.find(id);
      if (it == kept.end()) {
        kept.emplace(id, Selected{std::move(*slots[i]), batch[i].FilePath});
        continue;
      }
      // The later time wins, and on equal times the smaller path, so the result does not depend on
      // directory order. Copies at 2000 and 3000 keep the one at 3000; two at 3000 in /a and /b
      // keep /a.
      const bool newer = slots[i]->LastModified > it->second.Info.LastModified ||
                         (slots[i]->LastModified == it->second.Info.LastModified && batch[i].FilePath < it->second.FilePath);
      if (newer) it->second = Selected{std::move(*slots[i]), batch[i].FilePath};
    }
  }
  std::vector<CatalogEntry> out;
  out.reserve(kept.size());
  for (auto& [id, s] : kept) out.push_back(std::move(s.Info));
  std::stable_sort(out.begin(), out.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    if (a.LastModified != b.LastModified) return a.LastModified > b.LastModified;
    return a.SessionID > b.SessionID;
  });
  return out;
}

// Newest first, then the larger id, then the smaller path. Among copies of one id the preferred
// one therefore comes first, by the same rule readAllCatalogCandidates applies, and the caller can
// simply keep the first it meets.
bool catalogCandidateComesBefore(const CatalogCandidate& a, const CatalogCandidate& b) {
  if (a.MTime != b.MTime) return a.MTime > b.MTime;
  if (a.SessionID == b.SessionID) return a.FilePath < b.FilePath;
  return a.SessionID > b.SessionID;
}

std::vector<CatalogEntry> readSortedCatalogCandidates(std::vector<CatalogCandidate> candidates, int64_t limit,
                                                      int64_t offset) {
  std::stable_sort(candidates.begin(), candidates.end(), catalogCandidateComesBefore);
  // Without a positive limit, as in a listing with only an offset, the candidate count serves as a
  // bound that cannot cut anything off.
  const size_t wanted = limit > 0 ? static_cast<size_t>(limit) : candidates.size();
  std::vector<CatalogEntry> out;
  std::set<std::string> seen;
  int64_t skipped = 0;
  platform::TaskPool pool(kCatalogBatch);
  for (size_t start = 0; start < candidates.size() && out.size() < wanted; start += kCatalogBatch) {
    std::span<const CatalogCandidate> batch(candidates.data() + start,
                                            std::min(kCatalogBatch, candidates.size() - start));
    auto slots = readCatalogCandidateBatch(pool, batch);
    for (auto& slot : slots) {
      // An id is recorded only when its file gave an entry, so an unreadable newer copy does not
      // hide a readable older one.
      if (!slot || !seen.insert(slot->SessionID).second) continue;
      // The offset counts distinct listable sessions, not files. With offset 1 and limit 2, the
      // files A, older A, B, C give B and C: the first A is skipped, and its older copy is already
      // in the seen set.
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(*slot));
      if (out.size() >= wanted) break;
    }
  }
  return out;
}

}  // namespace

std::optional<LiteSessionFile> readSessionLite(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // An empty file is no session. The size taken here also fixes both windows, so data appended
  // later is not read.
  if (::fstat(fd.get(), &st) != 0 || st.st_size == 0) return std::nullopt;
  // Reads one window at an absolute offset, leaving the file position alone. Short reads are
  // continued and interrupted ones repeated; if the file has shrunk, the text is simply shorter.
  auto readAt = [&](off_t offset) -> std::optional<std::string> {
    std::string buf(static_cast<size_t>(std::min<int64_t>(kTailWindow, st.st_size)), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
  };
  LiteSessionFile lite;
  auto head = readAt(0);
  if (!head || head->empty()) return std::nullopt;
  lite.Head = std::move(*head);
  // The windows overlap when the file is shorter than two of them: with 64 KiB windows, a file of
  // 100 KiB has its head at 0 to 64 and its tail at 36 to 100. The tail may thus begin in the
  // middle of a line.
  if (st.st_size > kTailWindow) {
    auto tail = readAt(static_cast<off_t>(st.st_size - kTailWindow));
    if (!tail) return std::nullopt;
    lite.Tail = std::move(*tail);
  } else {
    // The whole file fits in one window, so the tail searches work on the same text without a
    // second read.
    lite.Tail = lite.Head;
  }
  lite.MTime = mtimeMillis(st);
  lite.Size = st.st_size;
  return lite;
}

// Builds an entry from the two windows, or none for a sidechain or a session without anything to
// show as a summary. Values that change over a session are looked up from the end of the tail,
// with the head as fallback, while those fixed at the start come from the head first.
std::optional<CatalogEntry> parseSessionInfoFromLite(std::string_view sessionID, const LiteSessionFile& lite,
                                                     std::string_view projectPath) {
  const std::string_view head = lite.Head, tail = lite.Tail;
  const std::string_view firstLine = head.substr(0, head.find('\n'));
  if (firstLine.find("\"isSidechain\":true") != std::string_view::npos ||
      firstLine.find("\"isSidechain\": true") != std::string_view::npos) {
    return std::nullopt;
  }
  // Indexed because many keys are looked up in the same two texts.
  const FieldWindow headWindow(head, true), tailWindow(tail, true);
  CatalogEntry e;
  // A custom title from either window beats an AI title, even one that stands later in the file.
  e.CustomTitle = catalogFirstNonBlank({extractLastJSONStringField(tailWindow, "customTitle"),
                                 extractLastJSONStringField(headWindow, "customTitle"),
                                 extractLastJSONStringField(tailWindow, "aiTitle"), extractLastJSONStringField(headWindow, "aiTitle")});
  e.FirstPrompt = extractFirstPromptFromHead(head);
  e.Summary = catalogFirstNonBlank({e.CustomTitle, extractLastJSONStringField(tailWindow, "lastPrompt"),
                             extractLastJSONStringField(tailWindow, "summary"), e.FirstPrompt});
  // catalogFirstNonBlank gives an empty string when all choices are blank, so this one test is
  // what keeps Summary from ever being blank.
  if (e.Summary.empty()) return std::nullopt;
  e.GitBranch = catalogFirstNonBlank({extractLastJSONStringField(tailWindow, "gitBranch"), extractJSONStringField(headWindow, "gitBranch")});
  e.CWD = catalogFirstNonBlank({extractJSONStringField(headWindow, "cwd"), std::string(projectPath)});
  e.Tag = extractCatalogTag(tail);
  e.AgentSetting =
      catalogFirstNonBlank({extractJSONStringField(headWindow, "agentSetting"), extractLastJSONStringField(tailWindow, "agentSetting")});
  e.PRURL = catalogFirstNonBlank({extractLastJSONStringField(tailWindow, "prUrl"), extractJSONStringField(headWindow, "prUrl")});
  e.PRRepository =
      catalogFirstNonBlank({extractLastJSONStringField(tailWindow, "prRepository"), extractJSONStringField(headWindow, "prRepository")});
  e.PRNumber = extractLastJSONIntField(tailWindow, "prNumber");
  if (!e.PRNumber) e.PRNumber = extractJSONIntField(headWindow, "prNumber");
  // The creation time is that of the first line alone. A final Z is rewritten before parsing, so
  // 10:00:00Z becomes 10:00:00+00:00; a time that does not parse leaves CreatedAt unset.
  if (std::string ts = extractJSONStringField(firstLine, "timestamp"); !ts.empty()) {
    if (ts.ends_with('Z')) ts = ts.substr(0, ts.size() - 1) + "+00:00";
    if (auto t = platform::ParseRFC3339(ts)) e.CreatedAt = t->UnixMilli();
  }
  e.FileSize = lite.Size;
  e.LastModified = lite.MTime;
  e.SessionID = std::string(sessionID);
  return e;
}

std::vector<std::string> GitWorktreePaths(std::string_view directory) {
  if (platform::IsBlank(directory)) return {};
  platform::Command cmd;
  cmd.args = {"git", "worktree", "list", "--porcelain"};
  cmd.dir = std::string(directory);
  cmd.timeout = kGitWorktreeTimeout;
  cmd.env = quarn::env::SubprocessEnvironment();
  auto out = platform::Run(platform::Context::Background(), std::move(cmd));
  // A failed start, a timeout and a non-zero exit, as outside a repository, all mean no worktrees.
  // Callers then go on with the project's own directory.
  if (!out || !out->status.Exited() || !out->status.Success()) return {};
  std::vector<std::string> paths;
  size_t start = 0;
  const std::string& text = out->std_out;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    // The prefix is 9 characters long, blank included. The other lines of a porcelain record, such
    // as HEAD and branch, are passed over.
    if (line.starts_with("worktree ")) paths.push_back(platform::NFC(TrimSpace(line.substr(9))));
    start = end + 1;
  }
  return paths;
}

Catalog::Catalog(std::string configDir) : Catalog(std::move(configDir), GitWorktreePaths) {}
Catalog::Catalog(std::string configDir, WorktreeResolver worktrees)
    : configDir_(std::move(configDir)), worktrees_(std::move(worktrees)) {}

std::vector<std::string> Catalog::worktreePaths(std::string_view directory) const {
  // Calling an empty std::function would throw, so a catalog built with one just has no worktrees.
  return worktrees_ ? worktrees_(directory) : std::vector<std::string>();
}

namespace {

// The project directories holding |canonical|'s sessions and its worktrees'.
std::vector<CatalogProject> projectCatalogDirectories(const std::string& configDir, const std::string& canonical,
                                                      const std::vector<std::string>& worktrees) {
  std::vector<CatalogProject> out;
  const std::string own = findProjectDir(configDir, canonical);
  // With at most one worktree there is no other to add, and the scan of all project directories is
  // saved.
  if (worktrees.size() < 2) {
    if (!own.empty()) out.push_back({own, canonical});
    return out;
  }
  struct Indexed {
    std::string Path, Prefix;
  };
  std::vector<Indexed> indexed;
  for (const std::string& w : worktrees) {
    std::string path = CanonicalizePath(w);
    indexed.push_back({path, SanitizePath(path)});
  }
  // Longest first, so that a directory goes to the most specific worktree when its name also
  // begins with a shorter prefix.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const Indexed& a, const Indexed& b) { return a.Prefix.size() > b.Prefix.size(); });
  std::set<std::string> remembered;
  if (!own.empty()) {
    out.push_back({own, canonical});
    // Remembered by base name so that the scan below does not add the directory again, perhaps
    // under another worktree's path.
    remembered.insert(platform::Base(own));
  }
  for (const std::string& dir : readDirectories(projectsDir(configDir))) {
    const std::string name = platform::Base(dir);
    if (remembered.contains(name)) continue;
    for (const Indexed& w : indexed) {
      // A short prefix must match in full, or "x" would claim the directory "x-2" of another
      // project. Only a prefix that has reached the length limit may be followed by "-" and more
      // text.
      if (name == w.Prefix || (w.Prefix.size() >= kMaxSanitizedLength && name.starts_with(w.Prefix + "-"))) {
        remembered.insert(name);
        out.push_back({dir, w.Path});
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<CatalogEntry> Catalog::List(std::string_view directory, int64_t limit, int64_t offset,
                                        std::optional<bool> includeWorktrees) const {
  offset = std::max<int64_t>(offset, 0);
  // Only a partial listing profits from sorting first, at the price of one stat per file. A full
  // listing reads all files anyway and takes the time from there.
  const bool sorted = limit > 0 || offset > 0;
  std::vector<CatalogCandidate> candidates;
  if (platform::IsBlank(directory)) {
    for (const std::string& dir : readDirectories(projectsDir(configDir_))) {
      listCatalogCandidates(dir, "", sorted, candidates);
    }
  } else {
    const std::string canonical = CanonicalizePath(directory);
    const std::vector<std::string> worktrees =
        includeWorktrees.value_or(true) ? worktreePaths(canonical) : std::vector<std::string>();
    for (const CatalogProject& p : projectCatalogDirectories(configDir_, canonical, worktrees)) {
      listCatalogCandidates(p.StoragePath, p.ProjectPath, sorted, candidates);
    }
  }
  if (sorted) return readSortedCatalogCandidates(std::move(candidates), limit, offset);
  return readAllCatalogCandidates(candidates);
}

SessionFileLocation Catalog::FindSessionFile(std::string_view sessionID, std::string_view directory) const {
  const std::string name = std::string(sessionID) + std::string(kTranscriptSuffix);
  // An empty file counts as not found, so the search goes on to the next directory.
  auto holds = [&](const std::string& dir) -> std::optional<SessionFileLocation> {
    const std::string path = platform::Join(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return SessionFileLocation{path, dir, true};
    return std::nullopt;
  };
  if (!platform::IsBlank(directory)) {
    const std::string canonical = CanonicalizePath(directory);
    if (std::string own = findProjectDir(configDir_, canonical); !own.empty()) {
      if (auto hit = holds(own)) return *hit;
    }
    // A worktree's directory can hold the file only when some project
    // directory does: a new session asks git nothing.
    if (!anyProjectHolds(configDir_, name)) return {};
    for (const std::string& w : worktreePaths(canonical)) {
      // The project's own directory has been tried above.
      if (w == canonical) continue;
      if (std::string dir = findProjectDir(configDir_, w); !dir.empty()) {
        if (auto hit = holds(dir)) return *hit;
      }
    }
    // A named directory limits the search: a session that lies in an unrelated project is not
    // returned.
    return {};
  }
  for (const std::string& dir : readDirectories(projectsDir(configDir_))) {
    if (auto hit = holds(dir)) return *hit;
  }
  return {};
}

std::string LatestSessionID(std::string_view configDir, std::string_view cwd) {
  // List treats a blank directory as every project, so without this check the newest session of an
  // unrelated project could be returned.
  if (CanonicalizePath(cwd).empty()) return {};
  // Limit 1 takes the sorted path, which stops after the first batch that yields an entry.
  // Worktrees of the directory count too.
  auto entries = Catalog(std::string(configDir)).List(cwd, 1, 0);
  return entries.empty() ? std::string() : entries.front().SessionID;
}

}  // namespace quarn::session
