#pragma once

// Finding the sessions of a project: a listing newest first that reads only
// the two ends of each transcript, and the file of a given session id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::session {

// One listed session.
struct CatalogEntry {
  std::string AgentSetting;
  std::string SessionID;  // the file name without ".jsonl"
  std::string Summary;    // never blank
  int64_t LastModified = 0;  // ms since the epoch
  std::optional<int64_t> FileSize;
  std::string CustomTitle;
  std::string FirstPrompt;
  std::string GitBranch;
  std::string CWD;
  std::optional<int64_t> PRNumber;
  std::string PRRepository;
  std::string PRURL;
  std::string Tag;
  std::optional<int64_t> CreatedAt;  // ms since the epoch
};

struct SessionFileLocation {
  std::string Path;
  std::string ProjectDir;
  bool Found = false;
};

class Catalog {
 public:
  using WorktreeResolver = std::function<std::vector<std::string>(std::string_view directory)>;

  // Worktrees resolved by `git worktree list --porcelain`.
  explicit Catalog(std::string configDir);
  Catalog(std::string configDir, WorktreeResolver worktrees);

  // The sessions of |directory| and its git worktrees (of every project when
  // blank), newest first. A limit of 0 or less means all; the offset skips
  // that many listable sessions. One entry per session id.
  std::vector<CatalogEntry> List(std::string_view directory, int64_t limit, int64_t offset,
                                 std::optional<bool> includeWorktrees = std::nullopt) const;
  // The non-empty transcript of |sessionID| for |directory| (its project and
  // its worktrees' projects; every project when blank). The id is not checked.
  SessionFileLocation FindSessionFile(std::string_view sessionID, std::string_view directory) const;

  const std::string& ConfigDir() const { return configDir_; }

 private:
  std::vector<std::string> worktreePaths(std::string_view directory) const;

  std::string configDir_;
  WorktreeResolver worktrees_;
};

// The worktree paths `git worktree list --porcelain` gives for |directory|
// (the main one included), within 5 s; none on any failure.
std::vector<std::string> GitWorktreePaths(std::string_view directory);

// The id of the newest listed session of |cwd|; "" when there is none.
std::string LatestSessionID(std::string_view configDir, std::string_view cwd);

}  // namespace quarn::session
