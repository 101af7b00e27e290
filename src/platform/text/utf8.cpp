/*
 * Counts, measures, cuts and repairs UTF-8 text of any content, valid or not. The decoding rules
 * sit in the shared internal helpers; the functions here move through the bytes by the size each
 * decode reports. An invalid byte has size one, so damaged input still moves every loop forward.
 */
#include <cstring>

#include "platform/text/text.h"
#include "platform/text/utf8_internal.h"

namespace quarn::platform {

using text_internal::Bytes;
using text_internal::DecodeAt;
using text_internal::FirstInvalid;
using text_internal::kRuneError;

namespace {

// Walks s rune by rune, calling f(rune, size); ASCII runs are counted in bulk
// through ascii(count).
template <typename Ascii, typename Rune>
void Walk(std::string_view s, Ascii ascii, Rune rune) {
  const unsigned char* p = Bytes(s);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the machine's byte
      // order.
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i > start) ascii(i - start);
    if (i >= n) break;
    size_t size;
    char32_t r = DecodeAt(p + i, n - i, &size);
    rune(r, size);
    i += size;
  }
}

}  // namespace

bool ValidUTF8(std::string_view s) { return FirstInvalid(Bytes(s), s.size()) == s.size(); }

std::string RepairUTF8(std::string_view s) {
  const unsigned char* p = Bytes(s);
  const size_t n = s.size();
  size_t bad = FirstInvalid(p, n);
  if (bad == n) return std::string(s);

  std::string out;
  out.reserve(n + 16);
  out.append(s.data(), bad);
  size_t i = bad;
  // For "a\xFFb" the first pass copies nothing, adds U+FFFD and steps past the bad byte; the
  // second copies "b".
  while (i < n) {
    // Copy the valid stretch up to the next bad byte in one go.
    size_t next = i + FirstInvalid(p + i, n - i);
    out.append(s.data() + i, next - i);
    if (next >= n) break;
    out.append("\xEF\xBF\xBD", 3);
    i = next + 1;
  }
  return out;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  size_t n = 0;
  char32_t r = kRuneError;
  if (i < s.size()) r = DecodeAt(Bytes(s) + i, s.size() - i, &n);
  if (size != nullptr) *size = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) { text_internal::Append(out, r); }

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  Walk(s, [&](size_t k) { count += k; }, [&](char32_t, size_t) { ++count; });
  return count;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // Stopping at the end matters: there DecodeRune reports size 0 and |at| would stand still.
  for (size_t taken = 0; taken < n && at < s.size(); ++taken) {
    size_t size = 0;
    DecodeRune(s, at, &size);
    at += size;
  }
  return s.substr(0, at);
}

size_t UTF16Length(std::string_view s) {
  size_t count = 0;
  // Runes from U+10000 up need a surrogate pair, hence two units; an invalid byte counts as one.
  Walk(s, [&](size_t k) { count += k; }, [&](char32_t r, size_t) { count += r >= 0x10000 ? 2 : 1; });
  return count;
}

}  // namespace quarn::platform
