#pragma once

// The pieces of tool search that its tests read directly.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <cstdint>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/builtin/toolsearch/index.h"

namespace quarn::toolsearch {

// At most this many bytes of a tool's schema become search text: a schema
// is outside input (MCP servers), and its search text is only a help.
inline constexpr size_t kMaxSchemaSearchTextBytes = 32768;

// Whether |c| belongs to the Han, Hangul, Hiragana or Katakana script.
bool isCJK(char32_t c);

// The search terms of a text: words split at case changes and separators,
// lower-cased; runs of CJK characters as each character, each adjacent pair
// and (above two) the whole run.
std::vector<std::string> tokenize(std::string_view text);

// The strings of a schema joined with single spaces: object keys in
// ascending byte order, each followed by its value's strings; array
// elements in order. Walked without recursion and cut at
// kMaxSchemaSearchTextBytes.
std::string schemaSearchText(const jsonvalue::Object& schema);

struct QueryTerms {
  std::vector<std::string> Scoring;
  std::vector<std::string> Required;
};
// White-space separated fields; a field "+word" is required.
QueryTerms parseQueryTerms(std::string_view query);

// The names of a "select:a,b" query; nullopt when it is no selection.
std::optional<std::vector<std::string>> parseToolSelection(std::string_view query);

// Trimmed, then lower-cased.
std::string normalizeLookup(std::string_view text);

// Lower case by the full Unicode mapping.
std::string lowerFull(std::string_view text);

struct ToolSearchInput {
  std::string Query;
  int64_t MaxResults = 5;
};
// The checked input of one call, or the message of its first fault.
std::variant<ToolSearchInput, std::string> parseToolSearchInput(const jsonvalue::Object& input);

// The bytes one tool's schema adds to a model request.
int64_t promotionSchemaBytes(const Definition& entry);

struct SchemaPromotionPlan {
  std::vector<Definition> Promoted;
  int64_t Bytes = 0;
  bool Truncated = false;
};
// The first candidate always; later ones while the running total stays
// within |budget|.
SchemaPromotionPlan planSchemaPromotion(const std::vector<Definition>& candidates, int64_t budget);

// The text that names the tools the next model request loads.
std::string promotedToolSearchText(const std::vector<std::string>& names);

}  // namespace quarn::toolsearch
