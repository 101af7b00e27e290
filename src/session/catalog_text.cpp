// The raw-text field extractors and first-prompt rules of the catalog: a
// listing takes its fields from the two ends of a transcript by plain text
// search, decoding only single lines.

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "session/internal.h"

namespace quarn::session {

namespace {

using platform::TrimSpace;

// Counted in runes, not bytes; the ellipsis added on truncation comes on top.
constexpr size_t kFirstPromptRunes = 200;

// The raw value that starts at |from|: up to the first unescaped quote.
std::optional<std::string_view> catalogRawString(std::string_view text, size_t from) {
  // A backslash always takes the next character with it, so in a\"b" the value ends at the second
  // quote. A value cut off by the end of the window has no closing quote and gives nothing, not a
  // partial text.
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return text.substr(from, i - from);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> catalogPositiveInt(std::string_view text) {
  auto n = platform::ParseInt(TrimSpace(text));
  // Zero and negative numbers count as no value.
  if (!n.ok() || n.value <= 0) return std::nullopt;
  return n.value;
}

// Reads a bare number that is followed by more JSON: from 42,"x" it takes 42. Text that starts
// with a minus sign, a quote or a word such as null has no leading digit and gives nothing.
std::optional<int64_t> catalogLeadingPositiveInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  if (j == i) return std::nullopt;
  return catalogPositiveInt(text.substr(i, j - i));
}

// Substring search through memmem: the windows are 64 KiB and are searched
// for a dozen keys each.
size_t catalogFind(std::string_view text, std::string_view needle, size_t from = 0) {
  // Without this guard the remaining length would wrap around to a huge unsigned number. The
  // position returned counts from the start of the text, not from the offset.
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

std::string catalogText(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

}  // namespace

// Most work is saved when there is no backslash. Otherwise the raw text is put back in quotes and
// decoded as a JSON string; if that fails, it is returned with its escapes in place.
std::string unescapeJSONString(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto v = jsonvalue::DecodeStrict("\"" + std::string(raw) + "\"");
  if (!v || !v->IsString()) return std::string(raw);
  return std::string(v->AsString());
}

namespace {

bool catalogIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool catalogIdentifier(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), catalogIdentChar);
}

}  // namespace

// Keeps only a view, so the text has to outlive the window. Without the index, keys_ stays unset
// and each lookup searches the text directly.
FieldWindow::FieldWindow(std::string_view text, bool indexed) : text_(text) {
  if (!indexed) return;
  // Every `"name":` token of the window, by name: one pass instead of one
  // search of the whole window per key and form.
  keys_.emplace();
  for (size_t p = catalogFind(text, "\":"); p != std::string_view::npos; p = catalogFind(text, "\":", p + 1)) {
    size_t q = p;
    while (q > 0 && catalogIdentChar(text[q - 1])) --q;
    // Walks back from the closing quote to the opening one and stores the latter's position. In
    // {"cwd":"/a"} the token ends at 5 and the stored position is 1. Names that are empty or hold
    // other characters are left out, which also passes over keys inside escaped strings, where a
    // backslash precedes the quote.
    if (q == p || q == 0 || text[q - 1] != '"') continue;
    (*keys_)[std::string(text.substr(q, p - q))].push_back(q - 1);
  }
}

// Gives the positions in ascending order by either route, which lets callers take the front as the
// first and the back as the last occurrence.
std::vector<size_t> FieldWindow::Occurrences(std::string_view key, std::string_view suffix) const {
  const std::string form = "\"" + std::string(key) + "\"" + std::string(suffix);
  std::vector<size_t> out;
  // The index knows only plain names directly followed by a colon. Any other key, or a suffix such
  // as " :", needs the full search below.
  if (keys_ && catalogIdentifier(key) && suffix.starts_with(':')) {
    auto it = keys_->find(key);
    if (it == keys_->end()) return out;
    for (size_t pos : it->second) {
      // The index ignores what follows the colon, so the exact form is compared here, telling a
      // string value from a number.
      if (text_.compare(pos, form.size(), form) == 0) out.push_back(pos);
    }
    return out;
  }
  for (size_t at = catalogFind(text_, form); at != std::string_view::npos; at = catalogFind(text_, form, at + 1)) {
    out.push_back(at);
  }
  return out;
}

namespace {

// Covers JSON written with and without a blank after the colon.
constexpr std::array<std::string_view, 2> kStringFieldSuffixes = {":\"", ": \""};

}  // namespace

std::string extractJSONStringField(const FieldWindow& w, std::string_view key) {
  for (std::string_view suffix : kStringFieldSuffixes) {
    auto at = w.Occurrences(key, suffix);
    if (at.empty()) continue;
    // Skips the key, its two quotes and the suffix. With "cwd" at position 1 and the suffix :" the
    // value starts at 1 + 3 + 2 + 2 = 8. If this value is cut off, the other form is tried.
    if (auto raw = catalogRawString(w.Text(), at.front() + key.size() + 2 + suffix.size())) {
      return unescapeJSONString(*raw);
    }
  }
  return {};
}

std::string extractLastJSONStringField(const FieldWindow& w, std::string_view key) {
  std::string last;
  for (std::string_view suffix : kStringFieldSuffixes) {
    for (size_t at : w.Occurrences(key, suffix)) {
      // A value cut off by the window leaves the earlier one in place, while a complete empty
      // value replaces it, so a field set to "" later reads as empty.
      if (auto raw = catalogRawString(w.Text(), at + key.size() + 2 + suffix.size())) last = unescapeJSONString(*raw);
    }
  }
  return last;
}

// Accepts the number as a quoted string or bare. A quoted text that is no positive number falls
// through to the bare forms.
std::optional<int64_t> extractJSONIntField(const FieldWindow& w, std::string_view key) {
  if (std::string quoted = extractJSONStringField(w, key); !quoted.empty()) {
    if (auto n = catalogPositiveInt(quoted)) return n;
  }
  for (std::string_view suffix : {":", " :"}) {
    auto at = w.Occurrences(key, suffix);
    if (at.empty()) continue;
    if (auto n = catalogLeadingPositiveInt(TrimSpace(w.Text().substr(at.front() + key.size() + 2 + suffix.size())))) {
      return n;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> extractLastJSONIntField(const FieldWindow& w, std::string_view key) {
  if (std::string quoted = extractLastJSONStringField(w, key); !quoted.empty()) {
    if (auto n = catalogPositiveInt(quoted)) return n;
  }
  for (std::string_view suffix : {":", " :"}) {
    auto at = w.Occurrences(key, suffix);
    if (at.empty()) continue;
    // The last occurrence of the first form present decides, even when it holds no positive
    // number: a later null is not overridden by an older number.
    return catalogLeadingPositiveInt(TrimSpace(w.Text().substr(at.back() + key.size() + 2 + suffix.size())));
  }
  return std::nullopt;
}

// For a single lookup in a short text; callers with many keys build one FieldWindow and share it.
std::string extractJSONStringField(std::string_view text, std::string_view key) {
  return extractJSONStringField(FieldWindow(text), key);
}
std::string extractLastJSONStringField(std::string_view text, std::string_view key) {
  return extractLastJSONStringField(FieldWindow(text), key);
}
std::optional<int64_t> extractJSONIntField(std::string_view text, std::string_view key) {
  return extractJSONIntField(FieldWindow(text), key);
}
std::optional<int64_t> extractLastJSONIntField(std::string_view text, std::string_view key) {
  return extractLastJSONIntField(FieldWindow(text), key);
}

std::string truncateFirstPrompt(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (platform::RuneCount(trimmed) <= kFirstPromptRunes) return trimmed;
  // Trimmed again because the cut can fall just after a blank. A text of 201 runes thus ends as at
  // most 200 and the ellipsis.
  return TrimSpace(platform::FirstRunes(trimmed, kFirstPromptRunes)) + "\u2026";
}

// Sorts a user text into a prompt, a command name or neither. The command comes back in its own
// member, so that callers can prefer a real prompt that follows later. The patterns are static and
// compiled once; C++ makes that first initialization thread-safe, which matters as listings call
// this from pool tasks.
FirstPromptText parseFirstPromptText(std::string_view raw) {
  static const platform::Regex kCommandName = platform::Regex::MustCompile("<command-name>(.*?)</command-name>");
  static const platform::Regex kShellInput = platform::Regex::MustCompile("(?s)<bash-input>(.*?)</bash-input>");
  static const platform::Regex kNotAPrompt =
      platform::Regex::MustCompile(R"(^(?:\s*<[a-z][\w-]*[\s>]|\[Request interrupted by user[^\]]*\]))");
  std::string text(raw);
  // Done before matching so that a command name broken over lines still matches and the prompt
  // fits on one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  text = TrimSpace(text);
  if (text.empty()) return {};
  if (auto m = kCommandName.FindStringSubmatch(text); !m.empty()) return {"", m[1]};
  // Shell input is shown with a mark: <bash-input>ls</bash-input> becomes "! ls".
  if (auto m = kShellInput.FindStringSubmatch(text); !m.empty()) return {truncateFirstPrompt("! " + TrimSpace(m[1])), ""};
  // The pattern is anchored at the start: "<b>hi" is rejected, while "see <b>" is a prompt.
  if (!kNotAPrompt.Match(text)) return {truncateFirstPrompt(text), ""};
  return {};
}

std::vector<std::string> extractTextContentBlocks(const jsonvalue::Value& content) {
  // Plain string content is a single block, returned even when empty.
  if (content.IsString()) return {std::string(content.AsString())};
  std::vector<std::string> out;
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(content).Items()) {
    if (!item.IsObject() || catalogText(item.Get("type")) != "text") continue;
    if (std::string t = catalogText(item.Get("text")); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Returns the first real prompt of the head, or the first command name when there is none: a
// command followed by "Fix the build" gives "Fix the build". Cheap text tests drop most unwanted
// lines before any decoding.
std::string extractFirstPromptFromHead(std::string_view head) {
  static constexpr std::array<std::string_view, 5> kExcluded = {
      "\"tool_result\"", "\"isMeta\":true", "\"isMeta\": true", "\"isCompactSummary\":true",
      "\"isCompactSummary\": true"};
  std::string command;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (line.find("\"type\":\"user\"") == std::string_view::npos &&
        line.find("\"type\": \"user\"") == std::string_view::npos) {
      continue;
    }
    if (std::any_of(kExcluded.begin(), kExcluded.end(),
                    [&](std::string_view x) { return line.find(x) != std::string_view::npos; })) {
      continue;
    }
    auto v = jsonvalue::DecodeStrict(line);
    // The text test above may have hit a nested object, so the type is checked again on the
    // decoded entry. A last line cut off by the window does not decode and is skipped here.
    if (!v || !v->IsObject() || catalogText(v->Get("type")) != "user") continue;
    for (const std::string& t : extractTextContentBlocks(v->Get("message").Get("content"))) {
      FirstPromptText parsed = parseFirstPromptText(t);
      if (command.empty()) command = parsed.Command;
      if (!parsed.Prompt.empty()) return parsed.Prompt;
    }
  }
  return command;
}

// Applies the same preference to entries that are already decoded. It has no test for tool
// results: only text blocks are read, so an entry that mixes both still counts, unlike in the raw
// version.
std::string extractFirstPromptFromConversation(const std::vector<jsonvalue::Object>& entries) {
  std::string command;
  for (const jsonvalue::Object& e : entries) {
    if (catalogText(e.Get("type")) != "user" || internal_errors::flag(e, "isMeta") ||
        internal_errors::flag(e, "isCompactSummary")) {
      continue;
    }
    const jsonvalue::Value& message = e.Get("message");
    if (!message.IsObject() || message.AsObject().empty()) continue;
    for (const std::string& t : extractTextContentBlocks(message.Get("content"))) {
      FirstPromptText parsed = parseFirstPromptText(t);
      if (!parsed.Prompt.empty()) return parsed.Prompt;
      if (command.empty()) command = parsed.Command;
    }
  }
  return command;
}

// Walks the lines from the end, so the latest tag entry wins. One with an empty tag ends the
// search as well and yields "", hiding older tags.
std::string extractCatalogTag(std::string_view tail) {
  size_t end = tail.size();
  while (end > 0) {
    size_t start = tail.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = tail.substr(start, end - start);
    // Steps back onto the newline before this line, which the next round leaves out. For "a\nb"
    // the lines are "b" and then "a", and reaching the start sets end to 0, which stops the loop.
    end = start == 0 ? 0 : start - 1;
    // A tag entry names its type "tag": lines without that text are no tag
    // entries and need no decoding.
    if (platform::IsBlank(line) || catalogFind(line, "\"tag\"") == std::string_view::npos) continue;
    auto v = jsonvalue::DecodeStrict(line);
    if (v && v->IsObject() && catalogText(v->Get("type")) == "tag") return catalogText(v->Get("tag"));
  }
  return {};
}

}  // namespace quarn::session
