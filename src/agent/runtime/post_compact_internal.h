#pragma once

// The re-attachment's own steps, for post_compact.cpp and its tests: the
// tagging of a group's messages, the choice and reading of the restored
// files, the token estimates, and the payloads of each group.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/state.h"
#include "agent/runtime/post_compact.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// The first of |keys| whose trimmed string value is not empty; "" when none.
std::string firstCompactString(const jsonvalue::Object& object, std::initializer_list<std::string_view> keys);
// Deep copies of the messages' raw objects tagged with the trimmed group
// name; a message without a raw object is left out.
std::vector<jsonvalue::Object> compactRawMessages(std::string_view group,
                                                  const std::vector<protocol::ReceivedMessage>& messages);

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

// A zero byte among the first kBinaryProbeBytes bytes of |head|.
bool compactFileLooksBinary(std::string_view head);
// (trimmed length + 3) / 4.
int64_t estimateCompactTextTokens(std::string_view text);
// (length of the list's trimmed JSON text + 3) / 4; 0 when it cannot be written.
int64_t estimateCompactPayloadTokens(const std::vector<jsonvalue::Object>& payloads);

// The bounded read of a restored file (CompactFileText).
std::optional<CompactFileText> readCompactFileText(std::string_view path);

// The "file" attachment of a restored file; nothing when the file gives no
// text to restore.
std::optional<protocol::AttachmentMessage> readFileCompactAttachment(const PostCompactFileCandidate& candidate);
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
