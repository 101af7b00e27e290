#pragma once

// Reads standard input one line at a time. The buffer starts at 64 KiB and
// doubles up to 16 MiB; a line may hold at most 16,777,215 bytes before its
// line feed. A carriage return right before the line feed is dropped, and a
// last line without a line feed still counts. A wake-up descriptor lets
// another thread stop a read that is waiting for input.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error/error.h"

namespace quarn::qrn {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBuffer = 16 * 1024 * 1024;

class LineReader {
 public:
  enum class Status { kLine, kEnd, kError, kWoken };

  // Both descriptors are borrowed; |wakeFd| (-1 for none) is polled for
  // readability and never read.
  LineReader(int fd, int wakeFd);

  // kLine fills |line|; kError fills |err| (a read failure, or a line that is
  // too long); kWoken when |wakeFd| became readable while waiting.
  Status next(std::string& line, platform::Error& err);
  // The buffer's size now: back to the first size once a long line is done.
  size_t capacity() const { return capacity_; }

 private:
  // scanned_ of the unread bytes are known to hold no line feed.
  int fd_;
  int wakeFd_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = kInitialLineBuffer;
  size_t start_ = 0;  // unread bytes are start_..end_
  size_t end_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace quarn::qrn
