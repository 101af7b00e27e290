/*
 * Finds out whether a file is another hard link to a denied one, by comparing device and inode
 * numbers instead of paths. deniedRulePaths and deniedRuleNames draw fixed paths and bare names
 * from the rules, the two forms linkedToDeniedFile searches for. Listings from listTree are kept
 * in a process-wide cache and reused while treeIsFresh finds the recorded times unchanged. The
 * cache's lock is held during the walks too, so parallel callers wait.
 */
#include "tool/executor/permission/denied_identities.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "permission/rules.h"
#include "platform/path/path.h"
#include "tool/executor/permission/permission_families.h"

namespace quarn::executor {
namespace {

constexpr size_t kMaxDeniedTreeEntries = 10000;
// The project tree searched for the files of a bare denied name: a whole
// working directory, dependencies included.
constexpr size_t kMaxNamedTreeEntries = 200000;

using fileIdentity = std::pair<dev_t, ino_t>;

// After an overflow |files| is incomplete: a hit still proves a match, but a miss proves nothing.
struct DeniedTree {
  int64_t mtimeNS = -1;  // of the denied path itself; -1 when missing
  std::vector<std::pair<std::string, int64_t>> directories;  // every directory walked, with its time
  std::set<fileIdentity> files;
  bool overflow = false;
};

int64_t mtimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The -1 for a missing path makes its appearing or vanishing count as a change.
int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? mtimeOf(st) : -1;
}

bool nameListed(std::string_view name, const std::vector<std::string>* names) {
  if (names == nullptr) return true;
  for (const auto& n : *names) {
    if (n == name) return true;
  }
  return false;
}

// The regular files below |root| (only those named in |names| when given).
DeniedTree listTree(const std::string& root, const std::vector<std::string>* names = nullptr) {
  DeniedTree tree;
  struct stat st {};
  // The root is followed if it is a link, but entries below are read with lstat, so links there
  // can neither loop nor lead out of the tree.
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
    // The time is taken before the entries are read, so a change during the walk makes the listing
    // stale instead of going unnoticed.
    tree.directories.emplace_back(dir, mtimeOf(dir));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counts every entry of the whole walk, directories and unlisted names included. The break
      // still reaches closedir, and the flag then ends the outer loop.
      if (++entries > (names == nullptr ? kMaxDeniedTreeEntries : kMaxNamedTreeEntries)) {
        tree.overflow = true;
        break;
      }
      const std::string path = platform::Join(dir, name);
      struct stat ls {};
      if (::lstat(path.c_str(), &ls) != 0) continue;
      if (S_ISDIR(ls.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(ls.st_mode) && nameListed(name, names)) {
        tree.files.insert({ls.st_dev, ls.st_ino});
      }
    }
    ::closedir(d);
  }
  return tree;
}

// Adding, removing or renaming an entry changes its directory's time, so new names show up without
// listing the files again. Editing a file in place keeps its inode and needs no new walk.
bool treeIsFresh(const std::string& root, const DeniedTree& tree) {
  if (mtimeOf(root) != tree.mtimeNS) return false;
  for (const auto& [dir, mtime] : tree.directories) {
    if (mtimeOf(dir) != mtime) return false;
  }
  return true;
}

struct TreeCache {
  std::mutex mu;
  std::map<std::string, DeniedTree, std::less<>> trees;
};

TreeCache& trees() {
  static TreeCache cache;
  return cache;
}

}  // namespace

LinkedIdentity linkedToDeniedFile(const std::string& path, const std::vector<std::string>& deniedPaths,
                                  const DeniedNames& deniedNames) {
  struct stat st {};
  // A link count below 2 means the file has no other name, so the usual case ends here without the
  // lock or a walk.
  if ((deniedPaths.empty() && deniedNames.Names.empty()) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink < 2) {
    return LinkedIdentity::distinct;
  }
  const fileIdentity id{st.st_dev, st.st_ino};
  auto& cache = trees();
  std::lock_guard lock(cache.mu);
  bool unknown = false;
  auto holds = [&](const std::string& key, const std::string& root, const std::vector<std::string>* names) {
    auto it = cache.trees.find(key);
    if (it == cache.trees.end() || !treeIsFresh(root, it->second)) {
      it = cache.trees.insert_or_assign(key, listTree(root, names)).first;
    }
    // An overflow doesn't end the search, as a later root may still prove a match; it only turns a
    // final "distinct" into "unknown".
    unknown = unknown || it->second.overflow;
    return it->second.files.contains(id);
  };
  for (const std::string& root : deniedPaths) {
    if (holds(root, root, nullptr)) return LinkedIdentity::denied;
  }
  // A bare name is denied wherever it lies: the files of that name below the
  // root are the ones a second name can reach.
  if (!deniedNames.Names.empty() && !deniedNames.Root.empty()) {
    // A NUL can't occur in a path, so this key never equals that of a plain denied path, and
    // different name lists stay apart.
    std::string key = deniedNames.Root;
    for (const auto& n : deniedNames.Names) key += '\0' + n;
    if (holds(key, deniedNames.Root, &deniedNames.Names)) return LinkedIdentity::denied;
  }
  return unknown ? LinkedIdentity::unknown : LinkedIdentity::distinct;
}

DeniedNames deniedRuleNames(const std::vector<std::string>& rules, std::string_view root) {
  DeniedNames out;
  out.Root = platform::Clean(root);
  for (const auto& rule : rules) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty() || (name != "Read" && name != "Edit" && name != "Write" && name != "NotebookEdit")) continue;
    auto canonical = canonicalFilePattern(content, root);
    // Wildcards are skipped because listTree compares whole names for equality; anchored patterns
    // belong to deniedRulePaths.
    if (!canonical || canonical->Anchored || canonical->Glob.find_first_of("*?[{") != std::string::npos) continue;
    // Only the last element is kept, since that is what a directory entry is compared with.
    const std::string base = platform::Base(canonical->Glob);
    if (std::find(out.Names.begin(), out.Names.end(), base) == out.Names.end()) out.Names.push_back(base);
  }
  return out;
}

std::vector<std::string> deniedRulePaths(const std::vector<std::string>& rules, std::string_view root) {
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (content.empty() || (name != "Read" && name != "Edit" && name != "Write" && name != "NotebookEdit")) continue;
    auto canonical = canonicalFilePattern(content, root);
    if (!canonical || !canonical->Anchored) continue;
    if (canonical->Glob.find_first_of("*?[{") != std::string::npos) continue;
    // A relative pattern is taken from |root|. Cleaning before the comparison lets two spellings
    // of one path count as duplicates.
    std::string abs = platform::IsAbs(canonical->Glob) ? canonical->Glob : platform::Join(root, canonical->Glob);
    abs = platform::Clean(abs);
    bool seen = false;
    for (const auto& p : out) seen = seen || p == abs;
    if (!seen) out.push_back(std::move(abs));
  }
  return out;
}

}  // namespace quarn::executor
