/*
 * Runs the text codec over a table of byte strings. Each case is decoded to LF-only text plus an
 * encoding name and a line-ending label, and those labels are then used to encode the text again.
 * The result need not equal the input: a UTF-8 byte order mark is not written back, and mixed
 * endings come out as LF.
 */
#include "tool/builtin/file/codec.h"

#include <gtest/gtest.h>

namespace quarn::file {
namespace {

TEST(TextCodecTest, DecodesAndEncodesBack) {
  struct Case {
    std::string bytes, text, encoding, ending, reencoded;
  } cases[] = {
      {std::string("\xff\xfe" "A\0\r\0\n\0", 8), "A\n", "utf-16le", "CRLF", std::string("\xff\xfe" "A\0\r\0\n\0", 8)},
      {"\xef\xbb\xbf" "a\r\n", "a\n", "utf-8", "CRLF", "a\r\n"},
      {"a\r\nb\n", "a\nb\n", "utf-8", "mixed", "a\nb\n"},
      {"a\rb\r", "a\nb\n", "utf-8", "CR", "a\rb\r"},
      {"", "", "utf-8", "LF", ""},
      {"plain", "plain", "utf-8", "LF", "plain"},
      // A surrogate pair, and a lone high surrogate at the end.
      {std::string("\xff\xfe\x3d\xd8\x00\xde\x3d\xd8", 8), "\xf0\x9f\x98\x80\xef\xbf\xbd", "utf-16le", "LF",
       std::string("\xff\xfe\x3d\xd8\x00\xde\xfd\xff", 8)},
  };
  for (const auto& c : cases) {
    // Every row must decode, even the one with an unpaired surrogate, which turns into U+FFFD and
    // is then written back as the unit 0xFFFD.
    auto d = DecodeTextFile(c.bytes);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->Text, c.text);
    EXPECT_EQ(d->Encoding, c.encoding) << c.text;
    EXPECT_EQ(d->LineEnding, c.ending) << c.text;
    EXPECT_EQ(EncodeTextFile(d->Text, d->Encoding, d->LineEnding), c.reencoded) << c.text;
    // Text said to encode as itself is written without encoding: it must be the same bytes.
    EXPECT_EQ(EncodesAsItself(d->Text, d->Encoding, d->LineEnding), c.reencoded == c.text) << c.text;
  }
  EXPECT_FALSE(EncodesAsItself("a\rb", "utf-8", "LF"));  // the CR becomes LF
  EXPECT_FALSE(EncodesAsItself("ab", "UTF-16LE", "LF"));
  EXPECT_TRUE(EncodesAsItself("a\nb", "utf-8", "mixed"));
  // After the byte order mark only one byte is left, half a UTF-16 unit, so decoding fails instead
  // of replacing it.
  EXPECT_EQ(DecodeTextFile("\xff\xfe\x41").error().message(), "file is not valid UTF-16LE text");
  EXPECT_EQ(DecodeTextFile("\xc3\x28").error().message(), "file is not valid UTF-8 text");
  EXPECT_EQ(ApplyLineEnding("a\r\nb\n", "mixed"), "a\nb\n");
  // A CR before an LF forms one ending with it, and any other CR is an ending of its own: the
  // middle CR CR LF gives two line feeds.
  EXPECT_EQ(NormalizeToLF("\ra\r\r\nb\r"), "\na\n\nb\n");
  EXPECT_EQ(ApplyLineEnding("a\nb", "crlf"), "a\r\nb");
  EXPECT_EQ(EncodeTextFileRaw("\xff", "UTF-16LE"), std::string("\xff\xfe\xfd\xff", 4));
}

}  // namespace
}  // namespace quarn::file
