/*
 * Looks for the other hard-link names of protected regular files. A first pass records each
 * protected file that has more than one link, keyed by device and inode, with its link count. A
 * second pass walks the writable roots on the same devices, counts the names down as it meets them
 * and returns those that no read-only path covers. Both passes use walkEntries, whose callbacks
 * decide which directories are entered and when to stop. The search ends early once every name is
 * accounted for and is refused when an entry limit is passed first.
 */
#include "tool/builtin/bash/sandboxexec/protected_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <set>

#include <fmt/core.h>

#include "platform/path/path.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"

namespace quarn::sandboxexec {

namespace {

using linkIdentity = std::pair<dev_t, ino_t>;

// A protected file with several links. Unseen starts at the link count and falls by one for each
// name met below the writable roots, protected names included.
struct LinkedFile {
  std::string Path;  // a protected name of it
  nlink_t Unseen = 0;  // names not met yet
};

bool withinAny(const std::string& path, const std::vector<std::string>& bases) {
  for (const auto& b : bases) {
    if (sandboxPathWithin(path, b)) return true;
  }
  return false;
}

// Visits every entry below |root| (not following links, not leaving the
// devices |enter| accepts) with its path and status, breadth first, until
// |visit| returns false; false when more than |limit| entries were seen.
template <typename Enter, typename Visit>
bool walkEntries(const std::string& root, size_t limit, size_t& seen, const Enter& enter, const Visit& visit) {
  std::deque<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.front());
    pending.pop_front();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Symbolic links, sockets and devices are dropped before they count towards the limit.
      // DT_UNKNOWN has to pass, as some file systems report no type; the status read below then
      // decides.
      if (e->d_type != DT_DIR && e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      if (++seen > limit) {
        ::closedir(d);
        return false;
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = platform::Join(dir, name);
      if (S_ISDIR(st.st_mode)) {
        if (enter(path, st)) pending.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode) && !visit(path, st)) {
        ::closedir(d);
        return true;
      }
    }
    ::closedir(d);
  }
  return true;
}

std::string refusal(const std::string& path) {
  return fmt::format(
      "Bash sandbox: {} has other names (hard links) that could not all be found inside the writable paths, so "
      "they cannot be made read-only; replace the extra links with copies and run the command again",
      path);
}

}  // namespace

platform::Result<std::vector<std::string>> sandboxProtectedFileLinks(const std::vector<std::string>& protectedPaths,
                                                                     const std::vector<std::string>& writable,
                                                                     SandboxLinkSearchLimits limits) {
  std::map<linkIdentity, LinkedFile> linked;
  // When two protected paths lead to the same file, try_emplace keeps the first, which is the one
  // a refusal names.
  auto note = [&](const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      linked.try_emplace({st.st_dev, st.st_ino}, LinkedFile{path, st.st_nlink});
    }
    return true;
  };
  std::vector<std::string> inside;
  for (const auto& p : protectedPaths) {
    if (p.empty() || !withinAny(p, writable)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    inside.push_back(p);
    if (!S_ISDIR(st.st_mode)) {
      note(p, st);
      continue;
    }
    // A writable folder inside (the sandbox's temporary one in ".quarn")
    // holds no protected file.
    auto outsideWritable = [&](const std::string& path, const struct stat&) {
      for (const auto& w : writable) {
        // Without w != p, a protected path that is itself listed as writable would have all its
        // directories left out of the walk.
        if (w != p && sandboxPathWithin(w, p) && sandboxPathWithin(path, w)) return false;
      }
      return true;
    };
    size_t seen = 0;
    if (!walkEntries(p, limits.ProtectedEntries, seen, outsideWritable, note)) {
      return platform::Fail(fmt::format(
          "Bash sandbox: {} holds more than {} entries, too many to look for other names (hard links) of its files",
          p, limits.ProtectedEntries));
    }
  }
  if (linked.empty()) return std::vector<std::string>{};

  // A hard link cannot cross file systems, so other devices need no search.
  std::set<dev_t> devices;
  for (const auto& [id, file] : linked) devices.insert(id.first);
  auto onDevice = [&](const std::string&, const struct stat& st) { return devices.contains(st.st_dev); };
  // Inside a protected path, unless inside a writable one again below it
  // (the sandbox's temporary folder in ".quarn").
  auto readOnlyAlready = [&](const std::string& path) {
    for (const auto& p : inside) {
      if (!sandboxPathWithin(path, p)) continue;
      bool writableAgain = false;
      for (const auto& w : writable) {
        writableAgain = writableAgain || (w != p && sandboxPathWithin(w, p) && sandboxPathWithin(path, w));
      }
      if (!writableAgain) return true;
    }
    return false;
  };
  // Files with names still to be met. For a file with two links, the first name takes Unseen from
  // 2 to 1 and the second to 0; |open| then drops, and at 0 the walk stops.
  size_t open = linked.size();
  std::vector<std::string> out;
  auto meet = [&](const std::string& path, const struct stat& st) {
    auto it = st.st_nlink > 1 ? linked.find({st.st_dev, st.st_ino}) : linked.end();
    // nlink_t is unsigned, so a file already at 0 must not be counted down again.
    if (it == linked.end() || it->second.Unseen == 0) return true;
    if (!readOnlyAlready(path)) out.push_back(path);
    if (--it->second.Unseen == 0) --open;
    return open > 0;
  };
  size_t seen = 0;
  for (size_t i = 0; i < writable.size() && open > 0; ++i) {
    const std::string& root = writable[i];
    bool nested = false;
    for (size_t j = 0; j < writable.size() && !nested; ++j) {
      // Skips a repeat of an earlier root and a root inside another one, since a name met twice
      // would be counted twice and could hide one not yet found. Of /p, /p and /p/a only the first
      // /p is walked.
      nested = writable[j] == root ? j < i : sandboxPathWithin(root, writable[j]);
    }
    struct stat st {};
    if (nested || ::lstat(root.c_str(), &st) != 0 || !onDevice(root, st)) continue;
    if (S_ISREG(st.st_mode)) {
      meet(root, st);
    } else if (S_ISDIR(st.st_mode) && !walkEntries(root, limits.WritableEntries, seen, onDevice, meet)) {
      for (const auto& [id, file] : linked) {
        if (file.Unseen > 0) return platform::Fail(refusal(file.Path));
      }
    }
  }
  return out;
}

}  // namespace quarn::sandboxexec
