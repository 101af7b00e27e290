#include "tool/builtin/bash/shell_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "environment/ripgrep/ripgrep.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/shell_pipe.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/process_group.h"

namespace quarn::bash {
namespace {

constexpr auto kDefaultSnapshotTimeout = std::chrono::seconds(10);

struct SnapshotEntry {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::string path;
  // For a snapshot begun ahead of the first command: the start-up files as
  // they were when it began, looked at again by that command.
  std::optional<std::string> aheadStamp;

  std::string waitPath() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ready; });
    return path;
  }
  void complete(std::string p) {
    {
      std::lock_guard lock(mu);
      path = std::move(p);
      ready = true;
    }
    cv.notify_all();
  }
};

using SnapshotCache = std::map<std::string, std::shared_ptr<SnapshotEntry>, std::less<>>;

struct SnapshotTable {
  std::mutex mu;
  SnapshotCache entries;
  // Cancelled by a shutdown, so a snapshot still being made stops at once;
  // replaced afterwards for the snapshots of a later session.
  platform::WithCancelResult lifetime = platform::WithCancel(platform::Context::Background());
  // The snapshots taken ahead of the first command, joined at shutdown.
  std::vector<std::thread> background;
};

SnapshotTable& table();

// At a normal exit the finished snapshots go too, for a process that never
// shut the cache down (a test, an early return). Nothing here waits: a lock
// held or a snapshot still being made at exit is left alone.
pid_t snapshotOwnerPid = 0;
void removeSnapshotsAtExit() {
  if (::getpid() != snapshotOwnerPid) return;
  SnapshotTable& t = table();
  std::unique_lock lock(t.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // A snapshot begun ahead of a command that never came: its shell is
  // killed and its file removed before the process goes.
  t.lifetime.cancel();
  for (auto& maker : t.background) {
    if (maker.joinable()) maker.join();
  }
  t.background.clear();
  for (auto& [key, entry] : t.entries) {
    std::unique_lock entryLock(entry->mu, std::try_to_lock);
    if (entryLock.owns_lock() && entry->ready && !entry->path.empty()) ::unlink(entry->path.c_str());
  }
}

SnapshotTable& table() {
  static auto* t = [] {
    auto* created = new SnapshotTable;  // never destroyed: used until the process ends
    snapshotOwnerPid = ::getpid();
    std::atexit(removeSnapshotsAtExit);
    // qrn ends by quick_exit once its session is over: the files go then too.
    std::at_quick_exit(removeSnapshotsAtExit);
    return created;
  }();
  return *t;
}

bool shellSnapshotDisabledWithEnvironment(const env::Map* environment) {
  return env::Truthy(environmentValue(environment, "QUARN_BASH_DISABLE_SHELL_SNAPSHOT")) ||
         env::Truthy(environmentValue(environment, "QUARN_DISABLE_SHELL_SNAPSHOT"));
}

bool shellSnapshotDontInherit(const env::Map* environment) {
  return env::Truthy(environmentValue(environment, "ZUDOZA_ZUZO_DONT_INHERIT_ENV")) ||
         env::Truthy(environmentValue(environment, "QUARN_DONT_INHERIT_ENV"));
}

std::vector<std::string> shellSnapshotEnvironmentWithOverrides(std::string_view shell,
                                                               const env::Map* environment) {
  std::vector<std::string> list;
  if (!shellSnapshotDontInherit(environment)) list = platform::Environ();
  list = shellenv::WithEnvVar(list, "SHELL", shell);
  list = shellenv::WithEnvVar(list, "RODAVAZORE", "1");
  list = shellenv::WithEnvVar(list, "GIT_EDITOR", "true");
  list = shellenv::WithEnvVar(list, "QUARN_AGENT", "1");
  const env::Map empty;
  if (environment != nullptr) {
    for (const auto& [key, value] : *environment) {
      if (!platform::IsBlank(key)) list = shellenv::WithEnvVar(list, key, value);
    }
  }
  return env::FilterSubprocessEnvironmentWithOverrides(list, environment ? *environment : empty);
}

std::string shellSnapshotCacheKey(std::string_view shell, std::vector<std::string> snapshotEnv) {
  std::sort(snapshotEnv.begin(), snapshotEnv.end());
  platform::SHA256Hasher hasher;
  for (const auto& entry : snapshotEnv) {
    hasher.Update(entry);
    hasher.Update(std::string_view("\0", 1));
  }
  const auto digest = hasher.Final();
  std::string key = platform::TrimSpace(shell);
  key.push_back('\0');
  key += platform::HexEncode(std::span<const uint8_t>(digest));
  return key;
}

platform::Clock::duration shellSnapshotTimeoutWithEnvironment(const env::Map* environment) {
  auto exact = [&](std::string_view name) {
    if (environment != nullptr) {
      if (auto it = environment->find(name); it != environment->end()) return it->second;
    }
    return platform::GetenvOr(name, "");
  };
  std::string value = platform::TrimSpace(exact("QUARN_BASH_SNAPSHOT_TIMEOUT_MS"));
  if (value.empty()) value = platform::TrimSpace(exact("QUARN_SHELL_SNAPSHOT_TIMEOUT_MS"));
  if (value.empty()) return kDefaultSnapshotTimeout;
  auto parsed = platform::ParseDuration(value + "ms");
  if (!parsed || parsed->Nanoseconds() <= 0) return kDefaultSnapshotTimeout;
  return parsed->ToChrono();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The home directory the snapshot's shell starts in: the session's HOME,
// else the process's.
std::string shellHome(const env::Map* environment) {
  auto v = shellenv::EnvironmentMapValue(environment, "HOME");
  return platform::TrimSpace(v ? std::string(*v) : platform::GetenvOr("HOME", ""));
}

std::string shellProfilePathWithEnvironment(std::string_view shell, const env::Map* environment) {
  const std::string home = shellHome(environment);
  if (home.empty()) return {};
  const std::string base = platform::Base(shell);
  const char* name = base.find("zsh") != std::string::npos    ? ".zshrc"
                     : base.find("bash") != std::string::npos ? ".bashrc"
                                                              : ".profile";
  std::string path = platform::Join(home, name);
  return fileExists(path) ? path : std::string();
}

std::string environmentListValue(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& entry : list) {
    if (env::EnvEntryKey(entry) == name && entry.size() > name.size()) {
      return entry.substr(name.size() + 1);
    }
  }
  return platform::GetenvOr(name, "");
}

void snapshotLiteralLines(std::vector<std::string>& lines, const std::vector<std::string>& block) {
  for (const auto& l : block) lines.push_back("printf '%s\\n' " + shellenv::ShellSingleQuote(l));
}

std::vector<std::string> shellSnapshotRipgrepLines(const env::Map* environment) {
  const env::Map empty;
  auto rg = ripgrep::ResolveWithEnvironment(environment ? *environment : empty);
  if (!rg || platform::IsBlank(rg->Command)) return {};
  std::string c = shellenv::ShellSingleQuote(platform::TrimSpace(rg->Command));
  for (const auto& a : rg->BaseArgs) c += " " + shellenv::ShellSingleQuote(a);
  std::vector<std::string> block{"# Quarn ripgrep fallback",
                                 "if ! { if alias rg >/dev/null 2>&1; then (unalias rg 2>/dev/null; command -v rg); "
                                 "else command -v rg; fi; } >/dev/null 2>&1; then"};
  if (const std::string argv0 = platform::TrimSpace(rg->Argv0); !argv0.empty()) {
    const std::string a = shellenv::ShellSingleQuote(argv0);
    block.insert(block.end(),
                 {"function rg {", "  if [[ -n $ZSH_VERSION ]]; then",
                  "    ARGV0=" + a + " " + c + " \"$@\"",
                  "  elif [[ \"$OSTYPE\" == msys* ]] || [[ \"$OSTYPE\" == cygwin* ]] || [[ \"$OSTYPE\" "
                  "== win32* ]]; then",
                  "    ARGV0=" + a + " " + c + " \"$@\"", "  elif [[ $BASHPID != $$ ]]; then",
                  "    exec -a " + a + " " + c + " \"$@\"", "  else",
                  "    (exec -a " + a + " " + c + " \"$@\")", "  fi", "}"});
  } else {
    block.push_back("  alias rg=" + shellenv::ShellSingleQuote(c));
  }
  block.push_back("fi");
  std::vector<std::string> lines;
  snapshotLiteralLines(lines, block);
  return lines;
}

// The file the snapshot script lists functions, options and aliases into,
// beside the snapshot; the runtime creates it before the script runs and
// removes it afterwards.
constexpr std::string_view kShellSnapshotListSuffix = ".list";

std::string shellSnapshotListPath(std::string_view snapshotPath) {
  return std::string(snapshotPath) + std::string(kShellSnapshotListSuffix);
}

std::string tempDirectory() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  return dir.empty() ? std::string("/tmp") : dir;
}

// Creates "quarn-bash-snapshot-<random>.sh" exclusively, mode 0600.
std::string createSnapshotFile() {
  const std::string dir = tempDirectory();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = platform::Join(
        dir, "quarn-bash-snapshot-" + platform::UniqueLongID("").substr(0, 16) + ".sh");
    auto created = platform::CreateExclusive(path, "", 0600);
    if (created) return path;
    if (!platform::IsExist(created.error())) return {};
  }
  return {};
}

std::string createShellSnapshotWithEnvironment(const platform::Context& ctx, std::string_view shell,
                                              const env::Map* environment) {
  const std::string path = createSnapshotFile();
  if (path.empty()) return {};
  auto fail = [&] {
    ::unlink(path.c_str());
    return std::string();
  };
  // Made exclusively like the snapshot, so the script never writes through
  // a name someone else put there.
  const std::string list = shellSnapshotListPath(path);
  if (!platform::CreateExclusive(list, "", 0600)) return fail();
  platform::ScopeExit removeList([&list] { ::unlink(list.c_str()); });
  const auto snapshotEnv = shellSnapshotEnvironmentWithOverrides(shell, environment);
  const auto limit = shellSnapshotTimeoutWithEnvironment(environment);
  platform::Command cmd;
  cmd.args = {std::string(shell), "-c", "-l",
              shellSnapshotScriptWithEnvironment(shell, path, snapshotEnv, environment)};
  cmd.env = snapshotEnv;
  // Output goes to the null device: a profile that leaves a background job
  // behind must not hold a pipe open past the limit.
  cmd.std_in = platform::Stdio::Null();
  cmd.std_out = platform::Stdio::Null();
  cmd.std_err = platform::Stdio::Null();
  cmd.timeout = limit;
  tool::ConfigureCommand(&cmd);
  auto proc = platform::Spawn(cmd);
  if (!proc) return fail();
  auto status = proc->Wait(ctx);
  if (!status) {
    platform::IgnoreResult(proc->KillGroup(SIGKILL));  // the limit: no job of the profile stays
    return fail();
  }
  if (!status->Success()) return fail();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return fail();
  return path;
}

}  // namespace

std::string shellSnapshotScriptWithEnvironment(std::string_view shell, std::string_view snapshotPath,
                                               const std::vector<std::string>& snapshotEnv,
                                               const env::Map* environment) {
  std::vector<std::string> lines;
  lines.push_back("SNAPSHOT_FILE=" + shellenv::ShellSingleQuote(snapshotPath));
  const std::string list = shellenv::ShellSingleQuote(shellSnapshotListPath(snapshotPath));
  if (const std::string profile = shellProfilePathWithEnvironment(shell, environment);
      !profile.empty()) {
    lines.push_back("source " + shellenv::ShellSingleQuote(profile) + " < /dev/null >/dev/null 2>&1 || true");
  } else {
    lines.push_back("# No shell profile found");
  }
  lines.push_back("{");
  lines.push_back("printf '%s\\n' '# Snapshot file'");
  lines.push_back("printf '%s\\n' 'unalias -a 2>/dev/null || true'");
  if (platform::Base(shell).find("zsh") == std::string::npos) {
    lines.push_back("declare -f >/dev/null 2>&1 || true");
    // Each function as a single-quoted eval: sourcing it forks nothing.
    // Each listing goes through a file that the runtime made for it, read
    // by a loop of this shell: a pipe, a process substitution or a command
    // substitution would fork a subshell for each (milliseconds apiece).
    // So each definition is read back through the file too (the names are
    // taken first, since the file is reused), without its trailing line
    // feeds, as a command substitution would give it.
    lines.push_back("declare -F 2>/dev/null >| " + list);
    lines.push_back(
        "__quarn_fns=(); while IFS= read -r __quarn_fn_line; do "
        "__quarn_fn=\"${__quarn_fn_line##* }\"; "
        "case \"$__quarn_fn\" in _[!_]*) continue;; esac; "
        "__quarn_fns+=(\"$__quarn_fn\"); done < " + list + "; "
        "__quarn_nl=$'\\n'; __quarn_q=\"'\"; __quarn_qq=\"'\\\\''\"; "
        "for __quarn_fn in ${__quarn_fns[@]+\"${__quarn_fns[@]}\"}; do "
        "declare -f \"$__quarn_fn\" 2>/dev/null >| " + list + "; "
        "__quarn_fn_body=; IFS= read -r -d '' __quarn_fn_body < " + list + " || :; "
        "__quarn_fn_body=\"${__quarn_fn_body%\"${__quarn_fn_body##*[!$__quarn_nl]}\"}\"; "
        "if [ -n \"$__quarn_fn_body\" ]; then "
        "printf 'eval '\\''%s'\\'' > /dev/null 2>&1\\n' "
        "\"${__quarn_fn_body//$__quarn_q/$__quarn_qq}\"; fi; done");
    // One shopt call per switch direction: the options do not depend on
    // their order, and one command sources faster than sixty. The options,
    // switches and aliases are read with built-ins only: no program starts.
    lines.push_back("shopt -p 2>/dev/null >| " + list);
    lines.push_back(
        R"sh(__quarn_n=0; __quarn_s=; __quarn_u=; while IFS= read -r __quarn_l && [ "$__quarn_n" -lt 1000 ]; do )sh"
        R"sh(__quarn_n=$((__quarn_n + 1)); read -r __quarn_a __quarn_b __quarn_c __quarn_d <<< "$__quarn_l"; )sh"
        R"sh(if [ "$__quarn_a" = shopt ] && [ "$__quarn_b" = -s ] && [ -n "$__quarn_c" ] && [ -z "$__quarn_d" ]; )sh"
        R"sh(then __quarn_s="$__quarn_s $__quarn_c"; )sh"
        R"sh(elif [ "$__quarn_a" = shopt ] && [ "$__quarn_b" = -u ] && [ -n "$__quarn_c" ] && [ -z "$__quarn_d" ]; )sh"
        R"sh(then __quarn_u="$__quarn_u $__quarn_c"; else printf '%s\n' "$__quarn_l"; fi; )sh"
        "done < " + list + "; " +
        R"sh(if [ -n "$__quarn_s" ]; then printf '%s\n' "shopt -s$__quarn_s"; fi; )sh"
        R"sh(if [ -n "$__quarn_u" ]; then printf '%s\n' "shopt -u$__quarn_u"; fi)sh");
    lines.push_back("set -o 2>/dev/null >| " + list);
    lines.push_back(
        R"sh(__quarn_n=0; while read -r __quarn_a __quarn_b __quarn_c && [ "$__quarn_n" -lt 1000 ]; do )sh"
        R"sh(if [ "$__quarn_b" = on ]; then __quarn_n=$((__quarn_n + 1)); printf '%s\n' "set -o $__quarn_a"; fi; )sh"
        "done < " + list);
    lines.push_back("printf '%s\\n' 'shopt -s expand_aliases'");
    lines.push_back("alias 2>/dev/null >| " + list);
    lines.push_back(
        R"sh(__quarn_n=0; while IFS= read -r __quarn_l && [ "$__quarn_n" -lt 1000 ]; do )sh"
        R"sh(__quarn_n=$((__quarn_n + 1)); printf '%s\n' "alias -- ${__quarn_l#alias }"; done < )sh" + list);
  } else {
    lines.push_back("typeset -f >/dev/null 2>&1 || true");
    // As in the other branch, each listing goes through the file and a loop
    // of this shell: the left of a pipe is a subshell, and the prefixes and
    // the limit of 1000 lines need no program of their own.
    lines.push_back("typeset +f 2>/dev/null >| " + list);
    lines.push_back(
        "while IFS= read -r functionName; do typeset -f \"$functionName\" 2>/dev/null || true; done < " + list);
    lines.push_back("setopt 2>/dev/null >| " + list);
    lines.push_back(
        R"sh(__quarn_n=0; while IFS= read -r __quarn_l && [ "$__quarn_n" -lt 1000 ]; do )sh"
        R"sh(__quarn_n=$((__quarn_n + 1)); printf '%s\n' "setopt $__quarn_l"; done < )sh" + list);
    lines.push_back("alias 2>/dev/null >| " + list);
    lines.push_back(
        R"sh(__quarn_n=0; while IFS= read -r __quarn_l && [ "$__quarn_n" -lt 1000 ]; do )sh"
        R"sh(__quarn_n=$((__quarn_n + 1)); printf '%s\n' "alias -- ${__quarn_l#alias }"; done < )sh" + list);
  }
  for (auto& l : shellSnapshotRipgrepLines(environment)) lines.push_back(std::move(l));
  lines.push_back("printf '%s\\n' " +
                  shellenv::ShellSingleQuote("export PATH=" +
                                   shellenv::ShellSingleQuote(environmentListValue(snapshotEnv, "PATH"))));
  lines.push_back("} >| \"$SNAPSHOT_FILE\"");
  std::string out;
  for (const auto& l : lines) {
    if (platform::IsBlank(l)) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

namespace {

// The start-up files a login shell or the snapshot reads, as stat sees
// them: a change between the session's start and its first command makes
// that command take the snapshot again.
std::string startupFilesStamp(const env::Map* environment) {
  const std::string home = shellHome(environment);
  std::vector<std::string> paths{"/etc/profile", "/etc/bash.bashrc", "/etc/zsh/zshrc", "/etc/zsh/zprofile"};
  if (!home.empty()) {
    for (std::string_view name : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile",
                                  ".zshenv", ".zlogin"}) {
      paths.push_back(platform::Join(home, name));
    }
  }
  std::string stamp;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ";";
  }
  return stamp;
}

struct SnapshotClaim {
  std::shared_ptr<SnapshotEntry> entry;
  bool creator = false;  // the caller makes the snapshot
  platform::Context lifetime;
};

SnapshotClaim claimSnapshot(std::string_view shell, const env::Map* environment, bool ahead) {
  const std::string key =
      shellSnapshotCacheKey(shell, shellSnapshotEnvironmentWithOverrides(shell, environment));
  SnapshotClaim claim;
  const std::string stamp = startupFilesStamp(environment);
  SnapshotTable& t = table();
  std::unique_lock lock(t.mu);
  claim.lifetime = t.lifetime.ctx;
  if (auto it = t.entries.find(key); it != t.entries.end()) {
    std::shared_ptr<SnapshotEntry> found = it->second;
    std::optional<std::string> begunWith;
    if (!ahead) {
      std::lock_guard entryLock(found->mu);
      begunWith = std::exchange(found->aheadStamp, std::nullopt);
    }
    if (!begunWith || *begunWith == stamp) {
      claim.entry = found;
      return claim;
    }
    // Begun ahead, and a start-up file changed since: made again, the old
    // file removed once it is done.
    t.entries.erase(it);
    lock.unlock();
    const std::string old = found->waitPath();
    if (!old.empty()) ::unlink(old.c_str());
    return claimSnapshot(shell, environment, false);
  }
  {
    claim.entry = std::make_shared<SnapshotEntry>();
    if (ahead) claim.entry->aheadStamp = stamp;
    t.entries.emplace(key, claim.entry);
    claim.creator = true;
  }
  return claim;
}

}  // namespace

std::string shellSnapshotPathWithEnvironment(std::string_view shell, const env::Map* environment) {
  if (shellSnapshotDisabledWithEnvironment(environment) || platform::IsBlank(shell)) return {};
  SnapshotClaim claim = claimSnapshot(shell, environment, false);
  // Created and awaited without the cache lock.
  if (claim.creator) {
    claim.entry->complete(createShellSnapshotWithEnvironment(claim.lifetime, shell, environment));
  }
  return claim.entry->waitPath();
}

bool shellSnapshotPendingWithEnvironment(std::string_view shell, const env::Map* environment) {
  if (shellSnapshotDisabledWithEnvironment(environment) || platform::IsBlank(shell)) return false;
  const std::string key =
      shellSnapshotCacheKey(shell, shellSnapshotEnvironmentWithOverrides(shell, environment));
  std::shared_ptr<SnapshotEntry> entry;
  {
    SnapshotTable& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return true;
    entry = it->second;
  }
  std::lock_guard lock(entry->mu);
  return !entry->ready;
}

void startShellSnapshotWithEnvironment(std::string_view shell, const env::Map* environment) {
  if (shellSnapshotDisabledWithEnvironment(environment) || platform::IsBlank(shell)) return;
  SnapshotClaim claim = claimSnapshot(shell, environment, true);
  if (!claim.creator) return;
  std::optional<env::Map> copied;
  if (environment != nullptr) copied = *environment;
  std::thread maker([claim, shell = std::string(shell), copied = std::move(copied)] {
    claim.entry->complete(
        createShellSnapshotWithEnvironment(claim.lifetime, shell, copied ? &*copied : nullptr));
  });
  SnapshotTable& t = table();
  std::lock_guard lock(t.mu);
  t.background.push_back(std::move(maker));
}

void ShutdownShellSnapshots() {
  SnapshotCache taken;
  std::vector<std::thread> makers;
  {
    SnapshotTable& t = table();
    std::lock_guard lock(t.mu);
    taken.swap(t.entries);
    makers.swap(t.background);
    t.lifetime.cancel();
    t.lifetime = platform::WithCancel(platform::Context::Background());
  }
  for (auto& maker : makers) maker.join();
  for (auto& [key, entry] : taken) {
    const std::string path = platform::TrimSpace(entry->waitPath());
    if (!path.empty()) ::unlink(path.c_str());
  }
}

}  // namespace quarn::bash
