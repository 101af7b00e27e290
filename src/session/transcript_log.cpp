/*
 * Keeps session transcripts, files with one JSON object per line: appends entries, replaces the
 * newest entry with a given uuid, removes a message and finds the last uuid. The TranscriptLog
 * methods check the ids, resolve the path and, when they write, hold mu_; the free functions below
 * them do the file work. Each write path settles the transcript's tail before it opens the file,
 * because the offsets used afterwards must describe the settled file. Updates and the first
 * attempt at a removal touch just the end of the file, while the fallback removal reads the whole
 * file and replaces it atomically.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/file/descriptor.h"
#include "protocol/jsonvalue/codec.h"
#include "session/entry.h"
#include "session/internal.h"
#include "session/paths.h"

namespace quarn::session {
namespace {

constexpr std::string_view kTranscriptOpenFailed = "session: open transcript failed: ";
constexpr std::string_view kTranscriptAppendFailed = "session: append transcript failed: ";

using platform::Error;
using platform::TrimSpace;
using platform::UniqueFd;

// Keeps the permission, set-id and sticky bits of st_mode and drops the file type, so the value
// can be passed on as a mode for a new file.
constexpr mode_t kPermBits = 07777;
// 8 MiB: the cap on how much one step of the backward uuid scan reads.
constexpr int64_t kMaxAdoptWindow = int64_t(8) << 20;
// The first window of an update in bytes; it grows fourfold, to 16384 and then 65536, until the
// entry is found or the file's start is reached.
constexpr int64_t kNewestEntryWindow = 4096;

using internal_errors::wrap;
using internal_errors::wrapErrno;

mode_t fileMode(const struct stat& st) { return st.st_mode & kPermBits; }

// Opens |path| for appending, creating it with the private file mode.
platform::Result<UniqueFd> openForAppend(const std::string& path) {
  // Two rounds cover a race: the file is missing at the first open, another process creates it,
  // and the exclusive create fails with EEXIST. The second round then opens that file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Opened for reading as well, since callers look at the last byte before they append.
    UniqueFd fd(platform::RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC); }));
    if (fd) return fd;
    if (errno != ENOENT) return platform::Fail(platform::MakePathError("open", path, errno));
    // O_EXCL tells a file created here from one that was already there, so an existing file keeps
    // its mode.
    fd.reset(platform::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    if (fd) {
      // The mode given to open is reduced by the umask; fchmod sets it exactly.
      if (::fchmod(fd.get(), filesystem::PrivateFileMode()) != 0) {
        return platform::Fail(platform::MakePathError("chmod", path, errno));
      }
      return fd;
    }
    if (errno != EEXIST) return platform::Fail(platform::MakePathError("open", path, errno));
  }
  return platform::Fail(platform::MakePathError("open", path, EEXIST));
}

}  // namespace

// Reads up to |n| bytes at |offset| without moving the descriptor's position. Partial reads are
// continued; at the end of the file the result is just shorter, so callers must use its size and
// not |n|.
platform::Result<std::string> readTranscriptRange(int fd, int64_t offset, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = platform::RetryOnEintr([&] { return ::pread(fd, out.data() + got, n - got, offset + int64_t(got)); });
    if (r < 0) return platform::Fail(platform::MakePathError("read", path, errno));
    if (r == 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

// Appends |data|, which must bring its own final newline, in a single write. The two prefixes let
// the caller word open failures and later failures differently.
platform::Result<void> appendTranscriptBytes(const std::string& path, std::string_view data,
                                             std::string_view openPrefix, std::string_view writePrefix) {
  struct {
    std::string_view open, write;
  } errors{openPrefix, writePrefix};
  // Done before the size is taken: settling may change the tail, and st_size is both where the
  // last byte is looked for and where a failed append is cut back to.
  if (auto settled = settleTranscriptTail(path); !settled) return platform::Fail(settled.error());
  auto fd = openForAppend(path);
  if (!fd) return wrap(errors.open, fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return wrapErrno(errors.write, "stat", path, errno);
  std::string buffer;
  if (st.st_size > 0) {
    auto last = readTranscriptRange(fd->get(), st.st_size - 1, 1, path);
    if (!last) return wrap(errors.write, last.error());
    // A last line without its newline would run together with the new entry and spoil both. With
    // '{"a":1}' at the end of the file, the bytes written are a newline followed by |data|.
    if (*last != "\n") {
      buffer.reserve(data.size() + 1);
      buffer.push_back('\n');
      buffer.append(data);
      data = buffer;
    }
  }
  ssize_t n = platform::RetryOnEintr([&] { return ::write(fd->get(), data.data(), data.size()); });
  if (n < 0) return wrapErrno(errors.write, "write", path, errno);
  // Part of a line was written, for example on a full disk. Cutting back to the earlier size
  // removes that part and an inserted newline; the message says whether this worked.
  if (size_t(n) != data.size()) {
    const bool undone = ::ftruncate(fd->get(), st.st_size) == 0;
    return platform::Fail(std::string(errors.write) + "write " + path + ": short write (" + std::to_string(n) +
                          " of " + std::to_string(data.size()) + " bytes" + (undone ? ", undone)" : ")"));
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return it.
  if (int err = fd->close(); err != 0) return wrapErrno(errors.write, "close", path, err);
  return {};
}

namespace {

// Matches the compact form only, with no space after the colon, and puts the uuid in unescaped. A
// miss therefore does not prove that the entry is absent.
std::string uuidNeedle(std::string_view uuid) { return "\"uuid\":\"" + std::string(uuid) + "\""; }

// The decoded object of one line, or a null object.
jsonvalue::Object decodeLine(std::string_view line) {
  // Valid JSON that is not an object, such as a number or an array, counts as undecodable too.
  auto v = jsonvalue::DecodeStrict(line);
  if (!v || !v->IsObject()) return jsonvalue::Object();
  return std::move(*v).AsObject();
}

// The trimmed "uuid" of the last line of |segments| (newest first) with one.
std::string lastUUIDOf(std::string_view buf, size_t firstComplete) {
  // |end| is the exclusive end of the line looked at, and walks from the newest line to the
  // oldest.
  size_t end = buf.size();
  for (;;) {
    // With |end| at 0, end - 1 would wrap around and search the whole buffer again.
    size_t nl = end == 0 ? std::string_view::npos : buf.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    // A line that starts before |firstComplete| has lost its beginning to the window's edge; the
    // caller retries once it has read more.
    if (start < firstComplete) return {};
    std::string_view line = platform::TrimSpaceView(buf.substr(start, end - start));
    // The cheap look at the first character spares decoding lines that cannot be objects.
    if (!line.empty() && line.front() == '{') {
      std::string uuid = jsonvalue::TrimmedStringValue(decodeLine(line).Get("uuid"));
      if (!uuid.empty()) return uuid;
    }
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

}  // namespace

platform::Result<void> appendTranscriptEntryLine(const std::string& path, const jsonvalue::Value& entry) {
  // A line of many megabytes (a large file's edit) is appended in pieces as
  // it is written, never whole in memory; a short line is one write as
  // before. The pieces follow a check that the whole entry encodes, and a
  // failed write takes back what was appended.
  constexpr size_t kChunk = size_t{256} << 10;
  UniqueFd fd;
  off_t before = 0;
  bool sinkFailed = false;
  auto encoded = jsonvalue::EncodeChunked(
      entry, kTranscriptWriteOptions, kChunk, [&](std::string& pending, bool last) -> platform::Result<void> {
        // The first piece is also the last, so the whole entry is in |pending| and goes out
        // through the single-write path, which settles, opens and closes by itself.
        if (!fd && last) {
          pending.push_back('\n');
          auto done = appendTranscriptBytes(path, pending, kTranscriptOpenFailed, kTranscriptAppendFailed);
          sinkFailed = !done;
          return done;
        }
        // Raised before the steps that can fail and lowered once the piece is written, so that an
        // error from those steps keeps its own text and is not reported as an encoding failure.
        sinkFailed = true;
        if (!fd) {
          // Checked before the first byte reaches the file: an entry that fails to encode halfway
          // would otherwise leave its first pieces behind as a broken line.
          if (auto ok = jsonvalue::CheckEncodable(entry, kTranscriptWriteOptions); !ok) {
            // This failure belongs to the encoding, so the flag is lowered and the marshal prefix
            // is added at the end.
            sinkFailed = false;
            return ok;
          }
          if (auto settled = settleTranscriptTail(path); !settled) return platform::Fail(settled.error());
          auto opened = openForAppend(path);
          if (!opened) return wrap(kTranscriptOpenFailed, opened.error());
          fd = std::move(*opened);
          struct stat st;
          if (::fstat(fd.get(), &st) != 0) return wrapErrno(kTranscriptAppendFailed, "stat", path, errno);
          // Taken once, at the first piece, and kept for all later ones: it is the size the file
          // returns to if any piece fails.
          before = st.st_size;
          if (before > 0) {
            auto tail = readTranscriptRange(fd.get(), before - 1, 1, path);
            if (!tail) return wrap(kTranscriptAppendFailed, tail.error());
            // The missing newline of the previous line goes in front of the first piece, so it is
            // also taken back when the append is undone.
            if (*tail != "\n") pending.insert(pending.begin(), '\n');
          }
        }
        if (last) pending.push_back('\n');
        if (auto done = platform::WriteAll(fd.get(), pending); !done) {
          const int err = platform::ErrnoOf(done.error());
          // Cuts off the earlier pieces along with the failed one. Truncating to the current size
          // less this piece would leave half an entry.
          const bool undone = ::ftruncate(fd.get(), before) == 0;
          return platform::Fail(std::string(kTranscriptAppendFailed) + "write " + path + ": " + platform::ErrnoText(err) +
                                (undone ? " (undone)" : ""));
        }
        // Emptied so that bytes already written are not written again with the next piece.
        pending.clear();
        sinkFailed = false;
        if (last) {
          if (int err = fd.close(); err != 0) return wrapErrno(kTranscriptAppendFailed, "close", path, err);
        }
        return {};
      });
  if (!encoded && !sinkFailed) return wrap("session: marshal transcript entry failed: ", encoded.error());
  return encoded;
}

platform::Result<void> appendTranscriptLine(const std::string& path, std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  return appendTranscriptBytes(path, data, kTranscriptOpenFailed, kTranscriptAppendFailed);
}

// --- Line rewrites ----------------------------------------------------------

platform::Result<ChunkRewrite> rewriteTranscriptChunk(std::string_view bytes, const EntryRewrite& fn) {
  std::string out;
  out.reserve(bytes.size());
  bool any = false;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The last line may lack its newline; |at| then moves to the end and the loop stops.
    at = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (platform::IsBlank(line)) continue;  // lost only when something else changes
    jsonvalue::Object entry = decodeLine(line);
    std::string text(line);
    if (!entry.IsNull()) {
      LineVerdict verdict = fn(entry);
      if (!verdict.Keep) {
        any = true;
        continue;
      }
      // Only a changed entry is encoded again; the others keep their original bytes, with their
      // key order and number format.
      if (verdict.Changed) {
        auto encoded = encodeTranscriptLine(entry);
        if (!encoded) return wrap("session: marshal rewritten transcript entry failed: ", encoded.error());
        text = std::move(*encoded);
        any = true;
      }
    }
    out += text;
    out.push_back('\n');
  }
  // Without a change the input is returned byte for byte, including blank lines and a missing
  // final newline, which |out| would have normalised.
  if (!any) return ChunkRewrite{std::string(bytes), false};
  return ChunkRewrite{std::move(out), true};
}

// Closes the gap left by a removed entry. In the chain A, B, C with B removed, C's parent "B"
// becomes "A". The ordinary and the logical parent are tested separately, as an entry may name the
// removed one in either or both.
bool reparentTranscriptEntryParent(jsonvalue::Object& entry, std::string_view removed, std::string_view newParent) {
  std::string gone = TrimSpace(removed);
  // Without this, a blank |removed| would equal the empty parent of a root entry and link it to
  // |newParent|.
  if (gone.empty() || entry.IsNull() || entry.empty()) return false;
  bool changed = false;
  if (EntryParentUUID(entry) == gone) {
    SetEntryParentUUID(entry, newParent);
    changed = true;
  }
  if (EntryLogicalParentUUID(entry) == gone) {
    SetEntryLogicalParentUUID(entry, newParent);
    changed = true;
  }
  return changed;
}

platform::Result<ChunkRewrite> rewriteTranscriptChunkParentUUID(std::string_view bytes, std::string_view removed,
                                                                std::string_view newParent) {
  return rewriteTranscriptChunk(bytes, [&](jsonvalue::Object& entry) {
    return LineVerdict{true, reparentTranscriptEntryParent(entry, removed, newParent)};
  });
}

// The update replaces the stored entry as a whole: a field that only |stored| has is dropped. The
// two parent links are the exception. They are carried over when the update leaves them empty,
// since losing them would cut the conversation at this entry.
jsonvalue::Object mergeTranscriptUpdateEntry(const jsonvalue::Object& stored, const jsonvalue::Object& update) {
  jsonvalue::Object out = jsonvalue::CloneMap(update);
  if (out.IsNull()) out = jsonvalue::Object::New();
  if (EntryParentUUID(out).empty() && !EntryParentUUID(stored).empty()) SetEntryParentUUID(out, EntryParentUUID(stored));
  if (EntryLogicalParentUUID(out).empty() && !EntryLogicalParentUUID(stored).empty()) {
    SetEntryLogicalParentUUID(out, EntryLogicalParentUUID(stored));
  }
  return out;
}

// The transcript opened for a rewrite with its status, after a change a
// crash left in its journal was settled; a null descriptor when the file
// does not exist. |inPlace|: opened for writing its tail.
platform::Result<std::pair<UniqueFd, struct stat>> openForRewrite(const std::string& path, bool inPlace) {
  if (auto settled = settleTranscriptTail(path); !settled) return platform::Fail(settled.error());
  std::pair<UniqueFd, struct stat> out;
  out.first.reset(::open(path.c_str(), (inPlace ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!out.first) {
    // A missing transcript is no error: the null descriptor tells the caller that there is nothing
    // to rewrite.
    if (errno == ENOENT) return out;
    return wrapErrno("session: read transcript for rewrite failed: ", "open", path, errno);
  }
  if (::fstat(out.first.get(), &out.second) != 0) {
    return wrapErrno("session: read transcript for rewrite failed: ", "stat", path, errno);
  }
  return out;
}

// Reads the whole file into memory, so it is meant for changes that cannot be confined to the
// tail. A missing or empty file, or one where |fn| changes nothing, is left untouched.
platform::Result<void> rewriteTranscriptFile(const std::string& path, const EntryRewrite& fn) {
  auto opened = openForRewrite(path, false);
  if (!opened) return platform::Fail(opened.error());
  auto& [fd, st] = *opened;
  if (!fd) return {};
  auto bytes = platform::ReadAll(fd.get(), SIZE_MAX);
  if (!bytes) return wrap("session: read transcript for rewrite failed: ", bytes.error());
  if (bytes->empty()) return {};
  auto rewritten = rewriteTranscriptChunk(*bytes, fn);
  if (!rewritten) return platform::Fail(rewritten.error());
  if (!rewritten->Changed) return {};
  // The atomic write makes a new file, so the old file's mode is passed on to it.
  if (auto w = platform::WriteFileAtomic(path, rewritten->Bytes, fileMode(st)); !w) {
    return wrap("session: write rewritten transcript failed: ", w.error());
  }
  return {};
}

// |uuid| must not be blank: entries without a uuid would compare equal to it and be dropped.
// removeTranscriptMessage checks this beforehand.
platform::Result<void> rewriteTranscriptWithoutUUID(const std::string& path, std::string_view uuid) {
  const std::string removed = TrimSpace(uuid);
  // Filled when the removed line is met and used for the lines after it. This relies on the
  // rewrite going from top to bottom and on parents standing before their children.
  std::string replacement;
  return rewriteTranscriptFile(path, [&](jsonvalue::Object& entry) {
    if (jsonvalue::TrimmedStringValue(entry.Get("uuid")) == removed) {
      replacement = EntryParentUUID(entry);
      return LineVerdict{false, false};
    }
    return LineVerdict{true, reparentTranscriptEntryParent(entry, removed, replacement)};
  });
}

// Returns true when the entry was removed and false when the tail cannot settle the question: the
// file is missing or empty, the entry lies outside the window or is cut by it, or the match is not
// the entry itself. The caller then scans the whole file.
platform::Result<bool> tryRemoveTranscriptMessageFromTail(const std::string& path, std::string_view uuid) {
  if (auto settled = settleTranscriptTail(path); !settled) return platform::Fail(settled.error());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    return wrapErrno("session: open transcript for tombstone failed: ", "open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return wrapErrno("session: stat transcript for tombstone failed: ", "stat", path, errno);
  if (st.st_size == 0) return false;
  // The window is the last kTailWindow bytes, or the whole file when that is smaller.
  const int64_t start = std::max<int64_t>(0, st.st_size - kTailWindow);
  auto window = readTranscriptRange(fd.get(), start, size_t(st.st_size - start), path);
  if (!window) return wrap("session: read transcript tail for tombstone failed: ", window.error());
  const std::string removed = TrimSpace(uuid);
  size_t hit = window->rfind(uuidNeedle(removed));
  if (hit == std::string::npos) return false;
  // A hit at 0 has nothing before it, and hit - 1 would wrap around.
  size_t nl = hit == 0 ? std::string::npos : window->rfind('\n', hit - 1);
  // The line begins before the window, so its offset is unknown. When the window starts at 0, the
  // missing newline just means that this is the first line.
  if (nl == std::string::npos && start > 0) return false;
  const size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
  // |lineEnd| includes the newline, so the line's terminator goes away with it and no blank line
  // remains.
  size_t lineEnd = window->find('\n', hit);
  lineEnd = lineEnd == std::string::npos ? window->size() : lineEnd + 1;
  // The needle may be quoted inside a later entry; only the entry's own
  // top-level uuid counts, else the whole-file path decides.
  jsonvalue::Object entry = decodeLine(platform::TrimSpaceView(std::string_view(*window).substr(lineStart, lineEnd - lineStart)));
  if (jsonvalue::TrimmedStringValue(entry.Get("uuid")) != removed) return false;
  // Entries after the removed one may name it as their parent; they are linked to its parent
  // before the tail is written back.
  std::string rest = window->substr(lineEnd);
  if (!rest.empty()) {
    auto rewritten = rewriteTranscriptChunkParentUUID(rest, removed, EntryParentUUID(entry));
    if (!rewritten) return platform::Fail(rewritten.error());
    rest = std::move(rewritten->Bytes);
  }
  // Everything from the removed line onwards is replaced by |rest|, which is empty when that line
  // was the last. |start| turns the position in the window into a file offset.
  if (auto w = replaceTranscriptTail(path, fd.get(), st, start + int64_t(lineStart),
                                     std::string_view(*window).substr(lineStart), rest);
      !w) {
    return wrap("session: rewrite transcript tail for tombstone failed: ", w.error());
  }
  return true;
}

// Reads without changing the file. The result is empty when there is no transcript or no line in
// it has a uuid.
platform::Result<std::string> lastTranscriptUUIDFromFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Below a file that is no directory there is no transcript either.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return wrapErrno("session: open transcript for adopt failed: ", "open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return wrapErrno("session: stat transcript for adopt failed: ", "stat", path, errno);
  // Windows grow backwards until a complete line with a uuid is found or the
  // file's start is reached: a long last entry is read whole, never cut.
  int64_t pos = st.st_size;
  int64_t chunk = kTailWindow;
  std::string buf;  // bytes from pos: at most one incomplete line
  while (pos > 0) {
    const int64_t from = std::max<int64_t>(0, pos - chunk);
    auto read = readTranscriptRange(fd.get(), from, size_t(pos - from), path);
    if (!read) return wrap("session: scan transcript tail failed: ", read.error());
    // The new bytes go in front of what is left of the previous round, which completes the line
    // that was cut there.
    buf.insert(0, *read);
    pos = from;
    size_t firstNL = buf.find('\n');
    // At the file's start every line is complete. Elsewhere the first line may be cut, so complete
    // ones begin after the first newline; with no newline at all, size + 1 marks that there is
    // none yet.
    size_t firstComplete = pos == 0 ? 0 : (firstNL == std::string::npos ? buf.size() + 1 : firstNL + 1);
    if (firstComplete <= buf.size()) {
      std::string uuid = lastUUIDOf(buf, firstComplete);
      if (!uuid.empty()) return uuid;
      // The complete lines held no uuid and are dropped, so they are not scanned twice. Only the
      // cut first line stays, for the next read to complete.
      if (pos > 0) buf.resize(firstNL);
    }
    // Doubling keeps the number of rounds low for a very long last line.
    chunk = std::min(chunk * 2, kMaxAdoptWindow);
  }
  return std::string();
}

// --- Transcript log ---------------------------------------------------------

namespace {

// The ids that name the entry's file are checked before any path is built.
platform::Result<void> checkEntryIDs(std::string_view sessionID, const jsonvalue::Object& entry) {
  // Both ids become parts of a file name; the agent id matters only for an entry of a sidechain.
  if (auto valid = ValidateSessionID(sessionID); !valid) return valid;
  std::string agent = sidechainAgentID(entry);
  if (agent.empty()) return {};
  return checkAgentID(agent);
}

}  // namespace

// An entry without a sidechain agent belongs to the session's main transcript, and a blank session
// id stands for the default one. For an agent, a transcript that already exists is preferred, so
// that its entries stay in one file; the standard path is used when none is found.
platform::Result<std::string> TranscriptLog::transcriptPathForEntry(std::string_view cwd, std::string_view sessionID,
                                                                    const jsonvalue::Object& entry) const {
  std::string id = platform::IsBlank(sessionID) ? std::string(kDefaultTranscriptID) : std::string(sessionID);
  if (auto valid = checkEntryIDs(id, entry); !valid) return platform::Fail(valid.error());
  std::string agent = sidechainAgentID(entry);
  if (agent.empty()) return paths_.TranscriptPath(cwd, id);
  const std::string project = paths_.ProjectDir(cwd);
  auto found = findSubagentTranscriptPathForProjectDir(project, id, agent);
  if (!found) return platform::Fail(found.error());
  if (found->Found) return found->Path;
  return subagentTranscriptPathForProjectDir(project, id, agent);
}

platform::Result<void> TranscriptLog::appendTranscriptEntry(std::string_view cwd, std::string_view sessionID,
                                                            const jsonvalue::Object& entry) {
  // Nothing to store counts as success, so callers need not test for it.
  if (platform::IsBlank(sessionID) || entry.IsNull() || entry.empty()) return {};
  jsonvalue::Object disk = normalizeTranscriptEntryForDisk(entry);
  std::lock_guard lock(mu_);
  // The entry's own sessionId wins over the argument and decides which transcript is written.
  std::string target = jsonvalue::TrimmedStringValue(disk.Get("sessionId"));
  if (target.empty()) target = std::string(sessionID);
  // transcriptPathForEntry checks the ids again; checking here first reports a bad id with its own
  // text, without the path prefix.
  if (auto valid = checkEntryIDs(target, disk); !valid) return valid;
  auto path = transcriptPathForEntry(cwd, target, disk);
  if (!path) return wrap("session: resolve transcript path failed: ", path.error());
  // Needed for the first entry of a project or agent: opening the file creates the file but not
  // its directories.
  if (auto dir = platform::MkdirAll(platform::Dir(*path), filesystem::PrivateDirectoryMode()); !dir) {
    return wrap("session: create transcript directory failed: ", dir.error());
  }
  return appendTranscriptEntryLine(*path, disk);
}

// Replaces an entry that is already stored and never adds one: when the file or the uuid is
// missing from disk, the call succeeds and changes nothing.
platform::Result<void> TranscriptLog::updateTranscriptEntry(std::string_view cwd, std::string_view sessionID,
                                                            const jsonvalue::Object& entry) {
  if (platform::IsBlank(sessionID) || entry.IsNull() || entry.empty()) return {};
  const std::string uuid = jsonvalue::TrimmedStringValue(entry.Get("uuid"));
  // The uuid is the only key the stored line is found by.
  if (uuid.empty()) return {};
  std::lock_guard lock(mu_);
  jsonvalue::Object disk = normalizeTranscriptEntryForDisk(entry);
  std::string target = jsonvalue::TrimmedStringValue(disk.Get("sessionId"));
  if (target.empty()) target = std::string(sessionID);
  if (auto valid = checkEntryIDs(target, disk); !valid) return valid;
  // Resolved in the same way as for an append, so the update looks in the file the entry was
  // written to.
  auto path = transcriptPathForEntry(cwd, target, disk);
  if (!path) return wrap("session: resolve transcript path failed: ", path.error());
  return rewriteNewestTranscriptEntry(*path, uuid, disk);
}

// Only the newest line with the uuid is replaced: a provider that repeats a
// message id must not turn every earlier entry into the newest one. The
// entry is looked for from the end, in a window that starts at a few pages
// (the entry updated is most often the newest line) and grows until it holds
// the line; each line is looked at once, and the head before the entry is
// neither read nor written.
platform::Result<void> rewriteNewestTranscriptEntry(const std::string& path, std::string_view uuid,
                                                    const jsonvalue::Object& update) {
  auto opened = openForRewrite(path, true);
  if (!opened) return platform::Fail(opened.error());
  auto& [fd, st] = *opened;
  if (!fd) return {};
  // A uuid of letters, digits, '-' and '_' appears in its line as it is
  // unless the writer used \u escapes: other lines need no decoding.
  const bool literal = std::all_of(uuid.begin(), uuid.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
  const int64_t size = st.st_size;
  // A file offset, not a window index, as the windows start at different places. In a 10000-byte
  // file the first window starts at 5904; if its first newline is at index 100, this becomes 6004
  // and the second window, starting at 0, looks only at lines before that.
  int64_t unchecked = size;  // the lines that end after it were looked at
  for (int64_t window = kNewestEntryWindow;; window *= 4) {
    const int64_t base = std::max<int64_t>(0, size - window);
    auto bytes = readTranscriptRange(fd.get(), base, size_t(size - base), path);
    if (!bytes) return wrap("session: read transcript for rewrite failed: ", bytes.error());
    const std::string_view all = *bytes;
    // Turns the file offset back into an index of this window, limited to the bytes really read.
    size_t end = std::min(all.size(), size_t(unchecked - base));
    while (end > 0) {
      size_t nl = all.rfind('\n', end - 1);
      // The first line of a window that does not begin the file may be cut.
      if (nl == std::string_view::npos && base > 0) break;
      const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      const std::string_view line = all.substr(start, end - start);
      // |next| skips the newline that ends this line, which the last line of the file may lack.
      const size_t next = end < all.size() ? end + 1 : end;
      // Moved on before the checks below, so that each 'continue' goes to the previous line.
      end = start == 0 ? 0 : start - 1;
      if (platform::IsBlank(line)) continue;
      if (literal && line.find(uuid) == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
        continue;
      }
      jsonvalue::Object stored = decodeLine(line);
      // Compared after decoding, as the text may also have matched a parent link or quoted
      // content.
      if (stored.IsNull() || jsonvalue::StringValue(stored.Get("uuid")) != uuid) continue;
      auto encoded = encodeTranscriptLine(mergeTranscriptUpdateEntry(stored, update));
      if (!encoded) return wrap("session: marshal rewritten transcript entry failed: ", encoded.error());
      std::string rest = std::move(*encoded);
      rest.push_back('\n');
      // The lines after the entry are written back unchanged; a new length of the entry only
      // shifts them.
      rest.append(all.substr(next));
      if (auto w = replaceTranscriptTail(path, fd.get(), st, base + static_cast<int64_t>(start), all.substr(start), rest);
          !w) {
        return wrap("session: write rewritten transcript failed: ", w.error());
      }
      return {};
    }
    // The whole file was searched without a match, which is not an error.
    if (base == 0) return {};
    unchecked = base + int64_t(end);
  }
}

// Removes a message from the session's main transcript and links its children to its parent. The
// tail is tried first, as it avoids reading a long file; only when that gives no answer is the
// whole transcript scanned and rewritten.
platform::Result<void> TranscriptLog::removeTranscriptMessage(std::string_view cwd, std::string_view sessionID,
                                                              std::string_view uuid) {
  // A blank uuid has to stop here, because the whole-file rewrite would match entries that have
  // none.
  if (platform::IsBlank(sessionID) || platform::IsBlank(uuid)) return {};
  if (auto valid = ValidateSessionID(sessionID); !valid) return platform::Fail(valid.error());
  std::lock_guard lock(mu_);
  const std::string path = paths_.TranscriptPath(cwd, sessionID);
  struct stat st;
  // A session without a transcript has nothing to remove.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return wrapErrno("session: stat transcript for tombstone failed: ", "stat", path, errno);
  }
  if (st.st_size == 0) return {};
  auto removed = tryRemoveTranscriptMessageFromTail(path, uuid);
  if (!removed) return platform::Fail(removed.error());
  if (*removed) return {};
  return rewriteTranscriptWithoutUUID(path, uuid);
}

platform::Result<std::string> TranscriptLog::lastTranscriptUUID(std::string_view cwd,
                                                                std::string_view sessionID) const {
  if (auto valid = ValidateSessionID(sessionID); !valid) return platform::Fail(valid.error());
  return lastTranscriptUUIDFromFile(paths_.TranscriptPath(cwd, sessionID));
}

// As lastTranscriptUUID, but for the file |entry| would be written to, so an agent's entry is
// answered from that agent's own transcript. A blank session id falls back to the default one
// here, since the path lookup replaces it before the check.
platform::Result<std::string> TranscriptLog::lastTranscriptUUIDForEntry(std::string_view cwd, std::string_view sessionID,
                                                                        const jsonvalue::Object& entry) const {
  auto path = transcriptPathForEntry(cwd, sessionID, entry);
  if (!path) return platform::Fail(path.error());
  return lastTranscriptUUIDFromFile(*path);
}

}  // namespace quarn::session
