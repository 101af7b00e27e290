#include <utf8proc.h>

#include <cstdlib>

#include "platform/text/text.h"
#include "platform/text/utf8_internal.h"

namespace quarn::platform {

using text_internal::Bytes;
using text_internal::DecodeAt;
using text_internal::kRuneError;

namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the multi-byte White_Space rune encoded at p[0..n), or 0. Matching
// the exact encodings gives the same answer as decoding the rune first.
size_t SpaceRuneAt(const unsigned char* p, size_t n) {
  switch (p[0]) {
    case 0xC2:  // U+0085, U+00A0
      return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return n >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (n < 3) return 0;
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned char c = p[2];
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return n >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the multi-byte White_Space rune that ends at p[end), or 0.
size_t SpaceRuneBefore(const unsigned char* p, size_t end) {
  if (end >= 2 && p[end - 2] == 0xC2 && (p[end - 1] == 0x85 || p[end - 1] == 0xA0)) return 2;
  if (end >= 3 && SpaceRuneAt(p + end - 3, 3) == 3) return 3;
  return 0;
}

char32_t Lower(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

char32_t Upper(char32_t r) {
  // U+00DF has no simple upper case; the library maps it to U+1E9E.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Maps every rune through f; invalid bytes become U+FFFD.
template <typename F>
std::string MapRunes(std::string_view s, char (*ascii)(char), F f) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* p = Bytes(s);
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(ascii(static_cast<char>(p[i])));
      ++i;
      continue;
    }
    size_t size;
    char32_t r = DecodeAt(p + i, n - i, &size);
    text_internal::Append(out, r == kRuneError ? r : f(r));
    i += size;
  }
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// One representative per simple case-folding class, so that two runes fold
// equal exactly when their keys match.
char32_t FoldKey(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(r)));
  switch (r) {
    // Dotted and dotless i map into the ASCII pair only one way; they fold
    // to nothing else.
    case 0x130:
    case 0x131:
      return r;
    // Pairs related by folding alone, without a case mapping.
    case 0x1FD3:
      return 0x390;
    case 0x1FE3:
      return 0x3B0;
    case 0xFB05:
      return 0xFB06;
    default:
      break;
  }
  return Lower(Upper(Lower(r)));
}

}  // namespace

bool IsSpace(char32_t c) {
  if (c < 0x80) return IsAsciiSpace(static_cast<unsigned char>(c));
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpaceView(std::string_view s) {
  const unsigned char* p = Bytes(s);
  size_t start = 0, stop = s.size();
  while (start < stop) {
    if (IsAsciiSpace(p[start])) {
      ++start;
    } else if (p[start] >= 0x80) {
      size_t k = SpaceRuneAt(p + start, stop - start);
      if (k == 0) break;
      start += k;
    } else {
      break;
    }
  }
  while (stop > start) {
    if (IsAsciiSpace(p[stop - 1])) {
      --stop;
    } else if (p[stop - 1] >= 0x80) {
      size_t k = SpaceRuneBefore(p + start, stop - start);
      if (k == 0) break;
      stop -= k;
    } else {
      break;
    }
  }
  return s.substr(start, stop - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

bool IsBlank(std::string_view s) { return TrimSpaceView(s).empty(); }

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view TrimTrailingLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) { return MapRunes(s, AsciiLower, Lower); }

std::string ToUpper(std::string_view s) { return MapRunes(s, AsciiUpper, Upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  const unsigned char* pa = Bytes(a);
  const unsigned char* pb = Bytes(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 1, nb = 1;
    char32_t ra = pa[i] < 0x80 ? pa[i] : DecodeAt(pa + i, a.size() - i, &na);
    char32_t rb = pb[j] < 0x80 ? pb[j] : DecodeAt(pb + j, b.size() - j, &nb);
    i += na;
    j += nb;
    if (ra == rb) continue;
    if (FoldKey(ra) != FoldKey(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string NFC(std::string_view s) {
  std::string valid = RepairUTF8(s);
  // Runes below U+0300 are already composed and never combine with what
  // follows them; their lead bytes are all below 0xCC.
  bool simple = true;
  for (unsigned char c : valid) {
    if (c >= 0xCC) {
      simple = false;
      break;
    }
  }
  if (simple) return valid;

  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    return valid;  // only on allocation failure: the input is valid UTF-8
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

}  // namespace quarn::platform
