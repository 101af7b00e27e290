#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::platform {

// A text cut to fit a limit and whether anything was cut off.
struct TruncatedText {
  std::string Text;
  bool Truncated = false;
  bool operator==(const TruncatedText&) const = default;
};

// ---- Unicode text -------------------------------------------------------
// White space as the Unicode White_Space property defines it (includes
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);
// Trims White_Space from both ends; the bytes in between are kept as they are.
std::string_view TrimSpaceView(std::string_view s);
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);  // TrimSpaceView(s).empty()
// |s| without the "\n"s at its end.
std::string_view TrimTrailingNewlines(std::string_view s);
// |s| without the "\n"s and "\r"s at its end.
std::string_view TrimTrailingLineEnds(std::string_view s);

std::string ToLower(std::string_view s);  // Unicode simple lower case (utf8proc)
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // Unicode simple case folding
std::string NFC(std::string_view s);                      // invalid UTF-8 is repaired first

bool ValidUTF8(std::string_view s);
// Each byte that does not start a valid sequence becomes one U+FFFD, as a
// decoder that walks rune by rune does.
std::string RepairUTF8(std::string_view s);
// Decodes one rune at s[i]; returns the rune (U+FFFD when invalid) and sets |size| (>=1).
// At or past the end it returns U+FFFD with |size| 0. |size| may be null.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);  // invalid bytes count one each
// The first |n| runes of |s| (invalid bytes count one each); all of |s| when shorter.
std::string_view FirstRunes(std::string_view s, size_t n);
size_t UTF16Length(std::string_view s);

// Quote: a double-quoted literal with \a \b \f \n \r \t \v \\ \",
// \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for non-printable runes;
// printable non-ASCII runes are kept as they are.
std::string Quote(std::string_view s);
// Whether Quote keeps the rune as it is: letters, marks, numbers, punctuation,
// symbols and the ASCII space; other spaces, controls, format characters,
// private-use, unassigned and surrogate code points are not printable.
bool IsPrint(char32_t r);

// ---- Numbers ------------------------------------------------------------
enum class NumError { kNone, kSyntax, kRange };

struct IntParse {
  int64_t value = 0;  // on kRange: the nearest 64-bit limit; on kSyntax: 0
  NumError error = NumError::kNone;
  bool ok() const { return error == NumError::kNone; }
};
struct UintParse {
  uint64_t value = 0;
  NumError error = NumError::kNone;
  bool ok() const { return error == NumError::kNone; }
};
struct FloatParse {
  double value = 0;  // on kRange: +/-Inf (overflow); on kSyntax: 0
  NumError error = NumError::kNone;
  bool ok() const { return error == NumError::kNone; }
};

// Base 10, optional leading '+' or '-', digits only (no spaces, no '_').
IntParse ParseInt(std::string_view s);
UintParse ParseUint(std::string_view s);
// Decimal and hexadecimal floats (0x1p-2), "inf", "infinity", "nan" in any case
// with optional sign; no locale; overflow is kRange with +/-Inf.
// bits = 32 rounds to float precision.
FloatParse ParseFloat(std::string_view s, int bits = 64);

// FormatFloat: fmt is 'e', 'E', 'f', 'g' or 'G'; prec -1 is the
// shortest text that reads back to the same value at the given width.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
// The "%v" form: FormatFloat(v, 'g', -1, bits) ("1e+06", "1e-05", "0.0001").
std::string FormatFloatV(double v, int bits = 64);
// The ECMAScript Number-to-String form used for JSON output: plain digits
// unless |v| < 1e-6 or >= 1e21, then exponent form without padding
// ("1e+21", "1e-7", "0.000001"). Callers reject NaN and infinities first.
std::string FormatFloatJSON(double v, int bits = 64);
std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);

// Float-to-integer conversions without undefined behaviour: NaN gives 0,
// values out of range (infinities too) clamp to the limits; others truncate.
int64_t FloatToInt64(double v);
uint64_t FloatToUint64(double v);
// a + b and a - b, stopping at the 64-bit limits instead of wrapping: for counts that
// outside input (a model's usage, say) may set to anything.
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingSub(int64_t a, int64_t b);

}  // namespace quarn::platform
