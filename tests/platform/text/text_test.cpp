/*
 * Pins down the text helpers with tables of inputs and expected results: white space, case and
 * normalisation, UTF-8, quoting, number parsing and formatting, and clamped integer conversion.
 * Most tests loop over their rows with EXPECT checks, so one bad row does not hide the rows after
 * it. The round-trip test instead draws random bit patterns, formats and parses them, and stops at
 * the first mismatch. Many messages pass the input through Quote, which keeps control and invalid
 * bytes readable but also ties those messages to a helper tested here. The tests share only
 * constants, so they can run in any order.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace quarn::platform {
namespace {

using namespace std::string_literals;

// These limits are also expected results: where a parse, conversion or sum goes past the range,
// the tables want the nearest limit, not a wrapped value.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ---- White space ---------------------------------------------------------

TEST(TextSpace, TrimUsesUnicodeWhiteSpace) {
  // Only the ends are trimmed, so the no-break space between a and b stays. Matching has to work
  // on whole runes: the byte A0 ends the encoding of U+00A0, but alone it is invalid text and must
  // survive.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  hello \t\n", "hello"},
      {"\u00A0x\u00A0", "x"},
      {"\u0085x\u0085", "x"},
      {"\u3000 x \u3000", "x"},
      {"\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205Fx\u205F\u202F\u2029\u2028\u200A\u2000\u1680", "x"},
      {" \u00A0 a \u00A0 b \u3000\t", "a \u00A0 b"},
      // Zero-width space, BOM and U+180E are not White_Space; nor are ASCII 0x1C..0x1F.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx"},
      {"\u180Ex", "\u180Ex"},
      {"\x1c\x1fx", "\x1c\x1fx"},
      // Bytes that only look like the tail of a space rune are kept.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\x85x", "\x85x"},
      {"x\xC2\xA0\xC2", "x\xC2\xA0\xC2"},
      {"\xC2", "\xC2"},
      {"\x80\x80x", "\x80\x80x"},
      {"\xE3\x80", "\xE3\x80"},
      {" \xFF ", "\xFF"},
      {"é ", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpaceView(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
    // Blank means that trimming leaves nothing. The empty string is therefore blank, while the
    // lone byte C2 is not, as it is kept.
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << Quote(c.in);
  }
}

TEST(TextSpace, IsSpaceMatchesWhiteSpaceProperty) {
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000,
                             0x2007, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Several of these sit right beside a space: 0x08 comes before tab, 0x0E after carriage return
  // and 0x200B after 0x200A, so a range that is one too wide fails. 0x110000 lies past the last
  // code point and must still get an answer.
  const char32_t others[] = {0, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x7F, 0x9F, 0xAD, 0x180E,
                             0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD, 0x110000};
  // The cast is needed because C++20 deletes the narrow stream operator for char32_t; it also
  // makes std::hex print the code point as a number.
  for (char32_t c : spaces) EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : others) EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
}

// ---- Case and normalisation --------------------------------------------

TEST(TextCase, SimpleCaseMapping) {
  // Each rune is mapped without regard to its neighbours: the capital sigma that ends a word
  // becomes σ, not ς. The rune count holds but the byte count may not, as the three-byte U+212A
  // lowers to the one-byte k. The literal "A\xFF" "b" is split because b is a hex digit and would
  // otherwise join the escape.
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
      {"HÉLLO Wörld", "héllo wörld", "HÉLLO WÖRLD"},
      // Simple mappings only: no length-changing full mappings.
      {"straße", "straße", "STRAßE"},
      {"İ", "i", "İ"},
      {"ı", "ı", "I"},
      {"ſ", "ſ", "S"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ΣΑΣ σας", "σασ σας", "ΣΑΣ ΣΑΣ"},
      {"\u212A", "k", "\u212A"},
      // Invalid bytes come out as U+FFFD.
      {"A\xFF" "b", "a\uFFFDb", "A\uFFFDB"},
      {"\xE2\x82", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
}

TEST(TextCase, EqualFoldUsesSimpleFolding) {
  // Equal lower-case forms are not required: ToLower leaves both σ and ς as they are, yet the two
  // must match here. Byte lengths cannot rule out a match either, since k takes one byte and
  // U+212A takes three. The texts must still end together, so "ab" does not match its prefix "a".
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"content-TYPE", "Content-Type", true},
      {"a", "b", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"@", "`", false},  // neighbours of the ASCII letter ranges
      {"[", "{", false},
      {"É", "é", true},
      {"k", "\u212A", true},
      {"K", "\u212A", true},
      {"s", "ſ", true},
      {"S", "ſ", true},
      {"ß", "ẞ", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ϑ", "ϴ", true},
      {"Å", "\u212B", true},
      {"µ", "Μ", true},
      {"Ꭰ", "ꭰ", true},
      {"ǅ", "Ǆ", true},
      {"ΐ", "\u1FD3", true},
      // Dotted and dotless i only map one way, so they fold alone.
      {"i", "İ", false},
      {"I", "İ", false},
      {"ı", "I", false},
      {"ı", "i", false},
      // No full folding.
      {"strasse", "straße", false},
      {"ss", "ß", false},
      // Invalid bytes read as U+FFFD.
      {"\xFF", "\xFE", true},
      {"\xFF", "\uFFFD", true},
      {"\xFF", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    // The swapped call catches folding done on one side only. Lowering just the first argument
    // would match U+212A with k, but not k with U+212A.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(TextCase, NFCComposesAndRepairs) {
  // In the cedilla row, e and U+0327 join into U+0229, and the acute accent stays separate because
  // no single rune holds all three. In the row with FF, the replacement rune stands between e and
  // the accent and keeps them apart; dropping the bad byte instead would wrongly give é.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\u00E9", "caf\u00E9"},
      {"cafe\u0301", "caf\u00E9"},
      {"A\u030A", "\u00C5"},
      {"\u212B", "\u00C5"},  // singleton decomposition
      {"\u1100\u1161", "\uAC00"},
      {"e\u0327\u0301", "\u0229\u0301"},
      {"e\xFF\u0301", "e\uFFFD\u0301"},
      {"\xC3", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(NFC(c.in), c.want) << Quote(c.in);
}

// ---- UTF-8 -----------------------------------------------------------------

TEST(TextUTF8, ValidityAndRepairPerByte) {
  // Forty ASCII bytes put the bad byte far from the start, so a scan that takes ASCII in blocks
  // must still find the exact position and pick up again after it.
  const std::string pad(40, 'a');
  struct Case {
    std::string in, repaired;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"é日😀", "é日😀"},
      {"\uFFFD", "\uFFFD"},
      {"\U0010FFFF", "\U0010FFFF"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"\x80", "\uFFFD"},
      // Truncated sequences: each byte on its own.
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xE2\x82x", "\uFFFD\uFFFDx"},
      {"\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
      // Overlong forms, surrogates and values past U+10FFFF.
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\x80", "\uFFFD\uFFFD"},
      // A bad byte after a long ASCII stretch, then valid text again.
      {pad + "\x80" + pad + "é", pad + "\uFFFD" + pad + "é"},
      {pad + "é\xC3", pad + "é\uFFFD"},
  };
  for (const auto& c : cases) {
    // A text is valid just when repair leaves it unchanged. Searching the result for U+FFFD would
    // not do, because a properly encoded U+FFFD in the input is valid.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.repaired) << Quote(c.in);
    EXPECT_EQ(RepairUTF8(c.in), c.repaired) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(RepairUTF8(c.in)));
  }
}

TEST(TextUTF8, DecodeAppendAndCount) {
  // The rune alone does not tell an error from a real U+FFFD; the size does. It is 3 for the real
  // rune, 1 for an invalid byte and 0 at the end of the text. A loop that advances by size must
  // therefore check for the end, or it stays in place there.
  struct Decode {
    std::string s;
    size_t i;
    char32_t rune;
    size_t size;
  } decodes[] = {
      {"a", 0, 'a', 1},
      {"xé", 1, 0xE9, 2},
      {"😀", 0, 0x1F600, 4},
      {"\uFFFD", 0, 0xFFFD, 3},
      {"\xFF", 0, 0xFFFD, 1},
      {"\xE2\x82", 0, 0xFFFD, 1},
      {"a", 1, 0xFFFD, 0},
  };
  for (const auto& d : decodes) {
    // No row expects 99, so a call that fails to write the size is caught.
    size_t size = 99;
    EXPECT_EQ(DecodeRune(d.s, d.i, &size), d.rune) << Quote(d.s) << " at " << d.i;
    EXPECT_EQ(size, d.size) << Quote(d.s) << " at " << d.i;
  }

  // The values sit on both sides of each change in length: 0x7FF is the last two-byte rune and
  // 0x800 the first with three, 0xFFFF the last with three and 0x10000 the first with four.
  // Surrogates and values past 0x10FFFF have no encoding and become U+FFFD.
  struct Append {
    char32_t rune;
    std::string want;
  } appends[] = {
      {'A', "A"},         {0x7FF, "\xDF\xBF"},  {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\uFFFD"}, {0xDFFF, "\uFFFD"},   {0x110000, "\uFFFD"},
  };
  for (const auto& a : appends) {
    // The leading character shows that the rune is added to the text already there and does not
    // replace it.
    std::string out = ">";
    AppendRune(out, a.rune);
    EXPECT_EQ(out, ">" + a.want) << std::hex << static_cast<uint32_t>(a.rune);
  }

  // Runes above U+FFFF need a surrogate pair and count twice in UTF-16, while an invalid byte
  // counts once in both. The last row has 37 + 1 + 9 = 47 runes and so 48 units; 37 is odd, so the
  // emoji does not start on an even block boundary.
  struct Count {
    std::string s;
    size_t runes, utf16;
  } counts[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"é日", 2, 2},
      {"😀", 1, 2},
      {"a😀b😀", 4, 6},
      {"a\xFF" "b", 3, 3},
      {"\xE2\x82", 2, 2},
      {std::string(37, 'x') + "😀" + std::string(9, 'y'), 47, 48},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(RuneCount(c.s), c.runes) << Quote(c.s);
    EXPECT_EQ(UTF16Length(c.s), c.utf16) << Quote(c.s);
  }
}

TEST(TextUTF8, FirstRunesCutsBetweenRunes) {
  // The limit counts runes, not bytes: two runes of "é€x" are five bytes. An invalid byte counts
  // as one rune and is kept as it is, so cutting "a\xe2\x82" at 2 leaves a lone E2 and the result
  // may be invalid UTF-8.
  struct Case {
    std::string s;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},       {"abc", 5, "abc"},        {"abc", 0, ""},
      {"é€x", 2, "é€"},      {"\xff" "a", 1, "\xff"},     {"a\xe2\x82", 2, "a\xe2"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstRunes(c.s, c.n), c.want) << Quote(c.s) << " " << c.n;
}

TEST(TextSpace, TrailingLineEndsOnly) {
  // Only \n is removed here, so a \r\n ending leaves its \r behind.
  EXPECT_EQ(TrimTrailingNewlines("a\n\n"), "a");
  EXPECT_EQ(TrimTrailingNewlines("a\r\n"), "a\r");
  EXPECT_EQ(TrimTrailingNewlines("\na \n"), "\na ");
  // This variant takes \r and \n in any mix and order. Any other character stops it, which is why
  // the space in the next row protects the newline before it.
  EXPECT_EQ(TrimTrailingLineEnds("a\r\n\r"), "a");
  EXPECT_EQ(TrimTrailingLineEnds("a\n "), "a\n ");
  EXPECT_EQ(TrimTrailingLineEnds("\n\r"), "");
}

// ---- Quote -----------------------------------------------------------------

TEST(TextQuote, MatchesReferenceQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other controls use \x, even inside the ASCII range.
      {"\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII runes stay as they are.
      {"é日本😀\u0301", "\"é日本😀\u0301\""},
      {"\u00A1\u00FF", "\"\u00A1\u00FF\""},
      // Invalid bytes, one escape each.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE2\x82z", R"("\xe2\x82z")"},
      // A real U+FFFD is printable.
      {"\uFFFD", "\"\uFFFD\""},
      // Non-ASCII spaces, C1 controls, format characters, private use and
      // unassigned code points are escaped.
      {"\u0085", R"("\u0085")"},
      {"\u00A0", R"("\u00a0")"},
      {"\u00AD", R"("\u00ad")"},
      {"\u0378", R"("\u0378")"},
      {"\u200B", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\uE000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextQuote, IsPrintByCategory) {
  // A combining mark such as 0x301 counts as printable, and so does U+FFFD. Of the spaces in the
  // two lists, only the ASCII one does.
  const char32_t printable[] = {' ', 'a', '~', 0xA1, 0xE9, 0x301, 0x5D0, 0x4E2D, 0x20AC, 0xFFFD, 0x1F600};
  // A surrogate, a noncharacter and a value beyond Unicode are included, so the function has to
  // return false for input that is no character at all.
  const char32_t other[] = {0, '\n', 0x7F, 0x85, 0xA0, 0xAD, 0x2028, 0x200B, 0x3000,
                            0xD800, 0xE000, 0xFFFF, 0x10FFFF, 0x110000};
  for (char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  for (char32_t r : other) EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
}

// ---- Integers ----------------------------------------------------------------

TEST(TextNumbers, ParseIntDecimalOnlyAndClamps) {
  // A syntax error gives 0 and a range error gives the nearest limit. The digits of kI64Min exceed
  // kI64Max by one, so the sign must be known before the limit is applied. Since overflow is
  // reported ahead of trailing junk, kRange does not prove that the rest of the text was well
  // formed.
  struct Case {
    std::string in;
    int64_t value;
    NumError error;
  } cases[] = {
      {"0", 0, NumError::kNone},
      {"-0", 0, NumError::kNone},
      {"+7", 7, NumError::kNone},
      {"007", 7, NumError::kNone},
      {"-42", -42, NumError::kNone},
      {"9223372036854775807", kI64Max, NumError::kNone},
      {"-9223372036854775808", kI64Min, NumError::kNone},
      {"9223372036854775808", kI64Max, NumError::kRange},
      {"-9223372036854775809", kI64Min, NumError::kRange},
      {"99999999999999999999999", kI64Max, NumError::kRange},
      {"-99999999999999999999999", kI64Min, NumError::kRange},
      // Overflow is found before the trailing junk.
      {"99999999999999999999x", kI64Max, NumError::kRange},
      {"", 0, NumError::kSyntax},
      {"+", 0, NumError::kSyntax},
      {"-", 0, NumError::kSyntax},
      {"--1", 0, NumError::kSyntax},
      {"+-1", 0, NumError::kSyntax},
      {" 1", 0, NumError::kSyntax},
      {"1 ", 0, NumError::kSyntax},
      {"1_000", 0, NumError::kSyntax},
      {"0x10", 0, NumError::kSyntax},
      {"1.0", 0, NumError::kSyntax},
      {"1e3", 0, NumError::kSyntax},
      {"\u0661", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    IntParse got = ParseInt(c.in);
    EXPECT_EQ(got.value, c.value) << c.in;
    EXPECT_EQ(got.error, c.error) << c.in;
    // A range error is not ok either, even though the value then holds a clamped number.
    EXPECT_EQ(got.ok(), c.error == NumError::kNone) << c.in;
  }
}

TEST(TextNumbers, ParseUintRejectsSigns) {
  // Overflow can come from either step of adding a digit. The text ending in 616 goes over by one
  // when its last digit is added, while 184467440737095516150 is kU64Max times ten and already
  // fails at the multiplication. Unlike ParseInt, even a plus sign is refused.
  struct Case {
    std::string in;
    uint64_t value;
    NumError error;
  } cases[] = {
      {"0", 0, NumError::kNone},
      {"18446744073709551615", kU64Max, NumError::kNone},
      {"18446744073709551616", kU64Max, NumError::kRange},
      {"184467440737095516150", kU64Max, NumError::kRange},
      {"+1", 0, NumError::kSyntax},
      {"-1", 0, NumError::kSyntax},
      {"", 0, NumError::kSyntax},
      {"1_0", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    UintParse got = ParseUint(c.in);
    EXPECT_EQ(got.value, c.value) << c.in;
    EXPECT_EQ(got.error, c.error) << c.in;
  }
}

TEST(TextNumbers, FormatIntegers) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  // kI64Min has no positive counterpart in int64_t, so a formatter that simply negated its
  // argument would overflow on this value.
  EXPECT_EQ(FormatInt(kI64Min), "-9223372036854775808");
  EXPECT_EQ(FormatInt(kI64Max), "9223372036854775807");
  EXPECT_EQ(FormatUint(kU64Max), "18446744073709551615");
}

// ---- Floats: parsing ---------------------------------------------------------

TEST(TextNumbers, ParseFloatSyntaxAndRange) {
  // Two rows are exact ties that must go to the even neighbour: 9007199254740993 is 2^53 + 1, and
  // 0x1.00000000000008p0 is 1 + 2^-53. A zero mantissa stays zero whatever the exponent, so
  // 0e999999999999 is no overflow. "0x1e2" fails because e is a hex digit there and no p follows.
  struct Case {
    std::string in;
    double value;
    NumError error;
    // The result is a double at either width, so the 32-bit rows expect a float widened back.
    // 1.000000059604644775390625 is 1 + 2^-24, halfway between two floats, and goes to the even
    // one, 1.
    int bits = 64;
  } cases[] = {
      {"1.5", 1.5, NumError::kNone},
      {".5", 0.5, NumError::kNone},
      {"5.", 5, NumError::kNone},
      {"007.25", 7.25, NumError::kNone},
      {"+1e+2", 100, NumError::kNone},
      {"1E-2", 0.01, NumError::kNone},
      {"-2.5e3", -2500, NumError::kNone},
      {"9007199254740993", 9007199254740992.0, NumError::kNone},  // ties go to even
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1, NumError::kNone},
      {"4.9e-324", 4.9406564584124654e-324, NumError::kNone},
      {"1.7976931348623157e308", 1.7976931348623157e308, NumError::kNone},
      // Special words in any case; only infinities take a sign.
      {"Inf", kInf, NumError::kNone},
      {"+Inf", kInf, NumError::kNone},
      {"-inf", -kInf, NumError::kNone},
      {"INFINITY", kInf, NumError::kNone},
      {"-Infinity", -kInf, NumError::kNone},
      {"infin", 0, NumError::kSyntax},
      {"in", 0, NumError::kSyntax},
      {"+nan", 0, NumError::kSyntax},
      {"-nan", 0, NumError::kSyntax},
      {"nanx", 0, NumError::kSyntax},
      // Hexadecimal mantissas need a binary exponent.
      {"0x1p-2", 0.25, NumError::kNone},
      {"0x1.8p1", 3, NumError::kNone},
      {"0X1P+2", 4, NumError::kNone},
      {"-0x.8p1", -1, NumError::kNone},
      {"0xAbp0", 171, NumError::kNone},
      {"0x1.00000000000008p0", 1, NumError::kNone},
      {"0x1", 0, NumError::kSyntax},
      {"0x1.8", 0, NumError::kSyntax},
      {"0x1e2", 0, NumError::kSyntax},
      {"0x1p", 0, NumError::kSyntax},
      {"0xp1", 0, NumError::kSyntax},
      {"0x", 0, NumError::kSyntax},
      // Overflow is a range error with an infinity; underflow is a quiet zero.
      {"1e400", kInf, NumError::kRange},
      {"-1e400", -kInf, NumError::kRange},
      {"1.7976931348623159e308", kInf, NumError::kRange},
      {"0x1p1024", kInf, NumError::kRange},
      {"1e-400", 0, NumError::kNone},
      {"2e-324", 0, NumError::kNone},
      {"0x1p-1080", 0, NumError::kNone},
      {"0e999999999999", 0, NumError::kNone},
      {"1e99999999999999999999", kInf, NumError::kRange},
      // Nothing around or inside the number.
      {"", 0, NumError::kSyntax},
      {" 1", 0, NumError::kSyntax},
      {"1 ", 0, NumError::kSyntax},
      // Underscores only between digits (or after a base prefix).
      {"1_000", 1000, NumError::kNone},
      {"1_23.5e1_2", 123.5e12, NumError::kNone},
      {"0x1_0p0", 16, NumError::kNone},
      {"_1", 0, NumError::kSyntax},
      {"1_", 0, NumError::kSyntax},
      {"1__0", 0, NumError::kSyntax},
      {"1_.5", 0, NumError::kSyntax},
      {"1,5", 0, NumError::kSyntax},
      {".", 0, NumError::kSyntax},
      {"+", 0, NumError::kSyntax},
      {"e5", 0, NumError::kSyntax},
      {"1e", 0, NumError::kSyntax},
      {"1e+", 0, NumError::kSyntax},
      {"1.2.3", 0, NumError::kSyntax},
      {"--1", 0, NumError::kSyntax},
      {"1f", 0, NumError::kSyntax},
      // Single precision rounds once, straight to float.
      {"0.1", static_cast<double>(0.1f), NumError::kNone, 32},
      {"3.4028235e38", static_cast<double>(std::numeric_limits<float>::max()), NumError::kNone, 32},
      {"1.000000059604644775390625", 1, NumError::kNone, 32},
      {"1e39", kInf, NumError::kRange, 32},
      {"1e-46", 0, NumError::kNone, 32},
      {"0x1p-2", 0.25, NumError::kNone, 32},
  };
  for (const auto& c : cases) {
    FloatParse got = ParseFloat(c.in, c.bits);
    // Plain equality is enough because no row expects NaN. It cannot tell -0 from 0, which is why
    // the sign of zero is checked in the next test.
    EXPECT_EQ(got.value, c.value) << c.in << " bits " << c.bits;
    EXPECT_EQ(got.error, c.error) << c.in << " bits " << c.bits;
  }
}

TEST(TextNumbers, ParseFloatSignedZeroAndNaN) {
  for (const char* s : {"-0", "-0.0e10", "-0x0p0"}) {
    FloatParse got = ParseFloat(s);
    EXPECT_TRUE(got.ok()) << s;
    EXPECT_EQ(got.value, 0) << s;
    // -0 compares equal to 0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(got.value)) << s;
  }
  for (const char* s : {"nan", "NaN", "NAN"}) {
    FloatParse got = ParseFloat(s);
    EXPECT_TRUE(got.ok()) << s;
    // NaN is unequal even to itself, so it has to be tested with isnan and cannot be a row of the
    // table above.
    EXPECT_TRUE(std::isnan(got.value)) << s;
  }
}

// ---- Floats: formatting ------------------------------------------------------

TEST(TextNumbers, FormatFloatForms) {
  // With a precision given, 'g' compares the exponent with it: 123456 at 3 digits has exponent 5
  // and gets the exponent form, while 100 has exponent 2 and stays plain. The choice follows
  // rounding, so 99.99 becomes 100. Exact ties go to even: 2.5 gives 2, 3.5 gives 4 and 1234.5
  // gives 1.234e+03.
  struct Case {
    double v;
    char fmt;
    // -1 asks for the fewest digits that read back as the same value. Otherwise it counts decimals
    // for 'e' and 'f' but significant digits for 'g', where 0 acts like 1 and trailing zeros are
    // dropped: 1.5 at 5 stays 1.5, while 0.125 as 'f' at 5 gives 0.12500.
    int prec;
    std::string want;
    // At 32 the value is narrowed to float first, so 1e39 becomes +Inf. The width must match the
    // source of the value: 0.1f formatted at 64 shows 0.10000000149011612 instead of 0.1.
    int bits = 64;
  } cases[] = {
      // %v: shortest digits; exponent form when the exponent is below -4 or at least 6.
      {1e6, 'g', -1, "1e+06"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {100000, 'g', -1, "100000"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1.5e-7, 'g', -1, "1.5e-07"},
      {0.1, 'g', -1, "0.1"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"},
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {-2.5, 'G', -1, "-2.5"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'G', -1, "1E+100"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      // Shortest e and f.
      {1e6, 'e', -1, "1e+06"},
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {123.456, 'E', -1, "1.23456E+02"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e-7, 'f', -1, "0.0000001"},
      {123456789, 'f', -1, "123456789"},
      {-1.5, 'f', -1, "-1.5"},
      {0, 'f', -1, "0"},
      // Fixed precision, rounded from the exact binary value.
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {1e23, 'f', 0, "99999999999999991611392"},
      {-0.001, 'f', 2, "-0.00"},
      {0.125, 'f', 5, "0.12500"},
      {1234.5678, 'e', 3, "1.235e+03"},
      {1234.5, 'e', 3, "1.234e+03"},
      {0, 'e', 2, "0.00e+00"},
      {1e-10, 'E', 1, "1.0E-10"},
      {1e200, 'e', 0, "1e+200"},
      {123456, 'g', 3, "1.23e+05"},
      {100, 'g', 3, "100"},
      {1.5, 'g', 5, "1.5"},
      {1e6, 'g', 3, "1e+06"},
      {99.99, 'g', 3, "100"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001234, 'g', 2, "1.2e-05"},
      {1234.5678, 'G', 6, "1234.57"},
      {1e-7, 'G', 3, "1E-07"},
      {0, 'g', 0, "0"},
      {7, 'g', 0, "7"},
      // Single precision.
      {0.1, 'g', -1, "0.1", 32},
      {static_cast<double>(0.1f), 'g', -1, "0.10000000149011612"},
      {16777216, 'g', -1, "1.6777216e+07", 32},
      {3.4e38, 'g', -1, "3.4e+38", 32},
      {1e39, 'g', -1, "+Inf", 32},
      {0.1, 'f', 10, "0.1000000015", 32},
      // Special values in every form.
      {kInf, 'g', -1, "+Inf"},
      {-kInf, 'f', 3, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'e', -1, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want)
        << c.v << " " << c.fmt << " " << c.prec << " bits " << c.bits;
  }
  // These give the same text as 'g' with precision -1 gives for the same values in the table.
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  EXPECT_EQ(FormatFloatV(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatV(0.1, 32), "0.1");
}

TEST(TextNumbers, FormatFloatJSONForm) {
  // The plain form reaches much further than with 'g': 1e20 and 0.000001 are written out, and the
  // exponent form starts at 1e21 and is back at 1e-7. A negative exponent has no padding zero, so
  // it is 1e-7 here and 1e-07 from FormatFloat.
  struct Case {
    double v;
    std::string want;
    int bits = 64;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.2345e-100, "1.2345e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1", 32},
      {16777216, "16777216", 32},
      {1e21, "1e+21", 32},
      {1e-7, "1e-7", 32},
      {3.4e38, "3.4e+38", 32},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v, c.bits), c.want) << c.v << " bits " << c.bits;
}

TEST(TextNumbers, ShortestFormsReadBack) {
  // The standard fixes the output of this generator for a given seed, so a failure repeats with
  // the same values on every run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random values in a range, reach all magnitudes, both signs and the
    // subnormals.
    const double v = std::bit_cast<double>(rng());
    // Infinities and NaNs have every exponent bit set, about one pattern in 2048. Skipping one
    // also skips the float check of that round.
    if (!std::isfinite(v)) continue;
    for (const std::string& s : {FormatFloat(v, 'g', -1), FormatFloat(v, 'e', -1), FormatFloatJSON(v)}) {
      FloatParse back = ParseFloat(s);
      ASSERT_TRUE(back.ok()) << s;
      // Comparing bits instead of values also catches a lost sign on zero.
      ASSERT_EQ(std::bit_cast<uint64_t>(back.value), std::bit_cast<uint64_t>(v)) << s;
    }
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    const std::string s = FormatFloat(f, 'g', -1, 32);
    // The digits are the shortest for a float, so they must be read at the same width; parsed as a
    // double, "0.1" would be a different number from 0.1f.
    FloatParse back = ParseFloat(s, 32);
    ASSERT_TRUE(back.ok()) << s;
    ASSERT_EQ(static_cast<float>(back.value), f) << s;
  }
}

// ---- Float to integer ---------------------------------------------------------

TEST(TextNumbers, FloatToIntegerClampsWithoutUB) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Casting an out-of-range double to an integer is undefined in C++, so the limits must be tested
  // first. kI64Max has no exact double and rounds up to 2^63, so a test for "greater than" that
  // bound would let 2^63 itself through. The last row, 2^63 - 1024, is the largest double below it
  // and must convert exactly.
  struct Signed {
    double v;
    int64_t want;
  } signed_cases[] = {
      {nan, 0},
      {kInf, kI64Max},
      {-kInf, kI64Min},
      {1e300, kI64Max},
      {-1e300, kI64Min},
      {-1.7, -1},
      {1.9, 1},
      {-0.5, 0},
      {9223372036854775808.0, kI64Max},
      {-9223372036854775808.0, kI64Min},
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(FloatToInt64(c.v), c.want) << c.v;

  // The same edge lies at 2^64, where doubles just below are 2048 apart; the last row is 2^64 -
  // 2048. Every negative input gives 0, and so does NaN.
  struct Unsigned {
    double v;
    uint64_t want;
  } unsigned_cases[] = {
      {nan, 0},
      {kInf, kU64Max},
      {-kInf, 0},
      {1e300, kU64Max},
      {-1.7, 0},
      {-0.5, 0},
      {1.9, 1},
      {18446744073709551616.0, kU64Max},
      {18446744073709549568.0, 18446744073709549568u},
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(FloatToUint64(c.v), c.want) << c.v;
}

TEST(TextNumbers, SaturatingArithmeticStopsAtTheLimits) {
  // Subtraction cannot be done by adding -b, since negating kI64Min overflows: 0 - kI64Min is 2^63
  // and must stop at kI64Max. In the last row, -1 - kI64Max is exactly kI64Min, so that limit is
  // reached without any clamping.
  struct Case {
    int64_t a, b, sum, difference;
  } cases[] = {
      {1, 2, 3, -1},
      {kI64Max, 1, kI64Max, kI64Max - 1},
      {kI64Max, kI64Max, kI64Max, 0},
      {kI64Min, -1, kI64Min, kI64Min + 1},
      {kI64Min, 1, kI64Min + 1, kI64Min},
      {0, kI64Min, kI64Min, kI64Max},
      {-1, kI64Max, kI64Max - 1, kI64Min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

}  // namespace
}  // namespace quarn::platform
