/*
 * Loads a session log, one JSON object per line, into the tables and entry list of a
 * LoadedTranscript. Logs over a size limit take two passes on one descriptor: the first finds the
 * last plain compact boundary and keeps the metadata lines before it, the second starts at that
 * boundary. TranscriptLoader must get its lines in file order, because later metadata replaces
 * earlier and links through progress lines resolve only backwards. Finish then relinks and prunes
 * the entries as a whole. In the scan, cheap text checks come before a JSON decode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "session/entry.h"
#include "session/internal.h"

namespace quarn::session {
namespace {

using jsonvalue::Object;
using platform::TrimSpace;

// 5 MiB. The comparison is strict, so a log of exactly this size is still read whole.
constexpr int64_t kLargeTranscriptSize = 5242880;
// 1 MiB per read. It does not limit the length of a line: forEachLineFrom joins the parts of a
// longer one.
constexpr size_t kLineBuffer = 1 << 20;
// Line types that survive the cut at a boundary. They describe the session and not a turn of the
// conversation, so they must reach the loader even when the messages around them are skipped.
constexpr std::array<std::string_view, 7> kPreBoundaryTypes = {"agent-name", "agent-setting", "custom-title", "mode",
                                                               "pr-link",    "summary",       "tag"};

std::string text(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

// Bad JSON and JSON that is not an object both give a null Object, so callers need just the one
// IsNull test.
Object decodeObject(std::string_view line) {
  auto v = jsonvalue::DecodeStrict(line);
  if (!v || !v->IsObject()) return Object();
  return std::move(*v).AsObject();
}

// The first of the keys that is present and not null.
const jsonvalue::Value& firstPresent(const Object& o, std::string_view a, std::string_view b) {
  const jsonvalue::Value* v = o.Find(a);
  if (v != nullptr && v->IsPresent()) return *v;
  return o.Get(b);
}

// A blank session id means no filter. With a filter, an entry that has no id of its own is out of
// scope, as an empty string does not equal the filter.
bool entryOutOfScope(const Object& entry, std::string_view sessionID) {
  if (platform::IsBlank(sessionID)) return false;
  return jsonvalue::TrimmedStringValue(entry.Get("sessionId")) != sessionID;
}

// Empty for an entry out of scope, and also for an entry without an id when there is no filter.
// Callers must test for empty before using the result as a table key.
std::string scopedEntrySessionID(const Object& entry, std::string_view sessionID) {
  if (entryOutOfScope(entry, sessionID)) return {};
  return jsonvalue::TrimmedStringValue(entry.Get("sessionId"));
}

}  // namespace

// Read from the environment on each call. Case and surrounding space do not matter, so " TRUE "
// counts; unset, empty or "0" leaves the skip enabled.
bool precompactSkipDisabled() {
  const char* v = std::getenv("QUARN_DISABLE_PRECOMPACT_SKIP");
  if (v == nullptr) return false;
  std::string t = platform::ToLower(TrimSpace(v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

BoundaryLine compactBoundaryLine(std::string_view line) {
  // The plain substring test spares ordinary lines a decode. A hit proves nothing yet, since a
  // message may quote the word, so the type and subtype are checked on the decoded object.
  if (line.find("compact_boundary") == std::string_view::npos) return {false, false};
  Object o = decodeObject(platform::TrimSpaceView(line));
  if (o.IsNull() || jsonvalue::TrimmedStringValue(o.Get("type")) != "system" ||
      jsonvalue::TrimmedStringValue(o.Get("subtype")) != "compact_boundary") {
    return {false, false};
  }
  const jsonvalue::Value& metadata = firstPresent(o, "compactMetadata", "compact_metadata");
  if (!metadata.IsObject()) return {true, false};
  const jsonvalue::Value& segment = firstPresent(metadata.AsObject(), "preservedSegment", "preserved_segment");
  // An empty segment object counts as no preserved segment, which makes the boundary a plain one.
  return {true, segment.IsObject() && !segment.AsObject().empty()};
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves |at| past the JSON string that opens there; false when it is cut.
bool skipJSONString(std::string_view s, size_t& at) {
  for (size_t from = at + 1;;) {
    const size_t quote = s.find('"', from);
    if (quote == std::string_view::npos) return false;
    // A quote closes the string only if an even number of backslashes stands before it, as pairs
    // are escaped backslashes. In "a\"b" with at = 0, the quote at 3 has one backslash before it
    // and is passed over; the quote at 5 has none, so at becomes 6. The count stops at the first
    // character after the opening quote.
    size_t backslashes = 0;
    while (quote - backslashes > at + 1 && s[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      at = quote + 1;
      return true;
    }
    from = quote + 1;
  }
}

// Moves |at| past the JSON value that starts there, without reading it.
bool skipJSONValue(std::string_view s, size_t& at) {
  if (at >= s.size()) return false;
  if (s[at] == '"') return skipJSONString(s, at);
  // A number, true, false or null ends at a comma, a closing brace or space. A closing bracket is
  // not looked for, because this is called for the members of an object; arrays are handled by the
  // depth count below.
  if (s[at] != '{' && s[at] != '[') {
    while (at < s.size() && s[at] != ',' && s[at] != '}' && !isJSONSpace(s[at])) ++at;
    return true;
  }
  size_t depth = 0;
  while (at < s.size()) {
    const char c = s[at];
    // Strings are stepped over whole, so a brace inside one does not disturb the depth: in
    // {"a":"}"} the quoted brace is never counted.
    if (c == '"') {
      if (!skipJSONString(s, at)) return false;
      continue;
    }
    ++at;
    if (c == '{' || c == '[') ++depth;
    // The first character is an opener and the walk returns as soon as depth is back at zero, so
    // the unsigned count cannot wrap. Braces and brackets share one count; this finds an end and
    // does not validate.
    if ((c == '}' || c == ']') && --depth == 0) return true;
  }
  return false;
}

// The texts of the "type" members of the object |s| as they are written,
// found without decoding the line; nullopt when the walk cannot tell (an
// escape in a key or in a type, a form it does not follow), so that only
// a decode may say what the line holds.
std::optional<std::vector<std::string_view>> topLevelTypeTexts(std::string_view s) {
  size_t at = 0;
  const auto space = [&] {
    while (at < s.size() && isJSONSpace(s[at])) ++at;
  };
  space();
  if (at >= s.size() || s[at] != '{') return std::nullopt;
  ++at;
  space();
  // Every "type" text of the object is collected, duplicates too, so the answer does not depend on
  // which duplicate a decoder would keep.
  std::vector<std::string_view> types;
  if (at < s.size() && s[at] == '}') return types;
  for (;;) {
    if (at >= s.size() || s[at] != '"') return std::nullopt;
    const size_t keyStart = at + 1;
    if (!skipJSONString(s, at)) return std::nullopt;
    // After the skip, at is one past the closing quote. For {"type":"tag"} keyStart is 2 and at is
    // 7, giving length 4; the value then starts at 8 and ends with at = 13, so its text has length
    // 13 - 2 - 8 = 3.
    const std::string_view key = s.substr(keyStart, at - 1 - keyStart);
    // An escaped key could still spell "type" once decoded, so the raw text cannot settle it.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    space();
    if (at >= s.size() || s[at] != ':') return std::nullopt;
    ++at;
    space();
    const size_t valueStart = at;
    if (!skipJSONValue(s, at)) return std::nullopt;
    // Indexing valueStart is in range, since skipJSONValue fails when nothing is left to read.
    if (key == "type" && s[valueStart] == '"') {
      const std::string_view text = s.substr(valueStart + 1, at - 2 - valueStart);
      if (text.find('\\') != std::string_view::npos) return std::nullopt;
      types.push_back(text);
    }
    space();
    if (at < s.size() && s[at] == ',') {
      ++at;
      space();
      continue;
    }
    if (at < s.size() && s[at] == '}') return types;
    return std::nullopt;
  }
}

bool isPreBoundaryType(std::string_view type) {
  return std::find(kPreBoundaryTypes.begin(), kPreBoundaryTypes.end(), type) != kPreBoundaryTypes.end();
}

}  // namespace

bool isPreBoundaryMetadataLine(std::string_view line) {
  if (line.find("\"type\"") == std::string_view::npos) return false;
  // Most lines are messages: their type, read off the text, rules them out
  // without a decode. A line whose type may be one of these is decoded.
  if (auto types = topLevelTypeTexts(platform::TrimSpaceView(line))) {
    // Only top-level types count: {"type":"user","message":{"type":"tag"}} yields just "user" and
    // is ruled out here. An object with no type of its own gives an empty list, which none_of also
    // rules out.
    if (std::none_of(types->begin(), types->end(),
                     [](std::string_view t) { return isPreBoundaryType(platform::TrimSpaceView(t)); })) {
      return false;
    }
  }
  // Reached when the text walk gave up or found a candidate; the decoded type has the final word.
  Object o = decodeObject(platform::TrimSpaceView(line));
  if (o.IsNull()) return false;
  return isPreBoundaryType(jsonvalue::TrimmedStringValue(o.Get("type")));
}

// Reads |fd| from |offset| to its end in chunks, handing each line (without
// its line feed) to |fn|; a last line without one included.
platform::Result<void> forEachLineFrom(int fd, int64_t offset, const std::function<void(std::string_view)>& fn) {
  std::string buffer(kLineBuffer, '\0');
  std::string line;
  for (int64_t at = offset;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so the same
    // descriptor can be scanned again from another offset.
    ssize_t n = platform::RetryOnEintr([&] { return ::pread(fd, buffer.data(), buffer.size(), at); });
    if (n < 0) return platform::Fail(platform::MakeSysError("read", errno));
    if (n == 0) break;
    at += n;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // No line feed left in this chunk: the rest is kept and joined with the next read. If the
      // chunks are "ab\ncd" and "ef\n", "ab" is passed straight from the buffer and "cd" waits
      // until it becomes "cdef". The view given to the callback is valid only during the call,
      // because both buffers are reused.
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        fn(chunk.substr(0, nl));
      } else {
        line.append(chunk.substr(0, nl));
        fn(line);
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) fn(line);
  return {};
}

// The first pass over a large transcript: where the last plain boundary
// starts and which metadata lines lie before it.
struct LargeTranscriptScan {
  std::vector<std::string> Metadata;
  // Stays 0 when there is no plain boundary; Metadata is then empty and the second pass reads the
  // whole log.
  int64_t BoundaryOffset = 0;
};

platform::Result<LargeTranscriptScan> scanLargeTranscript(int fd) {
  LargeTranscriptScan scan;
  size_t savedCount = 0;
  int64_t offset = 0;
  auto scanned = forEachLineFrom(fd, 0, [&](std::string_view piece) {
    const int64_t lineStart = offset;
    // The added 1 is the line feed that was stripped, so empty lines must be counted too, before
    // the return below. A first line of 3 bytes puts the next line at offset 4.
    offset += static_cast<int64_t>(piece.size()) + 1;
    if (piece.empty()) return;
    if (isPreBoundaryMetadataLine(piece)) scan.Metadata.emplace_back(piece);
    auto [boundary, preserved] = compactBoundaryLine(piece);
    // A boundary with a preserved segment does not move the start, so the lines before it are not
    // cut on its account and can still be relinked in Finish.
    if (boundary && !preserved) {
      scan.BoundaryOffset = lineStart;
      // The boundary line itself is no metadata line.
      savedCount = scan.Metadata.size();
    }
  });
  if (!scanned) return platform::Fail(scanned.error());
  // Metadata found after the last boundary is dropped, since the second pass reads those lines
  // again. For the lines tag, boundary, mode, two are collected but savedCount is 1, so just the
  // tag remains.
  scan.Metadata.resize(savedCount);
  return scan;
}

platform::Result<std::string> readLargeTranscriptSuffix(int fd, int64_t size) {
  // First pass: where the last plain boundary starts and which metadata lines
  // lie before it; only those lines are kept. Second pass: the bytes from the
  // boundary on. Memory stays near the loaded part, whatever lies before it.
  auto scan = scanLargeTranscript(fd);
  if (!scan) return platform::Fail(scan.error());
  std::string result;
  for (const std::string& m : scan->Metadata) {
    result += m;
    result.push_back('\n');
  }
  // The size was taken at opening, while the scan reads to the current end, so in a growing log
  // the boundary may lie beyond it. The clamp keeps a negative difference from turning into a huge
  // reservation; the loop below reads to the real end in either case.
  result.reserve(result.size() + static_cast<size_t>(std::max<int64_t>(size - scan->BoundaryOffset, 0)));
  std::string buffer(kLineBuffer, '\0');
  for (int64_t at = scan->BoundaryOffset;;) {
    ssize_t n = platform::RetryOnEintr([&] { return ::pread(fd, buffer.data(), buffer.size(), at); });
    if (n < 0) return platform::Fail(platform::MakeSysError("read", errno));
    if (n == 0) break;
    result.append(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  return result;
}

// The session log opened for reading, with its size.
platform::Result<std::pair<platform::UniqueFd, int64_t>> openSessionLog(const std::string& path) {
  platform::UniqueFd fd(platform::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    return platform::Fail(platform::Error::Wrap("session: open session log failed: ",
                                                platform::MakePathError("open", path, errno)));
  }
  // Asking the open descriptor, not the path, ties the size to the file that will be read even if
  // the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return platform::Fail(platform::Error::Wrap("session: stat session log failed: ",
                                                platform::MakePathError("stat", path, errno)));
  }
  return std::make_pair(std::move(fd), static_cast<int64_t>(st.st_size));
}

// Gives the raw text by the same cut rule as loadTranscriptFile, but does not settle a pending
// change first.
platform::Result<std::string> readTranscriptContentForLoad(const std::string& path) {
  auto opened = openSessionLog(path);
  if (!opened) return platform::Fail(opened.error());
  auto& [fd, size] = *opened;
  if (size > kLargeTranscriptSize && !precompactSkipDisabled()) {
    auto cut = readLargeTranscriptSuffix(fd.get(), size);
    if (!cut) return platform::Fail(platform::Error::Wrap("session: read large session log failed: ", cut.error()));
    return cut;
  }
  auto data = platform::ReadAll(fd.get(), SIZE_MAX);
  if (!data) return platform::Fail(platform::Error::Wrap("session: read session log failed: ", data.error()));
  return data;
}

TranscriptLoader::TranscriptLoader(std::string_view sessionID) : sessionID_(sessionID) {}

void TranscriptLoader::Line(std::string_view piece) {
  LoadedTranscript& out = out_;
  const std::string_view sessionID = sessionID_;
  std::map<std::string, std::string>& progressParents = progressParents_;
  // Numbers count from 1 and include blank lines; they count the lines handed to this loader.
  const size_t lineNumber = ++lineNumber_;
  piece = platform::TrimSpaceView(piece);
  if (piece.empty()) return;
  // Numbers keep their exact text, so resumed tool inputs keep every digit.
  Object entry = decodeObject(piece);
  if (entry.IsNull()) {
    out.SkippedLines.push_back(lineNumber);
    return;
  }
  const std::string type = text(entry.Get("type"));
  // The last line for a session wins, and an empty value overwrites too, so a later empty title or
  // tag clears an earlier one.
  auto storeScoped = [&](std::map<std::string, std::string>& table, std::string value) {
    if (std::string id = scopedEntrySessionID(entry, sessionID); !id.empty()) table[id] = std::move(value);
  };
  if (type == "custom-title") {
    std::string title = TrimSpace(text(entry.Get("customTitle")));
    if (title.empty()) title = TrimSpace(text(entry.Get("aiTitle")));
    storeScoped(out.CustomTitles, std::move(title));
  } else if (type == "tag") {
    storeScoped(out.Tags, text(entry.Get("tag")));
  } else if (type == "agent-setting") {
    storeScoped(out.AgentSettings, text(entry.Get("agentSetting")));
  } else if (type == "agent-name") {
    storeScoped(out.AgentNames, text(entry.Get("agentName")));
  } else if (type == "mode") {
    storeScoped(out.Modes, text(entry.Get("mode")));
  } else if (type == "pr-link") {
    if (std::string id = scopedEntrySessionID(entry, sessionID); !id.empty()) {
      const jsonvalue::Value& number = entry.Get("prNumber");
      // The number is stored only if it converts to an integer, whereas the URL and repository are
      // always replaced. A later link without a usable number therefore leaves the earlier number
      // in the table.
      if (number.IsNumber() || number.IsNativeInt() || number.IsNativeFloat()) {
        if (auto n = jsonvalue::Int64Value(number)) out.PRNumbers[id] = *n;
      }
      out.PRURLs[id] = text(entry.Get("prUrl"));
      out.PRRepositories[id] = text(entry.Get("prRepository"));
    }
  } else if (type == "summary") {
    if (std::string leaf = text(entry.Get("leafUuid")); !leaf.empty()) out.Summaries[leaf] = text(entry.Get("summary"));
  } else if (type == "progress") {
    if (std::string uuid = text(entry.Get("uuid")); !uuid.empty()) {
      // Progress lines are not kept as entries, so their children need another parent. Each uuid
      // is mapped to its nearest ancestor that is not a progress line: if p1 has parent m1 and p2
      // has parent p1, p2 maps to m1 directly, and a message under p2 is attached to m1 below.
      // This relies on a parent's line coming before its child's.
      std::string parent = EntryParentUUID(entry);
      auto it = progressParents.find(parent);
      progressParents[uuid] = it == progressParents.end() ? parent : it->second;
    }
  } else if (type == "content-replacement") {
    jsonvalue::List items = jsonvalue::SliceValue(entry.Get("replacements"));
    // Replacements that belong to an agent are left out; the rest pass if there is no filter or
    // the session matches.
    if (!items.empty() && jsonvalue::TrimmedStringValue(entry.Get("agentId")).empty() &&
        (platform::IsBlank(sessionID) || jsonvalue::TrimmedStringValue(entry.Get("sessionId")) == sessionID)) {
      for (const jsonvalue::Value& item : items.Items()) out.ContentReplacements.Append(item);
    }
  } else if (type == "file-history-snapshot") {
    if (std::string id = text(entry.Get("messageId")); !id.empty()) out.FileHistorySnapshots[id] = entry;
  } else if (type == "folded-context-commit") {
    if (!entryOutOfScope(entry, sessionID)) out.ContextCollapseCommits.push_back(entry);
  } else if (type == "folded-context-snapshot") {
    if (!entryOutOfScope(entry, sessionID)) out.ContextCollapseSnapshot = entry;
  } else if (type == "user" || type == "assistant" || type == "system" || type == "attachment") {
    // A message without a uuid cannot be linked and is dropped, without being listed in
    // SkippedLines. Messages are not filtered by session id, unlike the metadata above.
    if (text(entry.Get("uuid")).empty()) return;
    if (auto it = progressParents.find(EntryParentUUID(entry)); it != progressParents.end()) {
      SetEntryParentUUID(entry, it->second);
    }
    // Here the first slug that is not empty wins, the reverse of the tables above.
    if (out.PlanSlug.empty()) out.PlanSlug = jsonvalue::TrimmedStringValue(entry.Get("slug"));
    // Must be evaluated before the entry is moved into the list.
    const bool boundary = isCompactBoundaryEntry(entry);
    out.Entries.push_back(std::move(entry));
    if (boundary) {
      // Folded context gathered so far belongs to what the boundary replaced; only commits and
      // snapshots after the last boundary survive.
      out.ContextCollapseCommits.clear();
      out.ContextCollapseSnapshot = Object();
    }
  }
}

// Consumes the loader, whose result is moved out. Both passes need the complete entry list, and
// removals run on the relinked one. Disabling the skip by environment also turns the relinking
// off.
LoadedTranscript TranscriptLoader::Finish() && {
  LoadedTranscript out = std::move(out_);
  if (!precompactSkipDisabled()) out.Entries = applyPreservedSegmentRelinks(std::move(out.Entries));
  out.Entries = applySnipRemovals(std::move(out.Entries));
  return out;
}

LoadedTranscript loadTranscript(std::string_view data, std::string_view sessionID) {
  TranscriptLoader loader(sessionID);
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    // A line feed at the very end adds no empty last line, and empty data feeds no line at all.
    loader.Line(data.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    at = nl == std::string_view::npos ? data.size() : nl + 1;
  }
  return std::move(loader).Finish();
}

platform::Result<LoadedTranscript> loadTranscriptFile(const std::string& path, std::string_view sessionID) {
  // A change a crash left half-made is finished first; a file that cannot
  // be changed here is read as it is.
  platform::IgnoreResult(settleTranscriptTail(path));
  auto opened = openSessionLog(path);
  if (!opened) return platform::Fail(opened.error());
  auto& [fd, size] = *opened;
  // Lines are decoded as they are read: the raw text is never held whole
  // beside the entries decoded from it.
  TranscriptLoader loader(sessionID);
  int64_t from = 0;
  if (size > kLargeTranscriptSize && !precompactSkipDisabled()) {
    auto scan = scanLargeTranscript(fd.get());
    if (!scan) return platform::Fail(platform::Error::Wrap("session: read large session log failed: ", scan.error()));
    // The saved metadata goes in ahead of the boundary's lines, which keeps file order: a title
    // set after the boundary still replaces one from before it.
    for (const std::string& m : scan->Metadata) loader.Line(m);
    from = scan->BoundaryOffset;
    auto read = forEachLineFrom(fd.get(), from, [&](std::string_view line) { loader.Line(line); });
    if (!read) return platform::Fail(platform::Error::Wrap("session: read large session log failed: ", read.error()));
    return std::move(loader).Finish();
  }
  auto read = forEachLineFrom(fd.get(), from, [&](std::string_view line) { loader.Line(line); });
  if (!read) return platform::Fail(platform::Error::Wrap("session: read session log failed: ", read.error()));
  return std::move(loader).Finish();
}

jsonvalue::List LoadContentReplacements(std::string_view data, std::string_view sessionID) {
  // Cloned because the loaded transcript is a temporary that ends with this statement.
  return jsonvalue::CloneAnySlice(loadTranscript(data, sessionID).ContentReplacements);
}

}  // namespace quarn::session
