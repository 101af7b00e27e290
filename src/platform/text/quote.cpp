/*
 * Writes text as a double-quoted literal with escapes, and decides which code points may appear as
 * they are. Quote copies runs of plain ASCII whole and passes other ASCII to AppendEscaped. Beyond
 * ASCII it decodes one character at a time, keeps it if IsPrint agrees, and escapes it otherwise;
 * bytes that do not decode are written in hex.
 */
#include <utf8proc.h>

#include "platform/text/text.h"
#include "platform/text/utf8_internal.h"

namespace quarn::platform {

using text_internal::DecodeAt;
using text_internal::kRuneError;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Fixed width, highest digit first: 0x1B with two digits gives "1b". Bits above the width are
// dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Printable ASCII other than the two characters that are always escaped.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    // Starting at 0xA1 leaves out the no-break space, 0xA0, along with the controls before it.
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;  // soft hyphen is a format character
    return false;
  }
  if (!text_internal::ValidRune(r)) return false;
  // Separators, controls, format characters, private use and unassigned code points fall to the
  // default, so U+3000, a wide space, is not printable.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for both quotes and some escapes; only an estimate, as the string grows when needed.
  out.reserve(s.size() + 2 + s.size() / 8);
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && PlainAscii(p[i])) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;

    if (p[i] < 0x80) {
      AppendEscaped(out, p[i]);
      ++i;
      continue;
    }
    size_t size;
    char32_t r = DecodeAt(p + i, n - i, &size);
    // A lone byte from 0x80 up is never a whole UTF-8 character, so size 1 marks a bad byte, while
    // kRuneError actually present in the text takes more bytes and goes on to IsPrint.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      AppendHex(out, p[i], 2);
    } else if (IsPrint(r)) {
      out.append(s.data() + i, size);
    } else {
      AppendEscaped(out, r);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarn::platform
