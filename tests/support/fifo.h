#pragma once

// A named pipe that feeds a test's reader, for code that must treat a FIFO
// differently from a regular file.

#include <string>
#include <thread>

namespace quarn::testing {

// Creates a FIFO at |path| and hands |content| to whoever opens it for
// reading. The writer waits for a reader, so the destructor becomes one if
// nobody did; the FIFO itself stays for its directory's owner to remove.
class PipeFeeder {
 public:
  PipeFeeder(std::string path, std::string content);
  ~PipeFeeder();
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

 private:
  std::string path_;
  std::thread writer_;
};

}  // namespace quarn::testing
