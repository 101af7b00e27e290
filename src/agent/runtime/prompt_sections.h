#pragma once

// The facts behind the system prompt's environment and git sections, and
// the switches of automatic memory: plain functions of their inputs, the
// external `git` commands each under a time limit.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "platform/time/time.h"

namespace quarn::runtime {

inline constexpr std::string_view kPromptGitStatusTruncationNote =
    "\n... (truncated because it exceeds 2k characters. If you need more information, run \"git "
    "status\" using BashTool)";
inline constexpr size_t kPromptGitStatusLimit = 2000;
// The recent commits: each line cut to its first 200 characters and "…",
// the whole to the lines that fit in 4000 bytes and a note, whether the
// files or git gave them.
inline constexpr size_t kPromptGitLogLineLimit = 200;
inline constexpr size_t kPromptGitLogLimit = 4000;
inline constexpr std::string_view kPromptGitLogTruncationNote =
    "\n... (truncated because it exceeds 4k characters. If you need more information, run \"git "
    "log\" using BashTool)";

// The time a prompt's `git` may take before it is killed.
platform::Duration promptCommandTimeout();
// For tests: a shorter limit; zero restores the default.
void setPromptCommandTimeoutForTesting(platform::Duration limit);

// The built-in instructions of the default system prompt.
std::string_view builtinSystemPrompt();
// The parts that are not blank, each kept exactly as it is.
std::vector<std::string_view> nonEmptyPromptSectionsPreserve(std::initializer_list<std::string_view> parts);

std::string knowledgeCutoffForModel(std::string_view model);
std::string promptShellLine(const env::Map& environment);
// The kernel's name and release as `uname -sr` prints them.
std::string promptOSVersion();
std::string promptCleanDirectory(std::string_view path);
std::string promptDirectoryKey(std::string_view path);

bool isGitRepository(std::string_view dir);

// While one lives on a thread, isGitRepository asks git at most once per
// directory there: the sections of one prompt build share the answer, and
// the next build asks again.
class GitRepositoryMemo {
 public:
  GitRepositoryMemo();
  ~GitRepositoryMemo();
  GitRepositoryMemo(const GitRepositoryMemo&) = delete;
  GitRepositoryMemo& operator=(const GitRepositoryMemo&) = delete;
  // An answer found elsewhere for this build.
  void Remember(std::string_view dir, bool answer) { answers_.insert_or_assign(std::string(dir), answer); }

 private:
  friend bool isGitRepository(std::string_view dir);
  static thread_local GitRepositoryMemo* current_;
  GitRepositoryMemo* previous_;
  std::map<std::string, bool, std::less<>> answers_;
};
// The trimmed standard output of `git -C <dir> <args>`; empty on a failed
// start, a non-zero exit or when the time limit ends it.
std::string gitOutput(std::string_view dir, std::initializer_list<std::string_view> args);
std::string gitMainBranch(std::string_view dir);
// The system prompt's git section for |dir|; a status line that names a path
// |hidden| holds (one a Read rule denies) is left out.
std::string gitStatusPrompt(std::string_view dir, const std::function<bool(const std::string&)>& hidden = nullptr);

std::string normalizeAutoMemoryMode(std::string_view mode);
bool autoMemoryModeDisabled(const env::Map& environment);
bool autoMemoryRemoteStoreUnavailable(const env::Map& environment);
// Whether "QUARN_DISABLE_AUTO_MEMORY" turns auto memory on; it decides
// (not nullopt) when true or defined false.
std::optional<bool> autoMemoryEnvOverride(const env::Map& environment);

// The one-million-context variant ("[1m]") of a skill's model.
bool hasOneMillionContext(std::string_view model);
bool skillModelSupportsOneMillionContext(std::string_view model);
// The skill's model, with "[1m]" appended when the session runs the variant
// and the skill's model has one.
std::string resolveSkillModelOverride(std::string_view skillModel, std::string_view currentModel);

}  // namespace quarn::runtime
