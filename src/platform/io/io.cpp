/*
 * Serves an owned string in pieces, and drains any reader into a string in chunks of at most 32
 * KiB, so a large limit does not allocate its full size up front.
 */
#include "platform/io/io.h"

#include <algorithm>
#include <cstring>

namespace quarn::platform {

Result<std::size_t> StringReader::Read(char* data, std::size_t size) {
  if (size == 0) return 0;
  if (offset_ >= data_.size()) return Fail(EndOfInput());
  std::size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(data, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<std::string> ReadAtMost(Reader& reader, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    std::size_t want = std::min<std::size_t>(limit - out.size(), 32 * 1024);
    std::size_t old = out.size();
    out.resize(old + want);
    Result<std::size_t> n = reader.Read(out.data() + old, want);
    if (!n) {
      // A failed Read delivered nothing, so the room added for it is cut off before the end of
      // input becomes a success.
      out.resize(old);
      if (n.error().Is(EndOfInput())) break;
      return Fail(n.error());
    }
    out.resize(old + *n);
  }
  return out;
}

}  // namespace quarn::platform
