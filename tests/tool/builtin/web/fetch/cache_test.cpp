/*
 * Pins the lifetime, size and eviction rules of two caches, one of fetched pages and one of hosts
 * that passed the domain check. Every store and lookup takes the time as an argument, so the tests
 * move t0_ forward instead of waiting. Pages are limited by total bytes and hosts by number; both
 * lose the least recently used entry first, and a lookup counts as a use.
 */
#include <gtest/gtest.h>

#include <string>

#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {
namespace {

using namespace std::chrono_literals;

// Whole minutes as the clock's nanoseconds.
platform::Duration mins(int n) { return std::chrono::nanoseconds(std::chrono::minutes(n)); }

// The caches outlive a single test, so they are emptied before and after each one; otherwise byte
// totals and evictions would depend on which tests ran earlier.
class WebFetchCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { resetWebFetchCachesForTest(); }
  void TearDown() override { resetWebFetchCachesForTest(); }

  // ExpiresAt and Size are left blank because the store works them out itself: a body of "abc"
  // adds 3 to the total although Size is 0 here.
  static WebFetchCacheEntry page(std::string body, int code = 200) {
    return WebFetchCacheEntry{.Bytes = std::move(body), .Code = code, .CodeText = "OK", .ContentType = "text/html",
                              .ExpiresAt = {}, .Size = 0};
  }
  const platform::Time t0_ = platform::FromUnix(1700000000);
};

TEST_F(WebFetchCacheTest, EntriesLiveFifteenMinutesAndAreCopies) {
  putWebFetchCacheEntry("https://a/", t0_, page("body"));
  // One nanosecond before the expiry time the entry is still served.
  auto hit = lookupWebFetchCacheEntry("https://a/", t0_.Add(mins(15) - platform::Duration(1)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Bytes, "body");
  EXPECT_EQ(hit->Code, 200);
  EXPECT_EQ(hit->ContentType, "text/html");
  // Writing into the returned entry and looking it up again shows that the cache kept its own
  // body.
  hit->Bytes[0] = 'X';
  EXPECT_EQ(lookupWebFetchCacheEntry("https://a/", t0_)->Bytes, "body") << "a returned body is the caller's own";
  EXPECT_FALSE(lookupWebFetchCacheEntry("https://a/", t0_.Add(mins(15)))) << "stale at the expiry time itself";
  EXPECT_EQ(webFetchCacheTotalForTest(), 0) << "the stale entry left";
  EXPECT_FALSE(lookupWebFetchCacheEntry("https://b/", t0_));
  putWebFetchCacheEntry("", t0_, page("x"));
  EXPECT_EQ(webFetchCacheTotalForTest(), 0) << "an empty key stores nothing";
}

TEST_F(WebFetchCacheTest, SizesBudgetAndReplacement) {
  putWebFetchCacheEntry("empty", t0_, page(""));
  EXPECT_EQ(webFetchCacheTotalForTest(), 1) << "an empty body counts one byte";
  putWebFetchCacheEntry("empty", t0_, page("abc"));
  // The old size is taken off first, so the total is 3 and not 1 + 3.
  EXPECT_EQ(webFetchCacheTotalForTest(), 3) << "a replaced entry's size is corrected";

  // One byte over the budget is refused outright, before anything is evicted to make room.
  putWebFetchCacheEntry("too-big", t0_, page(std::string(kWebFetchCacheBudget + 1, 'x')));
  EXPECT_FALSE(lookupWebFetchCacheEntry("too-big", t0_));
  EXPECT_EQ(webFetchCacheTotalForTest(), 3) << "an entry over the budget leaves the cache as it was";

  putWebFetchCacheEntry("whole", t0_, page(std::string(kWebFetchCacheBudget, 'x')));
  EXPECT_TRUE(lookupWebFetchCacheEntry("whole", t0_));
  EXPECT_FALSE(lookupWebFetchCacheEntry("empty", t0_)) << "an entry of the whole budget pushes every other out";
  EXPECT_EQ(webFetchCacheTotalForTest(), kWebFetchCacheBudget);
}

TEST_F(WebFetchCacheTest, LeastRecentlyUsedLeavesFirst) {
  // Three bodies of this size fit in the budget and a fourth does not, so storing d has to push
  // out exactly one.
  const std::string third(kWebFetchCacheBudget / 3, 'x');
  putWebFetchCacheEntry("a", t0_, page(third));
  putWebFetchCacheEntry("b", t0_, page(third));
  putWebFetchCacheEntry("c", t0_, page(third));
  ASSERT_TRUE(lookupWebFetchCacheEntry("a", t0_)) << "a becomes the most recently used";
  putWebFetchCacheEntry("d", t0_, page(third));
  EXPECT_TRUE(lookupWebFetchCacheEntry("a", t0_));
  EXPECT_FALSE(lookupWebFetchCacheEntry("b", t0_)) << "b was the least recently used";
  EXPECT_TRUE(lookupWebFetchCacheEntry("c", t0_));
  EXPECT_TRUE(lookupWebFetchCacheEntry("d", t0_));

  // A stale entry nobody looks up leaves at the next store of any key.
  resetWebFetchCachesForTest();
  putWebFetchCacheEntry("old", t0_, page("12345"));
  // At minute 15 the old entry has just expired. Its 5 bytes go, and only the 1 byte of the new
  // body is left.
  putWebFetchCacheEntry("new", t0_.Add(mins(15)), page("1"));
  EXPECT_EQ(webFetchCacheTotalForTest(), 1);
}

TEST_F(WebFetchCacheTest, AllowedHosts) {
  // A key is made of the checker, a line feed and the host.
  putWebFetchAllowedDomain("k\nhost", t0_);
  EXPECT_TRUE(cachedWebFetchAllowedDomain("k\nhost", t0_.Add(mins(5) - platform::Duration(1))));
  EXPECT_FALSE(cachedWebFetchAllowedDomain("other\nhost", t0_)) << "keys name their checker";
  // Stored again at minute 4, the host lives until minute 9: it is found at 8 and gone at 9.
  putWebFetchAllowedDomain("k\nhost", t0_.Add(mins(4)));
  EXPECT_TRUE(cachedWebFetchAllowedDomain("k\nhost", t0_.Add(mins(8)))) << "a new store extends the lifetime";
  EXPECT_FALSE(cachedWebFetchAllowedDomain("k\nhost", t0_.Add(mins(9))));

  resetWebFetchCachesForTest();
  // This fills the host cache to its limit of 128. Without the lookup of h0 that follows, h0 and
  // not h1 would be the oldest.
  for (int i = 0; i < 128; ++i) putWebFetchAllowedDomain("h" + std::to_string(i), t0_);
  ASSERT_TRUE(cachedWebFetchAllowedDomain("h0", t0_)) << "h0 moves to the most recently used end";
  putWebFetchAllowedDomain("h128", t0_);
  EXPECT_TRUE(cachedWebFetchAllowedDomain("h0", t0_));
  EXPECT_FALSE(cachedWebFetchAllowedDomain("h1", t0_)) << "the 129th host pushes the least recently used out";
  EXPECT_TRUE(cachedWebFetchAllowedDomain("h128", t0_));
}

}  // namespace
}  // namespace quarn::webfetch
