#pragma once

// What the files of this module share beyond its public headers.

#include "agent/query/file.h"
#include "agent/query/format.h"
#include "agent/query/mcp.h"
#include "agent/query/meta.h"

namespace quarn::query {

// Three text blocks per text item, a "[Binary content: …]" block per blob,
// or a "<mcp-resource …>" text when there is nothing to show.
jsonvalue::Value formatMCPResourceAttachmentContent(const protocol::AttachmentMessage& attachment);

// CloneContentBlocks with the trimmed text of every non-blank text block
// ("type" "text" ignoring case) wrapped in system reminder tags, each block
// on its own.
jsonvalue::List wrapTextBlocksInSystemReminder(const jsonvalue::List& blocks);
// "<system-reminder>\n" + trimmed |text| + "\n</system-reminder>".
std::string wrapInSystemReminder(std::string_view text);

// |text| quoted for a POSIX shell when it holds a character the shell treats
// specially; "''" for the empty text. A quote inside becomes '"'"'.
std::string shellQuote(std::string_view text);
// One number as text: a strict integer grouped with "," (|grouped|) or plain,
// a native fraction as its shortest plain decimal, any other value as its
// trimmed text, "0" for nothing.
std::string numericAttachmentText(const jsonvalue::Value& value, bool grouped);
// The trimmed text of a string, or the non-empty trimmed "text" of a block
// list's objects joined with "\n"; "" for anything else.
std::string renderMessageContent(const jsonvalue::Value& value);

// The meta user messages of the specs that normalise to something, in order.
std::vector<protocol::ReceivedMessage> collectMetaUserMessages(
    std::string_view sessionID, const std::vector<MetaUserSpec>& specs);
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
// Compact JSON with "<", ">" and "&" escaped; "{}" when it cannot be encoded.
std::string compactAttachmentJSON(const jsonvalue::Value& value);

}  // namespace quarn::query
