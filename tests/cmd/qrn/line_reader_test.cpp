/*
 * Runs LineReader over real pipes, and in one case an eventfd, to check how bytes become lines and
 * how reading stops. A second thread feeds the pipe where the input may exceed what it can hold,
 * while the test thread calls next() until it reports something other than a line. The table and
 * length tests go through readAll; the buffer and wake-up tests drive the reader by hand because
 * they look at its capacity or need the pipe left open.
 */
#include "cmd/qrn/line_reader.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace quarn::qrn {
namespace {

// Feeds |input| through a pipe from another thread and collects every line
// until the end or an error.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

Outcome readAll(std::string input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writing on the test thread could block forever once the pipe is full, since nobody would be
  // reading yet. Closing the write end afterwards is what lets the reader see the end of input.
  std::thread writer([fd = fds[1], input = std::move(input)] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), std::min<size_t>(rest.size(), 1 << 20));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  Outcome out;
  LineReader reader(fds[0], -1);
  std::string line;
  platform::Error err;
  for (;;) {
    const auto st = reader.next(line, err);
    if (st == LineReader::Status::kLine) {
      // The same string is passed to every next() call, so each line is copied out before the
      // following call.
      out.lines.push_back(line);
      continue;
    }
    if (st == LineReader::Status::kError) out.error = err.message();
    break;
  }
  ::close(fds[0]);  // a writer still blocked gets EPIPE and stops
  writer.join();
  return out;
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // One "\r" directly before the line end is dropped, so "a\r\r\n" keeps "a\r". An unterminated
  // last line still counts, but input ending in "\n" adds no empty line.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\n", {"", ""}},
      {"last", {"last"}},
      {"last\r", {"last"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  for (const Case& c : cases) {
    Outcome out = readAll(c.input);
    EXPECT_EQ(out.lines, c.want) << c.input;
    EXPECT_FALSE(out.error);
  }
}

TEST(LineReaderTest, LongestLineIsOneByteShortOfSixteenMiB) {
  const std::string longest(kMaxLineBuffer - 1, 'x');
  Outcome ok = readAll(longest + "\nnext\n");
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), longest.size());
  EXPECT_EQ(ok.lines[1], "next");

  // One more byte than the longest line, 16777216 instead of 16777215, turns the line into an
  // error, yet the line before it is still delivered.
  Outcome tooLong = readAll("first\n" + std::string(kMaxLineBuffer, 'x') + "\n");
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(tooLong.error, "read stdin: line too long (more than 16777215 bytes)");
}

TEST(LineReaderTest, BufferShrinksBackAfterALongLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string longLine(3 * kInitialLineBuffer, 'x');
  std::thread writer([fd = fds[1], input = longLine + "\nnext\n"] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  LineReader reader(fds[0], -1);
  std::string line;
  platform::Error err;
  ASSERT_EQ(reader.next(line, err), LineReader::Status::kLine);
  EXPECT_EQ(line.size(), longLine.size());
  EXPECT_GT(reader.capacity(), kInitialLineBuffer);
  ASSERT_EQ(reader.next(line, err), LineReader::Status::kLine);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.next(line, err), LineReader::Status::kEnd);
  EXPECT_EQ(reader.capacity(), kInitialLineBuffer);
  // Reaching kEnd means the writer has closed its end, so this join cannot hang on a full pipe.
  writer.join();
  ::close(fds[0]);
}

TEST(LineReaderTest, WakeUpStopsAWaitingRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_EQ(::write(fds[1], "ready\n", 6), 6);
  LineReader reader(fds[0], wake);
  std::string line;
  platform::Error err;
  ASSERT_EQ(reader.next(line, err), LineReader::Status::kLine);
  std::thread waker([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t one = 1;
    EXPECT_EQ(::write(wake, &one, sizeof one), 8);
  });
  // The write end is still open and the pipe is drained, so neither data nor end of input can end
  // this wait; only the eventfd can.
  EXPECT_EQ(reader.next(line, err), LineReader::Status::kWoken);
  waker.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(wake);
}

}  // namespace
}  // namespace quarn::qrn
