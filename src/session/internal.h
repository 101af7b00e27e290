#pragma once

// The transcript module's own pieces: path helpers, the entry codec and the
// file layer under the recorder. Private to src/session and its tests.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/catalog.h"

namespace quarn::session {

namespace internal_errors {
// The session module's error forms: |prefix| and the cause, or the errno of
// an operation on a path.
inline std::unexpected<platform::Error> wrap(std::string_view prefix, const platform::Error& cause) {
  return platform::Fail(platform::Error::Wrap(prefix, cause));
}
inline std::unexpected<platform::Error> wrapErrno(std::string_view prefix, std::string_view op,
                                                  std::string_view path, int err) {
  return wrap(prefix, platform::MakePathError(op, path, err));
}
// A transcript entry's flag: true only for the JSON true.
inline bool flag(const jsonvalue::Object& e, std::string_view key) {
  return jsonvalue::BoolValueStrict(e.Get(key));
}
}  // namespace internal_errors

inline constexpr std::string_view kDefaultTranscriptID = "default";
// The id a file name uses: |sessionID|, or the default one when it is blank.
std::string sessionIDOrDefault(std::string_view sessionID, bool trimmed);
inline constexpr std::string_view kTranscriptSuffix = ".jsonl";
inline constexpr std::string_view kSubagentsDir = "subagents";
inline constexpr std::string_view kToolResultsDir = "tool-results";
// The tail window of removals and the first window of the last-uuid search.
inline constexpr int64_t kTailWindow = 65536;
inline constexpr size_t kMaxSanitizedLength = 200;

// --- Layout -----------------------------------------------------------------

uint64_t zigWyhash(std::string_view bytes, uint64_t seed);
std::pair<uint64_t, uint64_t> wyhashSmallKey(std::string_view bytes);
std::string projectPathHashSuffix(std::string_view path);

std::string projectsDir(std::string_view configDir);
std::string transcriptPath(std::string_view configDir, std::string_view cwd, std::string_view sessionID);
std::string subagentTranscriptPathForProjectDir(std::string_view projectDir, std::string_view sessionID,
                                                std::string_view agentID);
struct SubagentSearch {
  std::string Path;
  bool Found = false;
};
platform::Result<SubagentSearch> findSubagentTranscriptPathForProjectDir(std::string_view projectDir,
                                                                        std::string_view sessionID,
                                                                        std::string_view agentID);
std::string findProjectDir(std::string_view configDir, std::string_view cwd);
bool isValidSessionUUID(std::string_view text);
// An agent id that may name a sidechain file: [A-Za-z0-9._-]{1,128}, not
// beginning with "."; else "session: invalid agent id "<id>"".
platform::Result<void> checkAgentID(std::string_view agentID);

// The configured directory and what derives from it. The project directory
// of the last working directory asked for is kept: a session's transcript
// stays where it started while the session runs.
class PathResolver {
 public:
  explicit PathResolver(std::string configDir) : ConfigDir(std::move(configDir)) {}

  const std::string ConfigDir;
  std::string ProjectsDir() const { return projectsDir(ConfigDir); }
  std::string ProjectDir(std::string_view cwd) const;
  // As transcriptPath, over the kept project directory.
  std::string TranscriptPath(std::string_view cwd, std::string_view sessionID) const;

 private:
  mutable std::mutex mu_;
  mutable std::string cwd_;
  mutable std::string projectDir_;
};

// --- Entries ----------------------------------------------------------------

// The entry of a recorded message; a null object when it is not recorded.
jsonvalue::Object transcriptEntryFromMessage(const protocol::ReceivedMessage& message);
// True when transcriptEntryFromMessage gives the message an entry: a user,
// system, assistant or attachment message with a raw object that has keys.
bool hasTranscriptEntry(const protocol::ReceivedMessage& message);
// The "sessionId" of the message's entry, trimmed: the message's own session
// id when it has one, else the raw object's "sessionId".
std::string transcriptEntrySessionID(const protocol::ReceivedMessage& message);
// A deep copy with "sessionId" set from |sessionID| (trimmed; only blanks
// remove it; empty leaves it). Null for an entry without keys.
jsonvalue::Object normalizeTranscriptEntry(const jsonvalue::Object& entry, std::string_view sessionID);
// A deep copy without the 24 wire keys, "parentUuid" null where a message
// entry has none.
jsonvalue::Object normalizeTranscriptEntryForDisk(const jsonvalue::Object& entry);
bool shouldWriteNullParentUUID(const jsonvalue::Object& entry);
// One compact line without its line feed: sorted keys, HTML characters and
// line separators escaped.
platform::Result<std::string> encodeTranscriptLine(const jsonvalue::Value& entry);
inline constexpr jsonvalue::WriteOptions kTranscriptWriteOptions{.EscapeHTML = true};
// The sidechain of an entry: the trimmed "agentId" when "isSidechain" is true.
std::string sidechainAgentID(const jsonvalue::Object& entry);

// --- Reading ----------------------------------------------------------------

bool isCompactBoundaryEntry(const jsonvalue::Object& entry);
std::vector<jsonvalue::Object> applyPreservedSegmentRelinks(std::vector<jsonvalue::Object> entries);
std::vector<jsonvalue::Object> applySnipRemovals(std::vector<jsonvalue::Object> entries);
// "QUARN_DISABLE_PRECOMPACT_SKIP" of the process environment.
bool precompactSkipDisabled();

// A transcript read back: its conversation entries and metadata tables.
struct LoadedTranscript {
  std::map<std::string, std::string> AgentNames;
  std::map<std::string, std::string> AgentSettings;
  jsonvalue::List ContentReplacements = jsonvalue::List::New();
  std::map<std::string, std::string> CustomTitles;
  std::vector<jsonvalue::Object> ContextCollapseCommits;
  jsonvalue::Object ContextCollapseSnapshot;
  std::vector<jsonvalue::Object> Entries;
  std::map<std::string, jsonvalue::Object> FileHistorySnapshots;
  std::map<std::string, std::string> Modes;
  std::string PlanSlug;
  std::map<std::string, int64_t> PRNumbers;
  std::map<std::string, std::string> PRRepositories;
  std::map<std::string, std::string> PRURLs;
  std::map<std::string, std::string> Summaries;
  std::map<std::string, std::string> Tags;
  // Lines that did not decode (a cut last line, for instance): 1-based numbers.
  std::vector<size_t> SkippedLines;
};

// The bytes to parse: the whole file, or above 5 MiB the lines from the last
// compact boundary without preserved segment, after the metadata lines
// before it.
platform::Result<std::string> readTranscriptContentForLoad(const std::string& path);
platform::Result<std::string> readLargeTranscriptSuffix(int fd, int64_t size);
// What a transcript line says as a compact boundary: whether it is one, and
// whether that boundary keeps a preserved segment.
struct BoundaryLine {
  bool Boundary = false;
  bool Preserved = false;
};
BoundaryLine compactBoundaryLine(std::string_view line);
bool isPreBoundaryMetadataLine(std::string_view line);
// Every content-replacement record of the session in |data|.
jsonvalue::List LoadContentReplacements(std::string_view data, std::string_view sessionID);
LoadedTranscript loadTranscript(std::string_view data, std::string_view sessionID);
// Decodes a transcript line by line as it is given.
class TranscriptLoader {
 public:
  explicit TranscriptLoader(std::string_view sessionID);
  void Line(std::string_view line);  // without its line feed
  LoadedTranscript Finish() &&;

 private:
  std::string sessionID_;
  LoadedTranscript out_;
  std::map<std::string, std::string> progressParents_;
  size_t lineNumber_ = 0;
};
// The file at |path| loaded as readTranscriptContentForLoad and
// loadTranscript would, its lines decoded as they are read.
platform::Result<LoadedTranscript> loadTranscriptFile(const std::string& path, std::string_view sessionID);

// --- Catalog text -------------------------------------------------------------

// Raw-text field search: the value after the first (or, for the Last forms,
// the last) "key":" or "key": " in |text|, unescaped; integers quoted or bare
// and greater than 0.
std::string unescapeJSONString(std::string_view raw);
// A window of transcript text to search; indexed, it finds each `"key":`
// token in one pass over the text.
class FieldWindow {
 public:
  explicit FieldWindow(std::string_view text, bool indexed = false);
  std::string_view Text() const { return text_; }
  // The positions of `"key"` followed by |suffix|, in order.
  std::vector<size_t> Occurrences(std::string_view key, std::string_view suffix) const;

 private:
  std::string_view text_;
  std::optional<std::map<std::string, std::vector<size_t>, std::less<>>> keys_;
};
std::string extractJSONStringField(const FieldWindow& window, std::string_view key);
std::string extractLastJSONStringField(const FieldWindow& window, std::string_view key);
std::optional<int64_t> extractJSONIntField(const FieldWindow& window, std::string_view key);
std::optional<int64_t> extractLastJSONIntField(const FieldWindow& window, std::string_view key);
std::string extractJSONStringField(std::string_view text, std::string_view key);
std::string extractLastJSONStringField(std::string_view text, std::string_view key);
std::optional<int64_t> extractJSONIntField(std::string_view text, std::string_view key);
std::optional<int64_t> extractLastJSONIntField(std::string_view text, std::string_view key);

struct FirstPromptText {
  std::string Prompt;   // shortened; empty when the text is no prompt
  std::string Command;  // the command name of a command invocation
};
FirstPromptText parseFirstPromptText(std::string_view text);
// Trimmed; over 200 code points the first 200, trimmed, and "…".
std::string truncateFirstPrompt(std::string_view text);
std::vector<std::string> extractTextContentBlocks(const jsonvalue::Value& content);
std::string extractFirstPromptFromHead(std::string_view head);
std::string extractFirstPromptFromConversation(const std::vector<jsonvalue::Object>& entries);
// The "tag" of the last decodable "tag" line of |tail|.
std::string extractCatalogTag(std::string_view tail);

// The first and last 64 KiB of a transcript.
struct LiteSessionFile {
  int64_t MTime = 0;  // ms since the epoch
  int64_t Size = 0;
  std::string Head, Tail;
};
std::optional<LiteSessionFile> readSessionLite(const std::string& path);
std::optional<CatalogEntry> parseSessionInfoFromLite(std::string_view sessionID, const LiteSessionFile& lite,
                                                     std::string_view projectPath);

// --- Fork and rename --------------------------------------------------------

struct ForkResult;
struct ForkRequest;
platform::Result<ForkResult> forkSession(const std::string& configDir, const Catalog& catalog,
                                         const ForkRequest& request);
platform::Result<void> renameSession(const Catalog& catalog, std::string_view sessionID, std::string_view title,
                                     std::string_view directory);

// --- File history -----------------------------------------------------------

struct Log;
struct RewindOutcome;
// The resolved configuration root joined with "file-history" and the trimmed id.
std::string fileHistoryDir(std::string_view configDir, std::string_view sessionID);
// 32 lower-case hex digits of the first 16 bytes of SHA-256 of the path.
std::string fileHistoryBackupStem(std::string_view trackedPath);
// The highest N of the "<stem>@vN" files in |dir|; 0 when there is none.
int64_t highestFileHistoryVersionOnDisk(const std::string& dir, std::string_view stem);
// Creates |path| (0600; 0660 collaborative) only when it does not exist.
platform::Result<void> writeFileHistoryBackupExclusive(const std::string& path, std::string_view content);
// Lines after CR LF became LF; a final line feed starts no line.
std::vector<std::string_view> splitContentLines(std::string_view bytes, std::string& normalized);
int64_t countContentLines(std::string_view bytes);
// Insertions (backup lines the rewind puts back) and deletions (current
// lines it takes away) by a longest common subsequence of the lines.
std::pair<int64_t, int64_t> computeLineDiffStats(std::string_view current, std::string_view backup);
platform::Result<RewindOutcome> rewindFilesFromLog(const std::string& configDir, const Log& log,
                                                   std::string_view messageID, bool dryRun);

// --- File layer -------------------------------------------------------------

// What a per-entry function answers for a decoded line.
struct LineVerdict {
  bool Keep = true;
  bool Changed = false;
};
using EntryRewrite = std::function<LineVerdict(jsonvalue::Object& entry)>;

struct ChunkRewrite {
  std::string Bytes;
  bool Changed = false;
};
platform::Result<ChunkRewrite> rewriteTranscriptChunk(std::string_view bytes, const EntryRewrite& fn);
platform::Result<ChunkRewrite> rewriteTranscriptChunkParentUUID(std::string_view bytes, std::string_view removed,
                                                                std::string_view newParent);
bool reparentTranscriptEntryParent(jsonvalue::Object& entry, std::string_view removed, std::string_view newParent);
jsonvalue::Object mergeTranscriptUpdateEntry(const jsonvalue::Object& stored, const jsonvalue::Object& update);

// Exactly |n| bytes of |fd| at |offset| (fewer only at the end of the file).
platform::Result<std::string> readTranscriptRange(int fd, int64_t offset, size_t n, const std::string& path);
// A change to a transcript's tail kept beside it until the file has it
// (see transcript_tail.cpp).
struct TranscriptTailJournal {
  uint64_t Device = 0, Inode = 0;  // the transcript it changes
  int64_t Offset = 0;  // where the new tail starts
  int64_t OldSize = 0;  // the file's size before
  std::string RestSum;  // SHA-256 (hex) of the old bytes past the new tail's end, or "-"
  std::string Tail;
};
std::string transcriptTailJournalPath(const std::string& path);
std::string encodeTranscriptTailJournal(const TranscriptTailJournal& journal);
std::optional<TranscriptTailJournal> decodeTranscriptTailJournal(std::string_view bytes);
// Replaces the bytes of |path| (open for writing as |fd|, with status |st|)
// from |offset| on, which are |oldTail|, by |tail|, in place and crash-safe:
// its cost follows the tail, not the file.
platform::Result<void> replaceTranscriptTail(const std::string& path, int fd, const struct stat& st, int64_t offset,
                                             std::string_view oldTail, std::string_view tail);
// Finishes or drops the change a crash left in |path|'s journal; every
// writer calls it before it reads or changes the transcript.
platform::Result<void> settleTranscriptTail(const std::string& path);

// Rewrites the file through a temporary in its directory: nothing when
// nothing changed; the mode is kept and the live file never truncated.
platform::Result<void> rewriteTranscriptFile(const std::string& path, const EntryRewrite& fn);
// Replaces the newest line whose "uuid" is |uuid| by mergeTranscriptUpdateEntry
// of it and |update|; nothing when no line has it.
platform::Result<void> rewriteNewestTranscriptEntry(const std::string& path, std::string_view uuid,
                                                    const jsonvalue::Object& update);
platform::Result<void> rewriteTranscriptWithoutUUID(const std::string& path, std::string_view uuid);
platform::Result<bool> tryRemoveTranscriptMessageFromTail(const std::string& path, std::string_view uuid);
platform::Result<std::string> lastTranscriptUUIDFromFile(const std::string& path);
// Appends |line| and a line feed in one write, preceded by a line feed when
// the file does not end in one; a short write is undone.
platform::Result<void> appendTranscriptLine(const std::string& path, std::string_view line);
// Appends |entry| as encodeTranscriptLine writes it, likewise.
platform::Result<void> appendTranscriptEntryLine(const std::string& path, const jsonvalue::Value& entry);
// The same for raw bytes, with the two error prefixes of the caller.
platform::Result<void> appendTranscriptBytes(const std::string& path, std::string_view data,
                                             std::string_view openPrefix, std::string_view writePrefix);

platform::Result<void> rewriteTranscriptSessionIDs(const std::string& path, std::string_view oldID,
                                                   std::string_view newID);
platform::Result<void> rewriteSessionArtifactSessionIDs(const std::string& dir, std::string_view oldID,
                                                        std::string_view newID);
platform::Result<void> mergeDirectory(const std::string& source, const std::string& target);
platform::Result<void> cloneSessionArtifactsBetweenProjectDirs(std::string_view sourceProjectDir,
                                                               std::string_view targetProjectDir,
                                                               std::string_view sourceSessionID,
                                                               std::string_view targetSessionID);

// --- Tool-result files ------------------------------------------------------

struct EncodedToolResult {
  std::string Bytes;
  bool IsJSON = false;  // ".json" when set, else ".txt"
};
// A text as its bytes; any other value as JSON indented by two spaces.
platform::Result<EncodedToolResult> encodeToolResultContent(const jsonvalue::Value& content);
std::string sanitizeToolResultFileName(std::string_view toolUseID);
// Writes the content into "tool-results" of |artifactsDir|; the file's path.
platform::Result<std::string> writeToolResultFile(const std::string& artifactsDir, std::string_view toolUseID,
                                                  const EncodedToolResult& content);

// The file writer of one recorder.
class TranscriptLog {
 public:
  explicit TranscriptLog(std::string configDir) : paths_(std::move(configDir)) {}

  const PathResolver& Paths() const { return paths_; }

  platform::Result<void> appendTranscriptEntry(std::string_view cwd, std::string_view sessionID,
                                               const jsonvalue::Object& entry);
  platform::Result<void> updateTranscriptEntry(std::string_view cwd, std::string_view sessionID,
                                               const jsonvalue::Object& entry);
  platform::Result<void> removeTranscriptMessage(std::string_view cwd, std::string_view sessionID,
                                                 std::string_view uuid);
  platform::Result<std::string> transcriptPathForEntry(std::string_view cwd, std::string_view sessionID,
                                                       const jsonvalue::Object& entry) const;
  platform::Result<std::string> lastTranscriptUUID(std::string_view cwd, std::string_view sessionID) const;
  platform::Result<std::string> lastTranscriptUUIDForEntry(std::string_view cwd, std::string_view sessionID,
                                                           const jsonvalue::Object& entry) const;
  platform::Result<void> moveTranscript(std::string_view cwd, std::string_view oldID, std::string_view newID);

 private:
  platform::Result<void> moveTranscriptFileLocked(const std::string& source, const std::string& target);
  platform::Result<void> moveSessionArtifactsLocked(std::string_view cwd, std::string_view oldID,
                                                    std::string_view newID);

  PathResolver paths_;
  std::mutex mu_;
};

}  // namespace quarn::session
