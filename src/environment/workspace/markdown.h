#pragma once

// Markdown documents with a small front-matter header, as agent, command and
// skill files are written, and the parsers of their field values. The header
// is read line by line (key: value, and "- item" lines), not as YAML: every
// value stays text until a field parser converts it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::workspace {

// Front-matter fields; a key never written reads as "".
using FrontMatter = std::map<std::string, std::string, std::less<>>;

struct MarkdownDocument {
  std::string Body;  // after the front matter, trimmed
  FrontMatter Fields;

  // The value of |key|, "" when absent.
  std::string_view Field(std::string_view key) const;
};

// Reads the whole file; failures read "project: read markdown document
// failed: <cause>" (IsNotExist still sees a missing file). A path that names
// a device, pipe or socket is refused without being opened.
platform::Result<MarkdownDocument> ReadMarkdownDocument(std::string_view path);
// Front matter only when the text starts with "---\n"; an unterminated one
// fails with "project: markdown frontmatter missing terminator: <path>".
platform::Result<MarkdownDocument> ParseMarkdownDocumentText(std::string_view path,
                                                             std::string_view text);

// The general list parser: "[a, b]" or "a, b"; commas inside quotes or
// brackets do not split; items are trimmed and lose surrounding quotes.
std::vector<std::string> ParseAllowedTools(std::string_view text);
// List items without empty and all-digit ones.
std::vector<std::string> ParseArgumentNames(std::string_view text);
// "true" / "false" in any case; anything else is absent.
std::optional<bool> ParseOptionalFrontmatterBool(std::string_view text);
// A base-10 integer above zero, else 0.
int64_t ParsePositiveInt(std::string_view text);
// "remote" or "".
std::string ParseAgentIsolation(std::string_view text);
// One of the permission modes, spelled exactly, or "".
std::string ParseAgentPermissionMode(std::string_view text);
// An integer, or "low", "medium", "high", "max"; absent otherwise.
jsonvalue::Value ParseAgentEffort(std::string_view text);
// List items as JSON strings; null when there are none.
jsonvalue::List ParseAgentMCPServers(std::string_view text);

}  // namespace quarn::workspace
