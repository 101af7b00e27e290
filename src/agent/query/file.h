#pragma once

// File, directory and IDE attachments: a file as an imitated Read call and
// its result, a directory as an imitated "ls", and the short file notes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"

namespace quarn::query {

inline constexpr int kMaxTextFileLinesShown = 2000;
inline constexpr int64_t kMaxInlineTextFileBytes = 262144;
inline constexpr int64_t kMaxInlineTextFileTokens = 25000;
inline constexpr size_t kMaxIDESelectionBytes = 2000;

// A content for a meta user message and whether to wrap it in reminder tags.
struct MetaUserSpec {
  jsonvalue::Value Content;
  bool Wrap = true;
};

// The Read call, its result and the truncation note for a "file" attachment:
// 0 to 3 meta user messages.
std::vector<protocol::ReceivedMessage> BuildFileAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);
// The "ls" call and its listing for a "directory" attachment: 0 or 2 messages.
std::vector<protocol::ReceivedMessage> BuildDirectoryAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);

// The notes: "" when there is nothing to attach.
std::string EditedTextFile(const protocol::AttachmentMessage& attachment);
std::string CompactFileReference(const protocol::AttachmentMessage& attachment);
std::string PDFReference(const protocol::AttachmentMessage& attachment);
std::string OpenedFileInIDE(const protocol::AttachmentMessage& attachment);
std::string SelectedLinesInIDE(const protocol::AttachmentMessage& attachment);
std::string Diagnostics(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
