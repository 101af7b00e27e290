/*
 * Converts file bytes to UTF-8 text with LF line ends and back. Decoding picks the encoding from
 * the leading bytes, notes the line ending and then normalizes it; the caller keeps both labels
 * and passes them to EncodeTextFile, which applies the line ending first and the encoding second.
 * The in-place variants and checks spare a copy when nothing has to change.
 */
#include "tool/builtin/file/codec.h"

#include "platform/text/text.h"

namespace quarn::file {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string LineBreakCounts::Label() const {
  // Counts how many kinds occur, not how many breaks: three CRLF and one LF make two kinds, so
  // "mixed".
  const int kinds = (CRLF > 0) + (LF > 0) + (CR > 0);
  if (kinds == 0) return std::string(kLineEndingLF);
  if (kinds > 1) return std::string(kLineEndingMixed);
  if (CRLF > 0) return std::string(kLineEndingCRLF);
  if (CR > 0) return std::string(kLineEndingCR);
  return std::string(kLineEndingLF);
}

std::string DetectLineEnding(std::string_view text) {
  // Most text has no CR at all: then only whether it has LF matters.
  if (text.find('\r') == std::string_view::npos) return std::string(kLineEndingLF);
  LineBreakCounts counts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++counts.CRLF;
        // Steps over the LF of the pair; counted again, it would turn each CRLF text into "mixed".
        ++i;
      } else {
        ++counts.CR;
      }
    } else if (text[i] == '\n') {
      ++counts.LF;
    }
  }
  return counts.Label();
}

std::string NormalizeToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Whole runs without a carriage return are copied at once.
  for (size_t i = 0; i < text.size();) {
    const size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, cr - i));
    out.push_back('\n');
    i = cr + 1;
    // Takes the LF of a CRLF along with its CR, so "a\r\r\nb" becomes "a\n\nb": two breaks, not
    // three.
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

std::string ApplyLineEnding(std::string_view text, std::string_view lineEnding) {
  // Normalized first, so that a CRLF already in the text does not come out as CR CR LF. The label
  // "mixed" matches neither case below and leaves LF.
  std::string lf = NormalizeToLF(text);
  const bool crlf = platform::EqualFold(lineEnding, kLineEndingCRLF);
  const bool cr = !crlf && platform::EqualFold(lineEnding, kLineEndingCR);
  if (!crlf && !cr) return lf;
  std::string out;
  // Only a guess of one break per 16 bytes; the string grows if there are more.
  out.reserve(lf.size() + (crlf ? lf.size() / 16 : 0));
  for (char c : lf) {
    if (c != '\n') {
      out.push_back(c);
    } else if (crlf) {
      out += "\r\n";
    } else {
      out.push_back('\r');
    }
  }
  return out;
}

void AppendUTF16LE(std::string& out, std::string_view units, char16_t* pendingHigh) {
  // Takes whole pairs only; an odd last byte is ignored.
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(static_cast<uint8_t>(units[i]) |
                                             (static_cast<uint16_t>(static_cast<uint8_t>(units[i + 1])) << 8));
    if (*pendingHigh != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        platform::AppendRune(out, 0x10000 + ((static_cast<char32_t>(*pendingHigh) - 0xD800) << 10) + (u - 0xDC00));
        *pendingHigh = 0;
        continue;
      }
      // The high surrogate had no partner, so it is replaced. The current unit is still handled
      // below, and may itself be a new high one.
      platform::AppendRune(out, kReplacement);
      *pendingHigh = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      *pendingHigh = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      platform::AppendRune(out, kReplacement);
    } else {
      platform::AppendRune(out, u);
    }
  }
}

platform::Result<DecodedText> DecodeTextFile(std::string_view bytes) {
  std::string text;
  std::string encoding;
  if (bytes.size() >= 2 && bytes.starts_with("\xff\xfe")) {
    if (bytes.size() % 2 != 0) return platform::Fail("file is not valid UTF-16LE text");
    char16_t pending = 0;
    text.reserve(bytes.size());
    AppendUTF16LE(text, bytes.substr(2), &pending);
    // A high surrogate still waiting at the end of the file can no longer find its partner.
    if (pending != 0) platform::AppendRune(text, kReplacement);
    encoding = kEncodingUTF16LE;
  } else {
    if (!platform::ValidUTF8(bytes)) return platform::Fail("file is not valid UTF-8 text");
    if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
    text.assign(bytes);
    encoding = kEncodingUTF8;
  }
  // Must come before the normalization, which removes the evidence.
  std::string ending = DetectLineEnding(text);
  if (text.find('\r') != std::string::npos) text = NormalizeToLF(text);
  return DecodedText{std::move(text), std::move(encoding), std::move(ending)};
}

platform::Result<DecodedText> DecodeTextFileInPlace(std::string&& bytes) {
  // A byte-order mark or a CR means the text will differ from the bytes, so the copying path is
  // taken.
  if (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xef\xbb\xbf") || bytes.find('\r') != std::string::npos) {
    return DecodeTextFile(std::string_view(bytes));
  }
  if (!platform::ValidUTF8(bytes)) return platform::Fail("file is not valid UTF-8 text");
  // Read before the buffer is moved away on the next line.
  std::string ending = DetectLineEnding(bytes);
  return DecodedText{std::move(bytes), std::string(kEncodingUTF8), std::move(ending)};
}

std::string EncodeTextFileRaw(std::string_view text, std::string_view encoding) {
  if (!platform::EqualFold(encoding, kEncodingUTF16LE)) return std::string(text);
  std::string out = "\xff\xfe";
  out.reserve(2 + text.size() * 2);
  auto unit = [&out](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    i += size == 0 ? 1 : size;
    if (r >= 0x10000) {
      // The reverse of the pairing in AppendUTF16LE: U+1F600 leaves 0xF600, which splits into D83D
      // and DE00, written low byte first as 3D D8 00 DE.
      r -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (r >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(r));
    }
  }
  return out;
}

// Must agree with EncodeTextFile. A CR in the text rules it out even for LF, since ApplyLineEnding
// would rewrite it.
bool EncodesAsItself(std::string_view text, std::string_view encoding, std::string_view lineEnding) {
  return !platform::EqualFold(encoding, kEncodingUTF16LE) && !platform::EqualFold(lineEnding, kLineEndingCRLF) &&
         !platform::EqualFold(lineEnding, kLineEndingCR) && text.find('\r') == std::string_view::npos;
}

std::string EncodeTextFile(std::string_view text, std::string_view encoding, std::string_view lineEnding) {
  // Line ends are changed while the text is still UTF-8; in UTF-16 a 0x0D byte can be half of
  // another character.
  std::string ended = ApplyLineEnding(text, lineEnding);
  if (!platform::EqualFold(encoding, kEncodingUTF16LE)) return ended;
  return EncodeTextFileRaw(ended, encoding);
}

}  // namespace quarn::file
