#pragma once

// The text codec of the file tools: a file is UTF-8 (a leading byte-order
// mark dropped) or UTF-16LE with its mark; decoded text always separates
// lines with LF alone, and writing puts the encoding and line ending back.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::file {

inline constexpr std::string_view kEncodingUTF8 = "utf-8";
inline constexpr std::string_view kEncodingUTF16LE = "utf-16le";
inline constexpr std::string_view kLineEndingLF = "LF";
inline constexpr std::string_view kLineEndingCRLF = "CRLF";
inline constexpr std::string_view kLineEndingCR = "CR";
inline constexpr std::string_view kLineEndingMixed = "mixed";

struct DecodedText {
  std::string Text;  // LF line ends
  std::string Encoding;
  std::string LineEnding;
};

// Fails with "file is not valid UTF-16LE text" or "file is not valid UTF-8 text".
platform::Result<DecodedText> DecodeTextFile(std::string_view bytes);
// The same, reusing the buffer of |bytes| when the text needs no change; on
// failure |bytes| is left as it was.
platform::Result<DecodedText> DecodeTextFileInPlace(std::string&& bytes);
// EncodeTextFileRaw of the text with |lineEnding| applied.
std::string EncodeTextFile(std::string_view text, std::string_view encoding, std::string_view lineEnding);
// Whether EncodeTextFile gives |text| back unchanged (UTF-8 text without a
// carriage return, written with LF line ends), so it can be written as it is.
bool EncodesAsItself(std::string_view text, std::string_view encoding, std::string_view lineEnding);
// UTF-16LE (any case) gives FF FE and the code units; else the bytes as they are.
std::string EncodeTextFileRaw(std::string_view text, std::string_view encoding);

std::string NormalizeToLF(std::string_view text);
// CRLF or CR (any case) put back; anything else leaves LF.
std::string ApplyLineEnding(std::string_view text, std::string_view lineEnding);
// "LF" for none or only LF; "CRLF", "CR" when alone; "mixed" otherwise.
std::string DetectLineEnding(std::string_view text);

// Counts of the three kinds of line break, as DetectLineEnding sees them.
struct LineBreakCounts {
  int64_t CRLF = 0;
  int64_t LF = 0;
  int64_t CR = 0;
  std::string Label() const;
};

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
// |pendingHigh| carries a high surrogate between calls (0 when none).
void AppendUTF16LE(std::string& out, std::string_view units, char16_t* pendingHigh);

}  // namespace quarn::file
