#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "tool/builtin/web/fetch/markdown.h"

namespace quarn::webfetch {

namespace {

#include "html_entities.inc"  // beside this file

constexpr size_t kMaxEntityNameRunes = 32;

const NamedEntity* findNamedEntity(std::string_view name) {
  const auto* begin = std::begin(kNamedEntities);
  const auto* end = std::end(kNamedEntities);
  const auto* it = std::lower_bound(begin, end, name,
                                    [](const NamedEntity& e, std::string_view n) { return e.Name < n; });
  return it != end && it->Name == name ? it : nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters that end a reference name.
bool endsName(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

void appendCodePoint(std::string& out, uint32_t code) {
  for (const auto& r : kReplacedCharrefs) {
    if (r.Code == code) {
      out += r.Value;
      return;
    }
  }
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    platform::AppendRune(out, 0xFFFD);
    return;
  }
  if (std::binary_search(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), code)) return;
  platform::AppendRune(out, static_cast<char32_t>(code));
}

// A numeric reference at text[i] == '&' followed by '#': the bytes it
// spans, or 0 when there is none.
size_t decodeNumeric(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  uint32_t code = 0;
  while (j < text.size() && (hex ? isHexDigit(text[j]) : isDigit(text[j]))) {
    // Saturates past the last code point: any larger number decodes alike.
    if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? hexValue(text[j]) : text[j] - '0');
    ++j;
  }
  if (j == digits) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  appendCodePoint(out, code > 0x10FFFF ? 0x110000 : code);
  return j - i;
}

// A named reference at text[i] == '&': the bytes it spans (the unknown rest
// of a name is copied as it is), or 0 when no name follows.
size_t decodeNamed(std::string_view text, size_t i, std::string& out) {
  std::vector<size_t> ends;  // byte offset after each rune of the name
  size_t j = i + 1;
  while (j < text.size() && ends.size() < kMaxEntityNameRunes && !endsName(text[j])) {
    size_t size = 0;
    platform::DecodeRune(text, j, &size);
    j += std::max<size_t>(size, 1);
    ends.push_back(j);
  }
  if (ends.empty()) return 0;
  if (j < text.size() && text[j] == ';') {
    ++j;
    ends.push_back(j);
  }
  const std::string_view name = text.substr(i + 1, j - i - 1);
  if (const NamedEntity* e = findNamedEntity(name)) {
    out += e->Value;
    return j - i;
  }
  // The longest known prefix of at least two characters.
  for (size_t x = ends.size() - 1; x >= 2; --x) {
    const std::string_view prefix = text.substr(i + 1, ends[x - 1] - i - 1);
    if (const NamedEntity* e = findNamedEntity(prefix)) {
      out += e->Value;
      out += text.substr(ends[x - 1], j - ends[x - 1]);
      return j - i;
    }
  }
  out += text.substr(i, j - i);
  return j - i;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  size_t i = amp;
  while (i < text.size()) {
    if (text[i] != '&') {
      const size_t next = text.find('&', i);
      const size_t stop = next == std::string_view::npos ? text.size() : next;
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    size_t used = 0;
    if (i + 1 < text.size() && text[i + 1] == '#') {
      used = decodeNumeric(text, i, out);
    } else {
      used = decodeNamed(text, i, out);
    }
    if (used == 0) {
      out += '&';
      ++i;
    } else {
      i += used;
    }
  }
  return out;
}

}  // namespace quarn::webfetch
