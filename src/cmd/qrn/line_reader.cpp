/*
 * Cuts a byte stream into lines, serving buffered ones first and touching the descriptors only
 * when no complete line is left. A pass of next() looks for a line feed, then handles end of input
 * and the size limit, then makes room and waits for bytes. The buffer positions carry over between
 * calls without a lock, so calls must not overlap.
 */
#include "cmd/qrn/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file/file.h"

namespace quarn::qrn {

LineReader::LineReader(int fd, int wakeFd)
    : fd_(fd), wakeFd_(wakeFd), buf_(new char[kInitialLineBuffer]) {}

LineReader::Status LineReader::next(std::string& line, platform::Error& err) {
  for (;;) {
    const char* base = buf_.get() + start_;
    const size_t pending = end_ - start_;
    // Resumes behind the bytes already searched, so a long line that arrives in many reads is not
    // scanned from its start each time.
    if (const void* nl = std::memchr(base + scanned_, '\n', pending - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      start_ += len + 1;
      scanned_ = 0;
      if (len > 0 && base[len - 1] == '\r') --len;
      line.assign(base, len);
      return Status::kLine;
    }
    scanned_ = pending;
    if (eof_) {
      if (pending == 0) return Status::kEnd;
      size_t len = pending;
      if (base[len - 1] == '\r') --len;
      line.assign(base, len);
      start_ = end_;
      scanned_ = 0;
      return Status::kLine;
    }
    if (pending >= kMaxLineBuffer) {
      err = platform::Error("read stdin: line too long (more than 16777215 bytes)");
      return Status::kError;
    }

    // Keep the unread part at the front; grow only while one line does not fit.
    if (start_ > 0) {
      // scanned_ counts from start_, not from the buffer's front, so it stays right after the
      // move.
      std::memmove(buf_.get(), buf_.get() + start_, pending);
      start_ = 0;
      end_ = pending;
    }
    if (end_ == 0 && capacity_ > kInitialLineBuffer) {
      // One long line must not keep up to 16 MiB for the rest of the run.
      buf_.reset(new char[kInitialLineBuffer]);
      capacity_ = kInitialLineBuffer;
    }
    // pending is below the limit here, so doubling makes room. Without room the read would ask for
    // zero bytes, and its 0 would pass for end of input.
    if (end_ == capacity_) {
      const size_t grown = std::min(capacity_ * 2, kMaxLineBuffer);
      std::unique_ptr<char[]> next(new char[grown]);
      std::memcpy(next.get(), buf_.get(), end_);
      buf_ = std::move(next);
      capacity_ = grown;
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = platform::Error("read stdin: " + platform::ErrnoText(errno));
      return Status::kError;
    }
    // Tested before the input, so a wake-up wins when both are ready.
    if (wakeFd_ >= 0 && fds[1].revents != 0) return Status::kWoken;
    if (fds[0].revents == 0) continue;

    const ssize_t got = ::read(fd_, buf_.get() + end_, capacity_ - end_);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = platform::Error("read stdin: " + platform::ErrnoText(errno));
      return Status::kError;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<size_t>(got);
  }
}

}  // namespace quarn::qrn
