/*
 * Turns floating-point and integer values into decimal text, and clamps integer sums and
 * float-to-integer conversions to their limits. FormatFloat deals with NaN and infinities first. A
 * negative precision then sends the shortest round-trip digits through Digits to FormatE, FormatF
 * or FormatG; with an explicit precision, 'e' and 'f' print straight from std::to_chars, while 'g'
 * rounds into Digits before FormatG. FormatFloatV and FormatFloatJSON pick the format and call
 * FormatFloat.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/text.h"

namespace quarn::platform {

namespace {

// Decimal digits d (no leading zeros; empty for zero) with the decimal point
// dp places after the first digit's position: value = 0.d * 10^dp.
struct Digits {
  // 123.45 is d "12345" with dp 3, and 0.00123 is d "123" with dp -2.
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Splits a to_chars scientific text "D[.DDD]e±XX" into digits and point.
Digits FromScientific(std::string_view text) {
  // "1.250e+02" gives the digits 1250, trimmed to "125", and dp 3, since 0.125 * 10^3 is 125.
  Digits out;
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out.d.push_back(text[i]);
  }
  int exp = 0;
  // std::from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Without a precision std::to_chars gives the fewest digits that read back to the same value of
// its type, so the cast matters: 0.1 at 32 bits yields "1", not the longer digits of the widened
// float.
Digits ShortestDigits(double a, int bits) {
  char buf[64];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Digits rounded to |sig| significant digits, trailing zeros dropped.
Digits PrecisionDigits(double a, int sig) {
  std::string buf(static_cast<size_t>(sig) + 16, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific, sig - 1);
  return FromScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

// Digits past |prec| are cut, not rounded, so callers pass digits that already fit; missing ones
// become zeros.
void FormatE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd() != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // At least two exponent digits.
  if (exp < 10) out.push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// d "12" with dp 4 prints 1200; with dp -1 and prec 3, j runs -1, 0, 1 and the result is 0.012.
void FormatF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    const int m = std::min(d.nd(), d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd() ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

void FormatG(std::string& out, bool neg, const Digits& d, int prec, bool shortest, char fmt) {
  int eprec = prec;
  if (eprec > d.nd() && d.nd() >= d.dp) eprec = d.nd();
  // The shortest form switches to an exponent past six digits.
  if (shortest) eprec = 6;
  // In the shortest form 123456 has exp 5 and stays plain, while 1234567 has exp 6 and becomes
  // 1.234567e+06.
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd()) prec = d.nd();
    FormatE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  // Leaves only the decimals that exist: 2.5 at precision 6 has nd 2 and dp 1, so one decimal and
  // no padding.
  if (prec > d.dp) prec = d.nd();
  FormatF(out, neg, d, std::max(prec - d.dp, 0));
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  // Rounding to float first makes explicit precisions show the float's value too.
  if (bits == 32) v = static_cast<double>(static_cast<float>(v));
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The sign bit, unlike v < 0, keeps the minus of negative zero, which prints as "-0".
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  std::string out;

  if (prec < 0) {
    Digits d = ShortestDigits(a, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        FormatE(out, neg, d, std::max(d.nd() - 1, 0), fmt);
        return out;
      case 'f':
        FormatF(out, neg, d, std::max(d.nd() - d.dp, 0));
        return out;
      case 'g':
      case 'G':
        FormatG(out, neg, d, d.nd(), true, fmt);
        return out;
      default:
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
      case 'f': {
        // Correctly rounded from the exact binary value.
        std::string buf(static_cast<size_t>(prec) + 330, '\0');
        // The largest double has 309 digits before the point, so 330 beyond |prec| also covers the
        // point.
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a,
                               fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
        buf.resize(static_cast<size_t>(r.ptr - buf.data()));
        if (fmt == 'E') std::replace(buf.begin(), buf.end(), 'e', 'E');
        if (neg) out.push_back('-');
        out += buf;
        return out;
      }
      case 'g':
      case 'G': {
        if (prec == 0) prec = 1;
        FormatG(out, neg, PrecisionDigits(a, prec), prec, false, fmt);
        return out;
      }
      default:
        break;
    }
  }
  // An unknown format letter comes back as a percent sign and the letter, without the value.
  out.push_back('%');
  out.push_back(fmt);
  return out;
}

std::string FormatFloatV(double v, int bits) { return FormatFloat(v, 'g', -1, bits); }

std::string FormatFloatJSON(double v, int bits) {
  bool exponent;
  if (bits == 32) {
    const float a = std::fabs(static_cast<float>(v));
    // Compared as float: 1e-6f lies slightly below the double 1e-6, so a double comparison would
    // push it into exponent form.
    exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
  } else {
    const double a = std::fabs(v);
    exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  }
  std::string s = FormatFloat(v, exponent ? 'e' : 'f', -1, bits);
  if (exponent) {
    // "e-07" becomes "e-7"; positive exponents always have two digits already.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

std::string FormatInt(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatUint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A difference overflows only when the signs differ (zero counting as positive): 0 minus the
// minimum has b < 0 and gives the maximum.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t FloatToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double but 2^63 - 1 is not, hence >=. Casting a value out of range would be
  // undefined; values in range lose their fraction toward zero.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t FloatToUint64(double v) {
  if (!(v > 0)) return 0;  // NaN, negatives and zeros
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace quarn::platform
