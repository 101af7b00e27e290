/*
 * Renders memory attachments as plain text, one function for a single nested file and one for a
 * list of recalled memories. Both trim their fields and leave out a memory that lacks content or
 * anything to name it by.
 */
#include "agent/query/memory.h"

#include "memory/memdir/memdir.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

std::string NestedMemory(const protocol::AttachmentMessage& attachment) {
  const jsonvalue::Object memory = jsonvalue::MapValue(
      jsonvalue::FirstNonNil(attachment.Content, attachment.Additional.Get("content")));
  const std::string path = jsonvalue::TrimmedStringValue(memory.Get("path"));
  const std::string content = jsonvalue::TrimmedStringValue(memory.Get("content"));
  if (path.empty() || content.empty()) return "";
  return "Contents of " + path + ":\n\n" + content;
}

std::vector<std::string> RelevantMemories(const protocol::AttachmentMessage& attachment) {
  // Here the additional member is tried before Content, the reverse of NestedMemory.
  const jsonvalue::Value list =
      jsonvalue::FirstNonNil(attachment.Additional.Get("memories"), attachment.Content);
  std::vector<std::string> out;
  for (const auto& item : jsonvalue::SliceValue(list)) {
    const jsonvalue::Object memory = jsonvalue::MapValue(item);
    std::string header = jsonvalue::TrimmedStringValue(memory.Get("header"));
    const std::string path = jsonvalue::TrimmedStringValue(memory.Get("path"));
    // A header sent with the memory is used as it is. Otherwise one is built from the path, with
    // the modification time only if that is positive: path "a.md" with mtimeMs 0 gives just
    // "a.md".
    if (header.empty() && !path.empty()) {
      const auto modified = jsonvalue::Int64Value(
          jsonvalue::FirstNonNil(memory.Get("mtimeMs"), memory.Get("mtime_ms")));
      header = modified && *modified > 0 ? memdir::MemoryHeader(path, *modified) : path;
    }
    const std::string content = jsonvalue::TrimmedStringValue(memory.Get("content"));
    if (header.empty() || content.empty()) continue;
    out.push_back(header + "\n\n" + content);
  }
  return out;
}

}  // namespace quarn::query
