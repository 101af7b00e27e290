#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "session/internal.h"

// A change to a transcript's tail (an updated or removed entry and the lines
// after it) is written in place, so that its cost follows the tail and not
// the whole file. The new tail is first kept in a journal beside the file
// (".<name>.tail", complete and flushed before the file is touched); it goes
// once the file is flushed. A journal that a crash left is finished by the
// next writer of the transcript, or by the next load, before the file is
// read or changed:
// - the new tail is not (or only partly) in the file: it is written again;
// - it is, but the old bytes after it were not cut yet: they are cut;
// - it is, and other bytes follow it: lines appended after a finished
//   change, whose journal's removal was lost; nothing is done.
// A journal of another file (the transcript was replaced since) or one that
// does not check out is dropped. Whoever works on a journal holds its lock,
// so a process does not finish a change that another one is still making
// (one that locks a journal just made makes the same change).

namespace quarn::session {
namespace {

using internal_errors::wrap;
using internal_errors::wrapErrno;
using platform::UniqueFd;

constexpr std::string_view kJournalMagic = "quarn-transcript-tail 1\n";
constexpr std::string_view kNoRest = "-";

int fdatasyncRetry(int fd) { return platform::RetryOnEintr([fd] { return ::fdatasync(fd); }) == 0 ? 0 : errno; }

// Writes all of |data| at |offset|; errno on failure.
int pwriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n =
        platform::RetryOnEintr([&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// Makes |tail| the file's bytes from |offset| on and flushes them; errno on
// failure.
int placeTail(int fd, int64_t offset, std::string_view tail) {
  if (int err = pwriteAll(fd, tail, offset); err != 0) return err;
  if (::ftruncate(fd, static_cast<off_t>(offset + static_cast<int64_t>(tail.size()))) != 0) return errno;
  return fdatasyncRetry(fd);
}

std::string restSum(std::string_view oldTail, size_t newLength) {
  return newLength < oldTail.size() ? platform::SHA256Hex(oldTail.substr(newLength)) : std::string(kNoRest);
}

template <class T>
bool parseNumber(std::string_view& text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || p == end || *p != ' ') return false;
  text.remove_prefix(static_cast<size_t>(p - text.data()) + 1);
  return true;
}

}  // namespace

std::string transcriptTailJournalPath(const std::string& path) {
  auto [dir, base] = platform::Split(path);
  return dir + "." + base + ".tail";
}

std::string encodeTranscriptTailJournal(const TranscriptTailJournal& j) {
  std::string out(kJournalMagic);
  out += std::to_string(j.Device) + " " + std::to_string(j.Inode) + " " + std::to_string(j.Offset) + " " +
         std::to_string(j.OldSize) + " " + std::to_string(j.Tail.size()) + " " + j.RestSum + "\n";
  out += j.Tail;
  out += '\n';
  out += platform::SHA256Hex(out);
  out += '\n';
  return out;
}

std::optional<TranscriptTailJournal> decodeTranscriptTailJournal(std::string_view bytes) {
  constexpr size_t kSumLine = 64 + 1;
  if (bytes.size() < kJournalMagic.size() + kSumLine || !bytes.starts_with(kJournalMagic)) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kSumLine);
  const std::string_view sum = bytes.substr(body.size(), 64);
  if (bytes.back() != '\n' || !platform::ConstantTimeEqual(platform::SHA256Hex(body), sum)) return std::nullopt;
  std::string_view rest = body.substr(kJournalMagic.size());
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, nl + 1);
  TranscriptTailJournal j;
  size_t length = 0;
  if (!parseNumber(header, j.Device) || !parseNumber(header, j.Inode) || !parseNumber(header, j.Offset) ||
      !parseNumber(header, j.OldSize) || !parseNumber(header, length)) {
    return std::nullopt;
  }
  j.RestSum = std::string(header.substr(0, header.size() - 1));
  rest.remove_prefix(nl + 1);
  // The tail and the line feed that closes it.
  if (j.Offset < 0 || j.OldSize < j.Offset || rest.size() != length + 1 || rest.back() != '\n') return std::nullopt;
  j.Tail = std::string(rest.substr(0, length));
  return j;
}

platform::Result<void> replaceTranscriptTail(const std::string& path, int fd, const struct stat& st, int64_t offset,
                                             std::string_view oldTail, std::string_view tail) {
  // Cutting alone is one step a crash cannot tear.
  if (tail.empty()) {
    if (int err = placeTail(fd, offset, tail); err != 0) return platform::Fail(platform::MakePathError("truncate", path, err));
    return {};
  }
  const std::string journalPath = transcriptTailJournalPath(path);
  const TranscriptTailJournal record{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset,
                                     static_cast<int64_t>(st.st_size), restSum(oldTail, tail.size()),
                                     std::string(tail)};
  if (auto w = platform::WriteFileAtomic(journalPath, encodeTranscriptTailJournal(record), 0600); !w) return w;
  // Held until the change is done, so that no other process finishes the
  // journal meanwhile; one that took it first makes the same change.
  UniqueFd journal(platform::RetryOnEintr([&] { return ::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!journal || ::flock(journal.get(), LOCK_EX) != 0) {
    const int err = errno;
    ::unlink(journalPath.c_str());
    return platform::Fail(platform::MakePathError("lock", journalPath, err));
  }
  if (int err = placeTail(fd, offset, tail); err != 0) {
    // The old tail goes back; should that fail too, the journal stays and
    // the next writer finishes the change.
    if (placeTail(fd, offset, oldTail) == 0) ::unlink(journalPath.c_str());
    return platform::Fail(platform::MakePathError("write", path, err));
  }
  ::unlink(journalPath.c_str());
  return {};
}

platform::Result<void> settleTranscriptTail(const std::string& path) {
  const std::string journalPath = transcriptTailJournalPath(path);
  UniqueFd journal(platform::RetryOnEintr([&] { return ::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!journal) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return wrapErrno("session: open transcript journal failed: ", "open", journalPath, errno);
  }
  if (::flock(journal.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {};  // its change is being made right now
    return wrapErrno("session: lock transcript journal failed: ", "lock", journalPath, errno);
  }
  struct stat jst;
  if (::fstat(journal.get(), &jst) != 0) return wrapErrno("session: stat transcript journal failed: ", "stat", journalPath, errno);
  if (jst.st_nlink == 0 || !S_ISREG(jst.st_mode)) return {};  // finished meanwhile
  auto bytes = platform::ReadAll(journal.get(), SIZE_MAX);
  if (!bytes) return wrap("session: read transcript journal failed: ", bytes.error());
  auto drop = [&]() -> platform::Result<void> {
    if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
      return wrapErrno("session: remove transcript journal failed: ", "remove", journalPath, errno);
    }
    return {};
  };
  const std::optional<TranscriptTailJournal> j = decodeTranscriptTailJournal(*bytes);
  if (!j) return drop();  // cut short or not ours: the file was never touched through it
  UniqueFd fd(platform::RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) return drop();
    return wrapErrno("session: open transcript for journal failed: ", "open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return wrapErrno("session: stat transcript for journal failed: ", "stat", path, errno);
  if (static_cast<uint64_t>(st.st_dev) != j->Device || static_cast<uint64_t>(st.st_ino) != j->Inode ||
      st.st_size < j->Offset) {
    return drop();  // the transcript was replaced since
  }
  const int64_t newSize = j->Offset + static_cast<int64_t>(j->Tail.size());
  auto have = readTranscriptRange(fd.get(), j->Offset, j->Tail.size(), path);
  if (!have) return wrap("session: read transcript for journal failed: ", have.error());
  auto fail = [&](std::string_view op, int err) { return wrapErrno("session: finish transcript journal failed: ", op, path, err); };
  if (*have == j->Tail) {
    if (newSize < j->OldSize && st.st_size == j->OldSize && j->RestSum != kNoRest) {
      auto rest = readTranscriptRange(fd.get(), newSize, size_t(j->OldSize - newSize), path);
      if (!rest) return wrap("session: read transcript for journal failed: ", rest.error());
      if (platform::SHA256Hex(*rest) == j->RestSum) {
        if (int err = placeTail(fd.get(), newSize, ""); err != 0) return fail("truncate", err);
      }
    }
    return drop();
  }
  if (int err = placeTail(fd.get(), j->Offset, j->Tail); err != 0) return fail("write", err);
  return drop();
}

}  // namespace quarn::session
