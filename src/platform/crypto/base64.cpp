// Table-driven Base64: images of several MiB pass through here, and one
// routine covers both alphabets with and without padding.
#include <array>
#include <cstring>

#include "platform/crypto/crypto.h"

namespace quarn::platform {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Valid values are 0 to 63, so the top two bits of an entry are set only for this marker; decode's
// fast path tests exactly those bits.
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(const char* alphabet) {
  DecodeMap map{};
  // Everything outside the alphabet stays invalid, including "=" and line breaks, which is how
  // decode notices them.
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr DecodeMap kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = makeDecodeMap(kURLAlphabet);

// Two output characters per 12 input bits: half the lookups of a plain
// 64-entry table, which matters for images of several MiB.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable makePairTable(const char* alphabet) {
  PairTable table{};
  // The index is a 12-bit group: its upper six bits choose the first character and its lower six
  // the second. Index 65 is 1 and 1, giving "BB" in either alphabet.
  for (int i = 0; i < 4096; ++i) {
    table[2 * i] = alphabet[i >> 6];
    table[2 * i + 1] = alphabet[i & 63];
  }
  return table;
}

constexpr PairTable kStdPairs = makePairTable(kStdAlphabet);
constexpr PairTable kURLPairs = makePairTable(kURLAlphabet);

// Writes the encoding of s[0, n) to d and returns its length. Plain locals
// only: stores through char* may alias anything, so nothing is re-read.
size_t encodeInto(char* d, const unsigned char* s, size_t n, const char* alphabet,
                  const char* pairs, bool padded) {
  size_t i = 0;
  size_t o = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    // Three bytes form 24 bits, looked up as two 12-bit halves. "Man" is 0x4d616e, so the halves
    // 0x4d6 and 0x16e give "TW" and "Fu".
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    std::memcpy(d + o, pairs + 2 * (v >> 12), 2);
    std::memcpy(d + o + 2, pairs + 2 * (v & 0xfff), 2);
  }
  size_t rest = n - i;
  // One leftover byte makes two characters and two leftover bytes make three, with the missing low
  // bits zero: "M" becomes "TQ", or "TQ==" when padded.
  if (rest > 0) {
    uint32_t v = uint32_t{s[i]} << 16;
    if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
    d[o++] = alphabet[v >> 18];
    d[o++] = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      d[o++] = alphabet[(v >> 6) & 63];
    } else if (padded) {
      d[o++] = '=';
    }
    // The last "=" in both cases; a single leftover byte already got its first one above.
    if (padded) d[o++] = '=';
  }
  return o;
}

std::string encode(std::string_view src, const char* alphabet, const PairTable& pairTable,
                   bool padded) {
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  std::string out;
  // The buffer is sized without being filled first, and encodeInto's return value becomes the
  // final length. Base64EncodedLen must therefore never be smaller than what encodeInto writes.
  out.resize_and_overwrite(Base64EncodedLen(n, padded),
                           [s, n, alphabet, pairs = pairTable.data(), padded](char* d, size_t) {
                             return encodeInto(d, s, n, alphabet, pairs, padded);
                           });
  return out;
}

std::unexpected<Error> corrupt(size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

bool isNewline(unsigned char c) { return c == '\n' || c == '\r'; }

// Decodes quantum by quantum with these rules: line
// breaks are skipped, padding ends the data, and the offset of the first
// offending byte is reported.
Result<std::string> decode(std::string_view src, const DecodeMap& map, bool padded) {
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const size_t len = src.size();
  std::string out;
  // Each group of four characters yields at most three bytes, and the extra three leave room for a
  // final partial group. The string is cut to n on success.
  out.resize(len / 4 * 3 + 3);
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  size_t n = 0;
  size_t si = 0;
  while (si < len) {
    if (len - si >= 4) {
      uint8_t a = map[s[si]], b = map[s[si + 1]], c = map[s[si + 2]], e = map[s[si + 3]];
      // One test covers all four characters. A line break, padding or bad byte among them sends
      // this group through the careful loop below, after which the fast path is tried again.
      if (((a | b | c | e) & 0xc0) == 0) {
        uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | e;
        d[n] = static_cast<unsigned char>(v >> 16);
        d[n + 1] = static_cast<unsigned char>(v >> 8);
        d[n + 2] = static_cast<unsigned char>(v);
        n += 3;
        si += 4;
        continue;
      }
    }

    // Positions never filled stay zero, so a short final group can be assembled like a full one.
    uint8_t q[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing = false;
    size_t trailingAt = 0;
    for (int j = 0; j < 4;) {
      if (si == len) {
        // Only line breaks, if anything, followed the last full group, so the data ended properly.
        if (j == 0) {
          out.resize(n);
          return out;
        }
        // A lone character holds six bits, too few for a byte. With padding required, any group
        // cut short by the end of input fails too.
        if (j == 1 || padded) return corrupt(si - static_cast<size_t>(j));
        dlen = j;
        break;
      }
      unsigned char in = s[si++];
      if (uint8_t v = map[in]; v != kInvalid) {
        q[j++] = v;
        continue;
      }
      if (isNewline(in)) continue;
      // The unpadded variants treat "=" as any other illegal byte.
      if (!padded || in != '=') return corrupt(si - 1);
      // Padding can only stand in for the third and fourth characters.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {  // a second "=" must follow
        while (si < len && isNewline(s[si])) ++si;
        if (si == len) return corrupt(len);
        if (s[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < len && isNewline(s[si])) ++si;
      // Nothing but line breaks may follow the padding. If none of the input is left, the outer
      // loop ends after this group.
      if (si < len) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      break;
    }
    uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    // Two characters give one byte, three give two and four give three. Leftover low bits are
    // dropped unchecked, so "TQ==" and "TR==" both decode to "M".
    d[n++] = static_cast<unsigned char>(v >> 16);
    if (dlen >= 3) d[n++] = static_cast<unsigned char>(v >> 8);
    if (dlen == 4) d[n++] = static_cast<unsigned char>(v);
    if (trailing) return corrupt(trailingAt);
  }
  out.resize(n);
  return out;
}

}  // namespace

size_t Base64EncodedLen(size_t n, bool padded) {
  // Padded output rounds up to whole groups of four; unpadded output rounds the remaining bits up
  // to six-bit characters. Four bytes take 8 characters padded, or 4 + (8 + 5) / 6 = 6 without.
  return padded ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

std::string Base64Encode(std::string_view data) {
  return encode(data, kStdAlphabet, kStdPairs, true);
}
std::string Base64URLEncode(std::string_view data) {
  return encode(data, kURLAlphabet, kURLPairs, true);
}
std::string Base64RawEncode(std::string_view data) {
  return encode(data, kStdAlphabet, kStdPairs, false);
}
std::string Base64RawURLEncode(std::string_view data) {
  return encode(data, kURLAlphabet, kURLPairs, false);
}

Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStdDecode, true); }
Result<std::string> Base64URLDecode(std::string_view text) {
  return decode(text, kURLDecode, true);
}
// Takes a short final group as it stands, so "TQ" gives "M", whereas Base64Decode insists on
// "TQ==".
Result<std::string> Base64RawDecode(std::string_view text) {
  return decode(text, kStdDecode, false);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return decode(text, kURLDecode, false);
}

}  // namespace quarn::platform
