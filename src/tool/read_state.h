#pragma once

// What the session knows about the files the model has read, the stale-write
// check, the files that tools changed (persistence candidates) and the
// numbered excerpt of a changed file. Pure functions over plain records; the
// executor keeps them under its state lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/shared_text.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/events.h"

namespace quarn::tool {

inline constexpr std::string_view kFileNotReadYet =
    "File has not been read yet. Read it first before writing to it.";
inline constexpr std::string_view kFileModifiedSinceRead =
    "File has been modified since read, either by the user or by a linter. Read it again before "
    "attempting to write it.";

// A file's text kept by several owners without a copy: the read state and
// what a tool returns of the same text (a result's file content, a patch);
// an edited text as the pieces of the old one around the edit.
using SharedText = jsonvalue::SharedText;

struct ReadState {
  SharedText Content;  // as it was seen
  bool FromRead = false;  // recorded by a read of a line range
  bool HasLimit = false;
  bool IsPartialView = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t TimestampMs = 0;  // the file's modification time when recorded
};

struct PersistenceCandidate {
  std::string Action;
  std::string Filename;  // as displayed
  jsonvalue::Object Metadata;
  std::string Path;  // absolute
  std::string ToolName;
  std::string ToolUseID;
};

struct FileState {
  std::vector<PersistenceCandidate> PersistenceCandidates;  // in the order recorded
  std::map<std::string, ReadState, std::less<>> ReadFileState;  // by ReadStateKey
};

FileState NewFileState();

// Trimmed, "~" expanded; empty gives |base|; absolute paths cleaned, others
// joined to |base| and cleaned.
std::string ResolvePath(std::string_view base, std::string_view path);
// |path| relative to |base|, unless that fails or leaves |base|; then the
// cleaned path.
std::string DisplayPath(std::string_view base, std::string_view path);
// The absolute form (the path itself when that fails), trimmed and cleaned.
std::string ReadStateKey(std::string_view path);
// Modification time in whole milliseconds since the epoch; 0 when unknown.
int64_t ModificationTimestampMillis(std::string_view path);

ReadState ReadStateFromContent(SharedText content, bool partial, int64_t timestampMs);
ReadState ReadRangeStateFromContent(SharedText content, bool partial, int64_t offset,
                                    int64_t limit, bool hasLimit, int64_t timestampMs);

// The largest file whose content a read state holds.
inline constexpr size_t kMaxReadStateFileBytes = 10485760;

struct SeededReadState {
  ReadState State;
  int64_t ModifiedMs = 0;  // the file's modification time, reported even when not seeded
  bool Seeded = false;
};
// |text| without a leading UTF-8 byte-order mark and with every CR LF as LF.
std::string NormalizeFileText(std::string_view text);

// The state of a file the host says the model knows as of |timestampMs|: not
// seeded when the file is unknown, changed later or unreadable. The content
// loses a leading byte-order mark and its CR LF line ends. A path that names
// something other than a regular file (a pipe, a device, a directory), or a
// file larger than kMaxReadStateFileBytes, is an error: it is never read.
platform::Result<SeededReadState> SeedReadState(std::string_view path, int64_t timestampMs);

// Before a tool writes an existing file: it must have been read in full, and
// be unchanged since (by time, else by content).
platform::Result<void> RequireFreshReadState(const ReadState& state, bool found, int64_t mtimeMs,
                                             std::string_view content);

PersistenceCandidate CandidateFromChangeEvent(std::string_view path, std::string_view name,
                                              const protocol::FileChangeEvent& event);
// One entry per path (the file name when the path is blank), at the place of
// its first occurrence, holding its last candidate.
std::vector<PersistenceCandidate> CompactPersistenceCandidates(
    const std::vector<PersistenceCandidate>& candidates);
jsonvalue::Object ClonePersistenceMetadata(const jsonvalue::Object& metadata);

// A numbered excerpt of |newText| around the changed region with up to 8
// lines of context each side; cut to 8192 bytes with a count of the lines
// left out. Equal texts give "".
std::string SnippetForTwoFileDiff(std::string_view oldText, std::string_view newText);

}  // namespace quarn::tool
