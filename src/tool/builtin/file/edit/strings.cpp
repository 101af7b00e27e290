// The string side of Edit: finding the text as the file spells it, keeping
// the file's quote style, the shortened tags, and the replacement itself.

#include <string.h>

#include <fmt/format.h>

#include <array>

#include "config/settingsvalidation/settingsvalidation.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/file/edit/edit_internal.h"

namespace quarn::fileedit {

namespace {

// Each of these takes three bytes in UTF-8 where the ASCII quote takes one, so byte offsets in
// normalized text do not fit the original; findActualString converts through code points for that
// reason.
constexpr char32_t kLeftSingle = 0x2018, kRightSingle = 0x2019, kLeftDouble = 0x201C, kRightDouble = 0x201D;

// Pairs run in table order, each on the result of the ones before it. The views point at string
// literals, so copies of a pair stay valid after the call that collected them.
constexpr std::array<StringReplacement, 18> kDesanitize = {{
    {"<fnr>", "<function_results>"},
    {"<n>", "<name>"},
    {"</n>", "</name>"},
    {"<o>", "<output>"},
    {"</o>", "</output>"},
    {"<e>", "<error>"},
    {"</e>", "</error>"},
    {"<s>", "<system>"},
    {"</s>", "</system>"},
    {"<r>", "<result>"},
    {"</r>", "</result>"},
    {"< META_START >", "<META_START>"},
    {"< META_END >", "<META_END>"},
    {"< EOT >", "<EOT>"},
    {"< META >", "<META>"},
    {"< SOS >", "<SOS>"},
    {"\n\nH:", "\n\nHuman:"},
    {"\n\nA:", "\n\nAssistant:"},
}};

// A decoder size of zero still advances one byte, so the loop ends on every input. byteOffset must
// step in the same way.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    out.push_back(platform::DecodeRune(s, i, &size));
    i += size == 0 ? 1 : size;
  }
  return out;
}

// Byte offset of the code point |n| of |s| (its size when beyond).
size_t byteOffset(std::string_view s, size_t n) {
  // Walks n code points with the same stepping as runes(). For a, U+2019, b and n = 2 it returns 1
  // + 3 = 4.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t size = 0;
    platform::DecodeRune(s, i, &size);
    i += size == 0 ? 1 : size;
  }
  return i;
}

bool containsRune(std::string_view s, char32_t a, char32_t b) {
  for (char32_t r : runes(s)) {
    if (r == a || r == b) return true;
  }
  return false;
}

bool asciiLetter(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z'); }

// Decides each straight quote from its neighbours in the input, not from what has been written to
// out. In say "hi" the first quote follows a space and opens, the second follows i and closes.
std::string applyQuoteStyle(std::string_view text, char32_t straight, char32_t opening, char32_t closing,
                            bool apostrophe) {
  const std::vector<char32_t> rs = runes(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < rs.size(); ++i) {
    if (rs[i] != straight) {
      platform::AppendRune(out, rs[i]);
      continue;
    }
    if (apostrophe && i > 0 && i + 1 < rs.size() && asciiLetter(rs[i - 1]) && asciiLetter(rs[i + 1])) {
      platform::AppendRune(out, closing);
      continue;
    }
    // A quote opens at the start of the text and after white space, an opening bracket or an en or
    // em dash; after anything else it closes.
    const char32_t before = i == 0 ? 0 : rs[i - 1];
    const bool opens = i == 0 || before == '\t' || before == '\n' || before == '\r' || before == ' ' ||
                       before == '(' || before == '[' || before == '{' || before == 0x2013 || before == 0x2014;
    platform::AppendRune(out, opens ? opening : closing);
  }
  return out;
}

// The search resumes behind each match in the source, so inserted text is never scanned again. The
// searched string must not be empty, as an empty one would match at the same place without end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = 0; (at = findInText(text, from, at)) != std::string_view::npos; at = start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

// One decimal, dropped when it is zero: 1.5 gives 1.5 and 2.04 gives 2.
std::string trimFixed(double x) {
  std::string s = fmt::format("{:.1f}", x);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

size_t findInText(std::string_view text, std::string_view needle, size_t from) {
  // Without this check the unsigned subtraction below would wrap and the search would run past the
  // text.
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Steps over the whole needle after a match, so aa occurs once in aaa and such an edit is not
// refused as ambiguous.
int64_t countOccurrences(std::string_view text, std::string_view needle, size_t from) {
  int64_t n = 0;
  for (size_t at = findInText(text, needle, from); at != std::string_view::npos;
       at = findInText(text, needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Every curly quote becomes exactly one ASCII quote, which keeps the code point count unchanged;
// findActualString relies on that to map positions back.
std::string normalizeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t r : runes(text)) {
    if (r == kLeftSingle || r == kRightSingle) {
      out.push_back('\'');
    } else if (r == kLeftDouble || r == kRightDouble) {
      out.push_back('"');
    } else {
      platform::AppendRune(out, r);
    }
  }
  return out;
}

// Tries the exact text first, then compares both sides with their quotes normalized and cuts the
// matching range out of the original content. An empty result means not found, which run() tests
// for before it tries the shortened tags.
std::string findActualString(std::string_view content, std::string_view search, size_t* first) {
  size_t direct = findInText(content, search);
  if (first != nullptr) *first = direct;
  if (direct != std::string_view::npos) return std::string(search);
  const std::string normalContent = normalizeQuotes(content);
  const size_t at = findInText(normalContent, normalizeQuotes(search));
  if (at == std::string::npos) return "";
  // Positions agree by code points: one quote replaces one code point.
  const size_t c = platform::RuneCount(std::string_view(normalContent).substr(0, at));
  // Suppose the content is a curly-quoted hi and the search is "hi" with straight quotes: c is 0
  // and n is 4, so the range ends at byte 3 + 1 + 1 + 3 = 8.
  const size_t n = platform::RuneCount(search);
  const size_t begin = byteOffset(content, c);
  const size_t end = begin + byteOffset(content.substr(begin), n);
  std::string actual(content.substr(begin, end - begin));
  if (first != nullptr) *first = findInText(content, actual);
  return actual;
}

// An exact match leaves the replacement alone. Otherwise only the kinds of quote that are curly in
// the matched text are restyled, so straight single quotes stay straight when the file's text has
// just curly double ones.
std::string preserveQuoteStyle(std::string_view old, std::string_view actual, std::string_view replacement) {
  if (actual == old) return std::string(replacement);
  std::string out(replacement);
  if (containsRune(actual, kLeftDouble, kRightDouble)) out = applyQuoteStyle(out, '"', kLeftDouble, kRightDouble, false);
  if (containsRune(actual, kLeftSingle, kRightSingle)) out = applyQuoteStyle(out, '\'', kLeftSingle, kRightSingle, true);
  return out;
}

// Returns only the pairs that changed something, so that run() can make the same changes in
// new_string. For <n>x</n> the text becomes <name>x</name> and two pairs are reported.
std::pair<std::string, std::vector<StringReplacement>> desanitizeMatchString(std::string_view text) {
  std::string current(text);
  std::vector<StringReplacement> applied;
  for (const auto& pair : kDesanitize) {
    std::string next = replaceAll(current, pair.From, pair.To);
    if (next != current) {
      current = std::move(next);
      applied.push_back(pair);
    }
  }
  return {std::move(current), std::move(applied)};
}

// Takes the pairs found for old_string, so a short tag that occurs only in new_string is left as
// the caller wrote it.
std::string applyStringReplacements(std::string_view text, const std::vector<StringReplacement>& pairs) {
  std::string out(text);
  for (const auto& pair : pairs) out = replaceAll(out, pair.From, pair.To);
  return out;
}

tool::SharedText applyEditToText(const jsonvalue::Value& content, std::string_view old, std::string_view replacement,
                                 bool replaceAllFlag, size_t from) {
  const std::string_view text = content.AsString();
  tool::SharedText out;
  if (old.empty()) {
    out.Append(replacement);
    return out;
  }
  std::string target(old);
  // Deleting a line takes its line break with it. Every occurrence of the
  // longer target is one of |old|, so none starts before |from| either.
  if (replacement.empty() && !target.ends_with('\n') &&
      findInText(text, target + "\n", from) != std::string_view::npos) {
    // Deleting b from the lines a, b, c searches for b plus its line break at offset 2, resumes at
    // 4 and leaves a, c without a blank line between them.
    target.push_back('\n');
  }
  const jsonvalue::Value with(replacement);  // one copy for every occurrence
  // start marks the end of the last replaced range and at the search position; the unchanged text
  // between them is appended as a range of content.
  size_t start = 0;
  for (size_t at = from; (at = findInText(text, target, at)) != std::string_view::npos;) {
    out.Append(content, start, at - start);
    out.Append(with, 0, replacement.size());
    start = at = at + target.size();
    if (!replaceAllFlag) break;
  }
  // With no match start is still 0 and the whole content is appended, which run() notices by
  // comparing the result with the original.
  out.Append(content, start, text.size() - start);
  return out;
}

// Units step by 1024: 1023 stays in bytes, 1536 gives 1.5KB and 1048576 gives 1MB.
std::string formatFileSize(int64_t bytes) {
  const double k = static_cast<double>(bytes) / 1024;
  if (k < 1) return fmt::format("{} bytes", bytes);
  if (k < 1024) return trimFixed(k) + "KB";
  if (k / 1024 < 1024) return trimFixed(k / 1024) + "MB";
  return trimFixed(k / 1024 / 1024) + "GB";
}

// Cleaning and lowercasing come first, so /p/.Quarn/x/../Settings.json counts as a settings file
// as well.
bool isQuarnSettingsPath(std::string_view path) {
  const std::string p = platform::ToLower(platform::Clean(path));
  return p.ends_with("/.quarn/settings.json") || p.ends_with("/.quarn/settings.local.json");
}

platform::Result<void> validateSettingsFileJSONEdit(std::string_view path, std::string_view oldContent,
                                                    const tool::SharedText& newContent) {
  // A settings file that was already invalid passes, so it can be repaired over several edits.
  if (!isQuarnSettingsPath(path) || !settingsvalidation::ValidateJSONContent(oldContent)) return {};
  auto after = settingsvalidation::ValidateJSONContent(newContent.str());
  if (after) return {};
  return platform::Fail(fmt::format(
      "Quarn settings.json validation failed after edit:\n{}\n\nFull schema:\nsettings must be a JSON object\n"
      "IMPORTANT: Do not update the env unless explicitly instructed to do so.",
      after.error().message()));
}

}  // namespace quarn::fileedit
