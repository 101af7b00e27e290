// What a read-only command reaches through the files of the directory it
// runs in: links that a recursive read follows, and the repository
// configuration that makes git run programs.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>

#include "config/config.h"
#include "environment/git/locate.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/inner_commands.h"
#include "tool/builtin/bash/safety/inner_commands_internal.h"
#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"
#include "tool/builtin/bash/safety/path_words.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::bash {
namespace {

// ---- links below the operands of a recursive read

bool isShortCluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// Names must match a whole word, while the letter may stand anywhere in a cluster, so "-rnR"
// matches 'R'. Words after "--" are operands and end the search. A letter of 0 turns the cluster
// test off.
bool hasOptionOrLetter(std::span<const std::string> args, std::initializer_list<std::string_view> names, char letter) {
  for (const auto& w : args) {
    if (w == "--") return false;
    for (auto n : names) {
      if (w == n) return true;
    }
    if (letter != 0 && isShortCluster(w) && w.find(letter) != std::string::npos) return true;
  }
  return false;
}

// The command reads below its operands and follows the links it meets there.
bool followsLinksBelow(std::span<const std::string> words) {
  // Needs at least one word; recursiveReadsStayInside refuses empty segments before it calls this.
  const std::string& name = words[0];
  const auto args = words.subspan(1);
  if (name == "grep") return hasOptionOrLetter(args, {"--dereference-recursive"}, 'R');
  if (name == "rg" || name == "fd" || name == "fdfind") return hasOptionOrLetter(args, {"--follow"}, 'L');
  // find spells long options with one dash, so a letter search inside such words would misread
  // them; only whole words count.
  if (name == "find") return hasOptionOrLetter(args, {"-L", "-follow"}, 0);
  if (name == "du") return hasOptionOrLetter(args, {"--dereference", "-L"}, 'L');
  if (name == "tree") return hasOptionOrLetter(args, {}, 'l');
  if (name == "ls") {
    // ls needs both options: without the recursive one it does not descend through the links it
    // meets.
    return hasOptionOrLetter(args, {"--dereference"}, 'L') && hasOptionOrLetter(args, {"--recursive"}, 'R');
  }
  return false;
}

// Counts entries over the whole walk of one root, not for each directory: entry 10,001 ends it.
constexpr size_t kMaxLinkWalkEntries = 10000;

// No link below |root| leads outside |inside|; a walk of more entries than
// the bound answers false.
bool linksBelowStayInside(const std::string& root, const std::string& inside) {
  // Directories still to be read, used as a stack. Targets of links are pushed too, so the walk
  // covers what a following read would reach.
  std::vector<std::string> pending{root};
  std::set<std::pair<dev_t, ino_t>> visited;
  size_t entries = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    // The target of a link may be a plain file; it was compared with |inside| before it was
    // pushed, and has nothing below it to walk.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Device and inode name a directory whatever path led to it. Without this, a link to a parent
    // directory would send the walk round until the entry bound made it fail.
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    bool ok = true;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++entries > kMaxLinkWalkEntries) {
        // Leaves the loop instead of returning, so that closedir below still runs.
        ok = false;
        break;
      }
      const std::string path = platform::Join(dir, n);
      struct stat ls {};
      if (::lstat(path.c_str(), &ls) != 0) continue;
      if (S_ISLNK(ls.st_mode)) {
        // Resolves the whole chain of links, so the final destination is compared and not the next
        // hop.
        auto target = shellenv::CanonicalAbsolutePath(path);
        // A dangling link reads nothing.
        if (!target) continue;
        if (!shellenv::PathWithinDirectory(*target, inside)) {
          ok = false;
          break;
        }
        pending.push_back(*target);
      } else if (S_ISDIR(ls.st_mode)) {
        pending.push_back(path);
      }
    }
    ::closedir(d);
    if (!ok) return false;
  }
  return true;
}

// ---- repository configuration that runs programs

struct GitConfigStamp {
  std::string path;
  // -1 marks a path that stat could not read. Two stamps of the same missing file are equal, so a
  // cached result stays fresh until the file appears.
  int64_t mtimeNS = -1;
  int64_t size = -1;
  uint64_t inode = 0;
  bool operator==(const GitConfigStamp&) const = default;
};

// Uses stat and not lstat, so a change to the file behind a linked configuration changes the stamp
// too.
GitConfigStamp stampOf(const std::string& path) {
  GitConfigStamp s{.path = path};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007.
    s.mtimeNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = st.st_size;
    s.inode = st.st_ino;
  }
  return s;
}

// nullopt means that the file did not open or is larger than 1 MiB; an empty file gives an empty
// text.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last, short read fails but still leaves bytes, hence the gcount test: a file of 5000 bytes
  // comes in as 4096 and then 904.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  return text;
}

// The dot is left out because a key cannot hold one; the section header loop accepts it
// separately.
bool isConfigNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The result of a scan with the stamps of the paths it looked at, absent ones included. Once
// runsPrograms is set the scan stops early; the file that set it is already stamped, so editing
// that file makes the cached answer stale.
struct GitConfigScan {
  std::vector<GitConfigStamp> stamps;
  bool runsPrograms = false;
};

// Top files start at depth 0. The bound also ends files that include each other, which count as
// running programs.
constexpr int kMaxIncludeDepth = 10;

// Declared ahead because the text scan and the file scan call each other for includes.
void scanGitConfigFile(const std::string& path, int depth, GitConfigScan& scan);

// One file of git configuration: every key with a value, and the files it
// includes. What does not read as configuration counts as running programs.
void scanGitConfigText(std::string_view text, const std::string& path, int depth, GitConfigScan& scan) {
  // Holds until the next header; a key that comes before the first header fails the scan.
  std::string section;
  size_t i = 0;
  auto fail = [&] { scan.runsPrograms = true; };
  // Carriage returns count as blanks, so files with CRLF line ends read as well.
  auto blank = [&] { return i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'); };
  while (i < text.size() && !scan.runsPrograms) {
    while (blank() || (i < text.size() && text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '#' || c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      std::string name;
      while (i < text.size() && (isConfigNameByte(text[i]) || text[i] == '.')) name += text[i++];
      while (blank()) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        std::string sub;
        while (i < text.size() && text[i] != '"' && text[i] != '\n') {
          // In a subsection name a backslash takes the next byte as it is, so an escaped quote
          // does not end the name.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          sub += text[i++];
        }
        if (i >= text.size() || text[i] != '"') return fail();
        ++i;
        // [remote "origin"] becomes the section "remote.origin".
        name += "." + sub;
      }
      if (i >= text.size() || text[i] != ']' || name.empty()) return fail();
      ++i;
      // No line end is required after the bracket, so a key on the same line as its header is read
      // too.
      section = std::move(name);
      continue;
    }
    if (!isConfigNameByte(c) || section.empty()) return fail();
    std::string key;
    while (i < text.size() && isConfigNameByte(text[i])) key += text[i++];
    while (blank()) ++i;
    // Stays empty for a key without "=", which is still put to the program key check below.
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      bool quoted = false;
      while (i < text.size()) {
        const char v = text[i];
        // The newline is left in place for the outer loop, which skips it.
        if (v == '\n' && !quoted) break;
        // A quoted value may cross a line only through a backslash at the line end; a bare newline
        // inside quotes fails.
        if (v == '\n') return fail();
        if (!quoted && (v == '#' || v == ';')) {
          while (i < text.size() && text[i] != '\n') ++i;
          break;
        }
        ++i;
        if (v == '"') {
          // Quotes may open and close in the middle of a value and are dropped: a" b "c reads as
          // "a b c".
          quoted = !quoted;
        } else if (v == '\\' && i < text.size()) {
          const char e = text[i++];
          // A backslash before a newline joins the next line to the value.
          if (e == '\n') continue;
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
        } else {
          value += v;
        }
      }
      value = platform::TrimSpace(value);
    } else if (i < text.size() && text[i] != '\n' && text[i] != '#' && text[i] != ';') {
      return fail();
    }
    // Section "remote.origin" with key "url" gives "remote.origin.url".
    const std::string full = section + "." + key;
    if (isGitProgramConfigKey(full, value)) return fail();
    // Only the part before the first dot counts, so a conditional section such as includeIf
    // "gitdir:/x/" reduces to "includeif". Its condition is not evaluated: the file is read
    // whether or not git would apply it now.
    const std::string lowerSection = platform::ToLower(section.substr(0, section.find('.')));
    if ((lowerSection == "include" || lowerSection == "includeif") && platform::ToLower(key) == "path" &&
        !value.empty()) {
      if (depth >= kMaxIncludeDepth) return fail();
      std::string included = config::ExpandHome(value);
      // A relative include is taken from the directory of the file that names it, not from the
      // working directory.
      if (!platform::IsAbs(included)) included = platform::Join(platform::Dir(path), included);
      scanGitConfigFile(included, depth + 1, scan);
    }
  }
}

void scanGitConfigFile(const std::string& path, int depth, GitConfigScan& scan) {
  // Stamped before it is read, so a change made during the read shows up as a stale stamp the next
  // time.
  scan.stamps.push_back(stampOf(path));
  // A missing file configures nothing, as git skips it.
  if (scan.stamps.back().mtimeNS < 0) return;
  auto text = readSmallFile(path);
  // The file exists but cannot be read or is too large; its settings are unknown, so it counts as
  // running programs.
  if (!text) {
    scan.runsPrograms = true;
    return;
  }
  scanGitConfigText(*text, path, depth, scan);
}

// Shared by all directories below "modules"; passing it counts as running programs.
constexpr size_t kMaxModuleWalkEntries = 2000;

// The configuration of every submodule git may enter: each git directory
// below the common directory's "modules" (names may hold slashes, and
// submodules have submodules), and the own ".git" of each path that
// ".gitmodules" lists. Directories are stamped too, so that a submodule
// added later is read.
void scanSubmoduleConfigs(const git::Location& location, GitConfigScan& scan) {
  std::vector<std::string> pending{platform::Join(location.CommonDir, "modules")};
  size_t entries = 0;
  while (!pending.empty() && !scan.runsPrograms) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // Stamped before opendir, so even an absent "modules" directory is watched and its later
    // creation makes the cached result stale.
    scan.stamps.push_back(stampOf(dir));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    // A git directory's own stores hold no configuration; any other name
    // may be (part of) a submodule's name.
    struct stat head {};
    // HEAD tells a git directory from a mere part of a submodule name: "objects" is skipped only
    // beside a HEAD, and elsewhere it is walked like other names.
    const bool gitDir = ::stat(platform::Join(dir, "HEAD").c_str(), &head) == 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++entries > kMaxModuleWalkEntries) {
        scan.runsPrograms = true;
        // Leaves only the inner loop; the directory is closed, then the outer condition ends the
        // walk.
        break;
      }
      const std::string path = platform::Join(dir, n);
      struct stat ls {};
      if (::lstat(path.c_str(), &ls) != 0) continue;
      if (n == "config" || n == "config.worktree") {
        // Each submodule configuration is a top file of its own, so its include depth starts again
        // at 0.
        scanGitConfigFile(path, 0, scan);
      } else if (S_ISDIR(ls.st_mode) && !(gitDir && (n == "objects" || n == "refs" || n == "logs"))) {
        pending.push_back(path);
      }
    }
    ::closedir(d);
  }
  const std::string listed = platform::Join(location.Top, ".gitmodules");
  scan.stamps.push_back(stampOf(listed));
  auto text = readSmallFile(listed);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty() && !scan.runsPrograms) {
    const size_t nl = rest.find('\n');
    std::string_view line = platform::TrimSpaceView(rest.substr(0, nl));
    // Without a newline the rest is the last line, and an empty view ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("path")) continue;
    const size_t eq = line.find('=');
    // Only blanks may stand between "path" and "=", so "path = libs/x" is taken and a longer key
    // such as "pathology = y" is not.
    if (eq == std::string_view::npos || !platform::TrimSpaceView(line.substr(4, eq - 4)).empty()) continue;
    const std::string sub = platform::Join(location.Top, platform::TrimSpace(line.substr(eq + 1)));
    // Stamped even when nothing is there yet, so checking out the submodule later forces a new
    // scan.
    scan.stamps.push_back(stampOf(platform::Join(sub, ".git")));
    if (auto entry = git::LocateAt(sub)) {
      scanGitConfigFile(platform::Join(entry->GitDir, "config"), 0, scan);
      if (!scan.runsPrograms) scanGitConfigFile(platform::Join(entry->GitDir, "config.worktree"), 0, scan);
    }
  }
}

// git's reading of GIT_CONFIG_PARAMETERS: shell-quoted "'key'='value'" or
// "'key=value'" items separated by blanks; nullopt when it does not read so.
std::optional<std::vector<std::pair<std::string, std::string>>> configParameters(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Reads one quoted text at i, appends its content and leaves i behind the closing quote; false
  // when no quote opens or closes.
  auto quoted = [&](std::string& into) {
    if (i >= text.size() || text[i] != '\'') return false;
    for (;;) {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      into.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
      // '\'' inside a quoted text is one quote.
      if (text.substr(i).starts_with("\\''")) {
        into += '\'';
        // Skips the backslash and the escaped quote and stops on the quote that reopens the text,
        // which the next find steps over. So 'it'\''s' yields it's.
        i += 2;
        continue;
      }
      return true;
    }
  };
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i >= text.size()) return out;
    std::string key, value;
    if (!quoted(key)) return std::nullopt;
    // An "=" right after the closing quote is the two-part form. Otherwise the first "=" inside
    // the text splits it: 'a.b=c=d' gives key "a.b" and value "c=d".
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (!quoted(value)) return std::nullopt;
    } else if (const size_t eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

// What the environment adds to git's configuration: settings given in
// GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT, and the files GIT_CONFIG,
// GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM name.
bool environmentConfigRunsPrograms() {
  if (auto parameters = platform::Getenv("GIT_CONFIG_PARAMETERS")) {
    auto items = configParameters(*parameters);
    if (!items) return true;
    for (const auto& [key, value] : *items) {
      if (isGitProgramConfigKey(key, value)) return true;
    }
  }
  if (auto count = platform::Getenv("GIT_CONFIG_COUNT")) {
    const platform::IntParse n = platform::ParseInt(platform::TrimSpace(*count));
    // A count that does not parse or is out of range is answered with true; the upper bound also
    // keeps the loop below finite in practice.
    if (!n.ok() || n.value < 0 || n.value > 100000) return true;
    for (int64_t k = 0; k < n.value; ++k) {
      // A count of 2 reads the variables numbered 0 and 1; an unset one is taken as empty.
      const std::string key = platform::GetenvOr("GIT_CONFIG_KEY_" + std::to_string(k), "");
      if (isGitProgramConfigKey(key, platform::GetenvOr("GIT_CONFIG_VALUE_" + std::to_string(k), ""))) return true;
    }
  }
  for (std::string_view name : {"GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    std::optional<std::string> file = platform::Getenv(name);
    if (!file || file->empty()) continue;
    // A fresh scan for each file and call: these results do not enter the cache, so the stamps are
    // dropped.
    GitConfigScan scan;
    scanGitConfigFile(config::ExpandHome(*file), 0, scan);
    if (scan.runsPrograms) return true;
  }
  return false;
}

// The mutex guards the map. The key is the git directory and not the common one, since linked
// worktrees share the latter but may each have their own config.worktree.
struct GitConfigCache {
  std::mutex mu;
  std::unordered_map<std::string, GitConfigScan> byGitDir;
};

GitConfigCache& configCache() {
  static GitConfigCache cache;
  return cache;
}

}  // namespace

bool repositoryConfigRunsPrograms(std::string_view workingDirectory) {
  auto canonical = canonicalAbsoluteDirectory(workingDirectory);
  // Without a usable directory nothing can be ruled out, so the answer is the refusing one.
  if (!canonical) return true;
  // Asked before the cache on each call, because stamps cover files and would not notice a changed
  // variable.
  if (environmentConfigRunsPrograms()) return true;
  auto dirs = git::Locate(*canonical);
  if (!dirs) return false;
  const std::string& gitDir = dirs->GitDir;
  const std::string& common = dirs->CommonDir;
  auto& cache = configCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.byGitDir.find(gitDir); it != cache.byGitDir.end()) {
      bool fresh = true;
      // One differing stamp is enough to scan again. The lock is held during these stat calls, but
      // not during the scan below.
      for (const auto& s : it->second.stamps) fresh = fresh && stampOf(s.path) == s;
      if (fresh) return it->second.runsPrograms;
    }
  }
  GitConfigScan scan;
  scanGitConfigFile(platform::Join(common, "config"), 0, scan);
  if (!scan.runsPrograms) scanGitConfigFile(platform::Join(common, "config.worktree"), 0, scan);
  // Only a linked worktree has a git directory apart from the common one; otherwise this file was
  // read a line earlier.
  if (!scan.runsPrograms && gitDir != common) scanGitConfigFile(platform::Join(gitDir, "config.worktree"), 0, scan);
  if (!scan.runsPrograms) scanSubmoduleConfigs(*dirs, scan);
  std::lock_guard lock(cache.mu);
  // Copied out first, because the scan is moved into the cache on the next line.
  const bool runs = scan.runsPrograms;
  cache.byGitDir.insert_or_assign(gitDir, std::move(scan));
  return runs;
}

bool repositoryHasHooks(std::string_view workingDirectory) {
  auto canonical = canonicalAbsoluteDirectory(workingDirectory);
  if (!canonical) return true;
  auto dirs = git::Locate(*canonical);
  if (!dirs) return false;
  DIR* d = ::opendir(platform::Join(dirs->CommonDir, "hooks").c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The name alone decides: neither the type of the entry nor its execute bit is looked at.
    if (name != "." && name != ".." && !name.ends_with(".sample")) found = true;
  }
  ::closedir(d);
  return found;
}

bool recursiveReadsStayInside(const ParsedCommand& parsed, std::string_view workingDirectory) {
  const std::string_view command = parsed.Text();
  // Only these commands follow links below their operands, each with an
  // option spelled with one of these letters.
  bool named = false;
  for (std::string_view name : {"grep", "rg", "fd", "find", "du", "tree", "ls"}) {
    named = named || command.find(name) != std::string_view::npos;
  }
  // A cheap test on the raw text that spares the splitting: "grep -n main x.c" has none of these
  // letters and returns here. It may let too much through, since followsLinksBelow decides on the
  // words.
  if (!named || command.find_first_of("RLlfd") == std::string_view::npos) return true;
  std::optional<std::string> inside;
  for (const auto& segment : parsed.Segments()) {
    const std::optional<std::vector<std::string>> fields = shellFields(segment);
    // A segment that cannot be split into words refuses the whole command, whatever its name.
    if (!fields || fields->empty()) return false;
    const std::vector<std::string>& words = *fields;
    if (!followsLinksBelow(words)) continue;
    // Resolved at the first segment that needs it and kept for the later ones.
    if (!inside) inside = canonicalAbsoluteDirectory(workingDirectory);
    if (!inside) return false;
    std::vector<std::string> roots = readCommandPaths(words);
    // fd's first operand is its pattern; the directories follow it.
    if ((words[0] == "fd" || words[0] == "fdfind") && !roots.empty()) roots.erase(roots.begin());
    // Without operands the walk starts at the working directory.
    if (roots.empty()) roots.push_back(".");
    for (const auto& root : roots) {
      if (hasDynamicShellPath(root)) return false;
      auto resolved = shellenv::CanonicalAbsolutePath(resolveShellPath(root, workingDirectory));
      // A root that does not resolve is skipped, as there is no directory to walk.
      if (!resolved) continue;
      if (!linksBelowStayInside(*resolved, *inside)) return false;
    }
  }
  return true;
}

}  // namespace quarn::bash
