// Environment facts, git status and the automatic-memory switches of the
// system prompt.

#include "agent/runtime/prompt_sections.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr auto kDefaultPromptCommandTimeout = std::chrono::seconds(5);
std::atomic<int64_t> promptCommandTimeoutOverrideNs{0};

// The captured standard output of one prompt command; nullopt when it could
// not start, exited non-zero or ran past the limit (its group is killed).
std::optional<std::string> runPromptCommand(const platform::Context& ctx, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.args = std::move(args);
  cmd.timeout = promptCommandTimeout().ToChrono();
  cmd.kill_grace = std::chrono::milliseconds(0);
  cmd.wait_delay = std::chrono::milliseconds(100);
  cmd.kill_group_after_wait_delay = true;
  platform::RunOptions options;
  options.output_limit = 1 << 20;
  auto out = platform::Run(ctx, std::move(cmd), options);
  if (!out || !out->status.Exited() || !out->status.Success()) return std::nullopt;
  return std::move(out->std_out);
}

std::vector<std::string> gitCommand(std::string_view dir, std::initializer_list<std::string_view> args) {
  // A repository's own configuration must not make the prompt run a program.
  std::vector<std::string> cmd{"git", "-c", "core.fsmonitor=false", "-C", std::string(dir)};
  for (std::string_view a : args) cmd.emplace_back(a);
  return cmd;
}

bool processOrSessionTruthy(const env::Map& environment, std::string_view name) {
  return env::LookupTruthy(environment, name);
}

}  // namespace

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
  // Below a repository's top the answer is git's; the sections of one
  // prompt share it.
  GitRepositoryMemo* memo = GitRepositoryMemo::current;
  if (memo) {
    if (auto it = memo->answers_.find(dir); it != memo->answers_.end()) return it->second;
  }
  std::optional<std::string> out = runPromptCommand(platform::Context::Background(),
                                                     gitCommand(dir, {"rev-parse", "--is-inside-work-tree"}));
  const bool answer = out && platform::TrimSpace(*out) == "true";
  if (memo) memo->answers_.emplace(std::string(dir), answer);
  return answer;
}

thread_local GitRepositoryMemo* GitRepositoryMemo::current = nullptr;

GitRepositoryMemo::GitRepositoryMemo() : previous_(current) { current = this; }

GitRepositoryMemo::~GitRepositoryMemo() { current = previous_; }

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

std::string gitStatusPrompt(std::string_view dir) {
  // One limit for the whole section, so a hung git delays the turn once.
  platform::WithCancelResult limited =
      platform::WithTimeout(platform::Context::Background(), promptCommandTimeout().ToChrono());
  platform::ScopeExit release([&limited] { limited.cancel(); });
  const platform::Context& ctx = limited.ctx;
  // The facts do not depend on each other: their commands run side by side,
  // so the section waits for the slowest, not for their sum.
  auto inBackground = [&](auto fact) { return std::async(std::launch::async, fact); };
  auto branchFact = inBackground([&] { return gitOutputWithin(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"}); });
  auto mainBranchFact = inBackground([&] { return gitMainBranchWithin(ctx, dir); });
  auto userFact = inBackground([&] { return gitOutputWithin(ctx, dir, {"config", "user.name"}); });
  auto statusFact = inBackground([&] { return gitOutputWithin(ctx, dir, {"status", "--short"}); });
  std::string commits = gitOutputWithin(ctx, dir, {"log", "--oneline", "-5"});
  std::string branch = branchFact.get();
  if (branch.empty()) branch = "unknown";
  std::string mainBranch = mainBranchFact.get();
  std::string user = userFact.get();
  if (user.empty()) user = "unknown";
  std::string status = statusFact.get();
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

std::pair<bool, bool> autoMemoryEnvOverride(const env::Map& environment) {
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
  if (env::Truthy(value)) return {false, true};
  if (env::DefinedFalsy(value, defined)) return {true, true};
  return {false, false};
}

}  // namespace quarn::runtime
