#include "platform/url/host.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::platform {
namespace {

TEST(CanonicalHostTest, EverySpellingOfOneHost) {
  struct Case {
    std::string host, want;
  } cases[] = {
      // IPv4 in the forms the resolver takes
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"127.000.000.001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.0x0.0.0x1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"10.0.65535", "10.0.255.255"},
      // not addresses: names as they are
      {"256.0.0.1", "256.0.0.1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"08.0.0.1", "08.0.0.1"},
      {"10.0.65536", "10.0.65536"},
      {"1..2", "1..2"},
      {"0x7g.0.0.1", "0x7g.0.0.1"},
      // IPv6
      {"[::1]", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"::ffff:7f00:1", "127.0.0.1"},
      {"[::FFFF:7F00:0001]", "127.0.0.1"},
      {"2001:DB8:0::1", "2001:db8::1"},
      {"fe80::1%EN0", "fe80::1%en0"},
      // names
      {"LocalHost", "localhost"},
      {"localhost.", "localhost"},
      {"Example.COM.", "example.com"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},
      {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"\xEF\xBC\xA5\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com", "example.com"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91",
       "127.0.0.1"},
      {"a\xE3\x80\x82" "example", "a.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHost(c.host), c.want) << c.host;
}

TEST(CanonicalHostTest, AddressesOnly) {
  EXPECT_EQ(CanonicalIPAddress("0x7f.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(CanonicalIPAddress("[::ffff:7f00:1]").value_or(""), "127.0.0.1");
  EXPECT_EQ(CanonicalIPAddress("::").value_or(""), "::");
  for (std::string name : {"localhost", "example.com", "1.2.3.4.5", "", "[", "::g"}) {
    EXPECT_FALSE(CanonicalIPAddress(name)) << name;
  }
}

}  // namespace
}  // namespace quarn::platform
