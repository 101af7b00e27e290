#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace quarn::platform::http {
namespace {

TEST(CanonicalHeaderKeyTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"diredizar-version", "Diredizar-Version"},
      {"x-client-request-id", "X-Client-Request-Id"},
      {"", ""},
      {"bad header", "bad header"},  // not a token: unchanged
      {"a:b", "a:b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HeadersTest, SetReplacesEveryValueAndKeepsThePosition) {
  Headers h;
  h.Add("accept", "a");
  h.Add("x-one", "1");
  h.Add("Accept", "b");
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0], (Headers::Entry{"Accept", "c"}));
  EXPECT_EQ(h.entries()[1], (Headers::Entry{"X-One", "1"}));
  EXPECT_EQ(h.Get("x-ONE"), "1");
  EXPECT_FALSE(h.Has("x-two"));
  EXPECT_EQ(h.Get("x-two"), "");
  h.Del("x-one");
  EXPECT_EQ(h.Values("accept"), std::vector<std::string>{"c"});
  EXPECT_EQ(h.size(), 1u);
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(529), "");
}

}  // namespace
}  // namespace quarn::platform::http
