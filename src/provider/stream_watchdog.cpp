#include "provider/stream_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/errors.h"

namespace quarn::provider {
namespace {

using platform::Clock;
using platform::TimePoint;

constexpr platform::Duration kDefaultStreamIdleTimeout = platform::Second * 90;

std::atomic<bool> forcedOn{false};

class StreamIdleWatchdogReadCloser final : public platform::ReadCloser {
 public:
  StreamIdleWatchdogReadCloser(std::unique_ptr<platform::ReadCloser> reader,
                               platform::Duration timeout, bool on)
      : reader_(std::move(reader)),
        timeout_(timeout),
        on_(on),
        deadline_(Clock::now() + timeout.ToChrono()),
        timer_([this](std::stop_token) { timerLoop(); }) {}

  ~StreamIdleWatchdogReadCloser() override {
    (void)Close();
    timer_.join();
  }

  platform::Result<std::size_t> Read(char* data, std::size_t size) override {
    platform::Result<std::size_t> n = reader_->Read(data, size);
    if (n && *n > 0) reset();
    if (n) return n;
    stop();
    if (isTimedOut()) return platform::Fail(NewStreamIdleTimeoutError(timeout_));
    return n;
  }

  platform::Result<void> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      stopped_ = true;
    }
    cv_.notify_all();
    return reader_->Close();
  }

 private:
  void reset() {
    std::lock_guard lock(mu_);
    // The timer waking at the old deadline sees the new one and waits again.
    if (!closed_ && !timedOut_) deadline_ = Clock::now() + timeout_.ToChrono();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  bool isTimedOut() {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

  void timerLoop() {
    std::unique_lock lock(mu_);
    while (!stopped_ && !closed_) {
      if (Clock::now() >= deadline_ && !on_ && !forcedOn.load()) {
        // Off until forced: looks again one limit later.
        deadline_ = Clock::now() + timeout_.ToChrono();
      } else if (Clock::now() >= deadline_) {
        closed_ = true;
        timedOut_ = true;
        lock.unlock();
        // Closing the body ends a read that waits on it.
        (void)reader_->Close();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  std::unique_ptr<platform::ReadCloser> reader_;
  const platform::Duration timeout_;
  const bool on_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint deadline_;
  bool closed_ = false;
  bool timedOut_ = false;
  bool stopped_ = false;  // the timer has nothing more to do
  std::jthread timer_;    // last: it starts once everything above is set
};

}  // namespace

platform::Duration positiveEnvMilliseconds(std::string_view name) {
  std::optional<std::string> raw = platform::Getenv(name);
  if (!raw) return {};
  platform::IntParse v = platform::ParseInt(platform::TrimSpaceView(*raw));
  if (!v.ok() || v.value <= 0) return {};
  return platform::Millisecond * v.value;
}

StreamIdleWatchdog StreamIdleWatchdogFromEnv() {
  platform::Duration d = positiveEnvMilliseconds(kStreamIdleTimeoutEnv);
  std::optional<std::string> enable = platform::Getenv(kEnableStreamWatchdogEnv);
  return {d.Nanoseconds() > 0 ? d : kDefaultStreamIdleTimeout,
          forcedOn.load() || !env::DefinedFalsy(enable.value_or(""), enable.has_value())};
}

platform::Duration StreamIdleWatchdogTimeoutFromEnv() {
  StreamIdleWatchdog w = StreamIdleWatchdogFromEnv();
  return w.On ? w.Limit : platform::Duration{};
}

void ForceStreamIdleWatchdogs() { forcedOn.store(true); }

std::unique_ptr<platform::ReadCloser> NewStreamIdleWatchdogReadCloser(
    std::unique_ptr<platform::ReadCloser> body, platform::Duration timeout) {
  if (body == nullptr || timeout.Nanoseconds() <= 0) return body;
  return std::make_unique<StreamIdleWatchdogReadCloser>(std::move(body), timeout, true);
}

std::unique_ptr<platform::ReadCloser> NewStreamIdleWatchdogReadCloser(
    std::unique_ptr<platform::ReadCloser> body, StreamIdleWatchdog watchdog) {
  if (body == nullptr || watchdog.Limit.Nanoseconds() <= 0) return body;
  return std::make_unique<StreamIdleWatchdogReadCloser>(std::move(body), watchdog.Limit, watchdog.On);
}

}  // namespace quarn::provider
