#include "provider/stream_watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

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
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  platform::Result<std::size_t> Read(char* data, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !chunks_.empty() || ended_ || closes_ > 0; });
    if (closes_ > 0) return platform::Fail("body closed");
    if (chunks_.empty()) return platform::Fail(platform::EndOfInput());
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    std::size_t n = std::min(size, c.size());
    std::memcpy(data, c.data(), n);
    return n;
  }
  platform::Result<void> Close() override {
    std::lock_guard lock(mu_);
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

TEST(StreamWatchdogTest, TimeoutFromEnvironment) {
  struct Case {
    std::optional<std::string> enable, limit;
    platform::Duration want;
  };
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
  EXPECT_EQ(NewStreamIdleWatchdogReadCloser(std::move(body), platform::Duration{}).get(), raw);
  EXPECT_EQ(NewStreamIdleWatchdogReadCloser(nullptr, platform::Millisecond * 5), nullptr);
}

TEST(StreamWatchdogTest, StallAfterAChunkEndsWithTheIdleError) {
  auto body = std::make_unique<ScriptedBody>();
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
  EXPECT_GE(waited, 40ms);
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
  EXPECT_EQ(end.error().As<StreamIdleTimeoutError>(), nullptr);
  EXPECT_TRUE(w->Close().has_value());
  EXPECT_EQ(raw->closes(), 1);
}

}  // namespace
}  // namespace quarn::provider
