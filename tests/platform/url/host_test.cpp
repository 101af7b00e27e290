/*
 * Checks that the many ways to write one host all reduce to a single text, and that input which is
 * no address is either kept as a name or refused, depending on the function asked. Hand-written
 * rows cover the known forms, then a stability test feeds each result back in and expects no
 * change. The last two tests build random spellings of known addresses and take the wanted text
 * from the system's inet_ntop, so the expected value does not come from the code under test. Their
 * seeds are fixed, which makes a failure repeatable.
 */
#include "platform/url/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quarn::platform {
namespace {

TEST(CanonicalHostTest, EverySpellingOfOneHost) {
  // With fewer than four parts, the last one fills all the bytes that remain: 10.0.65535 ends in
  // 255.255, while 65536 needs a 17th bit and the text stays a name. A leading 0 means octal, so
  // 08 is no number. Some literals are split after a hex escape because the next letter, such as
  // the c of "cher", would otherwise be read as part of it.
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
      {"3..", "3.."},
      {"99999999999999999999.0.0.1", "99999999999999999999.0.0.1"},
      {"4294967296", "4294967296"},
      // IPv6
      {"[::1]", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"::ffff:7f00:1", "127.0.0.1"},
      {"[::FFFF:7F00:0001]", "127.0.0.1"},
      {"2001:DB8:0::1", "2001:db8::1"},
      // A zone id only picks the interface: the address is the one before it.
      {"fe80::1%EN0", "fe80::1"},
      {"[::1%25lo]", "::1"},
      {"::1%251", "::1"},
      {"[::ffff:7f00:1%25lo]", "127.0.0.1"},
      // Leading zeros in any number, as the URL standard reads them.
      {"0x0000000007f.0.0.1", "127.0.0.1"},
      {"00000000000000177.0.0.1", "127.0.0.1"},
      {"0x.0x.0x.0x1", "0.0.0.1"},
      {"0x00000000000000000000000000000000000000007f000001", "127.0.0.1"},
      {"3.", "0.0.0.3"},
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
  // value_or turns a missing address into empty text, so a refusal shows up as an ordinary
  // mismatch.
  EXPECT_EQ(CanonicalIPAddress("0x7f.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(CanonicalIPAddress("[::ffff:7f00:1]").value_or(""), "127.0.0.1");
  EXPECT_EQ(CanonicalIPAddress("::").value_or(""), "::");
  for (std::string name : {"localhost", "example.com", "1.2.3.4.5", "", "[", "::g"}) {
    EXPECT_FALSE(CanonicalIPAddress(name)) << name;
  }
}


// The form is its own canonical one, whatever was read.
TEST(CanonicalHostTest, TheCanonicalFormIsStable) {
  for (std::string host : {"3..", "3.", "[::11].", "[::11]", "x..", "1.2.3.4.5.", "0x.0x.0x.0x", "1..2.", "..",
                           ".", "127.0.0.1..", "[::1%25lo].", "Example.COM..", "a.3..", "a.3.", "0x7f.1.",
                           "\xEF\xBC\x91\xEF\xBC\x8E", "b\xC3\xBC" "cher.example.."}) {
    const std::string once = CanonicalHost(host);
    EXPECT_EQ(CanonicalHost(once), once) << host << " gave " << once;
  }
  std::mt19937 random(0x5eed);
  // Only characters that matter to address syntax, plus a few letters, so that short random
  // strings often come close to real addresses.
  const std::string alphabet = "0123456789.xXabcdefgABCDEF[]:%-l";
  for (int i = 0; i < 10000; ++i) {
    std::string host;
    // The length is drawn once, from 0 to 15, so empty hosts are tried too.
    for (int n = static_cast<int>(random() % 16); n > 0; --n) host += alphabet[random() % alphabet.size()];
    const std::string once = CanonicalHost(host);
    EXPECT_EQ(CanonicalHost(once), once) << host << " gave " << once;
  }
}

// Spellings generated from a known address, read back by the system's own
// formatter: every split into parts, every radix, any number of leading
// zeros, a trailing dot.
class GeneratedSpellings {
 public:
  explicit GeneratedSpellings(uint32_t seed) : random_(seed) {}

  uint32_t next() { return static_cast<uint32_t>(random_()); }

  // Writes value in decimal, octal or hex at random. The extra zeros are left out of the decimal
  // form, where they would change the radix: 010 is 8.
  std::string part(uint64_t value) {
    std::string zeros(next() % 4 == 0 ? next() % 20 : 0, '0');
    switch (next() % 3) {
      case 0:
        return std::to_string(value);
      case 1: {
        std::string octal;
        // Digits come out lowest first and go in at the front: 127 gives 7, 7, 1 and so "0177".
        // Zero yields no digits, and the "0" prefix alone stands for it.
        for (uint64_t v = value; v > 0; v /= 8) octal.insert(octal.begin(), static_cast<char>('0' + v % 8));
        return "0" + zeros + octal;
      }
      default: {
        std::string hex;
        // Zero leaves a bare "0x" here, possibly followed by zeros, which the reader must take as
        // 0. The letter case is drawn for each digit, so one number can mix both.
        for (uint64_t v = value; v > 0; v /= 16) {
          const char* digits = next() % 2 ? "0123456789abcdef" : "0123456789ABCDEF";
          hex.insert(hex.begin(), digits[v % 16]);
        }
        return std::string(next() % 2 ? "0x" : "0X") + zeros + hex;
      }
    }
  }

  // A spelling of |address| in |parts| parts.
  std::string ipv4(uint32_t address, int parts) {
    std::string out;
    // Each part but the last holds one byte, highest first. For 0x7F000001 in two parts this
    // writes 127, and the last part takes the low 24 bits, giving a spelling of 127.1.
    for (int i = 0; i < parts - 1; ++i) out += part((address >> (24 - 8 * i)) & 0xFF) + ".";
    const int lastBits = 32 - 8 * (parts - 1);
    const uint64_t last = lastBits == 32 ? address : address & ((uint64_t{1} << lastBits) - 1);
    out += part(last);
    // One trailing dot does not change the address that is read.
    if (next() % 5 == 0) out += ".";
    return out;
  }

 private:
  std::mt19937 random_;
};

std::string systemIPv4(uint32_t address) {
  in_addr a{};
  // inet_ntop reads the address in network byte order, so the host-order number is converted
  // first.
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(CanonicalHostTest, GeneratedIPv4SpellingsReadAsTheStandardReadsThem) {
  GeneratedSpellings g(7);
  for (int i = 0; i < 6000; ++i) {
    uint32_t address = g.next();
    // Every fourth address is in 127.0.0.x and every fiftieth is zero, to reach cases that random
    // numbers would rarely hit. Zero is set last and wins when both apply.
    if (i % 4 == 0) address = 0x7F000000u | (address & 0xFF);
    if (i % 50 == 0) address = 0;
    const int parts = 1 + static_cast<int>(g.next() % 4);
    const std::string spelling = g.ipv4(address, parts);
    const std::string want = systemIPv4(address);
    EXPECT_EQ(CanonicalHost(spelling), want) << spelling;
    EXPECT_EQ(CanonicalIPAddress(spelling).value_or(""), want) << spelling;
    EXPECT_EQ(CanonicalHost("[" + spelling + "]"), want) << spelling;
  }
  // Out of range or not numbers: no address.
  for (int i = 0; i < 2000; ++i) {
    const uint32_t address = g.next();
    const int parts = 2 + static_cast<int>(g.next() % 3);
    std::string spelling = g.ipv4(address, parts);
    switch (i % 4) {
      case 0:  // a leading part past 255
        spelling = g.part(256 + g.next() % 100000) + "." + spelling;
        // Putting a fifth part in front of a four-part spelling would fail for its count, not its
        // range, so a four-part text is built anew.
        if (parts == 4) spelling = g.part(256 + g.next() % 1000) + ".1.1.1";
        break;
      case 1:  // a last part past what it may fill
        // A last part after one other may fill 24 bits, up to 16777215. The smallest value made
        // here is 16777216.
        spelling = "1." + g.part((uint64_t{1} << 24) + g.next() % 1000000);
        break;
      case 2:  // a digit its radix does not have
        spelling = "0" + std::to_string(8 + g.next() % 2) + "." + spelling;
        break;
      default:  // five parts
        spelling = "1.2.3.4." + g.part(g.next() % 256);
    }
    EXPECT_FALSE(CanonicalIPAddress(spelling)) << spelling;
  }
}

TEST(CanonicalHostTest, GeneratedIPv6SpellingsReadAsTheSystemReadsThem) {
  std::mt19937 random(11);
  // Every zone must vanish from the result, so the wanted text is worked out without it.
  const std::vector<std::string> zones = {"", "%lo", "%25lo", "%251", "%eth0", "%25"};
  for (int i = 0; i < 6000; ++i) {
    uint16_t groups[8];
    // About a third of the groups are zero, so that there are often runs to compress.
    for (auto& group : groups) group = random() % 3 == 0 ? 0 : static_cast<uint16_t>(random());
    if (i % 5 == 0) {  // IPv4-mapped
      for (int k = 0; k < 5; ++k) groups[k] = 0;
      groups[5] = 0xFFFF;
    }
    if (i % 7 == 0) {  // loopback
      for (auto& group : groups) group = 0;
      groups[7] = 1;
    }
    in6_addr bytes{};
    for (int k = 0; k < 8; ++k) {
      // High byte first: group 0x2001 becomes 0x20, then 0x01.
      bytes.s6_addr[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
      bytes.s6_addr[2 * k + 1] = static_cast<uint8_t>(groups[k]);
    }
    // Written out in full with random case and zeros, then a run of zero
    // groups compressed.
    std::vector<std::string> written;
    for (uint16_t group : groups) {
      char buf[8];
      std::snprintf(buf, sizeof buf, random() % 2 ? "%x" : (random() % 2 ? "%04X" : "%04x"), group);
      written.emplace_back(buf);
    }
    std::string spelling;
    const int from = static_cast<int>(random() % 8);
    int to = from;
    while (to < 8 && groups[to] == 0) ++to;
    // Compression needs a zero group at from. The run may start in the middle of a longer one,
    // which is still a valid spelling.
    const bool compress = to > from && random() % 2;
    for (int k = 0; k < 8; ++k) {
      if (compress && k == from) {
        // The group before has already written one colon, so a single one completes the pair; at
        // the start both are needed. With 2001, six zero groups and 1, "2001:" becomes "2001::", k
        // jumps to the end of the run and "1" follows.
        spelling += k == 0 ? "::" : ":";
        k = to - 1;
        continue;
      }
      spelling += written[k];
      if (k < 7) spelling += ":";
    }
    const std::string zone = zones[random() % zones.size()];
    in6_addr check{};
    if (::inet_pton(AF_INET6, spelling.c_str(), &check) != 1) continue;  // a spelling the generator got wrong
    std::string want;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4-mapped address must come out in dotted form. The bytes are widened to 32 bits before
    // shifting, as a uint8_t would promote to int and overflow at 24 bits.
    if (std::equal(kMapped, kMapped + 12, bytes.s6_addr)) {
      want = systemIPv4((uint32_t{bytes.s6_addr[12]} << 24) | (uint32_t{bytes.s6_addr[13]} << 16) |
                        (uint32_t{bytes.s6_addr[14]} << 8) | bytes.s6_addr[15]);
    } else {
      char buf[INET6_ADDRSTRLEN] = {};
      want = ::inet_ntop(AF_INET6, &bytes, buf, sizeof buf);
    }
    // Confirms that the spelling means the intended address before CanonicalHost is judged by it.
    ASSERT_TRUE(std::equal(check.s6_addr, check.s6_addr + 16, bytes.s6_addr)) << spelling;
    EXPECT_EQ(CanonicalHost(spelling + zone), want) << spelling << zone;
    EXPECT_EQ(CanonicalHost("[" + spelling + zone + "]"), want) << spelling << zone;
    EXPECT_EQ(CanonicalHost(CanonicalHost(spelling + zone)), want) << spelling << zone;
  }
}

}  // namespace
}  // namespace quarn::platform
