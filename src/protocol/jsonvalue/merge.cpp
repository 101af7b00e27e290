/*
 * Joins two lists into one, in order, by giving scalar elements a text key and keeping the first
 * holder of each key. Finite numbers, whether JSON text or native, are keyed by their exact value
 * as a fraction in lowest terms, so 1, 1.0 and 1e0 meet under one key; number text that is
 * malformed or too large is keyed as written. The arithmetic stays in 64 bits where the value fits
 * and moves to OpenSSL big numbers beyond that. One set of seen keys spans both lists, and
 * elements without a key are appended unconditionally.
 */
#include <openssl/bn.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_set>

#include "platform/text/text.h"
#include "protocol/jsonvalue/merge_internal.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/merge.h"
#include "protocol/jsonvalue/value_internal.h"

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

// Beyond these sizes an exact reading would cost time and memory out of
// proportion (1e999999999 has a billion digits); such texts are keyed by
// their own text, as unreadable ones are.
constexpr size_t kMaxExactDigits = 10000;
constexpr int64_t kMaxExactExponent = 10000;

// Lets unique_ptr release the number on every early return below.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Decimal text of b, or an empty string when the conversion fails. The buffer comes from OpenSSL's
// allocator, so it must go back through OPENSSL_free.
std::string BnDec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  if (!s) return std::string();
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// k must be at most 19: 10^19 still fits in 64 bits, 10^20 wraps.
uint64_t Pow10(int k) {
  uint64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// numerator / denominator in lowest terms; |digits| has no leading zeros and
// is not "0"; value = digits * 10^exp.
std::string DecimalFraction(bool negative, std::string_view digits, int64_t exp) {
  std::string sign = negative ? "-" : "";
  // At most 19 digits in all, written zeros included, keeps the value below 10^19 and so within 64
  // bits: "25" with exp 3 gives 25000.
  if (digits.size() <= 19 && exp >= 0 && digits.size() + static_cast<size_t>(exp) <= 19) {
    uint64_t d = 0;
    for (char c : digits) d = d * 10 + static_cast<uint64_t>(c - '0');
    unsigned __int128 v = static_cast<unsigned __int128>(d) * Pow10(static_cast<int>(exp));
    if (v <= UINT64_MAX) return sign + std::to_string(static_cast<uint64_t>(v));
  }
  // For example "125" with exp -3 is 125/1000; the gcd 125 reduces it to "1/8". A denominator of 1
  // is dropped, so that whole numbers have a single form.
  if (digits.size() <= 19 && exp < 0 && -exp <= 19) {
    uint64_t d = 0;
    bool fits = true;
    for (char c : digits) {
      unsigned __int128 next = static_cast<unsigned __int128>(d) * 10 + static_cast<uint64_t>(c - '0');
      if (next > UINT64_MAX) {
        fits = false;
        break;
      }
      d = static_cast<uint64_t>(next);
    }
    if (fits) {
      uint64_t den = Pow10(static_cast<int>(-exp));
      uint64_t g = std::gcd(d, den);
      d /= g;
      den /= g;
      if (den == 1) return sign + std::to_string(d);
      return sign + std::to_string(d) + "/" + std::to_string(den);
    }
  }
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Bn num(BN_new()), ten(BN_new()), scale(BN_new()), power(BN_new());
  if (!ctx || !num || !ten || !scale || !power) return std::string();
  std::string digitText(digits);
  // BN_dec2bn writes into the number it is handed; a copy of the pointer is passed and num stays
  // the owner.
  BIGNUM* raw = num.get();
  if (!BN_dec2bn(&raw, digitText.c_str())) return std::string();
  BN_set_word(ten.get(), 10);
  BN_set_word(power.get(), static_cast<BN_ULONG>(exp < 0 ? -exp : exp));
  if (!BN_exp(scale.get(), ten.get(), power.get(), ctx.get())) return std::string();
  if (exp >= 0) {
    if (!BN_mul(num.get(), num.get(), scale.get(), ctx.get())) return std::string();
    return sign + BnDec(num.get());
  }
  // The value is num / scale here, with scale = 10^-exp. Dividing both by their gcd leaves no
  // remainder, so none is asked for; q is reused, hence n is taken as text before the second
  // division.
  Bn g(BN_new());
  if (!g || !BN_gcd(g.get(), num.get(), scale.get(), ctx.get())) return std::string();
  Bn q(BN_new());
  if (!q) return std::string();
  BN_div(q.get(), nullptr, num.get(), g.get(), ctx.get());
  std::string n = BnDec(q.get());
  BN_div(q.get(), nullptr, scale.get(), g.get(), ctx.get());
  std::string d = BnDec(q.get());
  if (d == "1") return sign + n;
  return sign + n + "/" + d;
}

}  // namespace

std::string CanonicalJSONNumber(std::string_view text) {
  const std::string_view t = platform::TrimSpaceView(text);
  size_t i = 0;
  const size_t n = t.size();
  bool negative = false;
  if (i < n && t[i] == '-') {
    negative = true;
    ++i;
  }
  auto isDigit = [&](size_t j) { return j < n && t[j] >= '0' && t[j] <= '9'; };
  if (!isDigit(i)) return std::string(text);
  const size_t intStart = i;
  // A leading zero stands alone, as JSON requires: "012" stops at the 1 and is returned unchanged
  // by the end check below.
  if (t[i] == '0') {
    ++i;
  } else {
    while (isDigit(i)) ++i;
  }
  const std::string_view intPart = t.substr(intStart, i - intStart);
  std::string_view fracPart;
  if (i < n && t[i] == '.') {
    ++i;
    const size_t fracStart = i;
    if (!isDigit(i)) return std::string(text);
    while (isDigit(i)) ++i;
    fracPart = t.substr(fracStart, i - fracStart);
  }
  int64_t exp = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) {
      expNegative = t[i] == '-';
      ++i;
    }
    if (!isDigit(i)) return std::string(text);
    while (isDigit(i)) {
      // Digits past this bound are skipped but still consumed. exp thus stays at or below 1000009
      // and cannot overflow, while remaining far beyond the limit tested later.
      if (exp <= kMaxExactExponent * 10) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (expNegative) exp = -exp;
  }
  if (i != n) return std::string(text);

  std::string digits;
  digits.reserve(intPart.size() + fracPart.size());
  digits.append(intPart);
  digits.append(fracPart);
  // The fraction digits were joined to the integer ones, so the exponent drops by their count.
  // "2.50e1" becomes digits "250" with exp -1; stripping the trailing zero gives "25" with exp 0,
  // hence "25".
  exp -= static_cast<int64_t>(fracPart.size());
  size_t lead = digits.find_first_not_of('0');
  // Zero loses its sign and exponent here, ahead of the size limits: "-0.0" and "0e999999" both
  // give "0".
  if (lead == std::string::npos) return "0";
  digits.erase(0, lead);
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  // Tested after the zeros are stripped, so the limits apply to the reduced form: "10e10000" is 1
  // with exp 10001 and keeps its own text.
  if (digits.size() > kMaxExactDigits || exp > kMaxExactExponent || exp < -kMaxExactExponent) {
    return std::string(text);
  }
  return DecimalFraction(negative, digits, exp);
}

// d must be finite. The result is the binary value, not the shortest decimal: 0.5 gives "1/2" just
// as the text "0.5" does, but 0.1 differs from the "1/10" of its text.
std::string CanonicalFloat(double d) {
  if (d == 0) return "0";
  const bool negative = std::signbit(d);
  int e = 0;
  const double f = std::frexp(std::fabs(d), &e);
  // |d| = m * 2^exp exactly, m odd.
  uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));
  // Scaling by 2^53 makes the whole significand an integer, and the loop then moves its factors of
  // two into exp. For 2.5, f is 0.625 and e is 2; m ends as 5 and exp as -1, giving "5/2".
  int exp = e - 53;
  while ((m & 1) == 0) {
    m >>= 1;
    ++exp;
  }
  const std::string sign = negative ? "-" : "";
  if (exp >= 0) {
    // Holds only when m << exp stays below 2^63, so no bit is lost in the shift.
    if (exp < 64 && (m >> (63 - exp)) == 0) return sign + std::to_string(m << exp);
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    Bn v(BN_new());
    if (!ctx || !v) return std::string();
    BN_set_word(v.get(), m);
    BN_lshift(v.get(), v.get(), exp);
    return sign + BnDec(v.get());
  }
  const int k = -exp;
  // m is odd and the denominator a power of two, so the fraction is already in lowest terms.
  if (k < 64) return sign + std::to_string(m) + "/" + std::to_string(uint64_t{1} << k);
  Bn den(BN_new());
  if (!den) return std::string();
  BN_one(den.get());
  BN_lshift(den.get(), den.get(), k);
  return sign + std::to_string(m) + "/" + BnDec(den.get());
}

namespace {

// NaN and the infinities have no fraction and get fixed keys. All NaNs share one, so a second NaN
// counts as a duplicate although NaN != NaN.
std::optional<std::string> FloatKey(double d) {
  if (std::isnan(d)) return std::string("number:NaN");
  if (std::isinf(d)) return std::string(d > 0 ? "number:+Inf" : "number:-Inf");
  return "number:" + CanonicalFloat(d);
}

std::optional<std::string> NativeKey(const Value& v) {
  if (v.IsSignedInt()) return "number:" + std::to_string(v.AsInt64());
  if (v.IsUnsignedInt()) return "number:" + std::to_string(v.AsUint64());
  if (v.IsNativeFloat()) return FloatKey(v.AsDouble());
  return std::nullopt;
}

}  // namespace

// The type prefix keeps kinds apart: the string "1" and the number 1 are "string:1" and
// "number:1".
std::optional<std::string> MergeSlicePrimitiveKey(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return std::string("null");
    case Kind::kBool:
      return std::string(v.AsBool() ? "bool:true" : "bool:false");
    case Kind::kString: {
      std::string key = "string:";
      key.append(v.AsString());
      return key;
    }
    case Kind::kNumber:
      return "number:" + CanonicalJSONNumber(v.NumberText());
    case Kind::kRecord:
      // Only native numbers inside a record yield a key; a record over anything else is never
      // treated as a duplicate.
      return NativeKey(v.AsRecord()->Underlying());
    default:
      return NativeKey(v);
  }
}

namespace {

// Calls |f| with each element of a list of any kind viewed as a plain value;
// false when |v| is not a list.
template <class F>
bool ForEachElement(const Value& v, F&& f) {
  if (v.IsList()) {
    for (const Value& item : v.Items()) f(item);
    return true;
  }
  // From here on elements may be temporaries that live only for the call, so f must copy what it
  // keeps.
  if (auto* strings = v.AsStringList()) {
    for (const std::string& s : *strings) f(Value(s));
    return true;
  }
  if (auto* objects = v.AsObjectList()) {
    for (const Object& o : *objects) f(Value(o));
    return true;
  }
  if (const detail::LinesNode* lines = DetailAccess::LinesOf(v)) {
    detail::ForEachLine(*lines, [&](std::string_view prefix, std::string_view line) {
      f(Value(detail::JoinedLine(prefix, line)));
    });
    return true;
  }
  if (const Record* record = v.AsRecord()) {
    auto elements = record->Elements();
    if (!elements) return false;
    for (const Value& e : *elements) f(e);
    return true;
  }
  if (v.IsBytes()) {
    // A byte string counts as a list of bytes.
    for (unsigned char c : v.AsBytes()) f(Value::Uint8(c));
    return true;
  }
  return false;
}

// Must accept exactly the kinds ForEachElement walks, since MergeSlices ignores that function's
// result.
bool IsAnyList(const Value& v) {
  if (const Record* record = v.AsRecord()) return record->Elements().has_value();
  return v.IsList() || v.IsStringList() || v.IsObjectList() || v.IsLines() || v.IsBytes();
}

}  // namespace

std::optional<List> MergeSlices(const Value& a, const Value& b) {
  if (!IsAnyList(a) || !IsAnyList(b)) return std::nullopt;
  List out = List::New(a.size() + b.size());
  std::unordered_set<std::string> seen;
  auto visit = [&](const Value& item) {
    if (auto key = MergeSlicePrimitiveKey(item)) {
      // The set outlives the first walk, so repeats inside one list are dropped as well as those
      // across the two.
      if (!seen.insert(std::move(*key)).second) return;
    }
    out.Append(CloneValuePreserveTypedSlices(item));
  };
  ForEachElement(a, visit);
  ForEachElement(b, visit);
  return out;
}

}  // namespace quarn::jsonvalue
