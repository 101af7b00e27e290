/*
 * Counts connections to a loopback port on a background thread, which accepts until the listener
 * yields no more.
 */
#include "support/accept_counter.h"

#include <cstdlib>

#include "platform/net/net.h"

namespace quarn::testing {

AcceptCounter::AcceptCounter() {
  auto listener = platform::net::Listener::ListenLoopbackTCP();
  if (!listener) std::abort();
  listener_ = std::move(*listener);
  thread_ = std::thread([this] {
    while (auto conn = listener_->Accept()) ++accepted_;
  });
}

AcceptCounter::~AcceptCounter() {
  // The close has to come before the join: the thread leaves its loop only when Accept returns
  // nothing.
  listener_->Close();
  thread_.join();
}

int AcceptCounter::port() const { return listener_->Port(); }

}  // namespace quarn::testing
