/*
 * Gives the file-tool tests an environment whose callbacks store reads and changes in the fixture,
 * where tests can look them up, plus helpers for requests, file modes and runs without privileges.
 * A recorded read is keyed by its path and kept with the file's time. The freshness check later
 * compares both the time and the text with what is on disk.
 */
#pragma once

// A file-tool environment over a temporary working directory, with the read
// state kept in memory the way the executor keeps it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/path/path.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/events.h"
#include "support/temp_dir.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::testing {

struct RecordedRead {
  std::string Content;
  bool Partial = false;
  file::ReadState State;
};

// Env() returns callbacks that hold a pointer to this object, so the fixture must outlive every
// environment made from it. A mutex guards the recorded reads and changes.
class FileEnvFixture {
 public:
  FileEnvFixture() : dir_(std::make_unique<TempDir>("qrn-file-")) {}

  const TempDir& dir() const { return *dir_; }
  std::string Path(std::string_view rel) const { return dir_->Join(rel).string(); }

  file::FileEnv Env() {
    file::FileEnv e;
    e.MediaMaxBytes = 20000000;
    e.ReadMaxBytes = 262144;
    e.ReadMaxTokens = 25000;
    e.DefaultLineLimit = 2000;
    e.WorkingDirectory = dir_->str();
    const std::string cwd = dir_->str();
    // An empty path means the working directory, a relative one is joined to it, and an absolute
    // one is only cleaned.
    e.ResolvePath = [cwd](std::string_view p) {
      if (p.empty()) return cwd;
      return platform::IsAbs(p) ? platform::Clean(p) : platform::Join(cwd, p);
    };
    // Files below the working directory are shown relative to it. The directory itself and paths
    // outside it stay as given.
    e.DisplayPath = [cwd](std::string_view p) {
      auto rel = platform::Rel(cwd, p);
      if (rel && *rel != "." && !rel->starts_with("..")) return *rel;
      return std::string(p);
    };
    e.ImageProcessor = file::ImageProcessorWithDefault(nullptr);
    e.PDFPageExtractor = file::DefaultPDFPageExtractor();
    e.RecordReadState = [this](std::string_view p, const tool::SharedText& content, bool partial,
                               int64_t modifiedMs) {
      // A time handed in by the caller wins over a fresh look at the file. This is what lets an
      // edit record the time of its own write, so that a later change by someone else is still
      // noticed.
      store(p, content, partial, file::ReadState{false, false, partial, 0, 0, modifiedMs > 0 ? modifiedMs : mtime(p)});
    };
    e.RecordReadRangeState = [this](std::string_view p, const tool::SharedText& content, bool partial,
                                    int64_t offset, int64_t limit, bool hasLimit) {
      store(p, content, partial, file::ReadState{true, hasLimit, partial, limit, offset, mtime(p)});
    };
    e.ReadStateFor = [this](std::string_view p) -> std::optional<file::ReadState> {
      std::lock_guard lock(mu_);
      auto it = reads_.find(std::string(p));
      if (it == reads_.end()) return std::nullopt;
      return it->second.State;
    };
    e.RequireFresh = [this](std::string_view p, std::string_view content) -> platform::Result<void> {
      std::lock_guard lock(mu_);
      auto it = reads_.find(std::string(p));
      // A partial read counts as no read: the text outside the part that was read is unknown to
      // the caller.
      if (it == reads_.end() || it->second.Partial) {
        return platform::Fail("File has not been read yet. Read it first before writing to it.");
      }
      // Either condition is enough. A file read at 1000 ms and now at 2000 ms is stale only if its
      // content differs too, so merely touching it does no harm.
      if (it->second.State.TimestampMs >= mtime(p) || it->second.Content == content) return {};
      return platform::Fail(
          "File has been modified since read, either by the user or by a linter. Read it again before attempting "
          "to write it.");
    };
    e.RecordFileChange = [this](const platform::Context&, const protocol::FileChangeEvent& event) {
      std::lock_guard lock(mu_);
      changes_.push_back(event);
    };
    return e;
  }

  // Returns a copy, so the answer stays valid when the same path is recorded again.
  std::optional<RecordedRead> Read(std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(std::string(path));
    if (it == reads_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<protocol::FileChangeEvent> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Modification time in whole milliseconds: 2 s and 5000000 ns give 2005. A file that cannot be
  // queried gives 0, which is never newer than a recorded time.
  static int64_t mtime(std::string_view p) {
    struct stat st;
    if (::stat(std::string(p).c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

 private:
  void store(std::string_view p, std::string_view content, bool partial, file::ReadState state) {
    std::lock_guard lock(mu_);
    // Copies the text and replaces any earlier entry, so the state kept for a path is that of the
    // last read or write.
    reads_[std::string(p)] = RecordedRead{std::string(content), partial, state};
  }

  std::unique_ptr<TempDir> dir_;
  std::mutex mu_;
  std::map<std::string, RecordedRead> reads_;
  std::vector<protocol::FileChangeEvent> changes_;
};

inline tool::Request FileRequest(std::string name, jsonvalue::Object input) {
  tool::Request r;
  r.Name = std::move(name);
  r.ToolUseID = "toolu_1";
  r.Input = std::move(input);
  return r;
}

// Runs |body| where writes to |dir| fail: as root in a child with an
// unprivileged uid, else with the directory made read-only.
// |body| as a user without privileges: this one when it is not root, else
// uid 65534 in a child process; its text comes back.
inline std::string AsUnprivileged(const std::function<std::string()>& body) {
  // Root passes permission checks that would stop other users, so tests of refused writes would
  // prove nothing without dropping it.
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The child works on a copy of memory. Files it writes are real, but reads and changes recorded
  // by |body| are lost with it, and only the returned text reaches the caller.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the uid is changed, the process may no longer change its gid. If
    // either call fails the child ends without writing, and the caller gets an empty text.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) < 0) _exit(3);
    // Leaves without running destructors or exit handlers, so the child does not clean up things
    // that still belong to the parent.
    _exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now. If it stayed open, the read loop would never see the
  // end of the pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waits only after the pipe is drained. The other way round, a child with more text than the
  // pipe holds would block, and so would the parent.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// With mode 0555 the directory can still be listed and entered, but no entry can be created,
// renamed or removed. It ends up with 0755, whatever mode it had before.
inline std::string WithReadOnlyDirectory(const std::string& dir, const std::function<std::string()>& body) {
  ::chmod(dir.c_str(), 0555);
  std::string out = AsUnprivileged(body);
  ::chmod(dir.c_str(), 0755);
  return out;
}
// The permission bits of |path|; 0 when it cannot be queried.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the setuid, setgid and sticky bits along with the nine
  // permission bits.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::string ResultText(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

}  // namespace quarn::testing
