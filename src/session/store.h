#pragma once

// The transcript store of a configuration directory: a stored session read
// back as a log, so that it can be resumed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::session {

// The parsed transcript of one session.
struct Log {
  std::string AgentName;
  std::string AgentSetting;
  jsonvalue::List ContentReplacements;
  std::vector<jsonvalue::Object> ContextCollapseCommits;
  jsonvalue::Object ContextCollapseSnapshot;
  std::string CustomTitle;
  std::vector<jsonvalue::Object> FileHistorySnapshots;  // along the conversation, oldest first
  std::string FirstPrompt;
  std::string FullPath;  // the transcript file read
  std::string GitBranch;
  std::string LeafUUID;
  int64_t MessageCount = 0;  // visible user and assistant messages
  std::vector<jsonvalue::Object> Messages;  // the conversation, root first
  std::string Mode;
  std::string PlanSlug;
  std::optional<int64_t> PRNumber;
  std::string PRRepository;
  std::string PRURL;
  std::string ProjectPath;
  std::string SessionID;
  std::vector<size_t> SkippedLines;  // 1-based numbers of lines that did not decode
  std::string Summary;
  std::string Tag;
};

// A new session made from an existing one.
struct ForkResult {
  std::string SessionID;
  std::string PlanSlug;  // empty when the source has no plan
};

// What a fork copies and where to: every text as given, trimmed by the fork.
struct ForkRequest {
  std::string_view SourceID;
  std::string_view CWD;       // the project looked in and written to; blank: the source's
  std::string_view UpToUUID;  // blank: the whole conversation
  std::string_view Title;     // blank: the source's, else its first prompt
  std::string_view TargetID;  // blank: a new id
};

// What a rewind of the files to a message's checkpoint changes (or, in a
// dry run, would change).
struct RewindResult {
  bool CanRewind = false;
  int64_t Deletions = 0;
  std::string Error;  // set when the message has no checkpoint
  std::vector<std::string> FilesChanged;  // sorted
  int64_t Insertions = 0;
};

struct RewindOutcome {
  RewindResult Result;
  bool Found = false;  // the session's log was found
};

class Store {
 public:
  virtual ~Store() = default;
  // The log of a valid session id whose transcript is found for |cwd|
  // (every project when blank); nullopt when the id is not valid, no
  // transcript exists or it holds no conversation.
  virtual platform::Result<std::optional<Log>> LoadLog(std::string_view sessionID,
                                                       std::string_view cwd) = 0;
  // A new session whose transcript copies the source's conversation (up to
  // and including the request's UpToUUID when given) with fresh uuids, each
  // entry linked back by "forkedFrom", the source's metadata and a unique
  // branch title. Forking again to the same TargetID returns the fork already there.
  virtual platform::Result<ForkResult> Fork(const ForkRequest& request);
  // Restores the files tracked by the session's checkpoints to their state
  // when |messageID| was sent (a file that no change since reached is left
  // alone); a dry run only counts. Files restored before a failing one stay
  // restored.
  virtual platform::Result<RewindOutcome> TryRewindFiles(std::string_view sessionID, std::string_view cwd,
                                                         std::string_view messageID, bool dryRun);
  // Appends a "custom-title" entry to the session's transcript.
  virtual platform::Result<void> Rename(std::string_view sessionID, std::string_view title,
                                        std::string_view directory);
};

std::shared_ptr<Store> NewStore(std::string_view configDir);

// Fails with "session: session <id> not found" when no transcript of
// |sessionID| is found for |cwd| (every project when blank): a resume must
// not quietly start a new conversation under the id.
platform::Result<void> RequireSessionTranscript(std::string_view configDir, std::string_view sessionID,
                                                std::string_view cwd);

// The plan text recorded in transcript entries; nullopt when none is found.
std::optional<std::string> RecoverPlanContentFromMessages(const std::vector<jsonvalue::Object>& entries);
std::optional<std::string> RecoverPlanContentFromLog(const std::optional<Log>& log);

// The content-replacement records of |sessionID| in the transcript file at
// |path|; empty when the file is missing, empty or unreadable.
jsonvalue::List LoadTranscriptContentReplacements(std::string_view path, std::string_view sessionID);

}  // namespace quarn::session
