#include "provider/stream_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/errors.h"
#include "provider/internal.h"

namespace quarn::provider {
namespace {

using platform::Clock;
using platform::TimePoint;

constexpr platform::Duration kDefaultStreamIdleTimeout = platform::Second * 90;

std::atomic<bool> forcedOn{false};

class StreamIdleWatchdogReadCloser;

// One thread serves the deadlines of every open stream, started on first use
// and kept for the process. A stream is queued only while its timer runs:
// stopping or closing it takes it out, so a finished stream leaves nothing.
// One lock guards the queue and the timer state of every stream.
class WatchdogTimer {
 public:
  static WatchdogTimer& Get() {
    static WatchdogTimer* const timer = new WatchdogTimer;
    return *timer;
  }

  std::mutex& mu() { return mu_; }

  // Under mu(): queues |w| to be looked at once |at| passes.
  uint64_t queueLocked(TimePoint at, StreamIdleWatchdogReadCloser* w) {
    const uint64_t seq = nextSeq_++;
    auto it = queue_.emplace(Key{at, seq}, w).first;
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // Out of threads: the entry stays queued and the next stream retries.
      }
    }
    if (it == queue_.begin()) cv_.notify_one();
    return seq;
  }

  // Under mu().
  void removeLocked(TimePoint at, uint64_t seq) { queue_.erase(Key{at, seq}); }

  // Under |lock| on mu(): waits until the timer no longer closes a body.
  void waitFiredLocked(std::unique_lock<std::mutex>& lock, const bool& firing) {
    fired_.wait(lock, [&] { return !firing; });
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fired_;
  std::map<Key, StreamIdleWatchdogReadCloser*> queue_;
  uint64_t nextSeq_ = 1;
  bool started_ = false;
};

class StreamIdleWatchdogReadCloser final : public platform::ReadCloser {
 public:
  StreamIdleWatchdogReadCloser(std::unique_ptr<platform::ReadCloser> reader,
                               platform::Duration timeout, bool on)
      : reader_(std::move(reader)), timeout_(timeout), on_(on) {
    std::lock_guard lock(timer().mu());
    deadline_ = Clock::now() + timeout_.ToChrono();
    queueLocked(deadline_);
  }

  ~StreamIdleWatchdogReadCloser() override {
    (void)Close();
    // A timer closing the body right now still uses it.
    std::unique_lock lock(timer().mu());
    timer().waitFiredLocked(lock, firing_);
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
      std::lock_guard lock(timer().mu());
      if (closed_) return {};
      closed_ = true;
      stopLocked();
    }
    return reader_->Close();
  }

  // Under the timer's lock, once the queued time has passed: whether to
  // close the body now; otherwise it is queued again.
  bool dueLocked(TimePoint now) {
    queued_ = false;
    if (now >= deadline_ && !on_ && !forcedOn.load()) {
      // Off until forced: looks again one limit later.
      deadline_ = now + timeout_.ToChrono();
    } else if (now >= deadline_) {
      closed_ = true;
      timedOut_ = true;
      firing_ = true;
      return true;
    }
    queueLocked(deadline_);
    return false;
  }

  // The timer's close, outside its lock: it ends a read that waits on it.
  void fire() { (void)reader_->Close(); }

  // Under the timer's lock, after fire().
  void firedLocked() { firing_ = false; }

 private:
  static WatchdogTimer& timer() { return WatchdogTimer::Get(); }

  void queueLocked(TimePoint at) {
    queuedAt_ = at;
    queuedSeq_ = timer().queueLocked(at, this);
    queued_ = true;
  }

  // The timer has nothing more to do.
  void stopLocked() {
    if (queued_) timer().removeLocked(queuedAt_, queuedSeq_);
    queued_ = false;
  }

  void reset() {
    std::lock_guard lock(timer().mu());
    // The timer looking at the old deadline sees the new one and queues it.
    if (!closed_ && !timedOut_) deadline_ = Clock::now() + timeout_.ToChrono();
  }

  void stop() {
    std::lock_guard lock(timer().mu());
    stopLocked();
  }

  bool isTimedOut() {
    std::lock_guard lock(timer().mu());
    return timedOut_;
  }

  std::unique_ptr<platform::ReadCloser> reader_;
  const platform::Duration timeout_;
  const bool on_;
  // The rest is guarded by the timer's lock.
  TimePoint deadline_;
  TimePoint queuedAt_;
  uint64_t queuedSeq_ = 0;
  bool queued_ = false;
  bool closed_ = false;
  bool timedOut_ = false;
  bool firing_ = false;   // the timer is closing the body
};

void WatchdogTimer::run() {
  // Bounded waits keep far-off deadlines clear of clock overflow.
  constexpr auto kLongestWait = std::chrono::hours(1);
  std::unique_lock lock(mu_);
  for (;;) {
    const TimePoint now = Clock::now();
    auto it = queue_.begin();
    if (it == queue_.end() || it->first.first > now) {
      // A copy: the entry may go while the wait lasts.
      const TimePoint far = now + kLongestWait;
      const TimePoint wake = it == queue_.end() ? far : std::min(it->first.first, far);
      cv_.wait_until(lock, wake);
      continue;
    }
    StreamIdleWatchdogReadCloser* w = it->second;
    queue_.erase(it);
    if (!w->dueLocked(now)) continue;
    // The stream waits in its destructor until firedLocked, so it outlives this.
    lock.unlock();
    w->fire();
    lock.lock();
    w->firedLocked();
    fired_.notify_all();
  }
}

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

std::size_t StreamIdleWatchdogsPendingForTesting() { return WatchdogTimer::Get().pending(); }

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
