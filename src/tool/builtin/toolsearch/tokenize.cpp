/*
 * Breaks text into the lower-case terms that tool search compares. One pass decodes the text rune
 * by rune and collects either a word or a CJK run, and a change of script, a separator or a case
 * boundary sends the collected runes to the output. Character classes come from utf8proc's Unicode
 * categories, so the splitting is not limited to ASCII.
 */
#include <utf8proc.h>

#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tool/builtin/toolsearch/internal.h"

namespace quarn::toolsearch {

namespace {

utf8proc_category_t categoryOf(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool isUpperRune(char32_t c) { return categoryOf(c) == UTF8PROC_CATEGORY_LU; }
bool isLowerRune(char32_t c) { return categoryOf(c) == UTF8PROC_CATEGORY_LL; }

bool isLetterOrDigit(char32_t c) {
  switch (categoryOf(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The full lower-case mapping differs from the simple one in one
// unconditional case: U+0130 becomes "i" and a combining dot above.
void appendLower(std::string& out, char32_t c) {
  if (c == 0x130) {
    out += "i\u0307";
    return;
  }
  platform::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

// |count| lets tokenize lower only the front of a word and keep its last letter back.
std::string lowerRunes(const std::u32string& runes, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) appendLower(out, runes[i]);
  return out;
}

std::string runesText(const std::u32string& runes, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) platform::AppendRune(out, runes[i]);
  return out;
}

}  // namespace

std::string lowerFull(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // ASCII bytes are lowered without decoding; only longer sequences go through DecodeRune and
    // the Unicode mapping.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t c = platform::DecodeRune(text, i, &size);
    appendLower(out, c);
    i += size;
  }
  return out;
}

// At most one of |word| and |cjk| holds runes between steps, because each branch flushes the other
// buffer before adding to its own.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::u32string word;
  std::u32string cjk;
  auto flushWord = [&] {
    if (word.empty()) return;
    out.push_back(lowerRunes(word, word.size()));
    word.clear();
  };
  auto flushCJK = [&] {
    const size_t n = cjk.size();
    if (n == 0) return;
    // A run of three characters ABC gives A, B, C, AB, BC and ABC. For two characters the single
    // pair already is the whole run, so it is not added again.
    for (size_t i = 0; i < n; ++i) out.push_back(runesText(cjk, i, 1));
    for (size_t i = 0; i + 1 < n; ++i) out.push_back(runesText(cjk, i, 2));
    if (n > 2) out.push_back(runesText(cjk, 0, n));
    cjk.clear();
  };

  bool hasPrevious = false;
  char32_t previous = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t c = platform::DecodeRune(text, i, &size);
    // A decoded size of zero still advances one byte, or the loop would not end.
    i += size == 0 ? 1 : size;
    if (isCJK(c)) {
      flushWord();
      cjk.push_back(c);
    } else if (isLetterOrDigit(c)) {
      flushCJK();
      if (hasPrevious) {
        // In "toolSearch" the step from "l" to "S" sends out "tool" before "S" is added.
        if (isLowerRune(previous) && isUpperRune(c)) {
          flushWord();
        } else if (isUpperRune(previous) && isLowerRune(c) && word.size() > 1 &&
                   isUpperRune(word[word.size() - 2])) {
          // The end of an upper-case run: its last letter starts the next
          // word ("JSONValue" gives json and value; "v2Beta" stays whole).
          out.push_back(lowerRunes(word, word.size() - 1));
          // When the "a" of "JSONValue" arrives, |word| is "JSONV"; "json" has gone out and the
          // "V" stays.
          word.erase(0, word.size() - 1);
        }
      }
      word.push_back(c);
    } else {
      flushWord();
      flushCJK();
    }
    previous = c;
    hasPrevious = true;
  }
  // Text that ends inside a word or run has no separator to flush it.
  flushWord();
  flushCJK();
  return out;
}

}  // namespace quarn::toolsearch
