/*
 * Splits Markdown text into a body and a map of front-matter fields, and converts the field texts
 * into lists, booleans, numbers and fixed words. ReadMarkdownDocument loads a file under a size
 * limit and passes its text to ParseMarkdownDocumentText, which cuts off the header and has it
 * read line by line. The field parsers hold no state and report no errors: text they do not
 * recognise becomes an empty, zero or absent value. Tools, argument names and server names all go
 * through ParseAllowedTools, so a change to its splitting rules reaches each of them.
 */
#include "environment/workspace/markdown.h"


#include <array>

#include "platform/file/file.h"
#include "platform/text/text.h"

namespace quarn::workspace {
namespace {

using platform::Error;

constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kTerminator = "\n---\n";
constexpr std::string_view kQuotes = "\"'";
// 16 << 20 is 16,777,216 bytes, or 16 MiB.
constexpr size_t kMaxMarkdownDocumentBytes = 16 << 20;

// Strips any run of quote characters from both ends without pairing them, so "'a'" inside double
// quotes gives a, and text made only of quotes gives an empty view.
std::string_view trimQuotes(std::string_view s) {
  size_t begin = s.find_first_not_of(kQuotes);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kQuotes);
  return s.substr(begin, end - begin + 1);
}

// Trimmed, then stripped of surrounding quote characters.
std::string cleanItem(std::string_view s) {
  return std::string(trimQuotes(platform::TrimSpaceView(s)));
}

// Joins "- item" lines onto the value of the key above them with commas, which gives the same text
// as an inline list. "tools:" followed by "- Read" and "- Grep" yields "Read,Grep", and
// ParseAllowedTools splits it again later.
FrontMatter parseFrontMatter(std::string_view block) {
  FrontMatter fields;
  std::string* current = nullptr;  // the value of the last key line
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view raw = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                                           : nl - pos);
    // Without a further newline, pos becomes size + 1, beyond the loop's <= bound, so the last
    // line is handled once and the loop ends.
    pos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    std::string_view line = platform::TrimSpaceView(raw);
    if (line.empty()) continue;
    // Tested before the search for a colon, so an item such as "- Bash(git:*)" stays an item
    // instead of being read as a key.
    if (current != nullptr && line.starts_with("- ")) {
      std::string item = cleanItem(line.substr(2));
      if (item.empty()) continue;
      if (!current->empty()) current->push_back(',');
      current->append(item);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      current = nullptr;  // a continuation line: block scalars are not supported
      continue;
    }
    std::string key(platform::TrimSpaceView(line.substr(0, colon)));
    std::string& value = fields[key];
    // A key written twice keeps the later value. Only the first colon splits the line, so "url:
    // a:b" gives "a:b".
    value = std::string(platform::TrimSpaceView(line.substr(colon + 1)));
    current = &value;  // map nodes stay put while others are inserted
  }
  return fields;
}

bool allDigits(std::string_view s) {
  // Also true for an empty string, so the caller tests for emptiness itself.
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string_view MarkdownDocument::Field(std::string_view key) const {
  auto it = Fields.find(key);
  // A found value is returned as a view into Fields, valid only while the document lives and that
  // entry is unchanged.
  return it == Fields.end() ? std::string_view() : std::string_view(it->second);
}

platform::Result<MarkdownDocument> ParseMarkdownDocumentText(std::string_view path,
                                                             std::string_view text) {
  MarkdownDocument doc;
  if (!text.starts_with(kOpening)) {
    doc.Body = platform::TrimSpace(text);
    return doc;
  }
  std::string_view rest = text.substr(kOpening.size());
  // For "---\nname: a\n---\nBody" the rest is "name: a\n---\nBody": the terminator is found at 7,
  // the header is "name: a", and the body starts at 7 + 5 = 12.
  size_t end = rest.find(kTerminator);
  if (end == std::string_view::npos) {
    return platform::Fail("project: markdown frontmatter missing terminator: " + std::string(path));
  }
  doc.Fields = parseFrontMatter(rest.substr(0, end));
  doc.Body = platform::TrimSpace(rest.substr(end + kTerminator.size()));
  return doc;
}

platform::Result<MarkdownDocument> ReadMarkdownDocument(std::string_view path) {
  // Agent, command and skill files come from the repository: a link to a
  // device or a pipe would read forever or block, and a huge file would fill
  // the memory, so only regular files of a bounded size are read.
  auto text = platform::ReadRegularFile(path, kMaxMarkdownDocumentBytes);
  if (!text) return platform::Fail(Error::Wrap("project: read markdown document failed: ", text.error()));
  return ParseMarkdownDocumentText(path, *text);
}

std::vector<std::string> ParseAllowedTools(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  std::vector<std::string> items;
  if (t.empty()) return items;
  // The outer pair has to go first, or its bracket would raise |depth| and hide every comma.
  // "[Bash(a, b), Read]" becomes "Bash(a, b), Read"; its first comma is at depth 1 and its second
  // at depth 0, so the items are "Bash(a, b)" and "Read".
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    t = platform::TrimSpaceView(t.substr(1, t.size() - 2));
  }
  std::string current;
  char32_t quote = 0;
  int depth = 0;
  auto finish = [&] {
    if (std::string item = cleanItem(current); !item.empty()) items.push_back(std::move(item));
    current.clear();
  };
  for (size_t i = 0; i < t.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(t, i, &size);
    i += size;
    if (quote != 0) {
      // Only the same quote character closes a quote; until then commas and brackets are plain
      // text. An unclosed quote makes the rest of the text one item.
      if (r == quote) quote = 0;
    } else if (r == '"' || r == '\'') {
      quote = r;
    } else if (r == '(' || r == '[' || r == '{') {
      ++depth;
    } else if (r == ')' || r == ']' || r == '}') {
      // A stray closing bracket must not take the depth below zero, since commas split only at
      // exactly 0.
      if (depth > 0) --depth;
    } else if (r == ',' && depth == 0) {
      finish();
      continue;
    }
    platform::AppendRune(current, r);
  }
  // The last item has no comma after it to finish it.
  finish();
  return items;
}

std::vector<std::string> ParseArgumentNames(std::string_view text) {
  std::vector<std::string> out;
  // "file, 2, mode" gives "file" and "mode".
  for (std::string& item : ParseAllowedTools(text)) {
    std::string name = platform::TrimSpace(item);
    if (name.empty() || allDigits(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<bool> ParseOptionalFrontmatterBool(std::string_view text) {
  std::string v = platform::ToLower(platform::TrimSpaceView(text));
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

int64_t ParsePositiveInt(std::string_view text) {
  platform::IntParse p = platform::ParseInt(platform::TrimSpaceView(text));
  return p.ok() && p.value > 0 ? p.value : 0;
}

std::string ParseAgentIsolation(std::string_view text) {
  return platform::TrimSpaceView(text) == "remote" ? "remote" : "";
}

std::string ParseAgentPermissionMode(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kModes = {
      "default", "acceptEdits", "bypassPermissions", "plan", "dontAsk", "auto", "bubble"};
  std::string_view t = platform::TrimSpaceView(text);
  for (std::string_view mode : kModes) {
    if (t == mode) return std::string(mode);
  }
  return "";
}

jsonvalue::Value ParseAgentEffort(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  if (t.empty()) return {};
  // Zero is a value here, not an absence: "0" gives the integer 0, while an unknown word gives an
  // absent value.
  if (platform::IntParse p = platform::ParseInt(t); p.ok()) return jsonvalue::Value::Int64(p.value);
  for (std::string_view level : {"low", "medium", "high", "max"}) {
    if (t == level) return jsonvalue::Value(level);
  }
  return {};
}

jsonvalue::List ParseAgentMCPServers(std::string_view text) {
  std::vector<std::string> items = ParseAllowedTools(text);
  if (items.empty()) return {};
  jsonvalue::List out = jsonvalue::List::New(items.size());
  for (std::string& item : items) out.Append(jsonvalue::Value(std::move(item)));
  return out;
}

}  // namespace quarn::workspace
