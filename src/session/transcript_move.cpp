/*
 * Renames a session on disk and clones a session's artifacts between projects. moveTranscript is
 * the main path: under the log's mutex it moves or merges the transcript, rewrites the old session
 * id in the result, does the same for the artifact directory and last merges the file history.
 * Merging a directory deletes its source at the end, while cloning leaves the source alone. A
 * missing source counts as nothing to do. An error returned by one step ends the sequence, and the
 * steps before it are not undone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/internal.h"
#include "session/paths.h"

namespace quarn::session {
namespace {

using platform::Error;
using platform::TrimSpace;

using internal_errors::wrap;
using internal_errors::wrapErrno;

platform::Time modTimeOf(const struct stat& st) { return platform::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Removes |path|; a file already gone is fine.
platform::Result<void> removeFile(const std::string& path, std::string_view prefix) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return wrapErrno(prefix, "remove", path, errno);
  return {};
}

// Calls |fn| for every non-directory under |dir| whose path ends in
// ".jsonl", depth first in name order; links are not followed.
platform::Result<void> walkJSONL(const std::string& dir,
                                 const std::function<platform::Result<void>(const std::string&)>& fn) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return platform::Fail(entries.error());
  for (const auto& entry : *entries) {
    const std::string path = platform::Join(dir, entry.name);
    // The directory test comes first, so a directory whose own name ends in the suffix is
    // descended into and never handed to the callback. The first error, from a listing or from the
    // callback, ends the whole walk.
    if (entry.IsDir()) {
      if (auto r = walkJSONL(path, fn); !r) return r;
    } else if (path.ends_with(kTranscriptSuffix)) {
      if (auto r = fn(path); !r) return r;
    }
  }
  return {};
}

// Whether |path| is a directory; a missing one is not. Other failures are errors.
platform::Result<bool> isExistingDirectory(const std::string& path, std::string_view prefix) {
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory and a dangling link counts
  // as missing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return wrapErrno(prefix, "stat", path, errno);
  }
  return S_ISDIR(st.st_mode);
}

}  // namespace

// Changes the id in place and is harmless to repeat: once no entry carries the old id, no entry is
// altered. A missing transcript is a success.
platform::Result<void> rewriteTranscriptSessionIDs(const std::string& path, std::string_view oldID,
                                                   std::string_view newID) {
  struct stat st;
  // The modification time must be read before the rewrite, which would otherwise replace it with
  // the current time.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return wrapErrno("session: stat transcript for rewrite failed: ", "stat", path, errno);
  }
  const std::string from(oldID), to(newID);
  auto rewritten = rewriteTranscriptFile(path, [&](jsonvalue::Object& entry) {
    const jsonvalue::Value* id = entry.Find("sessionId");
    // The match is exact and needs a string value. Entries of other sessions, or with no id, pass
    // through unchanged; the second flag of the verdict is set just for an entry that was altered.
    // This is what lets a merged file keep the lines that already had the new id.
    if (id == nullptr || !id->IsString() || id->AsString() != from) return LineVerdict{true, false};
    entry.Set("sessionId", to);
    return LineVerdict{true, true};
  });
  if (!rewritten) return rewritten;
  // Lists ordered by modification time keep their order.
  return filesystem::PreserveFileModTime(path, modTimeOf(st));
}

platform::Result<void> rewriteSessionArtifactSessionIDs(const std::string& dir, std::string_view oldID,
                                                        std::string_view newID) {
  if (platform::IsBlank(dir)) return {};
  return walkJSONL(dir, [&](const std::string& path) { return rewriteTranscriptSessionIDs(path, oldID, newID); });
}

// Merges depth first: a subdirectory is merged and removed by its own call before this level
// removes its source. The two paths must name different directories, because the source is deleted
// at the end.
platform::Result<void> mergeDirectory(const std::string& source, const std::string& target) {
  if (auto r = platform::MkdirAll(target, filesystem::PrivateDirectoryMode()); !r) {
    return wrap("session: create merge directory failed: ", r.error());
  }
  auto entries = filesystem::ReadDir(source);
  if (!entries) return wrap("session: read source session directory failed: ", entries.error());
  for (const auto& entry : *entries) {
    const std::string from = platform::Join(source, entry.name);
    const std::string to = platform::Join(target, entry.name);
    if (entry.IsDir()) {
      if (auto r = mergeDirectory(from, to); !r) return r;
    } else if (auto r = filesystem::MergeFile(from, to); !r) {
      return r;
    }
  }
  std::error_code ec;
  // Reached only when every entry has been merged; an earlier error returns first and leaves this
  // source directory in place. The error_code form reports a failed removal as a value, not as an
  // exception.
  std::filesystem::remove_all(source, ec);
  if (ec) return wrapErrno("session: remove source session directory failed: ", "remove", source, ec.value());
  return {};
}

platform::Result<void> cloneSessionArtifactsBetweenProjectDirs(std::string_view sourceProjectDir,
                                                               std::string_view targetProjectDir,
                                                               std::string_view sourceSessionID,
                                                               std::string_view targetSessionID) {
  const std::string source = platform::Join(sourceProjectDir, TrimSpace(sourceSessionID));
  const std::string target = platform::Join(targetProjectDir, TrimSpace(targetSessionID));
  auto isDir = isExistingDirectory(source, "session: stat source session artifacts failed: ");
  if (!isDir) return platform::Fail(isDir.error());
  if (!*isDir) return {};
  // Clone first, rewrite second: the ids are changed in the copy, so the source session's files
  // keep their own.
  if (auto r = filesystem::CloneDirectory(source, target); !r) return r;
  return rewriteSessionArtifactSessionIDs(target, sourceSessionID, targetSessionID);
}

platform::Result<void> TranscriptLog::moveTranscript(std::string_view cwd, std::string_view oldIDView,
                                                     std::string_view newIDView) {
  const std::string oldID = TrimSpace(oldIDView), newID = TrimSpace(newIDView);
  // Blank or equal ids are a successful no-op. The equality test also protects the merges below,
  // which delete their source and so must not be given one directory twice.
  if (oldID.empty() || newID.empty() || oldID == newID) return {};
  if (auto valid = ValidateSessionID(oldID); !valid) return valid;
  if (auto valid = ValidateSessionID(newID); !valid) return valid;
  // Held to the end of the move. The helpers whose names end in Locked do not take the mutex
  // themselves and count on this one.
  std::lock_guard lock(mu_);
  const std::string source = paths_.TranscriptPath(cwd, oldID);
  const std::string target = paths_.TranscriptPath(cwd, newID);
  // rename needs the target's parent directory to exist.
  if (auto r = platform::MkdirAll(platform::Dir(target), filesystem::PrivateDirectoryMode()); !r) {
    return wrap("session: create target transcript directory failed: ", r.error());
  }
  // The file is moved before its ids are rewritten, so one pass over the target covers both a
  // plain rename and lines appended to an existing transcript. A source that is already gone does
  // not stop the later steps.
  if (auto r = moveTranscriptFileLocked(source, target); !r) return r;
  if (auto r = rewriteTranscriptSessionIDs(target, oldID, newID); !r) return r;
  if (auto r = moveSessionArtifactsLocked(cwd, oldID, newID); !r) return r;
  // The checkpoints' backups are named relative to the session's own
  // file-history directory: they move with the transcript.
  const std::string history = fileHistoryDir(paths_.ConfigDir, oldID);
  auto hasHistory = isExistingDirectory(history, "session: stat file history directory failed: ");
  if (!hasHistory) return platform::Fail(hasHistory.error());
  // A session without file history is complete at this point.
  if (!*hasHistory) return {};
  if (auto r = mergeDirectory(history, fileHistoryDir(paths_.ConfigDir, newID)); !r) return r;
  return {};
}

platform::Result<void> TranscriptLog::moveTranscriptFileLocked(const std::string& source, const std::string& target) {
  // A journal stays with its file's name: the change it holds goes in first.
  if (auto settled = settleTranscriptTail(source); !settled) return settled;
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return wrapErrno("session: stat source transcript failed: ", "stat", source, errno);
  }
  struct stat targetStat;
  const bool targetExists = ::stat(target.c_str(), &targetStat) == 0;
  // An existing target is appended to, since a rename would replace it and lose its lines. The
  // source is removed only after the append succeeds; an empty source has nothing to append and is
  // just removed.
  if (targetExists) {
    auto data = platform::ReadFile(source);
    if (!data) return wrap("session: open source transcript failed: ", data.error());
    if (!data->empty()) {
      if (auto r = appendTranscriptBytes(target, *data, "session: open target transcript failed: ",
                                         "session: merge transcript failed: ");
          !r) {
        return r;
      }
    }
    return removeFile(source, "session: remove merged source transcript failed: ");
  }
  // Rename cannot cross file systems, so a failure here falls back to a copy. The source is
  // unlinked only once the target has been written in full, so a failed copy leaves the original
  // in place.
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  auto data = platform::ReadFile(source);
  if (!data) return wrap("session: open source transcript failed: ", data.error());
  if (auto r = platform::WriteFileAtomic(target, *data, filesystem::PrivateFileMode()); !r) {
    return wrap("session: copy transcript failed: ", r.error());
  }
  return removeFile(source, "session: remove copied source transcript failed: ");
}

platform::Result<void> TranscriptLog::moveSessionArtifactsLocked(std::string_view cwd, std::string_view oldID,
                                                                 std::string_view newID) {
  const std::string source = SessionArtifactsDir(paths_.ConfigDir, cwd, oldID);
  const std::string target = SessionArtifactsDir(paths_.ConfigDir, cwd, newID);
  auto isDir = isExistingDirectory(source, "session: stat source session directory failed: ");
  if (!isDir) return platform::Fail(isDir.error());
  if (!*isDir) return {};
  if (auto r = platform::MkdirAll(platform::Dir(target), filesystem::PrivateDirectoryMode()); !r) {
    return wrap("session: create target session directory failed: ", r.error());
  }
  // Merge before rewrite, so that the walk over the target also reaches the transcripts that were
  // just brought in, nested ones included.
  if (auto r = mergeDirectory(source, target); !r) return r;
  return rewriteSessionArtifactSessionIDs(target, oldID, newID);
}

}  // namespace quarn::session
