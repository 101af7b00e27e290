#pragma once

// The reports of hooks that ran in the background, waited for by a test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tool/executor/hooks/callback.h"

namespace quarn::hooks {

struct AsyncReports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AsyncCommandEvent> events;

  AsyncCommandHandler handler() {
    return [this](const platform::Context&, const AsyncCommandEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // The oldest report not taken yet.
  AsyncCommandEvent next() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); }));
    if (events.empty()) return {};
    AsyncCommandEvent e = events.front();
    events.erase(events.begin());
    return e;
  }
};

}  // namespace quarn::hooks
