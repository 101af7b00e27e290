/*
 * Rebuilds a session's record of file contents it has seen from the messages of an earlier
 * conversation. One pass over the assistant messages files the tool calls by ID; a second over the
 * user messages matches each successful result to its call and hands path, text and time to the
 * runtime's read state. Reads and writes take their text from the conversation and their time from
 * the result's message, while edits take both from the file on disk. The helpers normalize names,
 * paths, texts and times for these passes, and report what they cannot use as empty, nullopt or 0,
 * which the passes skip.
 */
#include <sys/stat.h>

#include <map>

#include "agent/runtime/accessors.h"
#include "agent/runtime/resume.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/read_state.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kFileUnchanged = "File unchanged since last read.";
constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

struct RestoredWriteToolData {
  std::string Content;
  std::string Path;
};

// An empty string is a value here, not an absence: a write of an empty file must still be
// restored, so only a value that is not a string gives nullopt.
std::optional<std::string> stringAt(const jsonvalue::Object& object, std::string_view key) {
  const jsonvalue::Value& v = object.Get(key);
  if (!v.IsString()) return std::nullopt;
  return std::string(v.AsString());
}

std::string withoutReadDecorations(std::string_view text) {
  std::string bare = SystemReminderRegex().ReplaceAllLiteral(text, "");
  std::string out;
  out.reserve(bare.size());
  size_t start = 0;
  while (true) {
    size_t end = bare.find('\n', start);
    // With no newline left, npos as the count takes the rest. For "a\nb" the loop takes "a" (start
    // 0, end 1), then "b" (start 2, end npos), and breaks before adding a newline the text did not
    // have.
    std::string_view line = std::string_view(bare).substr(start, end == std::string::npos ? end : end - start);
    std::vector<std::string> match = NumberedLineRegex().FindStringSubmatch(line);
    if (match.size() > 1) {
      out += match[1];
    } else {
      out += line;
    }
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return platform::TrimSpace(out);
}

}  // namespace

// Folds case, outer blanks and the "file" prefix, so " FileEdit" gives "edit". Any other tool
// gives an empty string, on which the caller skips the call.
std::string restoredFileToolName(std::string_view name) {
  std::string lower = platform::ToLower(platform::TrimSpace(name));
  if (lower == "edit" || lower == "fileedit") return "edit";
  if (lower == "read" || lower == "fileread") return "read";
  if (lower == "write" || lower == "filewrite") return "write";
  return {};
}

// The first key with a non-blank value wins, in the order listed.
std::string restoredToolInputPath(const jsonvalue::Object& input) {
  for (std::string_view key : {"file_path", "path", "file"}) {
    std::string path = jsonvalue::TrimmedStringValue(input.Get(key));
    if (!path.empty()) return path;
  }
  return {};
}

std::optional<std::string> restoredStructuredReadContent(const jsonvalue::Object& raw) {
  jsonvalue::Object structured = jsonvalue::MapValue(raw.Get("structured_output"));
  return stringAt(jsonvalue::MapValue(structured.Get("file")), "content");
}

// A write's result holds its text directly under "structured_output"; a read's holds it one level
// deeper, under "file".
std::optional<std::string> restoredStructuredContent(const jsonvalue::Object& raw) {
  return stringAt(jsonvalue::MapValue(raw.Get("structured_output")), "content");
}

// Structured content is returned untouched; only the plain text shown to the model needs its
// reminders and line numbers stripped.
std::optional<std::string> restoredReadToolContent(const protocol::ToolResultBlock& block) {
  if (auto structured = restoredStructuredReadContent(block.RawPayload())) return structured;
  std::optional<std::string> text = block.ContentString();
  if (!text) return std::nullopt;
  // Such a result carries no file text.
  if (platform::TrimSpaceView(*text).starts_with(kFileUnchanged)) return std::nullopt;
  return withoutReadDecorations(*text);
}

// 0 stands for a blank or unparsable time; reads and writes are restored only with a time above
// it.
int64_t restoredMessageTimestampMs(std::string_view timestamp) {
  std::string text = platform::TrimSpace(timestamp);
  if (text.empty()) return 0;
  auto parsed = platform::ParseRFC3339(text);
  return parsed ? parsed->UnixMilli() : 0;
}

std::optional<RestoredDiskText> restoredDiskText(std::string_view path, std::string_view projectRoot) {
  std::string full(path);
  if (!full.starts_with('/') && !platform::IsBlank(projectRoot)) {
    full = platform::Join(projectRoot, full);
  }
  full = platform::Clean(full);
  struct stat st {};
  // The time is taken before the text: if the file changes between the two calls, the older time
  // is the one recorded.
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  auto data = platform::ReadRegularFile(full, tool::kMaxReadStateFileBytes);
  if (!data) return std::nullopt;
  std::string text = std::move(*data);
  if (text.starts_with(kUTF8BOM)) text.erase(0, kUTF8BOM.size());
  std::string normalized;
  normalized.reserve(text.size());
  // Turns "a\r\nb" into "a\nb"; a lone carriage return, even as the last byte, stays.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  text = std::move(normalized);
  // Widened before multiplying; 5 s and 250000000 ns give 5250.
  int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return RestoredDiskText{.Text = std::move(text), .ModifiedMs = modified};
}

void RestoreToolReadStateFromMessages(executor::Runtime* tools, context::MessageView messages,
                                      std::string_view projectRoot) {
  if (tools == nullptr || messages.empty()) return;
  std::map<std::string, std::string, std::less<>> readPaths;
  std::map<std::string, std::string, std::less<>> editPaths;
  std::map<std::string, RestoredWriteToolData, std::less<>> writes;
  for (const auto& message : messages) {
    if (message.Type != protocol::kMessageAssistant) continue;
    const auto* assistant = message.Assistant();
    if (assistant == nullptr) continue;
    for (const auto& block : assistant->Message.Content) {
      const auto* use = block.Get<protocol::ToolUseBlock>();
      if (use == nullptr) continue;
      std::string id = platform::TrimSpace(use->ID);
      if (id.empty()) continue;
      // Only the file tools' inputs are read.
      std::string kind = restoredFileToolName(use->Name);
      if (kind.empty()) continue;
      jsonvalue::Object input = use->InputMap();
      std::string path = restoredToolInputPath(input);
      if (path.empty()) continue;
      if (kind == "edit") {
        // Should an ID occur twice, the later call's input replaces the earlier one.
        editPaths.insert_or_assign(id, path);
      } else if (kind == "read") {
        // A partial read, whatever the values, says nothing of the whole file.
        if (input.Has("offset") || input.Has("limit")) continue;
        readPaths.insert_or_assign(id, path);
      } else if (kind == "write") {
        if (auto content = stringAt(input, "content")) {
          writes.insert_or_assign(id, RestoredWriteToolData{.Content = std::move(*content), .Path = path});
        }
      }
    }
  }
  for (const auto& message : messages) {
    if (message.Type != protocol::kMessageUser) continue;
    const auto* user = message.User();
    if (user == nullptr) continue;
    int64_t timeMs = restoredMessageTimestampMs(user->Timestamp);
    for (const auto& block : user->Message.Content) {
      const auto* result = block.Get<protocol::ToolResultBlock>();
      if (result == nullptr) continue;
      std::string id = platform::TrimSpace(result->ToolUseID);
      if (id.empty() || result->IsError) continue;
      auto read = readPaths.find(id);
      auto write = writes.find(id);
      if (read != readPaths.end() && timeMs > 0) {
        if (auto text = restoredReadToolContent(*result)) {
          tools->readFiles().RestoreReadFileState(read->second, *text, timeMs);
        }
      } else if (write != writes.end() && timeMs > 0) {
        // The content the result reports goes before what the call asked to write, which serves
        // only when the result has none.
        std::string text = restoredStructuredContent(result->RawPayload()).value_or(write->second.Content);
        tools->readFiles().RestoreReadFileState(write->second.Path, text, timeMs);
      } else if (auto edit = editPaths.find(id); edit != editPaths.end()) {
        // An edit's call was kept only as a path, so the whole text must come from disk, as it is
        // now rather than just after that edit. No message time is needed, since the file's own is
        // used. The path is recorded as the call gave it, not joined to the root.
        if (auto disk = restoredDiskText(edit->second, projectRoot)) {
          tools->readFiles().RestoreReadFileState(edit->second, disk->Text, disk->ModifiedMs);
        }
      }
    }
  }
}

}  // namespace quarn::runtime
