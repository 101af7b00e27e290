/*
 * Fills the placeholders of a skill's text with an invocation's arguments. The argument text is
 * split into words once, then each piece of content goes through the named, bracketed, indexed and
 * whole-text passes in that order. Each pass reads the output of the one before, so a value that
 * itself holds a placeholder of a later pass is filled in too. Only when no piece changed is the
 * raw argument text added at the end, so arguments are not lost on a skill without placeholders.
 */
#include "skill/arguments.h"

#include "platform/regex/regex.h"
#include "platform/text/text.h"

namespace quarn::skill {

namespace {

constexpr std::string_view kArgumentsPlaceholder = "$ARGUMENTS";
constexpr std::string_view kArgumentsTail = "\n\nARGUMENTS: ";

// ASCII only: a byte of a multi-byte character does not count, so a placeholder directly followed
// by one is still replaced.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The words of |s| split at runs of Unicode white space.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(s, i, &size);
    // A step of zero would keep the loop on the same byte for ever.
    if (size == 0) size = 1;
    if (platform::IsSpace(r)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
    } else {
      word.append(s.substr(i, size));
    }
    i += size;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string argumentAt(const std::vector<std::string>& arguments, std::string_view digits) {
  // Any number of digits: an index past the list, however long, is empty.
  std::string_view d = digits;
  while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
  // Eighteen digits stay below 10^18 and fit a 64-bit index; a longer number could wrap round to a
  // valid one. Leading zeros are gone by now, so "007" gives index 7, and "000" keeps one zero.
  if (d.size() > 18) return {};
  size_t index = 0;
  for (char c : d) index = index * 10 + static_cast<size_t>(c - '0');
  return index < arguments.size() ? arguments[index] : std::string();
}

std::string replaceNamedArgument(std::string_view content, std::string_view name, std::string_view value) {
  std::string placeholder = "$" + std::string(name);
  std::string out;
  size_t i = 0;
  while (i < content.size()) {
    if (content.compare(i, placeholder.size(), placeholder) == 0) {
      size_t after = i + placeholder.size();
      // With the name "file", "$file.txt" is filled while "$files" stays. The bracket check leaves
      // "$ARGUMENTS[0]" to the next pass even when a name is "ARGUMENTS".
      bool followed = after < content.size() && (isWordByte(content[after]) || content[after] == '[');
      if (!followed) {
        out.append(value);
        i = after;
        continue;
      }
    }
    out += content[i];
    ++i;
  }
  return out;
}

const platform::Regex& bracketedIndex() {
  static const platform::Regex re = platform::Regex::MustCompile(R"(\$ARGUMENTS\[(\d+)\])");
  return re;
}

std::string replaceBracketedIndexes(std::string_view content, const std::vector<std::string>& arguments) {
  auto matches = bracketedIndex().FindAllStringSubmatchIndex(content);
  if (matches.empty()) return std::string(content);
  std::string out;
  size_t cursor = 0;
  for (const auto& m : matches) {
    // m[0] and m[1] bound the whole match, m[2] and m[3] its digits; the text between matches is
    // copied as it is.
    out.append(content.substr(cursor, m[0] - cursor));
    out += argumentAt(arguments, content.substr(m[2], m[3] - m[2]));
    cursor = m[1];
  }
  out.append(content.substr(cursor));
  return out;
}

std::string replaceIndexedArguments(std::string_view content, const std::vector<std::string>& arguments) {
  std::string out;
  size_t i = 0;
  while (i < content.size()) {
    if (content[i] == '$' && i + 1 < content.size() && content[i + 1] >= '0' && content[i + 1] <= '9') {
      size_t end = i + 1;
      while (end < content.size() && content[end] >= '0' && content[end] <= '9') ++end;
      // The whole run of digits is read first, so "$10" is index 10, not "$1" and a zero. "$1st"
      // is copied unchanged. Indexes count from zero.
      if (end < content.size() && isWordByte(content[end])) {
        out.append(content.substr(i, end - i));
      } else {
        out += argumentAt(arguments, content.substr(i + 1, end - i - 1));
      }
      i = end;
      continue;
    }
    out += content[i];
    ++i;
  }
  return out;
}

std::string replaceWhole(std::string_view content, std::string_view args) {
  std::string out;
  size_t cursor = 0;
  size_t pos;
  while ((pos = content.find(kArgumentsPlaceholder, cursor)) != std::string_view::npos) {
    out.append(content.substr(cursor, pos - cursor));
    // Inserted text is not searched again, because the cursor moves through the content and not
    // the output.
    out.append(args);
    cursor = pos + kArgumentsPlaceholder.size();
  }
  out.append(content.substr(cursor));
  return out;
}

std::string substitutePasses(std::string_view content, std::string_view args,
                             const std::vector<std::string>& names, const std::vector<std::string>& arguments) {
  std::string text(content);
  for (size_t i = 0; i < names.size(); ++i) {
    // An empty name would make every lone "$" a placeholder. Skipping it keeps the index, so later
    // names still match their own argument.
    if (names[i].empty()) continue;
    text = replaceNamedArgument(text, names[i], i < arguments.size() ? arguments[i] : std::string());
  }
  // Must come before replaceWhole, which would otherwise turn "$ARGUMENTS[0]" into the full text
  // followed by "[0]".
  text = replaceBracketedIndexes(text, arguments);
  text = replaceIndexedArguments(text, arguments);
  return replaceWhole(text, args);
}

}  // namespace

std::vector<std::string> parseArgumentNames(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    for (std::string& word : splitFields(value)) {
      if (!allDigits(word)) out.push_back(std::move(word));
    }
  }
  return out;
}

std::vector<std::string> parseArguments(std::string_view raw) {
  std::vector<std::string> out;
  std::string text = platform::RepairUTF8(platform::TrimSpaceView(raw));
  std::string word;
  bool escaped = false;
  char32_t quote = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    if (size == 0) size = 1;
    std::string_view bytes = std::string_view(text).substr(i, size);
    i += size;
    // The escape is checked before quotes, so a backslash works inside both kinds of quote as
    // well; one at the very end is dropped.
    if (escaped) {
      word.append(bytes);
      escaped = false;
    } else if (r == '\\') {
      escaped = true;
    } else if (quote == 0) {
      if (r == '\'' || r == '"') {
        quote = r;
      } else if (platform::IsSpace(r)) {
        // Quotes do not end a word: a "b c"d gives two words, a and b cd. An empty word is not
        // stored.
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
      } else {
        word.append(bytes);
      }
    } else if (r == quote) {
      quote = 0;
    } else {
      word.append(bytes);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string substituteArguments(std::string_view content, std::string_view args,
                                const std::vector<std::string>& names) {
  std::vector<std::string> pieces{std::string(content)};
  substituteArgumentsInPieces(pieces, args, names);
  return std::move(pieces[0]);
}

void substituteArgumentsInPieces(std::vector<std::string>& pieces, std::string_view args,
                                 const std::vector<std::string>& names) {
  if (pieces.empty()) pieces.emplace_back();
  const std::vector<std::string> arguments = parseArguments(args);
  bool changed = false;
  for (std::string& piece : pieces) {
    std::string filled = substitutePasses(piece, args, names, arguments);
    // Compares text, not matches: "$5" with too few arguments becomes empty, which is a change and
    // so suppresses the tail.
    if (filled != piece) changed = true;
    piece = std::move(filled);
  }
  if (!changed && !platform::IsBlank(args)) {
    pieces.back() += kArgumentsTail;
    pieces.back().append(args);
  }
}

}  // namespace quarn::skill
