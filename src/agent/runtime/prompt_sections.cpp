// Environment facts, git status and the automatic-memory switches of the
// system prompt.

#include "agent/runtime/prompt_sections.h"
#include "agent/runtime/prompt_sections_internal.h"
#include "agent/runtime/gitobjects/git_objects.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "config/config.h"
#include "config/env/env.h"
#include "environment/filesystem/filesystem.h"
#include "environment/git/locate.h"
#include "platform/context/context.h"
#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr auto kDefaultPromptCommandTimeout = std::chrono::seconds(5);
// A submodule's git runs with the submodule's own configuration, which the
// section does not read: its status does not look into them.
constexpr std::string_view kIgnoreSubmodules = "--ignore-submodules=all";
std::atomic<int64_t> promptCommandTimeoutOverrideNs{0};

// One prompt command run to its end: false when it could not start, exited
// non-zero or ran past the limit (its group is killed).
bool runPromptCommandWith(const platform::Context& ctx, std::vector<std::string> args,
                          platform::RunOptions options, std::string* out) {
  platform::Command cmd;
  cmd.args = std::move(args);
  cmd.env = env::SubprocessEnvironment();
  cmd.timeout = promptCommandTimeout().ToChrono();
  cmd.kill_grace = std::chrono::milliseconds(0);
  cmd.wait_delay = std::chrono::milliseconds(100);
  cmd.kill_group_after_wait_delay = true;
  auto run = platform::Run(ctx, std::move(cmd), std::move(options));
  if (!run || !run->status.Exited() || !run->status.Success()) return false;
  if (out != nullptr) *out = std::move(run->std_out);
  return true;
}

// The captured standard output of one prompt command; nullopt when it
// failed.
std::optional<std::string> runPromptCommand(const platform::Context& ctx, std::vector<std::string> args) {
  platform::RunOptions options;
  options.output_limit = 1 << 20;
  std::string out;
  if (!runPromptCommandWith(ctx, std::move(args), std::move(options), &out)) return std::nullopt;
  return out;
}

// The recent commits as the section shows them, fed in pieces: each line
// cut to its first kPromptGitLogLineLimit characters and "…", the lines
// that fit in kPromptGitLogLimit bytes, then the note when some did not.
// Only what is shown is kept, however long the input.
class RecentCommitLines {
 public:
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      // A character takes at most four bytes: these are enough to cut at.
      constexpr size_t kKept = 4 * (kPromptGitLogLineLimit + 1);
      const size_t room = kKept - std::min(kKept, line_.size());
      line_.append(part.substr(0, room));
      if (part.size() > room) lineCut_ = true;
      if (nl == std::string_view::npos) return;
      endLine();
      piece.remove_prefix(nl + 1);
    }
  }

  std::string finish() {
    if (!line_.empty() || lineCut_) endLine();
    std::string text = platform::TrimSpace(shown_);
    if (full_) text += kPromptGitLogTruncationNote;
    return text;
  }

 private:
  void endLine() {
    std::string line(platform::FirstRunes(line_, kPromptGitLogLineLimit));
    if (lineCut_ || line.size() < line_.size()) line += "\u2026";
    line_.clear();
    lineCut_ = false;
    if (full_ || shown_.size() + line.size() + 1 > kPromptGitLogLimit) {
      full_ = true;
      return;
    }
    shown_.append(line).push_back('\n');
  }

  std::string shown_;
  std::string line_;      // the first bytes of the line being read
  bool lineCut_ = false;  // bytes of that line were dropped
  bool full_ = false;     // a line did not fit
};

std::string recentCommitsShown(std::string_view log) {
  RecentCommitLines lines;
  lines.feed(log);
  return lines.finish();
}

std::vector<std::string> gitCommand(std::string_view dir, std::initializer_list<std::string_view> args) {
  // A repository's own configuration must not make the prompt run a
  // program: the settings these commands could meet are switched off here
  // (no index write, so no hook either), and a repository whose filters
  // they could not switch off gets no git at all (gitStatusPrompt).
  std::vector<std::string> cmd{"git",
                               "--no-optional-locks",
                               "--no-pager",
                               "-c",
                               "core.fsmonitor=false",
                               "-c",
                               "core.hooksPath=/dev/null",
                               "-c",
                               "log.showSignature=false",
                               "-c",
                               "status.submoduleSummary=false",
                               "-C",
                               std::string(dir)};
  for (std::string_view a : args) cmd.emplace_back(a);
  return cmd;
}

// `git log` in |dir| as the section shows it; nullopt when git failed.
std::optional<std::string> runPromptGitLog(const platform::Context& ctx, std::string_view dir) {
  if (platform::IsBlank(dir)) return std::nullopt;
  RecentCommitLines lines;
  platform::RunOptions options;
  options.stdout_sink = [&lines](std::string_view piece) { lines.feed(piece); };
  if (!runPromptCommandWith(ctx, gitCommand(dir, {"log", "--oneline", "-5"}), std::move(options), nullptr)) {
    return std::nullopt;
  }
  return lines.finish();
}

bool processOrSessionTruthy(const env::Map& environment, std::string_view name) {
  return env::LookupTruthy(environment, name);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Variables that let git find a repository without a ".git" entry, or
// elsewhere than by walking up from the directory.
bool gitLocationFromEnvironment() {
  for (std::string_view name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (platform::Getenv(name)) return true;
  }
  return false;
}

// The repository's own and common directories, as git finds them from
// |dir|; nullopt when anything is not of the plain file layout, and the
// facts then come from git itself.
std::optional<git::Location> findGitDirectories(std::string_view dir) {
  if (gitLocationFromEnvironment() || !platform::IsAbs(dir)) return std::nullopt;
  auto d = git::Locate(dir);
  // Another reference store than loose files and packed-refs.
  if (!d || pathExists(platform::Join(d->CommonDir, "reftable"))) return std::nullopt;
  return std::move(*d);
}

// The references of a repository as files: a name "exists" when a loose
// file or directory of that name is there (in the repository's own or
// common directory) or packed-refs lists it. Erring towards "exists" only
// sends a fact to git.
class GitReferences {
 public:
  explicit GitReferences(git::Location dirs) : dirs_(std::move(dirs)) {
    auto packed = platform::ReadFile(platform::Join(dirs_.CommonDir, "packed-refs"));
    if (!packed) {
      packedReadable_ = !pathExists(platform::Join(dirs_.CommonDir, "packed-refs"));
      return;
    }
    std::string_view text = *packed;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.empty() || line.front() == '#' || line.front() == '^') continue;
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      packed_.emplace(platform::TrimSpace(line.substr(space + 1)), line.substr(0, space));
    }
  }

  bool PackedReadable() const { return packedReadable_; }

  // The object name packed-refs gives |name|, as written there.
  std::optional<std::string> PackedID(std::string_view name) const {
    auto it = packed_.find(name);
    if (it == packed_.end()) return std::nullopt;
    return it->second;
  }

  // Any reference below |prefix| ("refs/replace/"), loose or packed.
  bool AnyBelow(std::string_view prefix) const {
    if (!packedReadable_ || pathExists(platform::Join(dirs_.CommonDir, prefix))) return true;
    auto it = packed_.lower_bound(prefix);
    return it != packed_.end() && it->first.starts_with(prefix);
  }

  bool Exists(std::string_view name) const {
    if (!packedReadable_) return true;
    return pathExists(platform::Join(dirs_.GitDir, name)) || pathExists(platform::Join(dirs_.CommonDir, name)) ||
           packed_.contains(name);
  }

  // Any of the names git tries for |shortName| besides |except|.
  bool AnyCandidate(std::string_view shortName, std::string_view except) const {
    const std::string s(shortName);
    for (const std::string& name : {s, "refs/" + s, "refs/tags/" + s, "refs/heads/" + s, "refs/remotes/" + s,
                                    "refs/remotes/" + s + "/HEAD"}) {
      if (name != except && Exists(name)) return true;
    }
    return false;
  }

  // The target of a loose symbolic reference; nullopt when |name| is not
  // one (absent or a plain object name).
  std::optional<std::string> SymbolicTarget(std::string_view name, bool& plain) const {
    plain = false;
    auto text = platform::ReadFile(platform::Join(dirs_.CommonDir, name));
    if (!text) return std::nullopt;
    if (!text->starts_with("ref: ")) {
      plain = true;
      return std::nullopt;
    }
    return platform::TrimSpace(std::string_view(*text).substr(5));
  }

 private:
  git::Location dirs_;
  bool packedReadable_ = true;
  std::map<std::string, std::string, std::less<>> packed_;  // name, object name
};

// What `rev-parse --abbrev-ref HEAD` prints, from the first line of
// `status --short --branch` ("## <branch>" with an optional upstream part):
// the branch when no other reference shares its short name; nullopt
// whenever the line is of another form (detached, no commits yet, a
// translation) or the name is shared.
std::optional<std::string> branchFromStatusHeader(std::string_view header, const GitReferences* refs) {
  if (refs == nullptr || !header.starts_with("## ")) return std::nullopt;
  std::string_view rest = header.substr(3);
  size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && !rest.substr(end).starts_with("...")) ++end;
  std::string_view name = rest.substr(0, end);
  std::string_view after = rest.substr(end);
  if (name.empty() || name == "HEAD" || (!after.empty() && !after.starts_with("...") && !after.starts_with(" ["))) {
    return std::nullopt;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::string full = "refs/heads/" + std::string(name);
  if (!refs->Exists(full) || refs->AnyCandidate(name, full)) return std::nullopt;
  return std::string(name);
}

// What gitMainBranch gives, from the reference files; nullopt when they
// leave any doubt.
std::optional<std::string> mainBranchFromReferences(std::string_view dir, const GitReferences* refs) {
  if (refs == nullptr) return std::nullopt;
  bool plain = false;
  if (auto target = refs->SymbolicTarget("refs/remotes/origin/HEAD", plain)) {
    constexpr std::string_view kPrefix = "refs/remotes/origin/";
    if (!target->starts_with(kPrefix)) return std::nullopt;
    const std::string branch = target->substr(kPrefix.size());
    if (branch.empty() || branch == "HEAD" || branch.ends_with("/HEAD")) return std::nullopt;
    // `symbolic-ref --short` keeps a longer name when an earlier rule
    // gives the same short one.
    const std::string shortName = "origin/" + branch;
    for (const std::string& name : {shortName, "refs/" + shortName, "refs/tags/" + shortName,
                                    "refs/heads/" + shortName}) {
      if (refs->Exists(name)) return std::nullopt;
    }
    return branch;
  }
  if (!plain && refs->Exists("refs/remotes/origin/HEAD")) return std::nullopt;
  // `rev-parse --abbrev-ref origin/main`: a path of that name in the work
  // tree, or any reference git would try, is for git to judge.
  if (pathExists(platform::Join(dir, "origin/main"))) return std::nullopt;
  if (refs->AnyCandidate("origin/main", "")) {
    if (refs->AnyCandidate("origin/main", "refs/remotes/origin/main")) return std::nullopt;
    return std::string("origin/main");
  }
  return std::string("main");
}

// git's reading of a boolean setting; nullopt when it is no plain one.
std::optional<bool> gitBoolean(std::optional<std::string_view> value) {
  if (!value) return true;  // a key without "=" is true
  const std::string v = platform::ToLower(*value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v.empty() || v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// The last user.name and status.branch of entries given in git's order:
// the name as `git config user.name` prints it and whether `status
// --short` prints its "## " line itself.
class GitSettingsFold {
 public:
  void Add(std::string_view key, std::optional<std::string_view> value) {
    if (key == "user.name") {
      user_ = value.value_or(std::string_view());
      userValueless_ = !value;
    } else if (key == "status.branch") {
      branchSet_ = true;
      branch_ = value;
    }
  }

  GitConfigSettings Result() const {
    GitConfigSettings s;
    if (userValueless_) s.Known = false;
    s.User = platform::TrimSpace(user_.value_or(std::string_view()));
    if (branchSet_) s.StatusBranch = gitBoolean(branch_);
    return s;
  }

 private:
  std::optional<std::string_view> user_, branch_;
  bool userValueless_ = false, branchSet_ = false;
};

// The two settings from one `git config -z --get-regexp`.
GitConfigSettings readGitSettings(const platform::Context& ctx, std::string_view dir) {
  std::optional<std::string> out = runPromptCommand(
      ctx, gitCommand(dir, {"config", "-z", "--get-regexp", "^(user\\.name|status\\.branch)$"}));
  // Neither is set (or git failed: the name is then unknown either way).
  if (!out) return GitConfigSettings{};
  GitSettingsFold fold;
  std::string_view text = *out;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t nl = entry.find('\n');
    std::optional<std::string_view> value;
    if (nl != std::string_view::npos) value = entry.substr(nl + 1);
    fold.Add(entry.substr(0, nl), value);
  }
  return fold.Result();
}

// ---- the same two settings read from git's configuration files

constexpr size_t kGitConfigFileLimit = 1 << 20;

// One entry of a configuration file: "section.name" (or
// "section.subsection.name") with section and name lower-cased; no value
// for a key without "=".
struct GitConfigEntry {
  std::string Key;
  std::optional<std::string> Value;

  std::optional<std::string_view> ValueView() const {
    return Value ? std::optional<std::string_view>(*Value) : std::nullopt;
  }
};

// git's character classes are ASCII only, and its blanks are space, tab,
// newline and carriage return (a vertical tab or form feed is kept).
bool gitConfigBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool gitConfigAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool gitConfigKeyChar(int c) { return gitConfigAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char gitConfigLower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// A configuration file's entries as git's parser reads them; nullopt for
// whatever git refuses (git then fails) and for what changes the reading:
// an include, an includeIf, a NUL byte.
class GitConfigParser {
 public:
  // With |keepIncludes|, an include or includeIf section is read as any
  // other: its "path" entries are the caller's to follow.
  explicit GitConfigParser(std::string_view text, bool keepIncludes = false)
      : text_(text), keepIncludes_(keepIncludes) {}

  std::optional<std::vector<GitConfigEntry>> Parse() {
    if (text_.find('\0') != std::string_view::npos) return std::nullopt;
    // A UTF-8 byte order mark is skipped; part of one is refused.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    } else if (text_.starts_with("\xEF")) {
      return std::nullopt;
    }
    std::vector<GitConfigEntry> entries;
    std::string section;
    bool comment = false;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (eof_) return entries;
        comment = false;
        continue;
      }
      if (comment) continue;
      if (gitConfigBlank(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        if (!sectionHeader(section) || section.empty()) return std::nullopt;
        const std::string_view base = std::string_view(section).substr(0, section.find('.'));
        if (!keepIncludes_ && (base == "include" || base == "includeif")) return std::nullopt;
        continue;
      }
      if (!gitConfigAlpha(c)) return std::nullopt;
      GitConfigEntry entry;
      entry.Key = section.empty() ? std::string() : section + ".";
      entry.Key += gitConfigLower(c);
      if (!entryRest(entry)) return std::nullopt;
      entries.push_back(std::move(entry));
    }
  }

 private:
  // One character as git reads it: "\r\n" is one newline, and the end
  // reads as a newline (with eof_ set).
  int next() {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    const int c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
    return c;
  }

  // After "[": "name]" (letters, digits, "-" and "." lower-cased) or
  // `name "subsection"]` (kept as written, "\x" is x).
  bool sectionHeader(std::string& name) {
    name.clear();
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') return true;
      if (gitConfigBlank(c)) {
        do {
          if (c == '\n') return false;
          c = next();
        } while (gitConfigBlank(c));
        if (c != '"') return false;
        name += '.';
        for (;;) {
          c = next();
          if (c == '\n') return false;
          if (c == '"') break;
          if (c == '\\') {
            c = next();
            if (c == '\n') return false;
          }
          name += static_cast<char>(c);
        }
        return next() == ']';
      }
      if (!gitConfigKeyChar(c) && c != '.') return false;
      name += gitConfigLower(c);
    }
  }

  // The rest of the key after its first letter, then "=" and the value or
  // the end of the line.
  bool entryRest(GitConfigEntry& entry) {
    int c = 0;
    for (;;) {
      c = next();
      if (eof_ || !gitConfigKeyChar(c)) break;
      entry.Key += gitConfigLower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    if (c == '\n') return true;
    if (c != '=') return false;
    entry.Value = value();
    return entry.Value.has_value();
  }

  // A value up to its line's end: blanks at either end dropped, each blank
  // inside (outside quotes) one space, quotes removed, comments cut off.
  std::optional<std::string> value() {
    std::string v;
    bool quote = false, comment = false;
    size_t blanks = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quote) return std::nullopt;
        return v;
      }
      if (comment) continue;
      if (gitConfigBlank(c) && !quote) {
        if (!v.empty()) ++blanks;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(blanks, ' ');
      blanks = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            continue;  // the value goes on on the next line
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return std::nullopt;
        }
        v += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v += static_cast<char>(c);
    }
  }

  std::string_view text_;
  bool keepIncludes_ = false;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Appends the entries of the file at |path|; a missing file has none. False
// when in doubt: not a regular file, too large, unreadable, or not parsed.
bool appendGitConfigFile(const std::string& path, std::vector<GitConfigEntry>& entries) {
  auto text = platform::ReadRegularFile(path, kGitConfigFileLimit);
  if (!text) {
    const int err = platform::ErrnoOf(text.error());
    return !platform::RefusalOf(text.error()) && (err == ENOENT || err == ENOTDIR);
  }
  auto parsed = GitConfigParser(*text).Parse();
  if (!parsed) return false;
  for (GitConfigEntry& e : *parsed) entries.push_back(std::move(e));
  return true;
}

bool ownedByEffectiveUser(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether git, started in |dir|, finds the repository of |dirs| the way
// findGitDirectories did and trusts it: |dir| is its own real path, every
// directory up to the top is on one file system and none is a repository
// itself, the repository directories are valid and owned by the effective
// user (git refuses others' unless safe.directory says otherwise).
bool gitFindsRepositoryAsFiles(std::string_view dir, const git::Location& dirs) {
  char* real = ::realpath(std::string(dir).c_str(), nullptr);
  if (real == nullptr) return false;
  const bool same = platform::Clean(dir) == real;
  std::free(real);
  if (!same || !platform::IsAbs(dirs.Top)) return false;
  const std::string top = platform::Clean(dirs.Top);
  struct stat start {};
  if (::stat(std::string(dir).c_str(), &start) != 0) return false;
  for (std::string level = platform::Clean(dir);; level = platform::Dir(level)) {
    struct stat st {};
    if (::stat(level.c_str(), &st) != 0 || st.st_dev != start.st_dev) return false;
    if (level == top) break;
    if (pathExists(platform::Join(level, "HEAD")) && filesystem::IsDirectory(platform::Join(level, "objects"))) {
      return false;
    }
    if (platform::Dir(level) == level) return false;
  }
  for (const std::string& path : {dirs.Top, platform::Join(dirs.Top, ".git"), dirs.GitDir, dirs.CommonDir}) {
    if (!ownedByEffectiveUser(path)) return false;
  }
  return pathExists(platform::Join(dirs.GitDir, "HEAD")) &&
         filesystem::IsDirectory(platform::Join(dirs.CommonDir, "objects")) &&
         filesystem::IsDirectory(platform::Join(dirs.CommonDir, "refs"));
}

// The system and global files git reads, in its order; nullopt when the
// environment leaves a doubt.
std::optional<std::vector<std::string>> gitConfigUserFiles() {
  // Variables that add settings, name another file, or change how the
  // repository is found or trusted.
  for (std::string_view name : {"GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CEILING_DIRECTORIES",
                                "GIT_OBJECT_DIRECTORY", "GIT_TEST_ASSUME_DIFFERENT_OWNER"}) {
    if (platform::Getenv(name)) return std::nullopt;
  }
  // Paths that are not absolute would be taken from git's own working
  // directory.
  auto absolute = [](const std::optional<std::string>& path) { return path && platform::IsAbs(*path); };
  std::vector<std::string> files;
  std::optional<bool> noSystem = false;
  if (auto value = platform::Getenv("GIT_CONFIG_NOSYSTEM")) noSystem = gitBoolean(std::string_view(*value));
  if (!noSystem) return std::nullopt;
  if (!*noSystem) {
    std::optional<std::string> system = platform::Getenv("GIT_CONFIG_SYSTEM");
    if (!system) system = "/etc/gitconfig";
    if (!absolute(system)) return std::nullopt;
    files.push_back(*system);
  }
  if (std::optional<std::string> global = platform::Getenv("GIT_CONFIG_GLOBAL")) {
    if (!absolute(global)) return std::nullopt;
    files.push_back(*global);
    return files;
  }
  std::optional<std::string> home = platform::Getenv("HOME");
  if (!absolute(home)) return std::nullopt;
  std::optional<std::string> xdg = platform::Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if (!absolute(xdg)) return std::nullopt;
    files.push_back(*xdg + "/git/config");
  } else {
    files.push_back(*home + "/.config/git/config");
  }
  files.push_back(*home + "/.gitconfig");
  return files;
}

// Every entry of the files git reads in |dir|, in its order; nullopt
// whenever in doubt.
std::optional<std::vector<GitConfigEntry>> gitConfigEntriesFromFiles(std::string_view dir,
                                                                     const git::Location& dirs) {
  std::optional<std::vector<std::string>> userFiles = gitConfigUserFiles();
  if (!userFiles || !gitFindsRepositoryAsFiles(dir, dirs)) return std::nullopt;
  std::vector<GitConfigEntry> entries;
  for (const std::string& path : *userFiles) {
    if (!appendGitConfigFile(path, entries)) return std::nullopt;
  }
  // The repository's file also says its format: a version git reads
  // (0 or 1) and whether the worktree's own file counts; any other
  // extension is git's to judge.
  const size_t repositoryStart = entries.size();
  if (!appendGitConfigFile(dirs.CommonDir + "/config", entries)) return std::nullopt;
  bool worktreeConfig = false;
  for (size_t i = repositoryStart; i < entries.size(); ++i) {
    const GitConfigEntry& e = entries[i];
    if (e.Key == "core.repositoryformatversion") {
      if (e.Value != "0" && e.Value != "1") return std::nullopt;
    } else if (e.Key == "extensions.worktreeconfig") {
      std::optional<bool> on = gitBoolean(e.ValueView());
      if (!on) return std::nullopt;
      worktreeConfig = *on;
    } else if (e.Key.starts_with("extensions.")) {
      return std::nullopt;
    }
  }
  if (worktreeConfig && !appendGitConfigFile(dirs.GitDir + "/config.worktree", entries)) return std::nullopt;
  return entries;
}

GitConfigSettings gitSettingsOfEntries(const std::vector<GitConfigEntry>& entries) {
  GitSettingsFold fold;
  for (const GitConfigEntry& e : entries) fold.Add(e.Key, e.ValueView());
  return fold.Result();
}

// What readGitSettings would give in |dir|, from the files; nullopt
// whenever in doubt.
std::optional<GitConfigSettings> gitSettingsFromFiles(std::string_view dir, const git::Location& dirs) {
  std::optional<std::vector<GitConfigEntry>> entries = gitConfigEntriesFromFiles(dir, dirs);
  if (!entries) return std::nullopt;
  return gitSettingsOfEntries(*entries);
}

// ---- configuration with which the start-up commands would run a program

constexpr int kGitIncludeDepth = 10;
constexpr int64_t kGitConfigCountLimit = 100000;

// A key with which the start-up commands would still run a program of the
// configuration's choice: a filter driver's command (status cleans a
// changed tracked file through it). gitCommand switches the others they
// could meet off.
bool startupGitRunsProgram(std::string_view key) {
  constexpr std::string_view kFilter = "filter.";
  if (!key.starts_with(kFilter)) return false;
  const size_t last = key.rfind('.');
  if (last < kFilter.size()) return false;
  const std::string_view name = key.substr(last + 1);
  return name == "clean" || name == "smudge" || name == "process";
}

// Whether the file at |path|, or one it includes, sets such a key; a file
// that is there but cannot be read or parsed counts as one that does.
bool gitConfigFileRunsProgram(const std::string& path, int depth) {
  auto text = platform::ReadRegularFile(path, kGitConfigFileLimit);
  if (!text) {
    const int err = platform::ErrnoOf(text.error());
    return platform::RefusalOf(text.error()) || (err != ENOENT && err != ENOTDIR);
  }
  std::optional<std::vector<GitConfigEntry>> entries = GitConfigParser(*text, true).Parse();
  if (!entries) return true;
  for (const GitConfigEntry& e : *entries) {
    if (startupGitRunsProgram(e.Key)) return true;
    const bool include =
        e.Key == "include.path" || (e.Key.starts_with("includeif.") && e.Key.ends_with(".path"));
    if (!include || !e.Value || e.Value->empty()) continue;
    // Every condition is taken as met: the file is read either way.
    if (depth >= kGitIncludeDepth) return true;
    std::string target = config::ExpandHome(*e.Value);
    if (!platform::IsAbs(target)) target = platform::Join(platform::Dir(path), target);
    if (gitConfigFileRunsProgram(target, depth + 1)) return true;
  }
  return false;
}

// The settings and files the environment gives git.
bool environmentGitConfigRunsProgram() {
  if (auto parameters = platform::Getenv("GIT_CONFIG_PARAMETERS")) {
    if (platform::ToLower(*parameters).find("filter.") != std::string::npos) return true;
  }
  if (auto count = platform::Getenv("GIT_CONFIG_COUNT")) {
    const platform::IntParse n = platform::ParseInt(platform::TrimSpace(*count));
    if (!n.ok() || n.value < 0 || n.value > kGitConfigCountLimit) return true;
    for (int64_t i = 0; i < n.value; ++i) {
      auto key = platform::Getenv("GIT_CONFIG_KEY_" + std::to_string(i));
      if (key && startupGitRunsProgram(platform::ToLower(platform::TrimSpace(*key)))) return true;
    }
  }
  for (std::string_view name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    std::optional<std::string> file = platform::Getenv(name);
    if (file && !file->empty() && gitConfigFileRunsProgram(config::ExpandHome(*file), 0)) return true;
  }
  return false;
}

// The repository's own and common directories as git finds them from
// |dir|, its environment's GIT_DIR and GIT_COMMON_DIR first.
std::optional<git::Location> gitDirectoriesForScan(std::string_view dir) {
  std::string start(dir);
  if (!platform::IsAbs(start)) {
    auto abs = platform::Abs(start);
    if (!abs) return std::nullopt;
    start = *abs;
  }
  std::optional<std::string> own = platform::Getenv("GIT_DIR");
  if (!own) {
    auto found = git::Locate(start);
    return found ? std::optional<git::Location>(std::move(*found)) : std::nullopt;
  }
  git::Location d;
  d.Top = start;
  d.GitDir = platform::IsAbs(*own) ? *own : platform::Join(start, *own);
  if (std::optional<std::string> common = platform::Getenv("GIT_COMMON_DIR")) {
    d.CommonDir = platform::IsAbs(*common) ? *common : platform::Join(start, *common);
  } else if (auto named = git::CommonDirOf(d.GitDir)) {
    d.CommonDir = std::move(*named);
  } else {
    return std::nullopt;
  }
  return d;
}

// ---- the repository and its recent commits, read as files

// Whether the environment gives git anything that may change where it
// finds the repository or what `log` prints: any GIT_ variable but those
// of authorship, editors, pagers and transports, and the configuration
// files the reader follows itself.
bool gitEnvironmentInDoubt() {
  constexpr std::string_view kFollowed[] = {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM",   "GIT_CONFIG_GLOBAL",
                                            "GIT_EDITOR",          "GIT_SEQUENCE_EDITOR", "GIT_PAGER",
                                            "GIT_TERMINAL_PROMPT", "GIT_ASKPASS",         "GIT_MERGE_AUTOEDIT",
                                            "GIT_MERGE_VERBOSITY"};
  constexpr std::string_view kFollowedPrefixes[] = {"GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_SSH", "GIT_SSL_",
                                                    "GIT_HTTP_"};
  for (const std::string& entry : platform::Environ()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!name.starts_with("GIT_")) continue;
    if (std::find(std::begin(kFollowed), std::end(kFollowed), name) != std::end(kFollowed)) continue;
    if (std::any_of(std::begin(kFollowedPrefixes), std::end(kFollowedPrefixes),
                    [&](std::string_view prefix) { return name.starts_with(prefix); })) {
      continue;
    }
    return true;
  }
  return false;
}

// Whether something may be at |path| (a failed look other than "no such
// entry" counts).
bool mayExist(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A reference name git accepts, which is also a safe relative path:
// components that are not empty and start with no ".", no "..", "@{",
// control character, blank or one of ~^:?*[\, and no ".lock" or "."
// at a component's end.
bool plainReferenceName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// HEAD's commit, read from the reference files: none where the files
// leave a doubt, an empty id for a branch without commits yet. Only a
// branch in the shared store is followed (no worktree's own reference,
// no symbolic reference behind HEAD).
std::optional<std::optional<gitobjects::ObjectID>> headFromFiles(const git::Location& dirs, const GitReferences& refs) {
  constexpr size_t kReferenceLimit = 4096;
  auto head = platform::ReadRegularFile(platform::Join(dirs.GitDir, "HEAD"), kReferenceLimit);
  if (!head || !head->ends_with('\n')) return std::nullopt;
  const std::string_view text = std::string_view(*head).substr(0, head->size() - 1);
  if (std::optional<gitobjects::ObjectID> id = gitobjects::ParseObjectID(text)) return id;
  if (!text.starts_with("ref: refs/")) return std::nullopt;
  const std::string_view name = text.substr(5);
  if (!plainReferenceName(name)) return std::nullopt;
  for (std::string_view own : {"refs/worktree/", "refs/bisect/", "refs/rewritten/"}) {
    if (name.starts_with(own)) return std::nullopt;
  }
  auto loose = platform::ReadRegularFile(platform::Join(dirs.CommonDir, name), kReferenceLimit);
  if (loose) {
    if (!loose->ends_with('\n')) return std::nullopt;
    std::optional<gitobjects::ObjectID> id = gitobjects::ParseObjectID(std::string_view(*loose).substr(0, loose->size() - 1));
    if (!id) return std::nullopt;
    return id;
  }
  const int err = platform::ErrnoOf(loose.error());
  if (platform::RefusalOf(loose.error()) || (err != ENOENT && err != ENOTDIR) || !refs.PackedReadable()) {
    return std::nullopt;
  }
  if (std::optional<std::string> packed = refs.PackedID(name)) {
    std::optional<gitobjects::ObjectID> id = gitobjects::ParseObjectID(*packed);
    if (!id) return std::nullopt;
    return id;
  }
  return std::optional<gitobjects::ObjectID>();
}

// Settings with which `log --oneline` could print otherwise than this
// reader: the abbreviation, formats, encodings, colours, decorations,
// notes, replaced objects, a commit graph and promisor remotes.
bool logSettingInDoubt(std::string_view key) {
  for (std::string_view prefix : {"log.", "format.", "pretty.", "i18n.", "color.", "notes."}) {
    if (key.starts_with(prefix)) return true;
  }
  for (std::string_view name : {"core.abbrev", "core.usereplacerefs", "core.notesref", "core.commitgraph",
                                "core.multipackindex"}) {
    if (key == name) return true;
  }
  return key.starts_with("remote.") && (key.ends_with(".promisor") || key.ends_with(".partialclonefilter"));
}

// What `git log --oneline -5` prints to a pipe, from the files; in doubt
// whenever git might print otherwise, and then git is asked.
gitobjects::RecentCommits recentCommitsFromFiles(const git::Location& dirs, const GitReferences& refs,
                                                 const std::vector<GitConfigEntry>& entries,
                                                 const platform::Context& ctx) {
  constexpr size_t kShown = 5;
  using Outcome = gitobjects::RecentCommits::Outcome;
  const gitobjects::RecentCommits inDoubt;
  if (gitEnvironmentInDoubt()) return inDoubt;
  for (const GitConfigEntry& e : entries) {
    if (logSettingInDoubt(e.Key)) return inDoubt;
  }
  // Replaced objects, grafts and a shallow history change the walk.
  if (refs.AnyBelow("refs/replace/")) return inDoubt;
  for (const std::string& path : {platform::Join(dirs.CommonDir, "info/grafts"), platform::Join(dirs.CommonDir, "shallow"),
                                  platform::Join(dirs.GitDir, "shallow")}) {
    if (mayExist(path)) return inDoubt;
  }
  std::optional<std::optional<gitobjects::ObjectID>> head = headFromFiles(dirs, refs);
  if (!head) return inDoubt;
  // A branch without commits: git fails and prints nothing.
  if (!*head) return {Outcome::Read, ""};
  // The reading has the time the git command it stands for has.
  gitobjects::ReadLimits limits;
  if (std::optional<platform::TimePoint> deadline = ctx.Deadline()) limits.Deadline = *deadline;
  return gitobjects::ReadRecentCommits(platform::Join(dirs.CommonDir, "objects"), **head, kShown, limits);
}

// Whether git, started in |dir| (which holds no ".git" itself), finds a
// work tree above it: a repository found as files with nothing in
// doubt, and no setting that makes it bare or moves its work tree.
bool workTreeAboveFromFiles(std::string_view dir) {
  if (gitEnvironmentInDoubt()) return false;
  std::optional<git::Location> dirs = findGitDirectories(dir);
  if (!dirs || !headFromFiles(*dirs, GitReferences(*dirs))) return false;
  std::optional<std::vector<GitConfigEntry>> entries = gitConfigEntriesFromFiles(dir, *dirs);
  return entries && std::none_of(entries->begin(), entries->end(), [](const GitConfigEntry& e) {
           return (e.Key == "core.bare" && gitBoolean(e.ValueView()) != false) || e.Key == "core.worktree";
         });
}

}  // namespace

bool gitConfigRunsStartupProgram(std::string_view dir) {
  if (environmentGitConfigRunsProgram()) return true;
  std::optional<git::Location> dirs = gitDirectoriesForScan(dir);
  // A repository that git finds but the files do not show is in doubt.
  if (!dirs) return true;
  std::vector<std::string> files{platform::Join(dirs->CommonDir, "config"),
                                 platform::Join(dirs->CommonDir, "config.worktree")};
  if (dirs->GitDir != dirs->CommonDir) files.push_back(platform::Join(dirs->GitDir, "config.worktree"));
  for (const std::string& file : files) {
    if (gitConfigFileRunsProgram(file, 0)) return true;
  }
  return false;
}

platform::Duration promptCommandTimeout() {
  int64_t ns = promptCommandTimeoutOverrideNs.load();
  return ns > 0 ? platform::Duration(ns) : platform::Duration(kDefaultPromptCommandTimeout);
}

void setPromptCommandTimeoutForTesting(platform::Duration limit) {
  promptCommandTimeoutOverrideNs.store(limit.Nanoseconds());
}

std::string knowledgeCutoffForModel(std::string_view model) {
  std::string id = platform::ToLower(platform::TrimSpace(model));
  auto has = [&id](std::string_view part) { return id.find(part) != std::string::npos; };
  if (has("zadivo-mezzo-4-6")) return "August 2025";
  if (has("zadivo-grando-4-6") || has("zadivo-grando-4-5")) return "May 2025";
  if (has("zadivo-brevo-4")) return "February 2025";
  if (has("zadivo-grando-4") || has("zadivo-mezzo-4")) return "January 2025";
  return "";
}

std::string promptShellLine(const env::Map& environment) {
  std::string shell = env::FirstNonEmpty(environment, {"SHELL"});
  std::string name;
  std::string last = platform::ToLower(platform::Base(shell));
  if (shell.find("zsh") != std::string::npos) {
    name = "zsh";
  } else if (shell.find("bash") != std::string::npos) {
    name = "bash";
  } else if (!shell.empty() &&
             (last.find("powershell") != std::string::npos || last.find("pwsh") != std::string::npos)) {
    name = "powershell";
  } else if (!shell.empty()) {
    name = shell;
  } else {
    name = "unknown";
  }
  return "Shell: " + name;
}

std::string promptOSVersion() {
  // What `uname -sr` prints, read once per process from the kernel itself.
  static const std::string version = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string("linux");
    std::string text = platform::TrimSpace(std::string(u.sysname) + " " + u.release);
    return text.empty() ? std::string("linux") : text;
  }();
  return version;
}

std::string promptCleanDirectory(std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty()) return "";
  auto abs = platform::Abs(trimmed);
  return platform::Clean(abs ? *abs : trimmed);
}

std::string promptDirectoryKey(std::string_view path) { return platform::ToLower(promptCleanDirectory(path)); }

bool isGitRepository(std::string_view dir) {
  if (platform::IsBlank(dir)) return false;
  struct stat st {};
  std::string dotGit = platform::Join(dir, ".git");
  if (::stat(dotGit.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
  // Below a repository's top the answer is the files' when they leave no
  // doubt, else git's; the sections of one prompt share git's.
  GitRepositoryMemo* memo = GitRepositoryMemo::current_;
  if (memo) {
    if (auto it = memo->answers_.find(dir); it != memo->answers_.end()) return it->second;
  }
  if (workTreeAboveFromFiles(dir)) return true;
  std::optional<std::string> out = runPromptCommand(platform::Context::Background(),
                                                     gitCommand(dir, {"rev-parse", "--is-inside-work-tree"}));
  const bool answer = out && platform::TrimSpace(*out) == "true";
  if (memo) memo->answers_.emplace(std::string(dir), answer);
  return answer;
}

thread_local GitRepositoryMemo* GitRepositoryMemo::current_ = nullptr;

GitRepositoryMemo::GitRepositoryMemo() : previous_(current_) { current_ = this; }

GitRepositoryMemo::~GitRepositoryMemo() { current_ = previous_; }

namespace {

std::string gitOutputWithin(const platform::Context& ctx, std::string_view dir,
                            std::initializer_list<std::string_view> args) {
  if (platform::IsBlank(dir)) return "";
  std::optional<std::string> out = runPromptCommand(ctx, gitCommand(dir, args));
  return out ? platform::TrimSpace(*out) : std::string();
}

std::string gitMainBranchWithin(const platform::Context& ctx, std::string_view dir) {
  std::string head = gitOutputWithin(ctx, dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (head.starts_with("origin/")) head.erase(0, 7);
  if (!head.empty()) return head;
  std::string main = gitOutputWithin(ctx, dir, {"rev-parse", "--abbrev-ref", "origin/main"});
  return main.empty() ? "main" : main;
}

}  // namespace

std::string gitOutput(std::string_view dir, std::initializer_list<std::string_view> args) {
  return gitOutputWithin(platform::Context::Background(), dir, args);
}

std::string gitMainBranch(std::string_view dir) {
  return gitMainBranchWithin(platform::Context::Background(), dir);
}

std::optional<GitConfigSettings> gitConfigSettingsFromFiles(std::string_view dir) {
  std::optional<git::Location> dirs = findGitDirectories(dir);
  return dirs ? gitSettingsFromFiles(dir, *dirs) : std::nullopt;
}

GitConfigSettings gitConfigSettingsFromCommand(std::string_view dir) {
  return readGitSettings(platform::Context::Background(), dir);
}

std::string gitStatusPrompt(std::string_view dir, const std::function<bool(const std::string&)>& hidden) {
  // Said without git rather than by a git that runs the repository's
  // program: the section is left out, and the person told why once.
  if (gitConfigRunsStartupProgram(dir)) {
    platform::WriteStderrOnce(fmt::format(
        "qrn: git: the git configuration of {} names a filter program or cannot be read; the system prompt "
        "has no git section\n",
        dir));
    return "";
  }
  // One limit for the whole section, so a hung git delays the turn once.
  platform::WithCancelResult limited =
      platform::WithTimeout(platform::Context::Background(), promptCommandTimeout().ToChrono());
  platform::ScopeExit release([&limited] { limited.cancel(); });
  const platform::Context& ctx = limited.ctx;
  // The facts do not depend on each other: their commands run side by side,
  // so the section waits for the slowest, not for their sum.
  // The branch comes with the status (its "## " line) and the main branch
  // from the reference files, whenever they say what git would print.
  // The two settings come from the configuration files, when they leave
  // no doubt.
  // The recent commits come from the object files likewise.
  std::optional<git::Location> dirs = findGitDirectories(dir);
  std::optional<GitReferences> refs;
  if (dirs) refs.emplace(*dirs);
  const GitReferences* references = refs ? &*refs : nullptr;
  std::optional<std::vector<GitConfigEntry>> entries;
  if (dirs) entries = gitConfigEntriesFromFiles(dir, *dirs);
  auto inBackground = [&](auto fact) { return std::async(std::launch::async, fact); };
  // The status alone may be ended early: when git cannot read HEAD's
  // commit, it would run to the limit on it.
  platform::WithCancelResult statusLimited = platform::WithCancel(ctx);
  platform::ScopeExit releaseStatus([&statusLimited] { statusLimited.cancel(); });
  auto statusFact = inBackground([&] {
    std::optional<std::string> out =
        runPromptCommand(statusLimited.ctx, gitCommand(dir, {"status", "--short", "--branch", kIgnoreSubmodules}));
    std::string_view text = out ? std::string_view(*out) : std::string_view();
    const size_t nl = text.find('\n');
    std::pair<std::optional<std::string>, std::string> fact;
    if (out) fact.first = branchFromStatusHeader(text.substr(0, nl), references);
    if (!fact.first) fact.first = gitOutputWithin(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    // The status with its "## " line, and without: which one `status
    // --short` prints is the settings' to say.
    return std::tuple(std::move(fact.first), platform::TrimSpace(text),
                      nl == std::string_view::npos ? std::string() : platform::TrimSpace(text.substr(nl + 1)),
                      out.has_value());
  });
  std::optional<GitConfigSettings> settingsFromFiles;
  if (entries) settingsFromFiles = gitSettingsOfEntries(*entries);
  std::future<GitConfigSettings> settingsFact;
  if (!settingsFromFiles) settingsFact = inBackground([&] { return readGitSettings(ctx, dir); });
  std::optional<std::string> knownMainBranch = mainBranchFromReferences(dir, references);
  std::future<std::string> mainBranchFact;
  if (!knownMainBranch) mainBranchFact = inBackground([&] { return gitMainBranchWithin(ctx, dir); });
  // Either side's commits are cut alike. A reading of the files that runs
  // out of the section's time leaves none, as a git that does; so does one
  // that finds objects git cannot read in its time either.
  using CommitsOutcome = gitobjects::RecentCommits::Outcome;
  gitobjects::RecentCommits fromFiles;
  if (entries) fromFiles = recentCommitsFromFiles(*dirs, *references, *entries, ctx);
  if (fromFiles.Kind == CommitsOutcome::GitFails && fromFiles.HeadUnreadable) statusLimited.cancel();
  std::optional<std::string> commitsFromFiles;
  if (fromFiles.Kind == CommitsOutcome::Read) commitsFromFiles = recentCommitsShown(fromFiles.Text);
  fromFiles.Text = std::string();
  std::optional<std::string> log;
  if (fromFiles.Kind == CommitsOutcome::InDoubt) log = runPromptGitLog(ctx, dir);
  auto [branchFact, withHeader, withoutHeader, statusRan] = statusFact.get();
  // Like the settings, the files' commits stand where git itself runs.
  if (commitsFromFiles && !statusRan) {
    commitsFromFiles.reset();
    log = runPromptGitLog(ctx, dir);
  }
  std::string commits = commitsFromFiles ? std::move(*commitsFromFiles) : log ? std::move(*log) : std::string();
  std::string branch = std::move(*branchFact);
  if (branch.empty()) branch = "unknown";
  std::string mainBranch = knownMainBranch ? std::move(*knownMainBranch) : mainBranchFact.get();
  // The files say what git would print only where git itself runs (its
  // status or log succeeded): a git that fails (missing, hung, refusing
  // the repository) is asked as before.
  GitConfigSettings settings;
  if (settingsFact.valid()) {
    settings = settingsFact.get();
  } else if (statusRan || log) {
    settings = std::move(*settingsFromFiles);
  } else {
    settings = readGitSettings(ctx, dir);
  }
  std::string user =
      settings.Known ? std::move(settings.User) : gitOutputWithin(ctx, dir, {"config", "user.name"});
  if (user.empty()) user = "unknown";
  std::string status;
  if (!settings.StatusBranch) {
    status = gitOutputWithin(ctx, dir, {"status", "--short", kIgnoreSubmodules});
  } else {
    status = *settings.StatusBranch ? std::move(withHeader) : std::move(withoutHeader);
  }
  if (hidden) {
    std::vector<std::string> bases{std::string(dir)};
    if (dirs && !dirs->Top.empty() && dirs->Top != dir) bases.push_back(dirs->Top);
    status = withoutHiddenStatusPaths(status, bases, hidden);
  }
  if (status.empty()) status = "(clean)";
  if (status.size() > kPromptGitStatusLimit) {
    status = status.substr(0, kPromptGitStatusLimit) + std::string(kPromptGitStatusTruncationNote);
  }
  if (commits.empty()) commits = "(none)";
  const std::string lines[] = {
      "gitStatus: This is the git status at the start of the conversation. Note that this status "
      "is a snapshot in time, and will not update during the conversation.",
      "",
      "Current branch: " + branch,
      "",
      "Main branch (you will usually use this for PRs): " + mainBranch,
      "",
      "Git user: " + user,
      "",
      "Status:",
      status,
      "",
      "Recent commits:",
      commits,
  };
  std::string out = lines[0];
  for (size_t i = 1; i < std::size(lines); ++i) out += "\n" + lines[i];
  return out;
}

std::string normalizeAutoMemoryMode(std::string_view mode) {
  std::string text(mode);
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  text = platform::ToLower(platform::TrimSpace(text));
  if (text == "daily" || text == "daily_log" || text == "dailylog") return "daily_log";
  return "";
}

bool autoMemoryModeDisabled(const env::Map& environment) {
  return env::Truthy(env::FirstNonEmpty(environment, {"QUARN_SIMPLE"}));
}

bool autoMemoryRemoteStoreUnavailable(const env::Map& environment) {
  if (!processOrSessionTruthy(environment, "QUARN_REMOTE")) return false;
  return !processOrSessionTruthy(environment, "QUARN_ENABLE_REMOTE_MEMORY") ||
         env::FirstNonEmpty(environment, {"QUARN_REMOTE_MEMORY_DIR"}).empty();
}

std::optional<bool> autoMemoryEnvOverride(const env::Map& environment) {
  constexpr std::string_view kName = "QUARN_DISABLE_AUTO_MEMORY";
  std::string value;
  bool defined = false;
  if (auto it = environment.find(kName); it != environment.end()) {
    value = it->second;
    defined = true;
  } else if (auto process = platform::Getenv(kName)) {
    value = *process;
    defined = true;
  }
  if (env::Truthy(value)) return false;
  if (env::DefinedFalsy(value, defined)) return true;
  return std::nullopt;
}

}  // namespace quarn::runtime
