/*
 * Produces random bytes, hex ids and UUIDs, and decodes hex text. RandomBytes is the one place
 * that asks the kernel for randomness; the other generators build on it and differ in what they do
 * when it fails. Those returning a Result pass its error on, while UniqueBytes, and UniqueLongID
 * through it, switch to hashing values that differ between calls. The only state kept between
 * calls is the counter in that fallback.
 */
#include "platform/crypto/crypto.h"
#include "platform/crypto/crypto_internal.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn::platform {
namespace {

// Requires nbytes <= 16, the size of the stack buffer; the callers here pass 8 and 16.
Result<std::string> prefixedRandomHex(std::string_view prefix, size_t nbytes) {
  uint8_t buf[16];
  if (auto ok = RandomBytes(std::span<uint8_t>(buf, nbytes)); !ok) return Fail(ok.error());
  std::string id;
  id.reserve(prefix.size() + 2 * nbytes);
  id.append(prefix);
  appendHex(id, buf, nbytes);
  return id;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte read as a code point, with the character itself
// when it is printable.
std::string invalidHexByte(unsigned char c) {
  // Large enough for any byte: "U+00FF" takes six characters plus the terminating NUL.
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string text = std::string("encoding/hex: invalid byte: ") + code;
  // Leaves out the control ranges, the no-break space 0xa0 and the soft hyphen 0xad, which would
  // show as nothing or as a blank between the quotes.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the code point U+0080..U+00FF in UTF-8
      // The top two bits go into the lead byte and the low six into the continuation byte: 0xe9
      // becomes 0xc3 0xa9.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return text;
}

}  // namespace

Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The kernel may return fewer bytes than asked for large requests or
    // when a signal arrives; keep reading until the buffer is full.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("crypto: read random bytes: " + ErrnoText(errno));
    }
    // Without this check a zero return would leave done unchanged and the loop would never end.
    if (n == 0) return Fail("crypto: read random bytes: random source returned no data");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(size_t nbytes) {
  std::string bytes(nbytes, '\0');
  auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (auto ok = RandomBytes(span); !ok) return Fail(ok.error());
  return HexEncode(bytes);
}

Result<std::string> NewSyntheticID(std::string_view prefix) { return prefixedRandomHex(prefix, 8); }

Result<std::string> NewLongID(std::string_view prefix) { return prefixedRandomHex(prefix, 16); }

void UniqueBytes(std::span<uint8_t> out) {
  // A failed call may have filled part of the buffer; the fallback starts again at offset 0 and
  // overwrites it.
  if (RandomBytes(out)) return;
  static std::atomic<uint64_t> counter{0};
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
  // Relaxed order is enough: the atomic add alone gives each call its own number, and no other
  // data is published through it.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const pid_t pid = ::getpid();
  int local = 0;
  const auto addr = reinterpret_cast<uintptr_t>(&local);
  std::string seed;
  seed.append(reinterpret_cast<const char*>(&wall), sizeof wall);
  seed.append(reinterpret_cast<const char*>(&mono), sizeof mono);
  seed.append(reinterpret_cast<const char*>(&n), sizeof n);
  seed.append(reinterpret_cast<const char*>(&pid), sizeof pid);
  seed.append(reinterpret_cast<const char*>(&addr), sizeof addr);
  // Each digest is appended to the seed, so the next block hashes different input. For 40 bytes
  // the first pass copies 32 and the second the remaining 8.
  for (size_t done = 0; done < out.size();) {
    const std::array<uint8_t, 32> digest = SHA256(seed);
    const size_t take = std::min(out.size() - done, digest.size());
    std::memcpy(out.data() + done, digest.data(), take);
    done += take;
    seed.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
}

std::string UniqueLongID(std::string_view prefix) {
  uint8_t buf[16];
  UniqueBytes(std::span<uint8_t>(buf, sizeof buf));
  std::string id;
  id.reserve(prefix.size() + 2 * sizeof buf);
  id.append(prefix);
  appendHex(id, buf, sizeof buf);
  return id;
}

Result<std::string> NewUUIDv4() {
  uint8_t b[16];
  if (auto ok = RandomBytes(b); !ok) return Fail(ok.error());
  // RFC 4122 fixes these bits: the high nibble of byte 6 is the version, 4, and the top two bits
  // of byte 8 are the variant, 10. A byte of 0xff becomes 0x4f and 0xbf respectively.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  appendHex(id, b, 4);
  id += '-';
  appendHex(id, b + 4, 2);
  id += '-';
  appendHex(id, b + 6, 2);
  id += '-';
  appendHex(id, b + 8, 2);
  id += '-';
  appendHex(id, b + 10, 6);
  return id;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j is the index of a pair's second digit, so an unpaired last digit never enters the loop. For
  // "abc" the loop decodes "ab" and ends with j = 3, leaving text[2] for the check below. Empty
  // text decodes to an empty string.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    auto p = static_cast<unsigned char>(text[j - 1]);
    auto q = static_cast<unsigned char>(text[j]);
    int a = hexValue(p);
    int b = hexValue(q);
    if (a < 0) return Fail(invalidHexByte(p));
    if (b < 0) return Fail(invalidHexByte(q));
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A bad last byte is the earlier problem, so it is reported first.
    auto last = static_cast<unsigned char>(text[j - 1]);
    if (hexValue(last) < 0) return Fail(invalidHexByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace quarn::platform
