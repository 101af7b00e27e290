/*
 * Pulls file paths and a modification time out of one attachment, choosing the keys to read by the
 * attachment's type. The extractors keep no state and read the same two places, the loose keys in
 * Additional and the typed Content. Paths pass through one helper that trims them and drops blanks
 * and repeats, so the order of the lookups is the order of the result. A type without a rule of
 * its own gives no memory paths, and at most its "filename" as a read path.
 */
#include "agent/query/loop/attachment_state.h"

#include <algorithm>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::loop {

namespace {

constexpr std::string_view kReadTimeKeys[] = {"mtime", "mTime", "modifiedTime", "modified_time"};

// The comparison is made after trimming, so " a.txt" and "a.txt" count as one path, and the first
// find keeps its place.
void appendDistinctPath(std::vector<std::string>& paths, std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty() || std::find(paths.begin(), paths.end(), trimmed) != paths.end()) return;
  paths.push_back(std::move(trimmed));
}

bool readsNamedPath(std::string_view type) {
  return type == "pdf_reference" || type == "edited_text_file" || type == "opened_file_in_ide" ||
         type == "selected_lines_in_ide" || type == "compact_file_reference";
}

// The order of kReadTimeKeys decides which value wins. A key whose value is not a strict integer
// is passed over and the next spelling is tried.
std::optional<int64_t> firstReadTimeOf(const jsonvalue::Object& object) {
  for (std::string_view key : kReadTimeKeys) {
    if (auto n = jsonvalue::IntValueStrict(object.Get(key))) return n;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> extractAttachmentReadPaths(const protocol::AttachmentMessage& attachment) {
  std::vector<std::string> paths;
  const jsonvalue::Object& keys = attachment.Additional;
  // Read for every type before the type's own keys, so a "filename" comes first in the result.
  appendDistinctPath(paths, jsonvalue::TrimmedStringValue(keys.Get("filename")));
  if (attachment.Type == "file") {
    const jsonvalue::Object content = jsonvalue::MapValue(attachment.Content);
    appendDistinctPath(paths, jsonvalue::TrimmedStringValue(
                                  jsonvalue::MapValue(content.Get("file")).Get("filePath")));
  } else if (readsNamedPath(attachment.Type)) {
    appendDistinctPath(paths, jsonvalue::FirstNonEmptyTrimmedString(keys.Get("path"), keys.Get("file_path")));
  } else if (attachment.Type == "plan_file_reference") {
    appendDistinctPath(paths, jsonvalue::TrimmedStringValue(keys.Get("plan_file_path")));
  }
  return paths;
}

int64_t extractAttachmentReadMTime(const protocol::AttachmentMessage& attachment,
                                   std::string_view path) {
  // The path is just a gate here: a blank one gives 0, but the time found is not matched against
  // it.
  if (platform::IsBlank(path)) return 0;
  if (auto n = firstReadTimeOf(attachment.Additional)) return *n;
  if (attachment.Type == "file") {
    const jsonvalue::Object file =
        jsonvalue::MapValue(jsonvalue::MapValue(attachment.Content).Get("file"));
    if (auto n = firstReadTimeOf(file)) return *n;
  }
  return 0;
}

std::vector<std::string> extractAttachmentMemoryPaths(const protocol::AttachmentMessage& attachment) {
  std::vector<std::string> paths;
  const jsonvalue::Object& keys = attachment.Additional;
  if (attachment.Type == "nested_memory") {
    appendDistinctPath(paths, jsonvalue::FirstNonEmptyTrimmedString(
                                  jsonvalue::MapValue(attachment.Content).Get("path"), keys.Get("path")));
  } else if (attachment.Type == "relevant_memories") {
    const jsonvalue::Value list = jsonvalue::FirstNonNil(keys.Get("memories"), attachment.Content);
    for (const auto& item : jsonvalue::SliceValue(list)) {
      const jsonvalue::Object memory = jsonvalue::MapValue(item);
      // The header's path goes in ahead of the "path" key. When both name the same file, the
      // second call adds nothing.
      appendDistinctPath(paths, extractMemoryPathFromHeader(jsonvalue::StringValue(memory.Get("header"))));
      appendDistinctPath(paths, jsonvalue::TrimmedStringValue(memory.Get("path")));
    }
  }
  return paths;
}

std::string extractMemoryPathFromHeader(std::string_view header) {
  constexpr std::string_view kPathMarker = "path=\"";
  header = platform::TrimSpaceView(header);
  const size_t start = header.find(kPathMarker);
  if (start == std::string_view::npos) return "";
  const size_t from = start + kPathMarker.size();
  const size_t end = header.find('"', from);
  // For the header `x path="/a/b.md" y` the text between the quotes gives "/a/b.md". Without the
  // closing quote the result is empty rather than the rest of the header.
  if (end == std::string_view::npos) return "";
  return platform::TrimSpace(header.substr(from, end - from));
}

}  // namespace quarn::loop
