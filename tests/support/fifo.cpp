#include "support/fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quarn::testing {

PipeFeeder::PipeFeeder(std::string path, std::string content) : path_(std::move(path)) {
  EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
  writer_ = std::thread([this, content = std::move(content)] {
    // A reader that opens the FIFO only to refuse it closes it at once; the
    // write then fails with EPIPE instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
  });
}

PipeFeeder::~PipeFeeder() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (fd >= 0) ::close(fd);
}

}  // namespace quarn::testing
