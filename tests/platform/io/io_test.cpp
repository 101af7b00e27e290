#include "platform/io/io.h"

#include <gtest/gtest.h>

namespace quarn::platform {
namespace {

TEST(ReadAtMostTest, StopsAtTheLimitOrTheEnd) {
  struct Case {
    std::string data;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"hello world", 5, "hello"},
      {"hello", 100, "hello"},
      {"", 10, ""},
      {std::string(100000, 'x'), 70000, std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    StringReader r(c.data);
    Result<std::string> got = ReadAtMost(r, c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadAtMostTest, ReturnsAFailureOtherThanTheEnd) {
  struct Failing : Reader {
    int calls = 0;
    Result<std::size_t> Read(char* data, std::size_t) override {
      if (calls++ == 0) {
        data[0] = 'a';
        return 1;
      }
      return Fail("broken pipe");
    }
  } r;
  Result<std::string> got = ReadAtMost(r, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "broken pipe");
}

TEST(StringReaderTest, EndsWithEndOfInput) {
  StringReader r("ab");
  char buf[4];
  ASSERT_EQ(r.Read(buf, 4).value(), 2u);
  Result<std::size_t> end = r.Read(buf, 4);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(EndOfInput()));
  EXPECT_EQ(end.error().message(), "EOF");
}

}  // namespace
}  // namespace quarn::platform
