#pragma once

// The scripted side of a fake API server: handlers served once each in the
// order queued, a standing handler for whatever the queue does not answer,
// the requests taken and the refusals given. Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace quarn::testing {

template <class Request>
class ScriptedReplies {
 public:
  using Handler = std::function<HttpResponse(const Request&)>;

  void Enqueue(Handler handler) {
    std::lock_guard lock(mu_);
    fifo_.push_back(std::move(handler));
  }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Records |request| and hands back what answers it: the queue's first
  // handler, else the standing one; empty when nothing is scripted.
  Handler Take(const Request& request) {
    Handler next;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!fifo_.empty()) {
        next = std::move(fifo_.front());
        fifo_.pop_front();
      } else {
        next = handler_;
      }
    }
    cv_.notify_all();
    return next;
  }

  void Refused(std::string why) {
    std::lock_guard lock(mu_);
    refusals_.push_back(std::move(why));
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> Refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Handler> fifo_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::string> refusals_;
};

}  // namespace quarn::testing
