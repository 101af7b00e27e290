/*
 * Wraps RE2 to compile patterns and to match, find, split and replace text by byte offsets.
 * Compiling rewrites named groups into RE2's spelling, then records the group count and names that
 * later calls use to size results and resolve references. Single finds run one Searcher; the
 * find-all calls and Split go through allMatches, and the replacements through replaceAll, which
 * both take care to step past empty matches. A pattern set matches many patterns in one pass and
 * falls back to trying them one by one when that pass cannot finish.
 */
#include "platform/regex/regex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quarn::platform {

// pattern keeps the source as the caller wrote it, while re is built from the translated text.
// ncap leaves out group 0, the whole match, so names has ncap + 1 entries once Compile has filled
// it.
struct Regex::Impl {
  Impl(std::string source, const std::string& translated, const re2::RE2::Options& options)
      : pattern(std::move(source)), re(translated, options) {}

  std::string pattern;
  re2::RE2 re;
  int ncap = 0;
  std::vector<std::string> names;
};

namespace {

using Impl = Regex::Impl;

// Shared by Regex and RegexSet: FirstMatch may answer from either, so both must read a pattern the
// same way.
re2::RE2::Options compileOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_longest_match(false);  // leftmost-first, like Perl
  options.set_posix_syntax(false);   // Perl classes, \b, non-greedy, one-line ^ $
  options.set_log_errors(false);     // errors are returned, not logged
  return options;
}

// The wording of each parse failure in error messages.
const char* errorCodeText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    // Makes Compile fall back to RE2's own error text.
    default: return nullptr;
  }
}

// Rewrites "(?<name>" to "(?P<name>", the only form this RE2 knows, leaving
// escapes, "\Q...\E" and character classes alone.
std::string translateNamedGroups(std::string_view p) {
  if (p.find("(?<") == std::string_view::npos) return std::string(p);
  std::string out;
  // Each rewritten group adds one byte, so up to eight of them fit without growing the buffer.
  out.reserve(p.size() + 8);
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        // A quoted run is copied whole, including its \E; without one it reaches to the end of the
        // pattern.
        size_t end = p.find("\\E", i + 2);
        end = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, end - i));
        i = end;
      } else {
        // The escaped character travels with its backslash, so the parenthesis in \(?<x is not
        // taken for a group. A lone backslash at the end is copied as it is, and i then passes the
        // end and stops the loop.
        out.append(p.substr(i, std::min<size_t>(2, p.size() - i)));
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is literal
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          // A named class such as [:alpha:] is skipped as a unit, or its "]" would be taken for
          // the end of the whole class: in [[:alpha:]] the scan must stop at the last bracket.
          // Without a ":]" the "[" is an ordinary member.
          size_t end = p.find(":]", j + 2);
          j = end == std::string_view::npos ? j + 1 : end + 2;
        } else {
          ++j;
        }
      }
      // Steps over the closing "]". An unclosed class or a trailing backslash can leave j at or
      // past the end, hence the limit.
      j = std::min(j + 1, p.size());
      out.append(p.substr(i, j - i));
      i = j;
      continue;
    }
    // (?<= and (?<! are lookbehinds, not names, so they are left for RE2 to report as written.
    if (p.compare(i, 3, "(?<") == 0 && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out.append("(?P<");
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Byte length of the UTF-8 sequence at |pos|; 1 for an invalid one, 0 at the end.
size_t runeWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t need;
  // Allowed range of the second byte. It narrows after 0xe0 and 0xf0 to refuse overlong forms, and
  // after 0xf4 to stay within U+10FFFF. The lead bytes 0xc0 and 0xc1 would be overlong too and
  // fall through to width 1.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text counts as a single invalid byte.
  if (pos + need > s.size()) return 1;
  if (b(1) < lo || b(1) > hi) return 1;
  for (size_t k = 2; k < need; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 1;
  }
  return need;
}

// Runs the search from |pos| (earlier text still counts as context for "^"
// and "\b") and stores 2*ngroups offsets, -1 for unmatched groups.
class Searcher {
 public:
  // A view with null data is swapped for a non-null empty one: Find reads a null group pointer as
  // "did not take part", so an empty match in such a text would otherwise be reported as -1.
  Searcher(const Impl& impl, std::string_view s, int ngroups)
      : impl_(impl),
        text_(s.data() == nullptr ? std::string_view("", 0) : s),
        groups_(static_cast<size_t>(ngroups)) {}

  bool Find(size_t pos, std::vector<ptrdiff_t>& out) {
    re2::StringPiece text(text_.data(), text_.size());
    if (!impl_.re.Match(text, pos, text_.size(), re2::RE2::UNANCHORED, groups_.data(),
                        static_cast<int>(groups_.size()))) {
      return false;
    }
    out.resize(2 * groups_.size());
    // Groups point into the text, so offsets are pointer differences. For (a)|(b) on "xb" the
    // result is 1,2 for the match, -1,-1 for the first group and 1,2 for the second. When nothing
    // matches, out is left as it was.
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].data() == nullptr) {
        out[2 * g] = out[2 * g + 1] = -1;
      } else {
        out[2 * g] = groups_[g].data() - text_.data();
        out[2 * g + 1] = out[2 * g] + static_cast<ptrdiff_t>(groups_[g].size());
      }
    }
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  const Impl& impl_;
  std::string_view text_;
  std::vector<re2::StringPiece> groups_;
};

// Calls deliver(offsets) for successive matches: after an empty match move one character on, and drop an empty match
// that abuts the previous match.
template <class Deliver>
void allMatches(const Impl& impl, std::string_view s, int n, int ngroups, Deliver deliver) {
  // A negative n means no limit. pos grows on each pass, so there can be no more than size + 1
  // matches.
  if (n < 0) n = static_cast<int>(std::min<size_t>(s.size() + 1, 0x7fffffff));
  Searcher searcher(impl, s, ngroups);
  std::vector<ptrdiff_t> m;
  size_t pos = 0;
  ptrdiff_t prevEnd = -1;
  for (int i = 0; i < n && pos <= s.size();) {
    if (!searcher.Find(pos, m)) break;
    bool accept = true;
    // No match starts before pos, so one that ends at pos is empty. An empty match further on
    // takes the other branch and is found again from its own position; prevEnd then drops the
    // repeat, as with $ on "ab", found from 0 and again from 2.
    if (m[1] == static_cast<ptrdiff_t>(pos)) {
      if (m[0] == prevEnd) accept = false;
      size_t width = runeWidth(s, pos);
      // At the end of the text the width is 0; stepping by 1 takes pos past the end and finishes
      // the loop.
      pos += width > 0 ? width : 1;
    } else {
      pos = static_cast<size_t>(m[1]);
    }
    prevEnd = m[1];
    if (accept) {
      deliver(m);
      ++i;
    }
  }
}

// An unmatched group becomes an empty string, just like a group that matched nothing; only the
// offsets tell them apart.
std::vector<std::string> submatchStrings(std::string_view s, const std::vector<ptrdiff_t>& m) {
  std::vector<std::string> out(m.size() / 2);
  for (size_t g = 0; g < out.size(); ++g) {
    if (m[2 * g] >= 0) out[g] = std::string(s.substr(m[2 * g], m[2 * g + 1] - m[2 * g]));
  }
  return out;
}

// Replaces non-overlapping matches left to right; |repl| appends the
// replacement for one match. Text already replaced is never searched again.
template <class Repl>
std::string replaceAll(const Impl& impl, std::string_view s, int ngroups, Repl repl) {
  Searcher searcher(impl, s, ngroups);
  std::vector<ptrdiff_t> m;
  std::string out;
  // End of the previous match, and the start of the text not yet copied. For a* replaced by x on
  // "baaac", the matches at 0, [1,4) and 5 are replaced while the empty one at 4 is not, which
  // gives "xbxcx".
  size_t lastEnd = 0;
  size_t pos = 0;
  bool any = false;
  while (pos <= s.size()) {
    if (!searcher.Find(pos, m)) break;
    if (!any) {
      out.reserve(s.size());
      any = true;
    }
    auto begin = static_cast<size_t>(m[0]);
    auto end = static_cast<size_t>(m[1]);
    out.append(s.substr(lastEnd, begin - lastEnd));
    // No replacement for an empty match right after the previous one, or
    // patterns matching both "" and text would replace twice.
    if (end > lastEnd || begin == 0) repl(out, m);
    lastEnd = end;
    size_t width = runeWidth(s, pos);
    // The next search starts at the end of the match, but at least one character after pos, or an
    // empty match would be found forever. The middle branch serves the end of the text, where the
    // width is 0.
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  if (!any) return std::string(s);
  out.append(s.substr(lastEnd));
  return out;
}

bool isAsciiNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the group name at the start of |s|: letters, digits and "_",
// where letters and digits are those of Unicode.
size_t nameLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (isAsciiNameChar(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) break;
    // Reached only by non-ASCII bytes, so plain ASCII names never need this expression. It is
    // compiled once, on first use, and its match may also take in the ASCII characters that
    // follow.
    static const re2::RE2 unicodeName("[\\pL\\p{Nd}_]+");
    re2::StringPiece rest(s.data() + i, s.size() - i);
    re2::StringPiece found;
    if (!unicodeName.Match(rest, 0, rest.size(), re2::RE2::ANCHOR_START, &found, 1)) break;
    i += found.size();
  }
  return i;
}

// A replacement template cut into literal text and group references.
struct TemplatePiece {
  // A view into the template, so the pieces must not outlive it.
  std::string_view literal;
  int group = -1;  // -1: literal only; otherwise the group to insert after it
};

// With groups 1 and name in the pattern, "$1-${name}$$" becomes three pieces: an empty literal
// with group 1, "-" with the group called name, and "$" with no group. maxGroup receives the
// highest group used, so the caller can ask RE2 for no more than it needs.
std::vector<TemplatePiece> parseTemplate(const Impl& impl, std::string_view t, int& maxGroup) {
  std::vector<TemplatePiece> pieces;
  maxGroup = 0;
  const char* litStart = t.data();
  size_t litLen = 0;
  auto flushLiteral = [&](int group) {
    pieces.push_back({std::string_view(litStart, litLen), group});
    litLen = 0;
  };
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '$') {
      if (litLen == 0) litStart = t.data() + i;
      ++litLen;
      ++i;
      continue;
    }
    // "$$" is a literal "$".
    if (i + 1 < t.size() && t[i + 1] == '$') {
      if (litLen == 0) litStart = t.data() + i;
      ++litLen;
      // A literal is one unbroken stretch of the template, so it is cut here to keep the second
      // "$" out of it.
      flushLiteral(-1);
      i += 2;
      continue;
    }
    std::string_view rest = t.substr(i + 1);
    bool brace = !rest.empty() && rest[0] == '{';
    std::string_view body = brace ? rest.substr(1) : rest;
    // The name is the longest run of name characters: "$1x" refers to a group called 1x, while
    // "${1}x" is group 1 followed by an x.
    size_t len = nameLength(body);
    bool ok = len > 0 && (!brace || (len < body.size() && body[len] == '}'));
    if (!ok) {  // malformed: the "$" stays as text
      if (litLen == 0) litStart = t.data() + i;
      ++litLen;
      flushLiteral(-1);
      ++i;
      continue;
    }
    std::string_view name = body.substr(0, len);
    int num = 0;
    for (char c : name) {
      // A name with a non-digit is looked up as text instead. The bound stops the number before it
      // can overflow: the largest value let through, 99999999, grows to at most 999999999, which
      // fits an int.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" alone stays valid and stands for the whole match.
    if (name.size() > 1 && name[0] == '0') num = -1;  // no leading zeros
    int group;
    if (num >= 0) {
      group = num <= impl.ncap ? num : -2;
    } else {
      group = -2;
      // Starts at 1 because slot 0 belongs to the whole match and has no name. If names repeat,
      // the lowest group wins.
      for (size_t g = 1; g < impl.names.size(); ++g) {
        if (impl.names[g] == name) {
          group = static_cast<int>(g);
          break;
        }
      }
    }
    if (group >= 0) {
      flushLiteral(group);
      maxGroup = std::max(maxGroup, group);
    } else {
      flushLiteral(-1);  // unknown groups expand to nothing
    }
    // Skips the "$", the name and any braces: 1 + 1 + 4 + 1 = 7 characters for "${name}".
    i += 1 + (brace ? 1 : 0) + len + (brace ? 1 : 0);
  }
  if (litLen > 0) flushLiteral(-1);
  return pieces;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) { return Compile(pattern, 0); }

// A maxMemory of zero or less keeps RE2's default memory budget. A bad pattern is returned as an
// error that names the fragment RE2 blames.
Result<Regex> Regex::Compile(std::string_view pattern, int64_t maxMemory) {
  re2::RE2::Options options = compileOptions();
  if (maxMemory > 0) options.set_max_mem(maxMemory);
  auto impl = std::make_shared<Impl>(std::string(pattern), translateNamedGroups(pattern), options);
  if (!impl->re.ok()) {
    const char* text = errorCodeText(impl->re.error_code());
    std::string message = "regexp: error parsing regexp: ";
    message += text != nullptr ? text : impl->re.error();
    message += ": `" + impl->re.error_arg() + "`";
    return Fail(std::move(message));
  }
  impl->ncap = impl->re.NumberOfCapturingGroups();
  // Indexed by group number; slot 0 and unnamed groups keep an empty string.
  impl->names.assign(static_cast<size_t>(impl->ncap) + 1, std::string());
  for (const auto& [index, name] : impl->re.CapturingGroupNames()) {
    if (index > 0 && index <= impl->ncap) impl->names[static_cast<size_t>(index)] = name;
  }
  return Regex(std::move(impl));
}

// For patterns that must be valid: a failure is printed and ends the process, so there is no error
// to handle.
Regex Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "regexp: Compile(`%.*s`): %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), re.error().message().c_str());
    std::abort();
  }
  return std::move(*re);
}

std::string Regex::QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  // Room for the worst case, in which each character needs a backslash.
  out.reserve(text.size() * 2);
  for (char c : text) {
    // Only ASCII punctuation is escaped, so the bytes of a UTF-8 character stay together: "a.b"
    // becomes "a\.b".
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

const std::string& Regex::String() const { return impl_->pattern; }
int Regex::NumSubexp() const { return impl_->ncap; }
const std::vector<std::string>& Regex::SubexpNames() const { return impl_->names; }

int Regex::SubexpIndex(std::string_view name) const {
  // Unnamed groups are stored with an empty name, so an empty search would find one of them.
  if (name.empty()) return -1;
  for (size_t g = 1; g < impl_->names.size(); ++g) {
    if (impl_->names[g] == name) return static_cast<int>(g);
  }
  return -1;
}

bool Regex::Match(std::string_view s) const {
  re2::StringPiece text(s.data(), s.size());
  // No groups are requested, so RE2 only has to decide whether there is a match, not where it
  // lies.
  return impl_->re.Match(text, 0, s.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

// Returns an empty string both for no match and for an empty match; FindStringIndex tells the two
// apart.
std::string Regex::FindString(std::string_view s) const {
  auto span = FindStringIndex(s);
  return span ? std::string(s.substr(span->first, span->second - span->first)) : std::string();
}

std::optional<Regex::Span> Regex::FindStringIndex(std::string_view s) const {
  Searcher searcher(*impl_, s, 1);
  std::vector<ptrdiff_t> m;
  if (!searcher.Find(0, m)) return std::nullopt;
  return Span(static_cast<size_t>(m[0]), static_cast<size_t>(m[1]));
}

std::vector<std::string> Regex::FindStringSubmatch(std::string_view s) const {
  auto m = FindStringSubmatchIndex(s);
  if (m.empty()) return {};
  return submatchStrings(s, m);
}

// Returns 2 * (ncap + 1) offsets, or an empty vector when nothing matches. A match fills at least
// two entries, so the two cases cannot be confused.
std::vector<ptrdiff_t> Regex::FindStringSubmatchIndex(std::string_view s) const {
  Searcher searcher(*impl_, s, impl_->ncap + 1);
  std::vector<ptrdiff_t> m;
  if (!searcher.Find(0, m)) return {};
  return m;
}

// As in the other find-all calls, a negative n returns every match and 0 returns none.
std::vector<std::string> Regex::FindAllString(std::string_view s, int n) const {
  std::vector<std::string> out;
  allMatches(*impl_, s, n, 1, [&](const std::vector<ptrdiff_t>& m) {
    out.emplace_back(s.substr(m[0], m[1] - m[0]));
  });
  return out;
}

std::vector<Regex::Span> Regex::FindAllStringIndex(std::string_view s, int n) const {
  std::vector<Span> out;
  allMatches(*impl_, s, n, 1, [&](const std::vector<ptrdiff_t>& m) {
    out.emplace_back(static_cast<size_t>(m[0]), static_cast<size_t>(m[1]));
  });
  return out;
}

std::vector<std::vector<std::string>> Regex::FindAllStringSubmatch(std::string_view s,
                                                                   int n) const {
  std::vector<std::vector<std::string>> out;
  allMatches(*impl_, s, n, impl_->ncap + 1,
             [&](const std::vector<ptrdiff_t>& m) { out.push_back(submatchStrings(s, m)); });
  return out;
}

std::vector<std::vector<ptrdiff_t>> Regex::FindAllStringSubmatchIndex(std::string_view s,
                                                                      int n) const {
  std::vector<std::vector<ptrdiff_t>> out;
  allMatches(*impl_, s, n, impl_->ncap + 1,
             [&](const std::vector<ptrdiff_t>& m) { out.push_back(m); });
  return out;
}

std::string Regex::ReplaceAll(std::string_view s, std::string_view repl) const {
  // Without a "$" there is nothing to expand, so the template need not be parsed.
  if (repl.find('$') == std::string_view::npos) return ReplaceAllLiteral(s, repl);
  int maxGroup = 0;
  std::vector<TemplatePiece> pieces = parseTemplate(*impl_, repl, maxGroup);
  // Asking for maxGroup + 1 groups gives each group named in the pieces its pair of offsets in m.
  return replaceAll(
      *impl_, s, maxGroup + 1, [&](std::string& out, const std::vector<ptrdiff_t>& m) {
        for (const auto& piece : pieces) {
          out.append(piece.literal);
          // A group that took no part in the match adds nothing.
          if (piece.group >= 0 && m[2 * piece.group] >= 0) {
            out.append(s.substr(m[2 * piece.group], m[2 * piece.group + 1] - m[2 * piece.group]));
          }
        }
      });
}

std::string Regex::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  return replaceAll(*impl_, s, 1,
                    [&](std::string& out, const std::vector<ptrdiff_t>&) { out.append(repl); });
}

// fn receives a view into s for each match replaced, from left to right, and its result is
// inserted as it is, with no "$" expansion.
std::string Regex::ReplaceAllFunc(std::string_view s,
                                  const std::function<std::string(std::string_view)>& fn) const {
  return replaceAll(*impl_, s, 1, [&](std::string& out, const std::vector<ptrdiff_t>& m) {
    out.append(fn(s.substr(m[0], m[1] - m[0])));
  });
}

// A positive n limits the number of pieces, with the unsplit rest in the last one; a negative n
// sets no limit. Splitting "a,b,c" on a comma with n = 2 adds "a", stops at the second match and
// adds the rest, "b,c".
std::vector<std::string> Regex::Split(std::string_view s, int n) const {
  if (n == 0) return {};
  // Without this, an empty text with no match would give no pieces, since end already equals its
  // size.
  if (!impl_->pattern.empty() && s.empty()) return {std::string()};
  std::vector<Span> matches = FindAllStringIndex(s, n);
  std::vector<std::string> out;
  out.reserve(matches.size() + 1);
  size_t begin = 0;
  size_t end = 0;
  for (const auto& [mb, me] : matches) {
    if (n > 0 && out.size() == static_cast<size_t>(n) - 1) break;
    end = mb;
    // An empty match at the very start yields no leading empty piece.
    if (me != 0) out.emplace_back(s.substr(begin, end - begin));
    begin = me;
  }
  // end is the start of the last separator used. An empty match at the end of the text leaves no
  // tail, so an empty pattern splits "abc" into a, b and c, whereas "a," split on a comma still
  // gets its final empty piece.
  if (end != s.size()) out.emplace_back(s.substr(begin));
  return out;
}

// ---- RegexSet

// The set finds which patterns occur in one pass; the single expressions
// stay for a text whose pass would need more memory than the set may use.
struct RegexSet::Impl {
  explicit Impl(const re2::RE2::Options& options) : set(options, re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
  // In the order given to Compile, so a position here equals the index the set reports.
  std::vector<Regex> each;
};

Result<RegexSet> RegexSet::Compile(const std::vector<std::string_view>& patterns) {
  auto impl = std::make_shared<Impl>(compileOptions());
  impl->each.reserve(patterns.size());
  for (std::string_view p : patterns) {
    // Compiled singly first, so a bad pattern fails with the detailed message of Regex::Compile.
    auto re = Regex::Compile(p);
    if (!re) return std::unexpected(re.error());
    impl->each.push_back(std::move(*re));
    if (impl->set.Add(translateNamedGroups(p), nullptr) < 0) {
      return Fail("regexp: error parsing regexp: `" + std::string(p) + "`");
    }
  }
  // RE2 needs this step after the last Add and before the first Match.
  if (!impl->set.Compile()) return Fail("regexp: set too large to compile");
  return RegexSet(std::move(impl));
}

RegexSet RegexSet::MustCompile(const std::vector<std::string_view>& patterns) {
  auto set = Compile(patterns);
  if (!set) {
    std::fprintf(stderr, "regexp: RegexSet::Compile: %s\n", set.error().message().c_str());
    std::abort();
  }
  return std::move(*set);
}

size_t RegexSet::size() const { return impl_->each.size(); }

std::optional<size_t> RegexSet::FirstMatch(std::string_view s) const {
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  re2::StringPiece text(s.data(), s.size());
  if (impl_->set.Match(text, &hits, &info)) {
    // The lowest index wins, meaning the earliest pattern in the list and not the earliest place
    // in the text: patterns b and a on "ab" give 0.
    return static_cast<size_t>(*std::min_element(hits.begin(), hits.end()));
  }
  // With no error the pass was complete and found nothing. Otherwise it could not finish, and the
  // loop below tries the patterns in list order, so it too returns the lowest matching index.
  if (info.kind == re2::RE2::Set::kNoError) return std::nullopt;
  for (size_t i = 0; i < impl_->each.size(); ++i) {
    if (impl_->each[i].Match(s)) return i;
  }
  return std::nullopt;
}

}  // namespace quarn::platform
