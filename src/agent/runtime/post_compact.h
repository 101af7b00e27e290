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

struct PostCompactFileCandidate {
  std::string DisplayPath;  // as recorded, trimmed
  int64_t MTime = 0;        // the value recorded with it
  std::string ReadPath;     // the resolved path that is read
};

// Without a leading byte-order mark, "\r\n" and lone "\r" as "\n".
std::string normalizeCompactFileContent(std::string_view text);
// 0 for an empty text, else the pieces between line feeds.
int64_t compactFileLineCount(std::string_view text);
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

// The restore group's payloads of one file; none when it gives no text.
std::vector<jsonvalue::Object> buildSingleReadFileCompactMessages(std::string_view sessionID,
                                                                  const PostCompactFileCandidate& candidate);

}  // namespace quarn::runtime
