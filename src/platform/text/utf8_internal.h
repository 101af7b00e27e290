#pragma once

// Inline UTF-8 helpers shared by the text sources and the JSON reader (kept
// inline for its string decoding); not part of the public API.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarn::platform::text_internal {

inline constexpr char32_t kRuneError = 0xFFFD;

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Decodes the rune at p[0..n) (n >= 1). Invalid or truncated sequences,
// overlong forms and surrogates give U+FFFD with *size == 1.
inline char32_t DecodeAt(const unsigned char* p, size_t n, size_t* size) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  *size = 1;
  if (b0 < 0xC2 || b0 > 0xF4) return kRuneError;
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return kRuneError;
    *size = 2;
    return ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return kRuneError;
    *size = 3;
    return ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
  if (n < 4 || p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return kRuneError;
  *size = 4;
  return ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Index of the first byte that does not start a valid sequence, or n.
// Runs of ASCII are skipped sixteen bytes at a time: this runs over large tool outputs.
inline size_t FirstInvalid(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    while (i + 16 <= n) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) != 0) break;
      i += 16;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeAt(p + i, n - i, &size) == kRuneError && size == 1) return i;
    i += size;
  }
  return n;
}

inline bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

inline void Append(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  char buf[4];
  size_t n;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

}  // namespace quarn::platform::text_internal
