#pragma once

// A loopback TCP port that only counts the connections it accepts: a test
// can tell whether anything connected to an address at all, before a byte
// was sent.

#include <atomic>
#include <memory>
#include <thread>

namespace quarn::platform::net {
class Listener;
}

namespace quarn::testing {

class AcceptCounter {
 public:
  AcceptCounter();  // listens on 127.0.0.1 with a port the system chooses
  ~AcceptCounter();
  AcceptCounter(const AcceptCounter&) = delete;
  AcceptCounter& operator=(const AcceptCounter&) = delete;

  int port() const;
  int accepted() const { return accepted_.load(); }

 private:
  std::unique_ptr<platform::net::Listener> listener_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace quarn::testing
