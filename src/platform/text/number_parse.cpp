/*
 * Parses whole texts into unsigned, signed and floating-point numbers, each returned with a
 * NumError. ParseInt strips the sign and relies on ParseUint saturating on overflow. ParseFloat
 * tries the special words, then checks and removes underscores, then has CheckFloatSyntax accept
 * the grammar and fill a FloatSyntax. Convert uses that record to run std::from_chars and to tell
 * overflow from underflow.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/text.h"

namespace quarn::platform {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only |s| is folded, so |word| must be given in lower case.
bool EqualFoldAscii(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (LowerAscii(s[i]) != word[i]) return false;
  }
  return true;
}

// "inf", "infinity" (either with an optional sign) and unsigned "nan", in any case.
bool ParseSpecial(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest = s.substr(1);
  } else if (s[0] == 'n' || s[0] == 'N') {
    if (!EqualFoldAscii(s, "nan")) return false;
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (EqualFoldAscii(rest, "inf") || EqualFoldAscii(rest, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Filled by CheckFloatSyntax for Convert, which starts at body because std::from_chars accepts
// neither a plus sign nor "0x".
struct FloatSyntax {
  bool neg = false;
  bool hex = false;
  size_t body = 0;        // first mantissa character, after the sign and any "0x"
  bool zero = true;       // all mantissa digits are zero
  int64_t magnitude = 0;  // rough exponent of the leading digit (decimal digits, or bits for hex)
};

// Checks the whole text against [sign] (digits [. digits] | . digits) [e [sign] digits],
// or [sign] 0x hexdigits [. hexdigits] p [sign] digits.
bool CheckFloatSyntax(std::string_view s, FloatSyntax* out) {
  // Expects a freshly initialized |out|: hex, for one, is only ever set to true here.
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    out->neg = s[i] == '-';
    ++i;
  }
  // Needs a character after the prefix; a bare "0x" stays decimal and fails at the 'x'.
  if (i + 2 < n && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
    out->hex = true;
    i += 2;
  }
  out->body = i;
  bool sawdot = false, sawdigits = false;
  // nd counts the digits seen, leading zeros included; dp is how many precede the point, and first
  // is the index of the first non-zero one.
  int64_t nd = 0, dp = 0, first = -1;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      continue;
    }
    if (!(out->hex ? IsHexDigit(c) : IsDigit(c))) break;
    sawdigits = true;
    if (c != '0' && first < 0) first = nd;
    ++nd;
  }
  if (!sawdigits) return false;
  if (!sawdot) dp = nd;

  int64_t exp = 0;
  if (i < n && LowerAscii(s[i]) == (out->hex ? 'p' : 'e')) {
    ++i;
    int64_t esign = 1;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') esign = -1;
      ++i;
    }
    if (i >= n || !IsDigit(s[i])) return false;
    for (; i < n && IsDigit(s[i]); ++i) {
      // Further digits are consumed but no longer added, so exp stays below 10^10 and cannot
      // overflow.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (out->hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != n) return false;

  out->zero = first < 0;
  if (!out->zero) {
    // "0.00123" has dp 1 and first 3, so lead is -3, as in 1.23e-3. A hex digit counts as four
    // bits; only the sign of the result is used, so rough is enough.
    const int64_t lead = dp - first - 1;
    out->magnitude = (out->hex ? lead * 4 : lead) + exp;
  }
  return true;
}

// T sets the precision: parsing directly as float rounds once, where going through double could
// round twice.
template <typename T>
FloatParse Convert(std::string_view s, const FloatSyntax& syn) {
  const char* begin = s.data() + syn.body;
  const char* end = s.data() + s.size();
  T v = 0;
  auto res = std::from_chars(begin, end, v, syn.hex ? std::chars_format::hex : std::chars_format::general);
  FloatParse out;
  if (res.ec == std::errc::result_out_of_range) {
    // std::from_chars reports overflow and underflow with the same code. "1e400" has magnitude 400
    // and becomes infinity with kRange; "1e-400" becomes zero.
    if (syn.magnitude > 0) {
      out.value = std::numeric_limits<double>::infinity();
      out.error = NumError::kRange;
    } else {
      out.value = 0;  // underflow quietly gives zero
    }
  } else if (res.ec != std::errc() || res.ptr != end) {
    return FloatParse{0, NumError::kSyntax};
  } else {
    out.value = static_cast<double>(v);
  }
  // The sign was skipped with the body, so it is applied here, to infinity and zero as well.
  if (syn.neg) out.value = -out.value;
  return out;
}

}  // namespace

UintParse ParseUint(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * 10 no longer fits: 1844674407370955162.
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return {0, NumError::kSyntax};
    // Overflow is reported as soon as it happens, before later bytes are checked.
    if (n >= kCutoff) return {kMax, NumError::kRange};
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // Unsigned addition wraps: after 18446744073709551610 a last digit of 5 still fits, but 6
    // gives a smaller n1.
    if (n1 < n) return {kMax, NumError::kRange};
    n = n1;
  }
  return {n, NumError::kNone};
}

IntParse ParseInt(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  UintParse u = ParseUint(s);
  // kRange needs no test of its own: the saturated value exceeds both limits below.
  if (u.error == NumError::kSyntax) return {0, NumError::kSyntax};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // 2^63 itself is valid only with a minus sign, hence >= here and > in the next test.
  if (!neg && u.value >= kCutoff) return {std::numeric_limits<int64_t>::max(), NumError::kRange};
  if (neg && u.value > kCutoff) return {std::numeric_limits<int64_t>::min(), NumError::kRange};
  // Two's-complement negation in unsigned arithmetic keeps -2^63 well defined.
  const uint64_t bits = neg ? uint64_t{0} - u.value : u.value;
  return {static_cast<int64_t>(bits), NumError::kNone};
}

// Underscores may only separate digits, or a base prefix from a digit, as
// in float texts ("1_000", "0x_1p0").
bool UnderscoresOK(std::string_view s) {
  // The kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1__0", "1_.5" and "1._5" all fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  // 0b and 0o pass here, but CheckFloatSyntax still rejects them once the underscores are gone.
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

FloatParse ParseFloat(std::string_view s, int bits) {
  double special;
  if (ParseSpecial(s, &special)) return {special, NumError::kNone};
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoresOK(s)) return {0, NumError::kSyntax};
    std::string stripped;
    stripped.reserve(s.size());
    for (char c : s) {
      if (c != '_') stripped += c;
    }
    // The stripped text has no underscore left, so this recurses only once.
    return ParseFloat(stripped, bits);
  }
  FloatSyntax syn;
  if (!CheckFloatSyntax(s, &syn)) return {0, NumError::kSyntax};
  // Zero is settled before conversion, so its exponent cannot matter: "0e999" is 0, and "-0" keeps
  // its sign.
  if (syn.zero) return {syn.neg ? -0.0 : 0.0, NumError::kNone};
  return bits == 32 ? Convert<float>(s, syn) : Convert<double>(s, syn);
}

}  // namespace quarn::platform
