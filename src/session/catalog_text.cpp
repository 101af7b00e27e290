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

constexpr size_t kFirstPromptRunes = 200;

std::array<std::string, 2> catalogStringFieldForms(std::string_view key) {
  return {"\"" + std::string(key) + "\":\"", "\"" + std::string(key) + "\": \""};
}

// The raw value that starts at |from|: up to the first unescaped quote.
std::optional<std::string_view> catalogRawString(std::string_view text, size_t from) {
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
  if (!n.ok() || n.value <= 0) return std::nullopt;
  return n.value;
}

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
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// The last occurrence by forward searches: a backward search compares at
// every position, which costs far more on a 64 KiB window.
size_t catalogLastOccurrence(std::string_view text, std::string_view needle) {
  size_t last = std::string_view::npos;
  for (size_t at = catalogFind(text, needle); at != std::string_view::npos; at = catalogFind(text, needle, at + 1)) {
    last = at;
  }
  return last;
}

std::string catalogText(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

}  // namespace

std::string unescapeJSONString(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto v = jsonvalue::DecodeStrict("\"" + std::string(raw) + "\"");
  if (!v || !v->IsString()) return std::string(raw);
  return std::string(v->AsString());
}

std::string extractJSONStringField(std::string_view text, std::string_view key) {
  for (const std::string& form : catalogStringFieldForms(key)) {
    const size_t at = catalogFind(text, form);
    if (at == std::string_view::npos) continue;
    if (auto raw = catalogRawString(text, at + form.size())) return unescapeJSONString(*raw);
  }
  return {};
}

std::string extractLastJSONStringField(std::string_view text, std::string_view key) {
  std::string last;
  for (const std::string& form : catalogStringFieldForms(key)) {
    for (size_t at = catalogFind(text, form); at != std::string_view::npos; at = catalogFind(text, form, at + 1)) {
      if (auto raw = catalogRawString(text, at + form.size())) last = unescapeJSONString(*raw);
    }
  }
  return last;
}

std::optional<int64_t> extractJSONIntField(std::string_view text, std::string_view key) {
  if (std::string quoted = extractJSONStringField(text, key); !quoted.empty()) {
    if (auto n = catalogPositiveInt(quoted)) return n;
  }
  for (const std::string& form : {"\"" + std::string(key) + "\":", "\"" + std::string(key) + "\" :"}) {
    const size_t at = catalogFind(text, form);
    if (at == std::string_view::npos) continue;
    if (auto n = catalogLeadingPositiveInt(TrimSpace(text.substr(at + form.size())))) return n;
  }
  return std::nullopt;
}

std::optional<int64_t> extractLastJSONIntField(std::string_view text, std::string_view key) {
  if (std::string quoted = extractLastJSONStringField(text, key); !quoted.empty()) {
    if (auto n = catalogPositiveInt(quoted)) return n;
  }
  std::string form = "\"" + std::string(key) + "\":";
  size_t at = catalogLastOccurrence(text, form);
  if (at == std::string_view::npos) {
    form = "\"" + std::string(key) + "\" :";
    at = catalogLastOccurrence(text, form);
  }
  if (at == std::string_view::npos) return std::nullopt;
  return catalogLeadingPositiveInt(TrimSpace(text.substr(at + form.size())));
}

std::string truncateFirstPrompt(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (platform::RuneCount(trimmed) <= kFirstPromptRunes) return trimmed;
  size_t bytes = 0;
  for (size_t n = 0; n < kFirstPromptRunes && bytes < trimmed.size(); ++n) {
    size_t size = 0;
    platform::DecodeRune(trimmed, bytes, &size);
    bytes += std::max<size_t>(size, 1);
  }
  return TrimSpace(std::string_view(trimmed).substr(0, bytes)) + "\u2026";
}

FirstPromptText parseFirstPromptText(std::string_view raw) {
  static const platform::Regex kCommandName = platform::Regex::MustCompile("<command-name>(.*?)</command-name>");
  static const platform::Regex kShellInput = platform::Regex::MustCompile("(?s)<bash-input>(.*?)</bash-input>");
  static const platform::Regex kNotAPrompt =
      platform::Regex::MustCompile(R"(^(?:\s*<[a-z][\w-]*[\s>]|\[Request interrupted by user[^\]]*\]))");
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\n', ' ');
  text = TrimSpace(text);
  if (text.empty()) return {};
  if (auto m = kCommandName.FindStringSubmatch(text); !m.empty()) return {"", m[1]};
  if (auto m = kShellInput.FindStringSubmatch(text); !m.empty()) return {truncateFirstPrompt("! " + TrimSpace(m[1])), ""};
  if (!kNotAPrompt.Match(text)) return {truncateFirstPrompt(text), ""};
  return {};
}

std::vector<std::string> extractTextContentBlocks(const jsonvalue::Value& content) {
  if (content.IsString()) return {std::string(content.AsString())};
  std::vector<std::string> out;
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(content).Items()) {
    if (!item.IsObject() || catalogText(item.Get("type")) != "text") continue;
    if (std::string t = catalogText(item.Get("text")); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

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
    if (!v || !v->IsObject() || catalogText(v->Get("type")) != "user") continue;
    for (const std::string& t : extractTextContentBlocks(v->Get("message").Get("content"))) {
      FirstPromptText parsed = parseFirstPromptText(t);
      if (command.empty()) command = parsed.Command;
      if (!parsed.Prompt.empty()) return parsed.Prompt;
    }
  }
  return command;
}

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

std::string extractCatalogTag(std::string_view tail) {
  size_t end = tail.size();
  while (end > 0) {
    size_t start = tail.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = tail.substr(start, end - start);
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
