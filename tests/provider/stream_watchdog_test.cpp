/*
 * Runs an idle watchdog around fake stream bodies: when a body stays silent past its limit, the
 * watchdog closes it and the blocked reader gets an idle timeout error. One fake is fed by the
 * test and counts its closes; the other holds inside Close until a gate opens, so that races with
 * the timer can be staged. The count of pending watchdogs is shared by the whole process, so the
 * tests that read it rely on earlier ones having left it at zero. The last test changes
 * process-wide state and has to stay last.
 */
#include "provider/stream_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "provider/errors.h"
#include "support/temp_dir.h"

namespace quarn::provider {
namespace {

using namespace std::chrono_literals;

// A body fed by the test: reads block until a chunk, the end or a close.
class ScriptedBody : public platform::ReadCloser {
 public:
  void Push(std::string chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  // Chunks already queued are still handed out first, because Read looks at the queue before it
  // reports the end.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Takes the lock because the watchdog may be closing the body from another thread while the test
  // asks.
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  platform::Result<std::size_t> Read(char* data, std::size_t size) override {
    std::unique_lock lock(mu_);
    // The ten-second cap keeps a broken watchdog from hanging the run: the read then falls through
    // to the end of input, and the test fails on the wrong error.
    cv_.wait_for(lock, 10s, [&] { return !chunks_.empty() || ended_ || closes_ > 0; });
    // A close wins over queued data, so a reader woken by the watchdog never gets a late chunk.
    if (closes_ > 0) return platform::Fail("body closed");
    if (chunks_.empty()) return platform::Fail(platform::EndOfInput());
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    // One call uses up one whole chunk, so a test should push chunks that fit the buffer it reads
    // into.
    std::size_t n = std::min(size, c.size());
    std::memcpy(data, c.data(), n);
    return n;
  }
  platform::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // A count and not a flag, so that a second close shows up in the tests. Waking the waiters is
    // what frees a reader blocked in Read.
    ++closes_;
    cv_.notify_all();
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  int closes_ = 0;
};

// What a GatedCloseBody leaves behind for the test, past its own life.
struct CloseProbe {
  // Guards all the fields below, which are touched by the test, the reader and whichever thread
  // closes the body.
  std::mutex mu;
  std::condition_variable cv;
  int closes = 0;
  bool open = false;  // closes return once the gate opens
  // Set by the body's destructor, which lets a test see whether the body was freed too early.
  bool destroyed = false;

  void OpenGate() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns once a close has begun, not when it has finished; false means none came within ten
  // seconds.
  bool WaitForClose() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return closes > 0; });
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
};

// A silent body whose Close holds until the gate opens: the watchdog's close
// can be caught while it runs.
class GatedCloseBody : public platform::ReadCloser {
 public:
  // Shared ownership keeps the probe alive after the watchdog has destroyed the body.
  explicit GatedCloseBody(std::shared_ptr<CloseProbe> probe) : probe_(std::move(probe)) {}
  ~GatedCloseBody() override {
    std::lock_guard lock(probe_->mu);
    probe_->destroyed = true;
  }
  platform::Result<std::size_t> Read(char*, std::size_t) override {
    std::unique_lock lock(probe_->mu);
    // Waits for a close to begin and pays no heed to the gate, so a reader can come back while
    // Close is still held.
    probe_->cv.wait_for(lock, 10s, [&] { return probe_->closes > 0; });
    return platform::Fail("body closed");
  }
  platform::Result<void> Close() override {
    std::unique_lock lock(probe_->mu);
    // Counted before the wait, so WaitForClose can return while this call is still in progress.
    // The wait gives up the mutex, which is what lets the test inspect the probe and open the
    // gate.
    ++probe_->closes;
    probe_->cv.notify_all();
    probe_->cv.wait_for(lock, 10s, [&] { return probe_->open; });
    return {};
  }

 private:
  std::shared_ptr<CloseProbe> probe_;
};

TEST(StreamWatchdogTest, TimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> enable, limit;
    platform::Duration want;
  };
  // An unset, empty or unknown switch leaves the watchdog on; only the off words, trimmed and in
  // any case, give a zero duration. The limit is in milliseconds and must be a positive whole
  // number, so "0", "-3" and "1.5" all fall back to 90 seconds.
  const Case cases[] = {
      {std::nullopt, "50", platform::Millisecond * 50},
      {std::nullopt, std::nullopt, platform::Second * 90},
      {"", "50", platform::Millisecond * 50},
      {"0", "50", {}},
      {" Off ", "50", {}},
      {"no", std::nullopt, {}},
      {"FALSE", "50", {}},
      {"maybe", "50", platform::Millisecond * 50},
      {" YES ", "50", platform::Millisecond * 50},
      {"1", std::nullopt, platform::Second * 90},
      {"true", "0", platform::Second * 90},
      {"on", "-3", platform::Second * 90},
      {"1", "1.5", platform::Second * 90},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv e(std::string(kEnableStreamWatchdogEnv), c.enable);
    testing::ScopedEnv l(std::string(kStreamIdleTimeoutEnv), c.limit);
    EXPECT_EQ(StreamIdleWatchdogTimeoutFromEnv().Nanoseconds(), c.want.Nanoseconds())
        << c.enable.value_or("<unset>") << " " << c.limit.value_or("<unset>");
  }
}

TEST(StreamWatchdogTest, OffReturnsTheBodyItself) {
  auto body = std::make_unique<ScriptedBody>();
  platform::ReadCloser* raw = body.get();
  // A zero limit adds no wrapper: the very same object comes back. A null body stays null even
  // with a limit set.
  EXPECT_EQ(NewStreamIdleWatchdogReadCloser(std::move(body), platform::Duration{}).get(), raw);
  EXPECT_EQ(NewStreamIdleWatchdogReadCloser(nullptr, platform::Millisecond * 5), nullptr);
}

TEST(StreamWatchdogTest, StallAfterAChunkEndsWithTheIdleError) {
  auto body = std::make_unique<ScriptedBody>();
  // The watchdog owns the body from here on, so this pointer is good only while w lives.
  ScriptedBody* raw = body.get();
  raw->Push("first");
  auto w = NewStreamIdleWatchdogReadCloser(std::move(body), platform::Millisecond * 50);
  char buf[16];
  ASSERT_EQ(w->Read(buf, sizeof buf).value(), 5u);
  const auto start = platform::Clock::now();
  platform::Result<std::size_t> r = w->Read(buf, sizeof buf);
  const auto waited = platform::Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const StreamIdleTimeoutError* idle = r.error().As<StreamIdleTimeoutError>();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->Timeout.Nanoseconds(), (platform::Millisecond * 50).Nanoseconds());
  EXPECT_EQ(r.error().message(), "provider stream idle timeout after 50ms");
  // The clock is read after the first chunk has returned, when a little of the 50 ms may already
  // be gone, so the bound sits 10 ms lower.
  EXPECT_GE(waited, 40ms);
  // The watchdog has closed the body by the time the read returns, before the test calls Close
  // itself.
  EXPECT_EQ(raw->closes(), 1);
  EXPECT_TRUE(w->Close().has_value());
  EXPECT_EQ(raw->closes(), 1);  // never closed twice
}

TEST(StreamWatchdogTest, ReadsThatBringDataKeepItArmedAndTheEndIsTheEnd) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* raw = body.get();
  auto w = NewStreamIdleWatchdogReadCloser(std::move(body), platform::Millisecond * 200);
  char buf[16];
  for (int i = 0; i < 5; ++i) {
    raw->Push("x");
    ASSERT_TRUE(w->Read(buf, sizeof buf).has_value());
  }
  raw->End();
  platform::Result<std::size_t> end = w->Read(buf, sizeof buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(platform::EndOfInput()));
  // A normal end must not be dressed up as a timeout, or callers could not tell the two apart.
  EXPECT_EQ(end.error().As<StreamIdleTimeoutError>(), nullptr);
  EXPECT_TRUE(w->Close().has_value());
  EXPECT_EQ(raw->closes(), 1);
}

TEST(StreamWatchdogTest, ManyStreamsAtOnceEachKeepTheirOwnTimer) {
  // Stalled streams with different limits time out while their neighbours,
  // fed and ended, end as plain bodies; none is left queued afterwards.
  constexpr int kStreams = 12;
  // The shortest limit stays well above the time a loaded machine takes to
  // open all twelve, so none fires before the count below.
  constexpr int kBaseMs = 200;
  std::vector<ScriptedBody*> raws;
  std::vector<std::unique_ptr<platform::ReadCloser>> ws;
  // Even streams stall with limits of 200, 220, up to 300 ms; odd ones get 30 seconds, too long to
  // fire during the test.
  for (int i = 0; i < kStreams; ++i) {
    auto body = std::make_unique<ScriptedBody>();
    raws.push_back(body.get());
    const bool stalls = i % 2 == 0;
    ws.push_back(NewStreamIdleWatchdogReadCloser(
        std::move(body), stalls ? platform::Millisecond * (kBaseMs + 10 * i) : platform::Second * 30));
  }
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), static_cast<std::size_t>(kStreams));
  std::vector<std::string> outcomes(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    // The index is captured by value because the loop moves on. Each thread writes only its own
    // element of outcomes, so no lock is needed.
    readers.emplace_back([&, i] {
      char buf[16];
      for (;;) {
        platform::Result<std::size_t> r = ws[i]->Read(buf, sizeof buf);
        if (!r) {
          outcomes[i] = r.error().message();
          return;
        }
      }
    });
  }
  for (int i = 1; i < kStreams; i += 2) {
    raws[i]->Push("data");
    raws[i]->End();
  }
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(outcomes[i], "provider stream idle timeout after " + std::to_string(kBaseMs + 10 * i) + "ms") << i;
      EXPECT_EQ(raws[i]->closes(), 1) << i;
    } else {
      EXPECT_EQ(outcomes[i], platform::EndOfInput().message()) << i;
      // Reaching the end does not close the body; that is left to the owner.
      EXPECT_EQ(raws[i]->closes(), 0) << i;
    }
  }
  // Checked before the streams are destroyed, so both a timeout and a plain end must have taken
  // their timers out by themselves.
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u);
  ws.clear();
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u);
}

TEST(StreamWatchdogTest, ClosingAStreamTakesItsTimerOut) {
  for (bool read : {false, true}) {
    auto body = std::make_unique<ScriptedBody>();
    ScriptedBody* raw = body.get();
    // With 30 seconds on the timer it cannot fire here, so a count of zero afterwards can only
    // come from Close. One pass closes an unread stream and the other a stream that has been read.
    auto w = NewStreamIdleWatchdogReadCloser(std::move(body), platform::Second * 30);
    EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 1u);
    if (read) {
      raw->Push("x");
      char buf[4];
      ASSERT_TRUE(w->Read(buf, sizeof buf).has_value());
    }
    EXPECT_TRUE(w->Close().has_value());
    EXPECT_EQ(raw->closes(), 1);
    EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u) << read;
    // A second Close succeeds but does not reach the body.
    EXPECT_TRUE(w->Close().has_value());
    EXPECT_EQ(raw->closes(), 1);
  }
}

TEST(StreamWatchdogTest, AStreamClosedOrDestroyedWhileItsTimerClosesItWaitsForThatClose) {
  for (bool destroy : {false, true}) {
    auto probe = std::make_shared<CloseProbe>();
    auto w =
        NewStreamIdleWatchdogReadCloser(std::make_unique<GatedCloseBody>(probe), platform::Millisecond * 5);
    // The timer is inside the body's Close now, held at the gate.
    ASSERT_TRUE(probe->WaitForClose());
    // Atomic because the closer thread sets it while this thread reads it.
    std::atomic<bool> returned{false};
    std::thread closer([&] {
      if (destroy) {
        w.reset();
      } else {
        EXPECT_TRUE(w->Close().has_value());
      }
      returned = true;
    });
    if (destroy) {
      // The destructor must not free the body under the timer's close.
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(returned.load());
      {
        std::lock_guard lock(probe->mu);
        EXPECT_FALSE(probe->destroyed);
      }
    }
    // Must come before the join: the closer waits for the body's close, which waits for the gate.
    probe->OpenGate();
    closer.join();
    EXPECT_EQ(probe->Closes(), 1) << destroy;  // the caller's close is not a second one
    if (!destroy) {
      char buf[4];
      // After the caller's Close the stream still reports the timeout, not the "body closed" error
      // of the body below.
      platform::Result<std::size_t> r = w->Read(buf, sizeof buf);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "provider stream idle timeout after 5ms");
      w.reset();
    }
    std::lock_guard lock(probe->mu);
    EXPECT_TRUE(probe->destroyed);
  }
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u);
}

TEST(StreamWatchdogTest, DestroyedRightAfterATimeout) {
  // With a 1 ms limit, repeated rounds give destruction many chances to meet the timer just as it
  // finishes with the stream.
  for (int i = 0; i < 20; ++i) {
    auto body = std::make_unique<ScriptedBody>();
    ScriptedBody* raw = body.get();
    auto w = NewStreamIdleWatchdogReadCloser(std::move(body), platform::Millisecond * 1);
    char buf[4];
    platform::Result<std::size_t> r = w->Read(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().As<StreamIdleTimeoutError>(), nullptr);
    EXPECT_EQ(raw->closes(), 1);
    w.reset();
  }
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u);
}

// Last: forcing the watchdogs on lasts for the rest of the process.
TEST(StreamWatchdogTest, AnOffWatchdogFiresOnceForcedOn) {
  auto body = std::make_unique<ScriptedBody>();
  ScriptedBody* raw = body.get();
  // The second field turns this watchdog off, yet the body is still wrapped and counted as
  // pending, so that it can be switched on later.
  auto w = NewStreamIdleWatchdogReadCloser(std::move(body),
                                           StreamIdleWatchdog{platform::Millisecond * 20, false});
  raw->Push("x");
  char buf[4];
  ASSERT_TRUE(w->Read(buf, sizeof buf).has_value());
  // Off: several limits of silence pass and the stream is still open.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(raw->closes(), 0);
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 1u);
  ForceStreamIdleWatchdogs();
  // No more data is pushed, so only the forced watchdog can end this read with the idle error. It
  // reports the 20 ms limit the stream was made with.
  platform::Result<std::size_t> r = w->Read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "provider stream idle timeout after 20ms");
  EXPECT_EQ(raw->closes(), 1);
  EXPECT_EQ(StreamIdleWatchdogsPendingForTesting(), 0u);
}

}  // namespace
}  // namespace quarn::provider
