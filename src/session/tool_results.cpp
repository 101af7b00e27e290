/*
 * Turns the result of a tool call into bytes and stores them as one file below an artifacts
 * directory. encodeToolResultContent runs first and chooses between plain text and JSON.
 * writeToolResultFile takes its output, makes the directory, derives a file name from the tool use
 * id and returns the path written.
 */
#include <algorithm>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/internal.h"

namespace quarn::session {
namespace {

constexpr size_t kMaxToolResultName = 120;

// A rune of several bytes is refused outright, so the caller's cast back to char loses nothing.
bool keptInName(char32_t c, size_t size) {
  if (size != 1) return false;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

// A string is kept as its raw text without quotes; another value becomes indented JSON, and the
// flag later picks the file extension.
platform::Result<EncodedToolResult> encodeToolResultContent(const jsonvalue::Value& content) {
  if (content.IsString()) return EncodedToolResult{std::string(content.AsString()), false};
  auto encoded = jsonvalue::Encode(content, jsonvalue::WriteOptions{.EscapeHTML = true, .Indent = "  "});
  if (!encoded) {
    return platform::Fail(platform::Error::Wrap("session: marshal tool result content failed: ", encoded.error()));
  }
  return EncodedToolResult{std::move(*encoded), true};
}

// Each rune outside the kept set becomes one '-', then dots and dashes are stripped at both ends:
// "../a b" gives "..-a-b", then "a-b".
std::string sanitizeToolResultFileName(std::string_view toolUseID) {
  std::string id = platform::TrimSpace(toolUseID);
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(id, i, &size);
    out.push_back(keptInName(r, size) ? static_cast<char>(r) : '-');
    // At least one byte is stepped over, so a decoded size of 0 cannot stall the loop.
    i += std::max<size_t>(size, 1);
  }
  size_t first = out.find_first_not_of(".-");
  // An empty id, or one that leaves just dots and dashes, still needs a file name.
  if (first == std::string::npos) return "tool-result";
  size_t last = out.find_last_not_of(".-");
  out = out.substr(first, last - first + 1);
  if (out.size() > kMaxToolResultName) out.resize(kMaxToolResultName);
  return out;
}

platform::Result<std::string> writeToolResultFile(const std::string& artifactsDir, std::string_view toolUseID,
                                                  const EncodedToolResult& content) {
  const std::string dir = platform::Join(artifactsDir, kToolResultsDir);
  if (auto made = platform::MkdirAll(dir, filesystem::PrivateDirectoryMode()); !made) {
    return platform::Fail(platform::Error::Wrap("session: create tool result directory failed: ", made.error()));
  }
  const std::string path =
      platform::Join(dir, sanitizeToolResultFileName(toolUseID) + (content.IsJSON ? ".json" : ".txt"));
  // Replaced whole, so a reader never sees half of a result.
  if (auto written = platform::WriteFileAtomic(path, content.Bytes, filesystem::PrivateFileMode()); !written) {
    return platform::Fail(platform::Error::Wrap("session: write tool result content failed: ", written.error()));
  }
  return path;
}

}  // namespace quarn::session
