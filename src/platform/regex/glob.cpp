#include "platform/regex/glob.h"

#include "platform/regex/regex.h"
#include "platform/text/text.h"

namespace quarn::platform {

std::string GlobToRegex(std::string_view glob, const GlobOptions& options) {
  std::string out;
  size_t i = 0;
  while (i < glob.size()) {
    const std::string_view rest = glob.substr(i);
    if (rest.starts_with("**/")) {
      out += "(?:.*/)?";
      i += 3;
    } else if (rest.starts_with("**")) {
      out += ".*";
      i += 2;
    } else if (rest[0] == '*') {
      out += "[^/]*";
      ++i;
    } else if (rest[0] == '?') {
      out += "[^/]";
      ++i;
    } else if (size_t close = rest.find(']', 1); rest[0] == '[' && close != std::string_view::npos) {
      std::string_view inner = rest.substr(1, close - 1);
      out += '[';
      if (options.BangNegatesClass && inner.starts_with('!')) {
        out += '^';
        inner.remove_prefix(1);
      }
      out += inner;
      out += ']';
      i += close + 1;
    } else if (size_t end = rest.find('}', 1); options.Braces && rest[0] == '{' && end != std::string_view::npos) {
      const std::string_view body = rest.substr(1, end - 1);
      out += "(?:";
      for (size_t start = 0;;) {
        const size_t comma = body.find(',', start);
        // Each piece is translated by itself, so {a,b*} gives (?:a|b[^/]*). For the last piece
        // comma is npos, and substr cuts the oversized length at the end of body.
        out += GlobToRegex(body.substr(start, comma - start), options);
        if (comma == std::string_view::npos) break;
        out += '|';
        start = comma + 1;
      }
      out += ')';
      i += end + 1;
    } else {
      size_t size = 0;
      DecodeRune(glob, i, &size);
      // A step of at least one byte keeps the loop moving.
      if (size == 0) size = 1;
      out += Regex::QuoteMeta(glob.substr(i, size));
      i += size;
    }
  }
  return out;
}

}  // namespace quarn::platform
