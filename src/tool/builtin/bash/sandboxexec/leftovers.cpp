#include "tool/builtin/bash/sandboxexec/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/leftovers_internal.h"

namespace quarn::sandboxexec {

namespace {

constexpr std::string_view kRecordFolder = "sandbox-watch";
constexpr std::string_view kRecordSuffix = ".json";
// A tree deeper than this is left as it is below that depth; the path is
// then reported as not removed.
constexpr size_t kRemoveDepthLimit = 1024;
constexpr size_t kWatchedContentLimit = 4096;
// A running command's record is touched this often; the next session takes
// a change later than the last touch and this margin to be none of the
// command's.
constexpr std::chrono::seconds kRecordTouchInterval{1};
constexpr std::chrono::seconds kRecordTouchMargin{3};

bool changedAfter(const struct stat& st, const std::optional<timespec>& bound) {
  if (!bound) return false;
  return st.st_ctim.tv_sec > bound->tv_sec ||
         (st.st_ctim.tv_sec == bound->tv_sec && st.st_ctim.tv_nsec > bound->tv_nsec);
}

bool isLowerHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A ref name git accepts: components not empty, not starting with "." and
// not ending with ".lock"; no "..", "@{", blank, control character or one of
// ~^:?*[\ anywhere; not ending with "/" or ".".
bool validRefName(std::string_view name) {
  if (name.empty() || name.ends_with('/') || name.ends_with('.') || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7F || std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  for (size_t i = 0; i <= name.size();) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    i = j + 1;
  }
  return true;
}

std::string joinParts(std::string_view root, const std::vector<std::string>& parts, size_t count) {
  std::string out(root);
  for (size_t i = 0; i < count; ++i) out = platform::Join(out, parts[i]);
  return out;
}

// Removes the files of folder |fd| and names its first folder in |sub|;
// false when it cannot be read or a file cannot be removed.
bool removeFilesOf(int fd, std::optional<std::string>* sub) {
  const int copy = ::dup(fd);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!*sub) *sub = entry;
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0) {
      ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

// Removes |name| in |dir| with everything below it, following no link;
// false (with what it could remove gone) when something stays.
bool removeBelow(int dir, const std::string& name) {
  struct Level {
    platform::UniqueFd Fd;
    std::string Name;  // in the level above
  };
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  std::vector<Level> stack;
  auto enter = [&](int parent, const std::string& child) {
    if (stack.size() >= kRemoveDepthLimit) return false;
    platform::UniqueFd fd(::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    stack.push_back({std::move(fd), child});
    return true;
  };
  if (!enter(dir, name)) return false;
  while (!stack.empty()) {
    std::optional<std::string> sub;
    if (!removeFilesOf(stack.back().Fd.get(), &sub)) return false;
    if (sub) {
      if (!enter(stack.back().Fd.get(), *sub)) return false;
      continue;
    }
    const std::string done = std::move(stack.back().Name);
    stack.pop_back();
    if (::unlinkat(stack.empty() ? dir : stack.back().Fd.get(), done.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return true;
}

// The names in folder |fd|; nothing when it cannot be read.
std::optional<std::vector<std::string>> entriesOf(int fd) {
  const int copy = ::dup(fd);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

// Whether |name| in |dir|, or anything below it, changed after |bound|;
// what cannot be examined counts as changed.
bool treeChangedAfter(int dir, const std::string& name, const std::optional<timespec>& bound) {
  if (!bound) return false;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  if (changedAfter(st, bound)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  struct Level {
    platform::UniqueFd Fd;
    std::vector<std::string> Pending;
  };
  std::vector<Level> stack;
  auto enter = [&](int parent, const std::string& child) {
    if (stack.size() >= kRemoveDepthLimit) return false;
    platform::UniqueFd fd(::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    auto entries = entriesOf(fd.get());
    if (!entries) return false;
    stack.push_back({std::move(fd), std::move(*entries)});
    return true;
  };
  if (!enter(dir, name)) return true;
  while (!stack.empty()) {
    if (stack.back().Pending.empty()) {
      stack.pop_back();
      continue;
    }
    const std::string child = std::move(stack.back().Pending.back());
    stack.back().Pending.pop_back();
    const int parent = stack.back().Fd.get();
    if (::fstatat(parent, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return true;
    }
    if (changedAfter(st, bound)) return true;
    if (S_ISDIR(st.st_mode) && !enter(parent, child)) return true;
  }
  return false;
}

// Opens the folders of |parts| below |root| one by one, up to |count| of
// them, through no link; stops at a link met on the way (the watch began
// without one there), which |Link| then says.
struct FolderWalk {
  platform::UniqueFd Fd;  // the last folder opened
  size_t Reached = 0;     // how many of the parts it is
  bool Link = false;      // parts[Reached] in Fd is a link
};
FolderWalk openFoldersBelow(const std::string& root, const std::vector<std::string>& parts, size_t count) {
  FolderWalk walk;
  walk.Fd = platform::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!walk.Fd) return walk;
  for (; walk.Reached < count; ++walk.Reached) {
    const std::string& part = parts[walk.Reached];
    struct stat st {};
    if (::fstatat(walk.Fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      walk.Link = true;
      break;
    }
    if (!S_ISDIR(st.st_mode)) break;
    platform::UniqueFd next(::openat(walk.Fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) break;
    walk.Fd = std::move(next);
  }
  return walk;
}

// Removes |name| in |dir|, the entry at |path| that a command created where
// a protected path was missing; the line that says so. With |bound| (a
// session that ended unsettled), what changed after it is no leftover of
// the command's and stays.
std::string removeCreated(int dir, const std::string& name, const std::string& path,
                          const std::optional<timespec>& bound) {
  if (treeChangedAfter(dir, name, bound)) {
    return "Bash sandbox: left " + path +
           " at a protected path that did not exist when a command of an ended session began: it changed after that "
           "session ended";
  }
  if (removeBelow(dir, name)) {
    return "Bash sandbox: removed " + path +
           ", which the command created: a protected path that did not exist may not outlive a sandboxed command";
  }
  return "Bash sandbox: could not remove all of " + path +
         ", which the command created at a protected path; remove it before trusting the project";
}

// Where a watched path is now: its folder, open, and the entry's name in
// it, reached through folders only. A link met on the way is the entry
// instead (|Link|, and |Path| names it). Nothing when a folder on the way is
// gone.
struct WatchedEntry {
  platform::UniqueFd Dir;
  std::string Name, Path;
  bool Link = false;
};
std::optional<WatchedEntry> locateWatched(const std::string& root, const std::string& path) {
  auto rel = platform::Rel(root, path);
  if (!rel || *rel == "." || rel->starts_with("..")) return std::nullopt;
  const std::vector<std::string> parts = sandboxPathParts(*rel);
  if (parts.empty()) return std::nullopt;
  FolderWalk walk = openFoldersBelow(root, parts, parts.size() - 1);
  if (walk.Link) {
    return WatchedEntry{std::move(walk.Fd), parts[walk.Reached], joinParts(root, parts, walk.Reached + 1), true};
  }
  if (!walk.Fd || walk.Reached != parts.size() - 1) return std::nullopt;
  return WatchedEntry{std::move(walk.Fd), parts.back(), path, false};
}

std::optional<std::string> settleMissing(const WatchedMissingPath& m, const std::optional<timespec>& bound) {
  auto e = locateWatched(m.Root, m.Path);
  if (!e) return std::nullopt;
  struct stat st {};
  if (::fstatat(e->Dir.get(), e->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return removeCreated(e->Dir.get(), e->Name, e->Path, bound);
}

// The content of |name| in |dir| when it is a regular file of a watched
// size; nothing otherwise.
std::optional<std::string> readSmallRegularFile(int dir, const std::string& name) {
  platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kWatchedContentLimit)) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

// Replaces |name| in |dir| with |content| through a new file renamed over it.
bool writeBack(int dir, const std::string& name, const std::string& content) {
  if (!removeBelow(dir, name)) return false;
  const std::string temp = "." + name + ".quarn-" + platform::UniqueLongID("");
  platform::UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  fd.reset();
  ok = ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  return ok;
}

std::optional<std::string> settleContent(const WatchedContent& c, const std::optional<timespec>& bound) {
  // Its folder gone: there is no repository left to protect.
  auto e = locateWatched(c.Root, c.Path);
  if (!e) return std::nullopt;
  if (e->Link) return removeCreated(e->Dir.get(), e->Name, e->Path, bound);
  if (auto now = readSmallRegularFile(e->Dir.get(), e->Name); now && gitHeadContentValid(*now)) return std::nullopt;
  if (treeChangedAfter(e->Dir.get(), e->Name, bound)) return std::nullopt;
  if (!writeBack(e->Dir.get(), e->Name, c.Content)) {
    return "Bash sandbox: could not restore " + c.Path + ", which the command left naming neither a ref nor a commit";
  }
  return "Bash sandbox: restored " + c.Path + ", which the command left naming neither a ref nor a commit";
}

// The start time of process |pid| (field 22 of its stat line); empty when
// it is gone.
std::string processStartTime(const std::string& pid) {
  auto stat = platform::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  for (size_t i = close + 2; i < stat->size();) {
    size_t j = stat->find(' ', i);
    if (j == std::string::npos) j = stat->size();
    fields.push_back(stat->substr(i, j - i));
    i = j + 1;
  }
  return fields.size() > 19 ? fields[19] : std::string();
}

jsonvalue::Value watchToValue(const ProtectedPathWatch& watch) {
  jsonvalue::Object record;
  jsonvalue::List missing;
  for (const auto& m : watch.Missing) missing.Append(jsonvalue::Object{{"root", m.Root}, {"path", m.Path}});
  jsonvalue::List contents;
  for (const auto& c : watch.Contents) {
    contents.Append(jsonvalue::Object{{"root", c.Root}, {"path", c.Path}, {"content", c.Content}});
  }
  record.Set("missing", std::move(missing));
  record.Set("contents", std::move(contents));
  return jsonvalue::Value(std::move(record));
}

ProtectedPathWatch watchFromValue(const jsonvalue::Value& v) {
  ProtectedPathWatch watch;
  for (const auto& m : v.Get("missing").AsList().Items()) {
    watch.Missing.push_back({jsonvalue::StringValue(m.Get("root")), jsonvalue::StringValue(m.Get("path"))});
  }
  for (const auto& c : v.Get("contents").AsList().Items()) {
    watch.Contents.push_back({jsonvalue::StringValue(c.Get("root")), jsonvalue::StringValue(c.Get("path")),
                              jsonvalue::StringValue(c.Get("content"))});
  }
  return watch;
}

// Touches the records of the commands that run, so that their time says
// the session was still there.
class RecordKeeper {
 public:
  void keep(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.insert(path);
    if (running_) return;
    // Detached: the keeper is never destroyed, and a thread that ends has
    // nothing left for anyone to wait for.
    running_ = true;
    std::thread([this] { run(); }).detach();
  }
  void drop(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!paths_.empty()) {
      changed_.wait_for(lock, kRecordTouchInterval);
      for (const std::string& p : paths_) ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
    }
    running_ = false;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> paths_;
  bool running_ = false;
};

// Outlives every thread that keeps a record: never destroyed.
RecordKeeper& recordKeeper() {
  static RecordKeeper* keeper = new RecordKeeper();
  return *keeper;
}

}  // namespace

bool gitHeadContentValid(std::string_view content) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.find('\n') != std::string_view::npos) return false;
  if (content.starts_with("ref:")) {
    std::string_view ref = content.substr(4);
    while (!ref.empty() && ref.front() == ' ') ref.remove_prefix(1);
    return ref.starts_with("refs/") && validRefName(ref);
  }
  return (content.size() == 40 || content.size() == 64) && isLowerHex(content);
}

std::vector<std::string> settleProtectedPathWatch(const ProtectedPathWatch& watch,
                                                  const std::optional<timespec>& changedBefore) {
  std::vector<std::string> lines;
  for (const auto& m : watch.Missing) {
    if (auto line = settleMissing(m, changedBefore)) lines.push_back(std::move(*line));
  }
  for (const auto& c : watch.Contents) {
    if (auto line = settleContent(c, changedBefore)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::string protectedPathRecordDirectory(std::string_view configDirectory) {
  return platform::Join(configDirectory, kRecordFolder);
}

platform::Result<std::string> writeProtectedPathRecord(const std::string& directory, const ProtectedPathWatch& watch) {
  static std::atomic<uint64_t> sequence{0};
  if (auto made = platform::MkdirAll(directory, 0700); !made) return std::unexpected(made.error());
  const std::string self = std::to_string(::getpid());
  const std::string name = self + "-" + processStartTime(self) + "-" + std::to_string(++sequence) +
                           std::string(kRecordSuffix);
  const std::string path = platform::Join(directory, name);
  if (auto written = platform::WriteFileAtomicUnsynced(path, jsonvalue::Stringify(watchToValue(watch)), 0600);
      !written) {
    return std::unexpected(written.error());
  }
  recordKeeper().keep(path);
  return path;
}

void removeProtectedPathRecord(const std::string& path) {
  if (path.empty()) return;
  recordKeeper().drop(path);
  ::unlink(path.c_str());
}

std::vector<std::string> SettleRecordsOfEndedSessions(const std::string& directory) {
  std::vector<std::string> lines;
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return lines;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(kRecordSuffix) && !name.starts_with('.')) names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // "<pid>-<start time>-<sequence>.json": its process still runs when a
    // process of that pid started at that time is there.
    const size_t dash = name.find('-');
    const size_t second = dash == std::string::npos ? std::string::npos : name.find('-', dash + 1);
    if (second == std::string::npos) continue;
    const std::string pid = name.substr(0, dash), start = name.substr(dash + 1, second - dash - 1);
    if (!start.empty() && processStartTime(pid) == start) continue;
    const std::string path = platform::Join(directory, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The last touch of a running command's record, and a margin: what
    // changed later is the user's own.
    timespec bound = st.st_mtim;
    bound.tv_sec += kRecordTouchInterval.count() + kRecordTouchMargin.count();
    auto text = platform::ReadRegularFile(path, 16 << 20);
    if (text) {
      if (auto value = jsonvalue::DecodeFirst(*text); value && value->IsObject()) {
        for (auto& line : settleProtectedPathWatch(watchFromValue(*value), bound)) lines.push_back(std::move(line));
      }
    }
    ::unlink(path.c_str());
  }
  return lines;
}

}  // namespace quarn::sandboxexec
