/*
 * Tests random ids, digests, hex and base64. Where the output is determined it is compared with
 * fixed strings; where it is random, the tests check its shape and that repeated calls differ.
 * Fallible calls return a result that holds either a value or an error, and the decoders' error
 * messages are compared in full, so their wording is part of what is tested. Binary data travels
 * in std::string, which keeps zero bytes as long as the length is given explicitly.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quarn::platform {
namespace {

// Accepts an empty string, so the callers check the length separately. Uppercase digits are
// refused.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes ints so that values such as 0xff can be listed without a narrowing error, and appends one
// char at a time so that zero bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(CryptoRandomTest, FillsLargeBuffersWithFreshBytes) {
  // Large enough that the kernel hands it out in several reads.
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);
  // The vector starts out zeroed, so any stretch a short read left unfilled would show up as extra
  // zeros. In 1048576 random bytes about 4096 are zero, and the limit is 8192.
  size_t zeros = 0;
  for (uint8_t v : a) zeros += v == 0;
  EXPECT_LT(zeros, a.size() / 128);  // about 1/256 expected
  std::vector<uint8_t> empty;
  EXPECT_TRUE(RandomBytes(empty).has_value());

  // Each byte becomes two digits, so 5 bytes give 10.
  auto hex = RandomHex(5);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 10u);
  EXPECT_TRUE(isLowerHex(*hex));
}

TEST(CryptoRandomTest, IdsHavePrefixAndLowerHexDigits) {
  struct Case {
    const char* prefix;
    bool isLong;
    size_t digits;
  };
  for (const Case& c : {Case{"query-result-", false, 16}, Case{"", false, 16},
                        Case{"core-runtime-", true, 32}, Case{"query-error-", true, 32}}) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto id = c.isLong ? NewLongID(c.prefix) : NewSyntheticID(c.prefix);
      ASSERT_TRUE(id.has_value());
      // The digit count excludes the prefix: query-result- has 13 characters and 16 digits follow,
      // so the id is 29 long.
      ASSERT_EQ(id->size(), std::string_view(c.prefix).size() + c.digits) << *id;
      EXPECT_TRUE(id->starts_with(c.prefix)) << *id;
      EXPECT_TRUE(isLowerHex(id->substr(std::string_view(c.prefix).size()))) << *id;
      seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 50u) << c.prefix;
  }
}

TEST(CryptoRandomTest, UUIDsAreVersion4Variant1) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    const std::string& u = *id;
    ASSERT_EQ(u.size(), 36u) << u;
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at 8, 13, 18 and 23.
    // The digits are then joined without them for the hex check.
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(u[pos], '-') << u;
    std::string digits =
        u.substr(0, 8) + u.substr(9, 4) + u.substr(14, 4) + u.substr(19, 4) + u.substr(24);
    EXPECT_TRUE(isLowerHex(digits)) << u;
    EXPECT_EQ(u[14], '4') << u;
    // The top two bits of this digit are fixed at 10, which leaves 8, 9, a and b as its possible
    // values.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  // With four equally likely digits, 200 ids that all share one are practically impossible unless
  // the low bits are stuck.
  EXPECT_GT(variants.size(), 1u);  // the low variant bits stay random
}

TEST(CryptoDigestTest, SHA1KnownVectors) {
  // The inputs are std::string because one of them ends in a zero byte: six visible characters
  // plus the zero make the explicit length of 7.
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // git's id of the empty blob
      {std::string("blob 0\0", 7), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
  };
  for (const auto& [input, hex] : cases) {
    EXPECT_EQ(HexEncode(SHA1(input)), hex);
    // In two parts, split anywhere.
    for (size_t at : {size_t{0}, input.size() / 2, input.size()}) {
      // Hashing two parts must equal hashing them joined. For abc the cuts fall at 0, 1 and 3, so
      // an empty first part and an empty second part are both covered.
      EXPECT_EQ(HexEncode(SHA1(std::string_view(input).substr(0, at), std::string_view(input).substr(at))), hex);
    }
  }
}

TEST(CryptoDigestTest, SHA256KnownVectorsAndIncremental) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SHA256Hex(c.input), c.hex);
    EXPECT_EQ(HexEncode(SHA256(c.input)), c.hex);

    SHA256Hasher hasher;
    // 777 is 12 blocks of 64 bytes plus 9, so the hasher has to carry a partial block from one
    // update to the next. The million-byte input takes 1287 full pieces and a last one of a single
    // byte. For the empty input the loop never runs, and Final must work without any update.
    for (size_t at = 0; at < c.input.size(); at += 777) {
      hasher.Update(std::string_view(c.input).substr(at, 777));
    }
    EXPECT_EQ(HexEncode(hasher.Final()), c.hex);
    // Final starts over, so the hasher can be reused.
    hasher.Update("abc");
    // Entry 1 of the table is the abc vector, so reordering the cases would break this check.
    EXPECT_EQ(HexEncode(hasher.Final()), cases[1].hex);
  }
}

TEST(CryptoDigestTest, HMACSHA256KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HMACSHA256Hex(c.key, c.data), c.hex);
    // The raw form is 32 bytes, not hex text, and must encode to the same digits the Hex variant
    // returns.
    std::string raw = HMACSHA256(c.key, c.data);
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(HexEncode(raw), c.hex);
  }
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shorter string is unequal even when it is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(CryptoHexTest, EncodeDecodeAndErrors) {
  EXPECT_EQ(HexEncode(bytes({0x00, 0x0f, 0xab, 0xff})), "000fabff");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  // Decoding accepts both letter cases, although encoding writes only lowercase.
  EXPECT_EQ(HexDecode("000FabfF").value(), bytes({0x00, 0x0f, 0xab, 0xff}));
  EXPECT_EQ(HexDecode("").value(), "");

  struct Case {
    std::string input;
    const char* error;
  };
  // A bad byte is reported as a code point, followed by the character in quotes only if it is
  // printable: 0x01 gets no quotes, while 0xe9 is shown as U+00E9 with its two-byte UTF-8 form.
  const std::vector<Case> cases = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // the bad byte wins over the length
      {"g0a", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    auto got = HexDecode(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(CryptoBase64Test, EncodesAllFourForms) {
  struct Case {
    std::string input;
    const char* std;
    const char* url;
    const char* raw;
    const char* rawURL;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which read +/8 in the standard
  // alphabet and -_8 in the URL one. The text rows never reach 62 or 63, so their two alphabets
  // agree.
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {bytes({0xfb, 0xff}), "+/8=", "-_8=", "+/8", "-_8"},
      {bytes({0xfb, 0xef, 0xff, 0x00}), "++//AA==", "--__AA==", "++//AA", "--__AA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.input), c.std);
    EXPECT_EQ(Base64URLEncode(c.input), c.url);
    EXPECT_EQ(Base64RawEncode(c.input), c.raw);
    EXPECT_EQ(Base64RawURLEncode(c.input), c.rawURL);
    EXPECT_EQ(Base64EncodedLen(c.input.size()), std::string_view(c.std).size());
    // Passing false leaves out the padding: 4 input bytes need 8 characters padded but only 6
    // without.
    EXPECT_EQ(Base64EncodedLen(c.input.size(), false), std::string_view(c.raw).size());

    EXPECT_EQ(Base64Decode(c.std).value(), c.input);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.input);
    EXPECT_EQ(Base64RawDecode(c.raw).value(), c.input);
    EXPECT_EQ(Base64RawURLDecode(c.rawURL).value(), c.input);
  }
}

TEST(CryptoBase64Test, RoundTripsLargeRandomData) {
  // Sizes 1 to 5 cover each remainder modulo 3, and so each amount of padding. The last size is
  // 3145729 bytes, one more than a multiple of 3, so a long input also ends in a partial group.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{3u << 20} + 1}) {
    std::string data(n, '\0');
    // The string already has its full size, so the random bytes are written over it in place.
    ASSERT_TRUE(RandomBytes({reinterpret_cast<uint8_t*>(data.data()), data.size()}).has_value());
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data) << n;
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(data)).value(), data) << n;
  }
}

TEST(CryptoBase64Test, DecodeErrorsReportTheOffendingByte) {
  struct Case {
    std::string input;
    int offset;  // -1: decodes
    std::string want = {};
  };
  // An invalid character is reported where it stands. A last group cut short is reported at its
  // first byte (AAAAA gives 4), a missing second pad at the end of the input (AA= gives 3), and
  // data after complete padding at the first extra byte (AA==A gives 4).
  const std::vector<Case> padded = {
      {"", -1},
      {"\n", -1},
      {"AAA=\n", -1, bytes({0, 0})},
      {"AAAA\n", -1, bytes({0, 0, 0})},
      {"QU\r\nJD", -1, "ABC"},  // line breaks are skipped anywhere
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AA==", -1, bytes({0})},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"Zm9v-_8=", 4},  // URL alphabet in the standard form
  };
  for (const Case& c : padded) {
    auto got = Base64Decode(c.input);
    if (c.offset < 0) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.offset))
          << c.input;
    }
  }

  // Without padding, = is itself an illegal byte (Zm8= fails at 3), and a lone last character is
  // refused because its six bits cannot make a byte. The + fails because it belongs to the
  // standard alphabet.
  const std::vector<Case> raw = {
      {"Zm8", -1, "fo"}, {"Z", 0}, {"Zm8=", 3}, {"Zm9vY", 4}, {"Zm+v", 2},
  };
  for (const Case& c : raw) {
    auto got = Base64RawURLDecode(c.input);
    if (c.offset < 0) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.offset))
          << c.input;
    }
  }
}

}  // namespace
}  // namespace quarn::platform
