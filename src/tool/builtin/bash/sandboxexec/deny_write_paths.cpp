#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"

#include <sys/stat.h>

#include <array>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "environment/git/locate.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// Every name a sandboxed command may not change, by where it lies: below
// each project root (shell start-up files, the git configuration that the
// user's git reads there, editor and agent command folders, the project's
// MCP servers), inside each git folder (what decides what git reads or runs:
// its hooks and config, where its common folder and objects are, the
// per-worktree config, the attributes that name filters, the checked-out
// branch), and at a project root that would look like a bare repository.
// Deeper in a project the root names and git folders are found by a search.
// A row is read-only unless protected by its content: a git HEAD stays
// writable, so that branches can be made and switched, and is written back
// after a command that leaves it naming neither a ref nor an object.
enum class ProtectedAt { ProjectRoot, GitFolder, BareRoot };
enum class ProtectedBy { ReadOnly, Content };
struct ProtectedName {
  std::string_view Path;  // below where it lies
  ProtectedAt At;
  bool Folder = false;
  bool GitConfig = false;  // left writable by "allowGitConfig"
  ProtectedBy By = ProtectedBy::ReadOnly;
};
constexpr ProtectedName kProtectedNames[] = {
    {".gitconfig", ProtectedAt::ProjectRoot},
    {".gitmodules", ProtectedAt::ProjectRoot},
    {".bashrc", ProtectedAt::ProjectRoot},
    {".bash_profile", ProtectedAt::ProjectRoot},
    {".zshrc", ProtectedAt::ProjectRoot},
    {".zprofile", ProtectedAt::ProjectRoot},
    {".profile", ProtectedAt::ProjectRoot},
    {".ripgreprc", ProtectedAt::ProjectRoot},
    {".mcp.json", ProtectedAt::ProjectRoot},
    {".vscode", ProtectedAt::ProjectRoot, true},
    {".idea", ProtectedAt::ProjectRoot, true},
    {".zadivo/commands", ProtectedAt::ProjectRoot, true},
    {".zadivo/agents", ProtectedAt::ProjectRoot, true},
    {".quarn/commands", ProtectedAt::ProjectRoot, true},
    {".quarn/agents", ProtectedAt::ProjectRoot, true},
    {".agents/skills", ProtectedAt::ProjectRoot, true},
    {"hooks", ProtectedAt::GitFolder, true},
    {"config", ProtectedAt::GitFolder, false, true},
    {"HEAD", ProtectedAt::GitFolder, false, false, ProtectedBy::Content},
    {"commondir", ProtectedAt::GitFolder},
    {"info/attributes", ProtectedAt::GitFolder},
    {"objects/info/alternates", ProtectedAt::GitFolder},
    {"config.worktree", ProtectedAt::GitFolder, false, true},
    {"HEAD", ProtectedAt::BareRoot},
    {"objects", ProtectedAt::BareRoot},
    {"refs", ProtectedAt::BareRoot},
    {"hooks", ProtectedAt::BareRoot},
    {"config", ProtectedAt::BareRoot},
};

// The rows at |at|, of folders or of files as asked (either when unset).
std::vector<std::string_view> protectedNames(ProtectedAt at, std::optional<bool> folders = std::nullopt) {
  std::vector<std::string_view> out;
  for (const ProtectedName& n : kProtectedNames) {
    if (n.At == at && (!folders || n.Folder == *folders)) out.push_back(n.Path);
  }
  return out;
}

constexpr size_t kRipgrepOutputLimit = 20'000'000;
constexpr int kDefaultDepth = 3;
constexpr std::string_view kGlobTimeoutEnv = "QUARN_GLOB_TIMEOUT_SECONDS";

// The protected paths of the git directory |gitDir|.
void appendGitDirectoryProtections(const std::string& gitDir, const RuntimeConfig& config,
                                   std::vector<std::string>& out) {
  for (const ProtectedName& n : kProtectedNames) {
    if (n.At == ProtectedAt::GitFolder && !(n.GitConfig && config.AllowGitConfig)) {
      out.push_back(platform::Join(gitDir, n.Path));
    }
  }
}

const env::Map* mapOf(const std::optional<env::Map>& environment) {
  return environment ? &*environment : nullptr;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int searchDepth(const RuntimeConfig& config) {
  int d = config.MandatoryDenySearchDepth;
  return d >= 1 && d <= 10 ? d : kDefaultDepth;
}

std::string joinUpTo(std::string_view root, const std::vector<std::string>& elements, size_t count,
                     std::string_view last = {}) {
  std::vector<std::string> parts{std::string(root)};
  parts.insert(parts.end(), elements.begin(), elements.begin() + static_cast<ptrdiff_t>(count));
  if (!last.empty()) parts.emplace_back(last);
  return platform::Join(parts);
}

// What the walk and the search match, lower-cased.
struct Tables {
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> directories;  // ".vscode", ".idea"
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>>
      children;  // ".quarn" -> commands, agents
};

Tables tables() {
  Tables t;
  for (auto f : protectedNames(ProtectedAt::ProjectRoot, false)) t.files.insert(platform::ToLower(f));
  for (auto d : protectedNames(ProtectedAt::ProjectRoot, true)) {
    std::string lower = platform::ToLower(d);
    size_t slash = lower.find('/');
    if (slash == std::string::npos) {
      t.directories.insert(lower);
    } else {
      t.children[lower.substr(0, slash)].insert(lower.substr(slash + 1));
    }
  }
  return t;
}

void walk(const std::string& dir, const std::string& parentName, int depth, int maxDepth, const Tables& t,
          const RuntimeConfig& config, std::vector<std::string>& out) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (depth > maxDepth) return;
    std::string path = platform::Join(dir, e.name);
    std::string name = platform::ToLower(e.name);
    if (e.IsDir()) {
      if (name == "node_modules") continue;
      if (name == ".git") {
        appendGitDirectoryProtections(path, config, out);
        continue;
      }
      if (t.children.contains(name) && depth < maxDepth) {
        walk(path, name, depth + 1, maxDepth, t, config, out);
        continue;
      }
      auto parent = t.children.find(parentName);
      if (t.directories.contains(name) || (parent != t.children.end() && parent->second.contains(name)) ||
          (name == "hooks" && parentName == ".git")) {
        out.push_back(path);
        continue;
      }
      walk(path, name, depth + 1, maxDepth, t, config, out);
      continue;
    }
    if (t.files.contains(name)) out.push_back(path);
    if (name == "config" && parentName == ".git" && !config.AllowGitConfig) out.push_back(path);
  }
}

// What the search can see below |root| without following links: the names
// and kinds of the entries of every directory it reads (those shallower than
// |depth|), "node_modules" not entered, as a digest. Two equal digests give
// the search the same tree to list, whatever the modification times say;
// a placeholder a sandboxed command mounted and removed again leaves it as
// it was.
std::string discoveryListingDigest(const std::string& root, int depth) {
  std::string listing;
  auto visit = [&](auto& self, const std::string& dir, const std::string& relative, int level) -> void {
    listing += 'D';
    listing += relative;
    listing += '\0';
    auto entries = filesystem::ReadDir(dir);
    if (!entries) {
      listing += 'X';
      listing += entries.error().message();
      listing += '\0';
      return;
    }
    for (const auto& e : *entries) {
      listing += static_cast<char>('0' + static_cast<int>(e.type));
      listing += e.name;
      listing += '\0';
    }
    if (level + 1 >= depth) return;
    for (const auto& e : *entries) {
      if (e.IsDir() && e.name != "node_modules") {
        self(self, platform::Join(dir, e.name), relative + "/" + e.name, level + 1);
      }
    }
  };
  visit(visit, root, "", 0);
  return platform::SHA256Hex(listing);
}

// The latest successful searches of each (command, environment, root),
// with the digest of the tree each listed, taken before it ran. A few per
// key, so a tree that alternates between two states (a command's
// placeholders present, then gone) is not searched each time. A search
// still running is joined by a call that finds the tree listed as it was
// when that search began, instead of being run twice.
struct DiscoveryCacheEntry {
  std::string Digest;
  std::vector<std::string> Found;
};

// What a search lists; nothing when it failed.
using DiscoveryResult = std::optional<std::vector<std::string>>;

class DiscoveryCache {
 public:
  // A known listing, or the search of this key and digest another call
  // runs, or (|mine|) the caller's to run and finish.
  struct Claim {
    DiscoveryResult known;
    std::shared_future<DiscoveryResult> running;
    std::optional<std::promise<DiscoveryResult>> mine;
  };

  Claim claim(const std::string& key, const std::string& digest) {
    std::lock_guard lock(mutex_);
    Claim c;
    if (auto it = entries_.find(key); it != entries_.end()) {
      for (const auto& e : it->second) {
        if (e.Digest == digest) {
          c.known = e.Found;
          return c;
        }
      }
    }
    auto [slot, added] = running_.try_emplace(key + '\0' + digest);
    if (added) {
      c.mine.emplace();
      slot->second = c.mine->get_future().share();
    } else {
      c.running = slot->second;
    }
    return c;
  }

  void finish(const std::string& key, std::string digest, std::promise<DiscoveryResult>& mine,
              DiscoveryResult found) {
    {
      std::lock_guard lock(mutex_);
      running_.erase(key + '\0' + digest);
      if (found) store(key, std::move(digest), *found);
    }
    mine.set_value(std::move(found));
  }

 private:
  void store(const std::string& key, std::string digest, std::vector<std::string> found) {
    if (entries_.size() >= kKeys && !entries_.contains(key)) entries_.erase(entries_.begin());
    auto& list = entries_[key];
    std::erase_if(list, [&](const DiscoveryCacheEntry& e) { return e.Digest == digest; });
    if (list.size() >= kStatesPerKey) list.pop_back();
    list.insert(list.begin(), DiscoveryCacheEntry{std::move(digest), std::move(found)});
  }

  static constexpr size_t kKeys = 32;
  static constexpr size_t kStatesPerKey = 4;
  std::mutex mutex_;
  std::map<std::string, std::vector<DiscoveryCacheEntry>, std::less<>> entries_;
  std::map<std::string, std::shared_future<DiscoveryResult>, std::less<>> running_;
};

DiscoveryCache& sharedDiscoveryCache() {
  static DiscoveryCache cache;
  return cache;
}

// Only the plain search is remembered: extra arguments or a ripgrep
// configuration file could make it follow links or read ignore files, which
// the listing digest does not cover.
bool discoveryCacheable(const RuntimeConfig& config, const std::vector<std::string>& childEnv) {
  if (!config.Ripgrep.Args.empty()) return false;
  constexpr std::string_view kConfigPath = "RIPGREP_CONFIG_PATH=";
  for (const auto& entry : childEnv) {
    if (entry.starts_with(kConfigPath) && !platform::IsBlank(std::string_view(entry).substr(kConfigPath.size()))) {
      return false;
    }
  }
  return true;
}

// Of the environment, what can change the listing of `--files --no-ignore`:
// ripgrep's own variables and the loader's. The rest (the session's own
// variables among them) cannot, so a change there does not search again.
std::vector<std::string> discoveryEnvironment(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  if (!env) return out;
  for (const auto& entry : *env) {
    if (entry.starts_with("RIPGREP") || entry.starts_with("LD_")) out.push_back(entry);
  }
  return out;
}

// The program file (as it is now), its arguments, argv0 and what the
// environment can change.
std::string discoveryCacheKey(const platform::Command& cmd) {
  std::string key;
  struct stat st {};
  if (!cmd.args.empty() && ::stat(cmd.args.front().c_str(), &st) == 0) {
    key += fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  key += '\0';
  const std::vector<std::string> environment = discoveryEnvironment(cmd.env);
  for (const std::vector<std::string>* list : {&cmd.args, &environment}) {
    for (const auto& item : *list) {
      key += item;
      key += '\0';
    }
    key += '\1';
  }
  key += cmd.argv0.value_or("");
  return platform::SHA256Hex(key);
}

// The protected paths |cmd| (the prepared search) lists below |root|;
// nothing when it fails or its output is cut.
DiscoveryResult runRipgrepSearch(platform::Command cmd, const std::string& root,
                                const std::optional<env::Map>& environment) {
  cmd.timeout = sandboxRipgrepTimeout(environment);
  cmd.interrupt_signal = SIGKILL;
  cmd.kill_grace = platform::Clock::duration::zero();

  platform::RunOptions options;
  options.output_limit = kRipgrepOutputLimit;
  auto ran = platform::Run(platform::Context::Background(), std::move(cmd), options);
  if (!ran || ran->out_truncated) return std::nullopt;
  if (!ran->status.Exited() || (ran->status.code != 0 && ran->status.code != 1)) return std::nullopt;

  std::vector<std::string> out;
  std::string_view output = ran->std_out;
  for (size_t i = 0; i < output.size();) {
    size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    std::string trimmed = platform::TrimSpace(output.substr(i, j - i));
    i = j + 1;
    if (trimmed.empty()) continue;
    std::string path = platform::Clean(platform::IsAbs(trimmed) ? trimmed : platform::Join(root, trimmed));
    for (auto& p : mapSandboxMandatoryMatch(path, root)) out.push_back(std::move(p));
  }
  return dedupePaths(out);
}

std::optional<std::vector<std::string>> searchWithRipgrep(const std::optional<env::Map>& environment,
                                                          const std::string& root,
                                                          const RuntimeConfig& config) {
  std::string program = platform::TrimSpace(config.Ripgrep.Command);
  if (program.empty()) program = "rg";
  auto found = shellenv::LookPathWithEnvironment(program, mapOf(environment));
  if (!found) return std::nullopt;

  platform::Command cmd;
  cmd.args.push_back(*found);
  cmd.args.insert(cmd.args.end(), config.Ripgrep.Args.begin(), config.Ripgrep.Args.end());
  // Ignore files are not honoured: a project must not hide a dangerous file
  // from the search by listing it in its own .gitignore.
  cmd.args.insert(cmd.args.end(),
                  {"--files", "--hidden", "--no-ignore", "--max-depth", std::to_string(searchDepth(config))});
  for (const ProtectedName& n : kProtectedNames) {
    if (n.At == ProtectedAt::BareRoot || (n.GitConfig && config.AllowGitConfig)) continue;
    const std::string path(n.Path);
    const std::string glob = n.At == ProtectedAt::ProjectRoot ? (n.Folder ? "**/" + path + "/**" : path)
                                                                : "**/.git/" + path + (n.Folder ? "/**" : "");
    cmd.args.insert(cmd.args.end(), {"--iglob", glob});
  }
  cmd.args.insert(cmd.args.end(), {"-g", "!**/node_modules/**", root});
  if (!platform::IsBlank(config.Ripgrep.Argv0)) cmd.argv0 = platform::TrimSpace(config.Ripgrep.Argv0);
  cmd.dir = root;
  std::vector<std::string> childEnv = platform::Environ();
  if (environment) {
    for (const auto& [name, value] : *environment) {
      if (!platform::IsBlank(name)) childEnv = shellenv::WithEnvVar(childEnv, name, value);
    }
  }
  cmd.env = env::FilterSubprocessEnvironmentWithOverrides(childEnv, environment.value_or(env::Map{}));
  // The listing is read before the search runs, so a change made while it
  // runs makes the next call search again.
  std::string cacheKey, digest;
  std::optional<std::promise<DiscoveryResult>> mine;
  if (discoveryCacheable(config, *cmd.env)) {
    cacheKey = discoveryCacheKey(cmd);
    digest = discoveryListingDigest(root, searchDepth(config));
    DiscoveryCache::Claim claim = sharedDiscoveryCache().claim(cacheKey, digest);
    if (claim.known) return claim.known;
    if (!claim.mine) {
      // A failed search of the other call is made again here.
      if (const DiscoveryResult& joined = claim.running.get()) return joined;
    }
    mine = std::move(claim.mine);
  }
  DiscoveryResult listed = runRipgrepSearch(std::move(cmd), root, environment);
  if (mine) sharedDiscoveryCache().finish(cacheKey, std::move(digest), *mine, listed);
  return listed;
}

}  // namespace

std::vector<std::string> sandboxPathParts(std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> defaultSandboxWritablePathsWithEnvironment(
    const std::optional<env::Map>& environment) {
  std::vector<std::string> out{"/dev/stdout",       "/dev/stderr",        "/dev/null",  "/dev/tty",
                               "/dev/dtracehelper", "/dev/autofs_nowait", "/tmp/quarn", "/private/tmp/quarn"};
  std::string home;
  if (auto fromMap = shellenv::EnvironmentMapValue(mapOf(environment), "HOME")) {
    home = platform::TrimSpace(*fromMap);
  } else {
    home = platform::TrimSpace(platform::GetenvOr("HOME", ""));
  }
  if (!home.empty()) {
    out.push_back(platform::Join(home, ".npm/_logs"));
    out.push_back(platform::Join(home, ".quarn/debug"));
  }
  return out;
}

std::vector<std::string> defaultSandboxDenyWritePaths(std::string_view workingDirectory,
                                                      std::string_view configDirectory,
                                                      const std::vector<std::string>& furtherRoots) {
  std::string dir = platform::TrimSpace(configDirectory);
  if (dir.empty()) dir = config::Resolve("");
  // The transcripts' folder ("projects") is the session's record, not the
  // model's to rewrite.
  std::vector<std::string> out{platform::Join(dir, "settings.json"), config::BuiltinSkillsDir(dir),
                               config::UserCommandsDir(dir), config::UserAgentsDir(dir),
                               config::UserSkillsDir(dir), platform::Join(dir, "projects")};
  std::vector<std::string> roots{std::string(workingDirectory)};
  roots.insert(roots.end(), furtherRoots.begin(), furtherRoots.end());
  for (const auto& root : roots) {
    if (platform::IsBlank(root)) continue;
    for (std::string_view rel :
         {".quarn/settings.json", ".quarn/settings.local.json", ".zadivo/skills", ".agents/skills"}) {
      out.push_back(platform::Join(root, rel));
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> sandboxBareGitProtectionPaths(
    const std::vector<std::string>& roots) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : roots) {
    std::string root = platform::TrimSpace(raw);
    if (root.empty()) continue;
    for (auto name : protectedNames(ProtectedAt::BareRoot)) {
      std::string path = platform::Join(root, name);
      if (!seen.insert(path).second) continue;
      (exists(path) ? out.first : out.second).push_back(std::move(path));
    }
  }
  return out;
}

std::string sandboxWorktreeMainRepository(std::string_view raw) {
  std::string dir = platform::TrimSpace(raw);
  if (dir.empty()) return {};
  // The directory becomes writable: only a repository that registered this
  // worktree counts, never what a pointer file alone claims.
  auto location = git::LocateAt(dir);
  return location ? git::MainWorkTree(*location) : std::string();
}

std::vector<std::string> sandboxMandatoryDenyWritePaths(const std::vector<std::string>& roots,
                                                        const RuntimeConfig& config) {
  std::vector<std::string> out;
  for (const auto& raw : roots) {
    std::string root = platform::TrimSpace(raw);
    if (root.empty()) continue;
    for (auto name : protectedNames(ProtectedAt::ProjectRoot)) out.push_back(platform::Join(root, name));
    const std::string gitDir = platform::Join(root, ".git");
    if (filesystem::IsDirectory(gitDir)) {
      appendGitDirectoryProtections(gitDir, config, out);
    } else if (exists(gitDir)) {
      // A linked worktree's ".git" file names the directory git uses.
      out.push_back(gitDir);
    }
  }
  return out;
}

std::vector<std::string> discoverSandboxMandatoryDenyWritePaths(const std::optional<env::Map>& environment,
                                                                const std::vector<std::string>& roots,
                                                                const RuntimeConfig& config) {
  Tables t = tables();
  std::vector<std::string> out;
  std::set<std::string, std::less<>> handled;
  for (const auto& raw : roots) {
    std::string trimmed = platform::TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::string root = shellenv::RealPathOrClean(trimmed);
    if (!handled.insert(root).second || !filesystem::IsDirectory(root)) continue;
    if (auto found = searchWithRipgrep(environment, root, config)) {
      out.insert(out.end(), found->begin(), found->end());
    } else {
      walk(root, platform::ToLower(platform::Base(root)), 1, searchDepth(config), t, config, out);
    }
  }
  return dedupePaths(out);
}

std::chrono::seconds sandboxRipgrepTimeout(const std::optional<env::Map>& environment) {
  std::chrono::seconds fallback(detectWSLVersion(environment).empty() ? 20 : 60);
  std::optional<std::string> raw;
  if (environment) {
    if (auto it = environment->find(kGlobTimeoutEnv); it != environment->end()) raw = it->second;
  }
  if (!raw) raw = platform::Getenv(kGlobTimeoutEnv);
  if (!raw) return fallback;
  auto parsed = platform::ParseInt(platform::TrimSpace(*raw));
  if (!parsed.ok() || parsed.value < 1) return fallback;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::min(parsed.value, kMaxSeconds));
}

bool sandboxProtectedByContent(std::string_view path) {
  for (const ProtectedName& n : kProtectedNames) {
    if (n.At != ProtectedAt::GitFolder || n.By != ProtectedBy::Content) continue;
    const std::string tail = "/.git/" + std::string(n.Path);
    if (path.size() > tail.size() && path.ends_with(tail)) return true;
  }
  return false;
}

std::vector<std::string> mapSandboxMandatoryMatch(std::string_view path, std::string_view root) {
  auto rel = platform::Rel(root, path);
  if (!rel || *rel == "." || rel->starts_with("../") || *rel == "..") return {};
  std::vector<std::string> elements = sandboxPathParts(platform::Clean(*rel));
  for (auto d : protectedNames(ProtectedAt::ProjectRoot, true)) {
    std::vector<std::string> want = sandboxPathParts(d);
    for (size_t i = 0; i + want.size() <= elements.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < want.size() && match; ++k) match = platform::EqualFold(elements[i + k], want[k]);
      if (match) return {joinUpTo(root, elements, i + want.size())};
    }
  }
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    if (!platform::EqualFold(elements[i], ".git")) continue;
    if (platform::EqualFold(elements[i + 1], "hooks")) return {joinUpTo(root, elements, i + 1, "hooks")};
    if (platform::EqualFold(elements[i + 1], "config")) return {joinUpTo(root, elements, i + 1, "config")};
  }
  return {std::string(path)};
}

}  // namespace quarn::sandboxexec
