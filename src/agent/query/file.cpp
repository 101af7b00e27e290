/*
 * Turns file, directory, PDF, IDE and diagnostic attachments into text or user messages for the
 * model. For a file, BuildFileAttachmentMessages states a Read call,
 * formatFileAttachmentResultContent picks the result by the content's type, and
 * collectMetaUserMessages builds the messages in that order. A text result passes a size test, a
 * line cut and line numbering in turn. The builders of a single note, such as EditedTextFile,
 * return an empty string when a field they need is missing. No file is opened here: the content
 * comes from the attachment.
 */
#include "agent/query/file.h"

#include "agent/query/format.h"
#include "agent/query/internal.h"
#include "agent/query/meta.h"
#include "agent/query/notebook.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "provider/token/token.h"

namespace quarn::query {

namespace {

constexpr std::string_view kReadResultHead = "Result of calling the Read tool:\n";
constexpr std::string_view kAttachedFileName = "the attached file";
constexpr std::string_view kFileUnchangedText =
    "File unchanged since last read. The content from the earlier Read tool_result in this "
    "conversation is still current — refer to that instead of re-reading.";

const jsonvalue::Value& attachmentKey(const protocol::AttachmentMessage& a, std::string_view key) {
  return a.Additional.Get(key);
}

std::string trimmedAttachmentKey(const protocol::AttachmentMessage& a, std::string_view key) {
  return jsonvalue::TrimmedStringValue(a.Additional.Get(key));
}

// A missing or non-integer value counts as 0, so callers that must tell missing from zero use
// IntValueStrict directly, as PDFReference does.
int64_t strictIntOrZero(const jsonvalue::Value& value) {
  return jsonvalue::IntValueStrict(value).value_or(0);
}

// The part of |name| from its last "." on, when no "/" follows that dot.
std::string_view fileTypeOfName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // In "src.d/Makefile" the last dot belongs to the directory, so there is no type; "src/a.cpp"
  // gives ".cpp", dot included.
  if (name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string nameOrAttachedFile(std::string_view name) {
  std::string_view trimmed = platform::TrimSpaceView(name);
  return std::string(trimmed.empty() ? kAttachedFileName : trimmed);
}

// A line or character number printed one higher without overflowing.
std::string oneBased(int64_t value) {
  // Adding 1 to a negative value cannot overflow. The rest is added as unsigned, because the
  // largest int64_t plus 1 does not fit the signed type.
  if (value < 0) return platform::FormatInt(value + 1);
  return platform::FormatUint(static_cast<uint64_t>(value) + 1);
}

std::string diagnosticFileBlock(const jsonvalue::Object& file) {
  const std::string uri = jsonvalue::TrimmedStringValue(file.Get("uri"));
  const jsonvalue::Value& list = file.Get("diagnostics");
  if (uri.empty() || list.IsAbsent()) return "";
  std::string name = uri;
  if (size_t slash = uri.rfind('/'); slash != std::string::npos && slash + 1 < uri.size()) {
    name = uri.substr(slash + 1);
  }
  std::string lines;
  for (const auto& item : jsonvalue::SliceValue(list)) {
    const jsonvalue::Object diagnostic = jsonvalue::MapValue(item);
    const std::string message = jsonvalue::TrimmedStringValue(diagnostic.Get("message"));
    // An entry without a message is skipped and the others still count. Missing severity, code or
    // source does not drop an entry.
    if (message.empty()) continue;
    const jsonvalue::Value& start = diagnostic.Get("range").Get("start");
    std::string severity = jsonvalue::TrimmedStringValue(diagnostic.Get("severity"));
    if (severity.empty()) severity = "Unknown";
    std::string line = "  [" + severity + "] [Line " + oneBased(strictIntOrZero(start.Get("line"))) +
                       ":" + oneBased(strictIntOrZero(start.Get("character"))) + "] " + message;
    if (std::string code = jsonvalue::TrimmedStringValue(diagnostic.Get("code")); !code.empty()) {
      line += " [" + code + "]";
    }
    if (std::string source = jsonvalue::TrimmedStringValue(diagnostic.Get("source"));
        !source.empty()) {
      line += " (" + source + ")";
    }
    // The newline goes before each line but the first, so the block has no trailing newline and
    // Diagnostics alone decides the spacing between files.
    if (!lines.empty()) lines.push_back('\n');
    lines += line;
  }
  if (lines.empty()) return "";
  return name + ":\n" + lines;
}

}  // namespace

std::string compactAttachmentJSON(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value, {.EscapeHTML = true});
  // A failed encoding becomes an empty object's text, so callers can put the result into a
  // sentence without a test.
  if (!text) return "{}";
  return std::move(*text);
}

std::vector<protocol::ReceivedMessage> collectMetaUserMessages(
    std::string_view sessionID, const std::vector<MetaUserSpec>& specs) {
  std::vector<protocol::ReceivedMessage> out;
  for (const auto& spec : specs) {
    // A spec for which no message is built is dropped, so the result can be shorter than the
    // specs; the order of the rest is kept.
    if (auto message = BuildUserMessage(sessionID, spec.Content, spec.Wrap, true, {})) {
      out.push_back(std::move(*message));
    }
  }
  return out;
}

// Yields up to three messages: the stated Read call, its result and a truncation note. Content
// that is empty or not an object, or a file without a path, yields none.
std::vector<protocol::ReceivedMessage> BuildFileAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment) {
  const jsonvalue::Object content = jsonvalue::MapValue(attachment.Content);
  if (content.empty()) return {};
  const jsonvalue::Object file = jsonvalue::MapValue(content.Get("file"));
  // The attachment's own filename wins over the one in the content, and the file's path is the
  // last resort.
  const std::string path = jsonvalue::FirstNonEmptyTrimmedString(
      attachmentKey(attachment, "filename"), content.Get("filename"), file.Get("filePath"));
  if (path.empty()) return {};
  std::vector<MetaUserSpec> specs;
  specs.push_back({jsonvalue::Value("Called the Read tool with the following input: " +
                                    compactAttachmentJSON(jsonvalue::Object{{"file_path", path}}))});
  // Without a result, for example for an image that lacks data, the message stating the call is
  // still sent.
  if (auto result = formatFileAttachmentResultContent(content, path)) {
    specs.push_back({std::move(*result)});
  }
  // This note follows the flag on the attachment. It is independent of the note
  // formatTextFileReadResult adds when it cuts the text itself, so both can appear.
  if (jsonvalue::BoolValueStrict(attachmentKey(attachment, "truncated"))) {
    specs.push_back({jsonvalue::Value(
        "Note: The file " + path + " was too large and has been truncated to the first " +
        platform::FormatInt(kMaxTextFileLinesShown) +
        " lines. Don't tell the user about this truncation. Use Read to read more of the file "
        "if you need.")});
  }
  return collectMetaUserMessages(sessionID, specs);
}

// Returns nullopt when the content has no type or an image has no usable data. Image and notebook
// results are block lists without the heading line; the other results are one string that starts
// with it.
std::optional<jsonvalue::Value> formatFileAttachmentResultContent(
    const jsonvalue::Object& content, std::string_view path) {
  const jsonvalue::Value& typeValue = content.Get("type");
  if (typeValue.IsAbsent()) return std::nullopt;
  const std::string type = jsonvalue::TrimmedStringValue(typeValue);
  const jsonvalue::Object file = jsonvalue::MapValue(content.Get("file"));
  std::string head(kReadResultHead);
  if (type == "text") return jsonvalue::Value(head + formatTextFileReadResult(file, path));
  if (type == "image") {
    jsonvalue::List blocks = buildImageAttachmentBlocks(file);
    if (blocks.empty()) return std::nullopt;
    return jsonvalue::Value(std::move(blocks));
  }
  const std::string filePath = jsonvalue::TrimmedStringValue(file.Get("filePath"));
  const std::string size = formatFileSize(strictIntOrZero(file.Get("originalSize")));
  if (type == "pdf") {
    return jsonvalue::Value(head + "PDF file read: " + filePath + " (" + size + ")");
  }
  if (type == "parts") {
    return jsonvalue::Value(head + "PDF pages extracted: " +
                            platform::FormatInt(strictIntOrZero(file.Get("count"))) +
                            " page(s) from " + filePath + " (" + size + ")");
  }
  if (type == "notebook") {
    jsonvalue::List blocks = buildNotebookAttachmentBlocks(file);
    // A notebook without blocks matches no later type and ends at the last line, which shows the
    // whole content as JSON, as an unknown type does.
    if (!blocks.empty()) return jsonvalue::Value(std::move(blocks));
  }
  if (type == "file_unchanged") return jsonvalue::Value(head + std::string(kFileUnchangedText));
  return jsonvalue::Value(head + compactAttachmentJSON(content));
}

std::string formatTextFileReadResult(const jsonvalue::Object& file, std::string_view path) {
  const jsonvalue::Value& contentValue = file.Get("content");
  // A string is taken untrimmed: dropping leading blank lines would shift the numbers
  // addLineNumbers prints.
  const std::string text =
      contentValue.IsString() ? std::string(contentValue.AsString()) : jsonvalue::StringValue(contentValue);
  const std::string name =
      jsonvalue::FirstNonEmptyTrimmedString(file.Get("filePath"), jsonvalue::Value(path));
  const int64_t startLine = strictIntOrZero(file.Get("startLine"));
  const int64_t totalLines = strictIntOrZero(file.Get("totalLines"));
  if (!text.empty()) {
    // The size test sees the whole text, before the line cut. A text over a limit is therefore
    // replaced by a reference and not shortened to its first lines.
    if (textFileReadIsTooLarge(text, name)) return largeTextFileReference(name, text, file);
    auto [kept, cut] = truncateTextFileContentLines(text, kMaxTextFileLinesShown);
    std::string numbered = addLineNumbers(kept, startLine > 0 ? startLine : 1);
    if (!cut) return numbered;
    return numbered + "\n\n" + textFileTruncationNote(name);
  }
  // With no text, totalLines tells two cases apart. Zero or missing means an empty file; a
  // startLine of 50 with totalLines 12 means the read began past the end, and both numbers go into
  // the warning.
  if (totalLines == 0) {
    return "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>";
  }
  return "<system-reminder>Warning: the file exists but is shorter than the provided offset (" +
         platform::FormatInt(startLine) + "). The file has " + platform::FormatInt(totalLines) +
         " lines.</system-reminder>";
}

// Either limit alone is enough. The byte count is tested first, which spares the token estimate
// for very long text, and the estimate depends on the extension of the name. Text exactly at a
// limit still goes inline.
bool textFileReadIsTooLarge(std::string_view text, std::string_view name) {
  if (static_cast<int64_t>(text.size()) > kMaxInlineTextFileBytes) return true;
  return token::RoughForFileType(text, fileTypeOfName(name)) > kMaxInlineTextFileTokens;
}

std::string largeTextFileReference(std::string_view name, std::string_view text,
                                   const jsonvalue::Object& file) {
  int64_t size = static_cast<int64_t>(text.size());
  // The text may be only a part of the file, so a larger originalSize is reported instead: 300000
  // bytes of text with an originalSize of 900000 give 900000. A smaller or missing one is ignored.
  if (auto original = jsonvalue::IntValueStrict(file.Get("originalSize")); original && *original > size) {
    size = *original;
  }
  // The estimate covers the text at hand only, even when the size shown is that of the whole file.
  const int64_t tokens = token::RoughForFileType(text, fileTypeOfName(name));
  return "File is too large to include inline: " + nameOrAttachedFile(name) + " (" +
         formatFileSize(size) + ", about " + platform::FormatInt(tokens) +
         " tokens). Use Read with offset and limit parameters to read specific portions of the "
         "file.";
}

// Keeps the first maxLines lines without the newline that ends the last of them, and tells whether
// it cut. With a limit of 2, "a\nb\nc" gives "a\nb" and true, while "a\nb" comes back whole with
// false.
platform::TruncatedText truncateTextFileContentLines(std::string_view text, int maxLines) {
  // A limit of zero or less keeps nothing, and counts as a cut only when the text was not blank.
  if (maxLines <= 0) return {"", !platform::IsBlank(text)};
  size_t pos = 0;
  for (int piece = 0; piece < maxLines; ++piece) {
    const size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) return {std::string(text), false};
    // Finding a newline at the end of the last allowed line is what counts as a cut, so "a\nb\n"
    // with a limit of 2 also reports true.
    if (piece + 1 == maxLines) return {std::string(text.substr(0, feed)), true};
    pos = feed + 1;
  }
  return {std::string(text), false};
}

std::string textFileTruncationNote(std::string_view name) {
  return "Note: The file " + nameOrAttachedFile(name) +
         " was too large and has been truncated to the first " +
         platform::FormatInt(kMaxTextFileLinesShown) +
         " lines. Use Read with offset and limit parameters to read more of the file if needed.";
}

// Puts a number and an arrow before each line, counting up from first. With first 9, "x\ny"
// becomes "     9→x\n    10→y". Text that ends in a newline gets one more numbered, empty line,
// and empty text gives a single numbered line.
std::string addLineNumbers(std::string_view text, int64_t first) {
  std::string out;
  out.reserve(text.size() + 16);
  int64_t number = first;
  size_t pos = 0;
  while (true) {
    const size_t feed = text.find('\n', pos);
    const std::string digits = platform::FormatInt(number++);
    // Numbers are padded on the left to six characters so that the arrows line up; a longer number
    // is printed in full.
    if (digits.size() < 6) out.append(6 - digits.size(), ' ');
    out += digits;
    out += "→";
    if (feed == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, feed - pos);
    out.push_back('\n');
    pos = feed + 1;
  }
}

// Returns a list with one image block, or an empty list when the data or its media type is
// missing. The caller takes the empty list to mean that there is no result.
jsonvalue::List buildImageAttachmentBlocks(const jsonvalue::Object& file) {
  jsonvalue::List out = jsonvalue::List::New();
  std::string data = jsonvalue::TrimmedStringValue(file.Get("base64"));
  std::string mime = jsonvalue::FirstNonEmptyTrimmedString(file.Get("type"), file.Get("media_type"));
  if (data.empty() || mime.empty()) return out;
  out.Append(jsonvalue::Object{{"type", "image"}, {"data", std::move(data)}, {"mime_type", std::move(mime)}});
  return out;
}

// Presents the attached listing as the result of an ls call in two messages, the call and its
// output. No command is run here, and a missing path or listing yields no messages.
std::vector<protocol::ReceivedMessage> BuildDirectoryAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment) {
  const std::string path = jsonvalue::FirstNonEmptyTrimmedString(
      attachmentKey(attachment, "path"), attachmentKey(attachment, "directory"),
      attachmentKey(attachment, "cwd"));
  // The attachment's content comes first, then its Stdout field, then the loose "stdout" key.
  const std::string listing = jsonvalue::FirstNonEmptyTrimmedString(
      attachment.Content, jsonvalue::Value(attachment.Stdout), attachmentKey(attachment, "stdout"));
  if (path.empty() || listing.empty()) return {};
  // The path is quoted in the command, where a space would split it into two arguments, but left
  // plain in the description.
  const jsonvalue::Object input{{"command", "ls " + shellQuote(path)},
                                {"description", "Lists files in " + path}};
  std::vector<MetaUserSpec> specs;
  specs.push_back({jsonvalue::Value("Called the Bash tool with the following input: " +
                                    compactAttachmentJSON(input))});
  specs.push_back({jsonvalue::Value("Result of calling the Bash tool:\n" + listing)});
  return collectMetaUserMessages(sessionID, specs);
}

std::string EditedTextFile(const protocol::AttachmentMessage& attachment) {
  const std::string name = trimmedAttachmentKey(attachment, "filename");
  // The snippet is inserted as given, so its line numbers must already be in it.
  const std::string snippet = trimmedAttachmentKey(attachment, "snippet");
  if (name.empty() || snippet.empty()) return "";
  return "Note: " + name +
         " was modified, either by the user or by a linter. This change was intentional, so make "
         "sure to take it into account as you proceed (ie. don't revert it unless the user asks "
         "you to). Don't tell the user this, since they are already aware. Here are the relevant "
         "changes (shown with line numbers):\n" +
         snippet;
}

std::string CompactFileReference(const protocol::AttachmentMessage& attachment) {
  const std::string name = trimmedAttachmentKey(attachment, "filename");
  if (name.empty()) return "";
  return "Note: " + name +
         " was read before the last conversation was summarized, but the contents are too large "
         "to include. Use the Read tool if you need to access it.";
}

std::string PDFReference(const protocol::AttachmentMessage& attachment) {
  const std::string name = trimmedAttachmentKey(attachment, "filename");
  const auto pages = jsonvalue::IntValueStrict(attachmentKey(attachment, "page_count"));
  const auto size = jsonvalue::IntValueStrict(attachmentKey(attachment, "file_size"));
  // The two numbers are tested for presence, not for value, so a count of 0 still produces the
  // note.
  if (name.empty() || !pages || !size) return "";
  return "PDF file: " + name + " (" + platform::FormatInt(*pages) + " pages, " +
         formatFileSize(*size) +
         "). This PDF is too large to read all at once. You MUST use the Read tool with the "
         "pages parameter to read specific page ranges (e.g., pages: \"1-5\"). Do NOT call Read "
         "without the pages parameter or it will fail. Start by reading the first few pages to "
         "understand the structure, then read more as needed. Maximum 20 pages per request.";
}

std::string OpenedFileInIDE(const protocol::AttachmentMessage& attachment) {
  const std::string name = trimmedAttachmentKey(attachment, "filename");
  if (name.empty()) return "";
  return "The user opened the file " + name +
         " in the IDE. This may or may not be related to the current task.";
}

std::string SelectedLinesInIDE(const protocol::AttachmentMessage& attachment) {
  const std::string name = trimmedAttachmentKey(attachment, "filename");
  const auto start = jsonvalue::IntValueStrict(attachmentKey(attachment, "line_start"));
  const auto end = jsonvalue::IntValueStrict(attachmentKey(attachment, "line_end"));
  // The attachment's content wins over its "content" key, and the chosen text is trimmed. A
  // selection of blanks alone therefore counts as missing.
  std::string text = jsonvalue::FirstNonEmptyTrimmedString(attachment.Content,
                                                           attachmentKey(attachment, "content"));
  if (name.empty() || !start || !end || text.empty()) return "";
  // The limit counts bytes of the selection itself; the marker is added after the cut and comes on
  // top of it.
  if (text.size() > kMaxIDESelectionBytes) {
    text.resize(kMaxIDESelectionBytes);
    text += "\n... (truncated)";
  }
  // The line numbers are printed as received, unlike those in diagnosticFileBlock, which are
  // raised by one.
  return "The user selected the lines " + platform::FormatInt(*start) + " to " +
         platform::FormatInt(*end) + " from " + name + ":\n" + text +
         "\n\nThis may or may not be related to the current task.";
}

std::string Diagnostics(const protocol::AttachmentMessage& attachment) {
  // The "files" key takes precedence over the attachment's content.
  const jsonvalue::Value files =
      jsonvalue::FirstNonNil(attachmentKey(attachment, "files"), attachment.Content);
  std::string blocks;
  for (const auto& item : jsonvalue::SliceValue(files)) {
    std::string block = diagnosticFileBlock(jsonvalue::MapValue(item));
    if (block.empty()) continue;
    // A blank line separates the files. The test on blocks, not on the item's position, keeps a
    // skipped first file from leaving a blank gap at the start.
    if (!blocks.empty()) blocks += "\n\n";
    blocks += block;
  }
  // When no file has a usable diagnostic, the surrounding tag is left out too.
  if (blocks.empty()) return "";
  return "<new-diagnostics>The following new diagnostic issues were detected:\n\n" + blocks +
         "</new-diagnostics>";
}

}  // namespace quarn::query
