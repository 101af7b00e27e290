#pragma once

// What a compaction re-attaches after its summary besides the listings: the
// files the model read last, the plan file and plan mode, the task list and
// the state of background agents. Each is a group of tagged message payloads
// in the compaction state, rebuilt before every compaction.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/state.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kFileRestoreGroup = "post_compact_file_restore";
inline constexpr std::string_view kPlanFileReferenceGroup = "plan_file_reference";
inline constexpr std::string_view kPlanModeGroup = "plan_mode";
inline constexpr std::string_view kTaskListGroup = "task_list";
inline constexpr std::string_view kTaskStatusGroup = "task_status";

inline constexpr size_t kMaxRestoredFiles = 5;
inline constexpr int64_t kRestoredFileTokenLimit = 5000;
inline constexpr int64_t kRestoredFilesTokenBudget = 50000;
// A file is binary when a zero byte is among its first this many bytes.
inline constexpr size_t kBinaryProbeBytes = 8000;
inline constexpr std::string_view kCompactFileTruncationNote =
    "\n\n[... file content truncated for compaction; use Read on the file path if you need the full text]";

// Deep copies of the messages' raw objects tagged with the trimmed group
// name; a message without a raw object is left out.
std::vector<jsonvalue::Object> compactRawMessages(std::string_view group,
                                                  const std::vector<protocol::ReceivedMessage>& messages);

struct PostCompactFileCandidate {
  std::string DisplayPath;  // as recorded, trimmed
  int64_t MTime = 0;        // the value recorded with it
  std::string ReadPath;     // the resolved path that is read
};

// Trimmed, "~" expanded, a relative path joined to |projectRoot| (the
// process's working directory when that is blank), cleaned.
std::string resolveCompactReadFilePath(std::string_view path, std::string_view projectRoot);
// The absolute, cleaned form of the trimmed path; "" for a blank one.
std::string compactFilePathKey(std::string_view path);
// One candidate per distinct file that is not excluded, largest time first
// (equal times by resolved path), at most five.
std::vector<PostCompactFileCandidate> selectedPostCompactFileCandidates(
    const context::ReadFileState& readFiles, const std::set<std::string, std::less<>>& excludedKeys,
    std::string_view projectRoot);

// Without a leading byte-order mark, "\r\n" and lone "\r" as "\n".
std::string normalizeCompactFileContent(std::string_view text);
// 0 for an empty text, else the pieces between line feeds.
int64_t compactFileLineCount(std::string_view text);
bool compactFileLooksBinary(std::string_view head);
// (trimmed length + 3) / 4.
int64_t estimateCompactTextTokens(std::string_view text);
// (length of the list's trimmed JSON text + 3) / 4; 0 when it cannot be written.
int64_t estimateCompactPayloadTokens(const std::vector<jsonvalue::Object>& payloads);
// The text cut to about |tokenLimit| tokens at a line break, with the note.
platform::TruncatedText truncateCompactFileContent(std::string_view text, int64_t tokenLimit);

// What the bounded reader keeps of a restored file: the normalised text up to
// the point a cut could need (the whole text when it is short), the line
// count of the whole text and whether its trimmed form is over the cut's
// token limit. Nothing for a file that is not regular, cannot be read or is
// binary, so a large log or a named pipe never fills memory or blocks.
struct CompactFileText {
  std::string Text;
  bool Whole = true;  // Text is the whole normalised content
  int64_t TotalLines = 0;
  bool OverLimit = false;  // meaningful when !Whole
};
std::optional<CompactFileText> readCompactFileText(std::string_view path);

// The "file" attachment of a restored file; nothing when the file gives no
// text to restore.
std::optional<protocol::AttachmentMessage> readFileCompactAttachment(const PostCompactFileCandidate& candidate);
std::vector<jsonvalue::Object> buildSingleReadFileCompactMessages(std::string_view sessionID,
                                                                  const PostCompactFileCandidate& candidate);
// The candidates' payloads in order while they fit the group's budget.
std::vector<jsonvalue::Object> buildReadFileCompactMessages(std::string_view sessionID,
                                                            const std::vector<PostCompactFileCandidate>& candidates);

// <configDir>/plans/<slug>.md for a usable slug; "" for a blank one, one with
// a slash or a backslash, "." and "..".
std::string planPathForSlug(std::string_view configDir, const std::optional<std::string>& slug);
std::vector<jsonvalue::Object> buildPlanFileReferenceCompactMessages(std::string_view sessionID,
                                                                     std::string_view planPath);
std::vector<jsonvalue::Object> buildPlanModeCompactMessages(std::string_view sessionID, bool active,
                                                            std::string_view planPath);

// One "task_reminder" attachment of the task-list items among |tasks|;
// nothing without one.
std::vector<jsonvalue::Object> buildTaskListCompactMessages(std::string_view sessionID,
                                                            const std::vector<jsonvalue::Object>& tasks);
// Local agents that started and are neither retrieved nor notified, earliest
// first, each with an id.
std::vector<jsonvalue::Object> selectedAsyncAgentCompactTasks(const std::vector<jsonvalue::Object>& tasks);
std::vector<jsonvalue::Object> buildAsyncAgentCompactMessages(std::string_view sessionID,
                                                              const std::vector<jsonvalue::Object>& tasks);

}  // namespace quarn::runtime
