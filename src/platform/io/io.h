#pragma once

// Byte streams that are pulled by their consumer: HTTP bodies, wrapped
// bodies, in-memory buffers.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until at least one byte is there and returns how many were copied
  // into |data| (at most |size|, at least 1 when |size| > 0); EndOfInput()
  // (platform/error) once the stream has ended, or the failure that ended it.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream. Safe to call from another thread while Read blocks:
  // that Read returns an error at once. Later calls return no error.
  virtual Result<void> Close() = 0;
};

// A reader over a string it owns.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;
  Result<void> Close() override { return {}; }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Reads until the end of |reader| or until |limit| bytes are held, whichever
// comes first; any failure other than the end is returned.
Result<std::string> ReadAtMost(Reader& reader, std::size_t limit);

}  // namespace quarn::platform
