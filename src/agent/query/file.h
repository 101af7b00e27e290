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

// The meta user messages of the specs that normalise to something, in order.
std::vector<protocol::ReceivedMessage> collectMetaUserMessages(
    std::string_view sessionID, const std::vector<MetaUserSpec>& specs);

// The Read call, its result and the truncation note for a "file" attachment:
// 0 to 3 meta user messages.
std::vector<protocol::ReceivedMessage> BuildFileAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);
// The "ls" call and its listing for a "directory" attachment: 0 or 2 messages.
std::vector<protocol::ReceivedMessage> BuildDirectoryAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);

// The result message's content for a Read result object; none when it has
// none.
std::optional<jsonvalue::Value> formatFileAttachmentResultContent(
    const jsonvalue::Object& content, std::string_view path);
std::string formatTextFileReadResult(const jsonvalue::Object& file, std::string_view path);
bool textFileReadIsTooLarge(std::string_view text, std::string_view name);
std::string largeTextFileReference(std::string_view name, std::string_view text,
                                   const jsonvalue::Object& file);
// The first |maxLines| pieces between line feeds and whether any were cut.
platform::TruncatedText truncateTextFileContentLines(std::string_view text, int maxLines);
std::string textFileTruncationNote(std::string_view name);
// Each line prefixed with its number right-aligned in six columns and "→".
std::string addLineNumbers(std::string_view text, int64_t first);
jsonvalue::List buildImageAttachmentBlocks(const jsonvalue::Object& file);

// The notes: "" when there is nothing to attach.
std::string EditedTextFile(const protocol::AttachmentMessage& attachment);
std::string CompactFileReference(const protocol::AttachmentMessage& attachment);
std::string PDFReference(const protocol::AttachmentMessage& attachment);
std::string OpenedFileInIDE(const protocol::AttachmentMessage& attachment);
std::string SelectedLinesInIDE(const protocol::AttachmentMessage& attachment);
std::string Diagnostics(const protocol::AttachmentMessage& attachment);

// Compact JSON with "<", ">" and "&" escaped; "{}" when it cannot be encoded.
std::string compactAttachmentJSON(const jsonvalue::Value& value);

}  // namespace quarn::query
