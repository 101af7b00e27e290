/*
 * Checks that the pipe feeder delivers its content to a reader and can be destroyed without one.
 */
#include "support/fifo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quarn::testing {
namespace {

TEST(PipeFeederTest, HandsItsContentToAReaderAndEndsWithoutOne) {
  TempDir dir;
  for (bool read : {true, false}) {
    const std::string path = dir.str() + (read ? "/read.fifo" : "/unread.fifo");
    // The optional lets the loop choose when the destructor runs.
    std::optional<PipeFeeder> pipe(std::in_place, path, "line one\nline two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (read) {
      std::ifstream in(path);
      // Reading to end of file finishes because the writer closes its end after writing.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "line one\nline two");
    }
    pipe.reset();  // must not hang when nobody opened the pipe
  }
}

}  // namespace
}  // namespace quarn::testing
