#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace quarn::platform {
namespace {

struct ApiDetail {
  int status = 0;
};

TEST(ErrorTest, WrapKeepsIdentityAndMessage) {
  const Error sentinel("context canceled");
  Error wrapped = Error::Wrap("client: operation aborted: ", sentinel);
  EXPECT_EQ(wrapped.message(), "client: operation aborted: context canceled");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("context canceled")));  // same text, other identity
  Error copy = wrapped;
  EXPECT_TRUE(copy.Is(sentinel));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(*wrapped.cause(), sentinel);
}

TEST(ErrorTest, AsFindsDetailThroughChain) {
  Error api = Error::WithDetail("provider: rate limited", ApiDetail{429});
  Error outer = Error::Wrap("query: ", Error::Wrap("loop: ", api));
  ASSERT_NE(outer.As<ApiDetail>(), nullptr);
  EXPECT_EQ(outer.As<ApiDetail>()->status, 429);
  EXPECT_EQ(Error("plain").As<ApiDetail>(), nullptr);
}

TEST(ErrorTest, JoinJoinsMessagesAndKeepsParts) {
  const Error a("a failed");
  const Error b = Error::WithDetail("b failed", ApiDetail{1});
  Error joined = Error::Join({a, b});
  EXPECT_EQ(joined.message(), "a failed\nb failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_NE(joined.As<ApiDetail>(), nullptr);
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("mod: nope");
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().message(), "mod: nope");
}

TEST(ErrorTest, EndOfInputIsOneSentinel) {
  EXPECT_EQ(EndOfInput().message(), "EOF");
  EXPECT_TRUE(Error::Wrap("read: ", EndOfInput()).Is(EndOfInput()));
  EXPECT_FALSE(Error("EOF").Is(EndOfInput()));
}

}  // namespace
}  // namespace quarn::platform
