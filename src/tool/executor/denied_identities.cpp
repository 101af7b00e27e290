/*
 * Finds out whether a path is another hard link to a denied file by comparing device and inode
 * numbers, since the names themselves tell nothing. deniedRulePaths turns deny rules into absolute
 * paths of the form that linkedToDeniedFile takes as roots. Each root's tree is listed once into a
 * process-wide cache and listed again when a recorded modification time differs. The cache's mutex
 * is held through the whole lookup, walks included, so concurrent callers wait for each other.
 */
#include "tool/executor/denied_identities.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "permission/rules.h"
#include "platform/path/path.h"
#include "tool/executor/permission_families.h"

namespace quarn::executor {
namespace {

constexpr size_t kMaxDeniedTreeEntries = 10000;

using fileIdentity = std::pair<dev_t, ino_t>;

struct deniedTree {
  int64_t mtimeNS = -1;  // of the denied path itself; -1 when missing
  std::vector<std::pair<std::string, int64_t>> directories;  // every directory walked, with its time
  std::set<fileIdentity> files;
  // Set when the walk stopped at the limit; the identities gathered so far stay usable for a
  // match, but a miss then proves nothing.
  bool overflow = false;
};

int64_t mtimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? mtimeOf(st) : -1;
}

deniedTree listTree(const std::string& root) {
  deniedTree tree;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return tree;
  tree.mtimeNS = mtimeOf(st);
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) tree.files.insert({st.st_dev, st.st_ino});
    return tree;
  }
  std::vector<std::string> pending{root};
  size_t entries = 0;
  while (!pending.empty() && !tree.overflow) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // The time is taken before the directory is read, so that an entry added during the reading
    // shows as a newer time at the next freshness check.
    tree.directories.emplace_back(dir, mtimeOf(dir));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxDeniedTreeEntries) {
        tree.overflow = true;
        break;
      }
      const std::string path = platform::Join(dir, name);
      struct stat ls {};
      // lstat keeps symbolic links out of both branches, so the walk cannot loop through them or
      // leave the tree.
      if (::lstat(path.c_str(), &ls) != 0) continue;
      if (S_ISDIR(ls.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(ls.st_mode)) {
        tree.files.insert({ls.st_dev, ls.st_ino});
      }
    }
    ::closedir(d);
  }
  return tree;
}

bool treeIsFresh(const std::string& root, const deniedTree& tree) {
  if (mtimeOf(root) != tree.mtimeNS) return false;
  // A new file in a nested directory changes only that directory's time, so the root's time alone
  // is not enough. A missing root has -1 on both sides and stays fresh until it appears.
  for (const auto& [dir, mtime] : tree.directories) {
    if (mtimeOf(dir) != mtime) return false;
  }
  return true;
}

struct treeCache {
  std::mutex mu;
  std::map<std::string, deniedTree, std::less<>> trees;
};

treeCache& trees() {
  static treeCache cache;
  return cache;
}

}  // namespace

LinkedIdentity linkedToDeniedFile(const std::string& path, const std::vector<std::string>& deniedPaths) {
  struct stat st {};
  if (deniedPaths.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
    return LinkedIdentity::distinct;
  }
  const fileIdentity id{st.st_dev, st.st_ino};
  auto& cache = trees();
  std::lock_guard lock(cache.mu);
  bool unknown = false;
  for (const std::string& root : deniedPaths) {
    auto it = cache.trees.find(root);
    if (it == cache.trees.end() || !treeIsFresh(root, it->second)) {
      it = cache.trees.insert_or_assign(root, listTree(root)).first;
    }
    if (it->second.files.contains(id)) return LinkedIdentity::denied;
    // An overflow does not end the search, because a later root may still give a definite match.
    unknown = unknown || it->second.overflow;
  }
  return unknown ? LinkedIdentity::unknown : LinkedIdentity::distinct;
}

std::vector<std::string> deniedRulePaths(const std::vector<std::string>& rules, std::string_view root) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty() || (name != "Read" && name != "Edit" && name != "Write" && name != "NotebookEdit")) continue;
    auto canonical = canonicalFilePattern(content, root);
    if (!canonical || !canonical->Anchored) continue;
    if (canonical->Glob.find_first_of("*?[{") != std::string::npos) continue;
    std::string abs = platform::IsAbs(canonical->Glob) ? canonical->Glob : platform::Join(root, canonical->Glob);
    abs = platform::Clean(abs);
    bool seen = false;
    for (const auto& p : out) seen = seen || p == abs;
    if (!seen) out.push_back(std::move(abs));
  }
  return out;
}

}  // namespace quarn::executor
