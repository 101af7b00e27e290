/*
 * Describes the search tool to the model and decides which catalog entries can be searched, which
 * of them are deferred, and how a catalog is fingerprinted. SearchableTools filters the raw
 * entries first; CatalogFingerprint runs on its output and asks IsDeferredTool and ToolSearchHint
 * for the derived values it hashes. The same three helpers feed the index built in index.cpp, so a
 * change to their rules alters both search results and fingerprints. All functions work on their
 * arguments alone and share only constants.
 */
#include "tool/builtin/toolsearch/definition.h"

#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::toolsearch {

namespace {

// The query forms promised here are parsed by parseToolSelection and parseQueryTerms in index.cpp,
// so wording and parsers have to change together.
constexpr std::string_view kDescription =
    "Fetches full schema definitions for deferred tools so they can be called.\n\n"
    "Deferred tools appear by name in <available-deferred-tools> messages. Until fetched, only the "
    "name is known: there is no parameter schema, so the tool cannot be invoked. This tool takes a "
    "query, matches it against the deferred tool list, and returns the matched tools' complete "
    "JSONSchema definitions inside a <functions> block, one <function>{\"description\": \"...\", "
    "\"name\": \"...\", \"parameters\": {...}}</function> line per tool, in the same encoding as the "
    "tool list at the top of this prompt. Once a tool's schema appears in that result, it is callable "
    "exactly like any tool defined at the top of this prompt.\n\n"
    "Query forms:\n"
    "- \"select:Read,Edit,Grep\" — fetch these exact tools by name\n"
    "- \"notebook jupyter\" — keyword search, up to max_results best matches\n"
    "- \"+slack send\" — require \"slack\" in the name or description, rank by the remaining terms";

constexpr std::string_view kQueryDescription =
    "Query to find deferred tools. Use \"select:<tool_name>\" for direct selection, or keywords to search.";
constexpr std::string_view kMaxResultsDescription = "Maximum number of results to return (default: 5)";
// The description above states this number as text, so both have to be changed at once.
constexpr int kDefaultMaxResults = 5;

// Accepts a boolean or a yes-like string: " Yes " is trimmed and lowered to "yes" and counts as
// true. A missing value, another string or another type, such as the number 1, counts as false.
bool truthyAnnotation(const jsonvalue::Value* v) {
  if (v == nullptr) return false;
  if (v->IsBool()) return v->AsBool();
  if (!v->IsString()) return false;
  const std::string text = platform::ToLower(platform::TrimSpaceView(v->AsString()));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"query", {.Description = std::string(kQueryDescription), .Type = "string"}},
          {"max_results",
           {.Description = std::string(kMaxResultsDescription), .Default = kDefaultMaxResults, .Type = "number"}},
      },
      {"query", "max_results"});
}

tool::Definition ToolDefinition() {
  tool::Definition d;
  d.Name = std::string(kToolName);
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  // Its results are never moved into a result file: the model must read the
  // loaded names in place.
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 0);
  return d;
}

std::string ToolSearchHint(const jsonvalue::Object& annotations) {
  // A blank hint does not end the search: with "quarn/searchHint" set to spaces and "searchHint"
  // set to "notebook", the result is "notebook".
  for (std::string_view key : {"quarn/searchHint", "diredizar/searchHint", "searchHint"}) {
    std::string hint = jsonvalue::TrimmedStringValue(annotations.Get(key));
    if (!hint.empty()) return hint;
  }
  return "";
}

bool IsDeferredTool(const Definition& entry) {
  // This check has to come first, because it is the only way for an MCP tool to stay loaded; the
  // next line defers every other one.
  if (truthyAnnotation(entry.Annotations.Find(tool::kAnnotationAlwaysLoad))) return false;
  if (entry.IsMCP) return true;
  if (platform::TrimSpaceView(entry.Name) == kToolName) return false;
  return entry.Deferred;
}

std::vector<Definition> SearchableTools(const std::vector<Definition>& entries) {
  std::vector<Definition> out;
  std::set<std::string, std::less<>> seen;
  for (const Definition& entry : entries) {
    std::string name = platform::TrimSpace(entry.Name);
    // Hidden entries are skipped before their name is recorded, so a hidden entry does not shut
    // out a later visible one of the same name.
    if (name.empty() || entry.Hidden || name == kToolName) continue;
    // The comparison is case-sensitive, so "Read" and "read" both pass here; NewSnapshot later
    // folds case and indexes only the first.
    if (!seen.insert(name).second) continue;
    Definition kept = entry;
    kept.Name = std::move(name);
    out.push_back(std::move(kept));
  }
  return out;
}

std::string CatalogFingerprint(const std::vector<Definition>& entries) {
  platform::SHA256Hasher hasher;
  for (const Definition& entry : SearchableTools(entries)) {
    // Keys are kept in ascending byte order, the order the digest names them.
    jsonvalue::Object o = jsonvalue::Object::New();
    if (!entry.Aliases.empty()) o.Set("aliases", jsonvalue::Value::StringListOf(entry.Aliases));
    // Hashes the outcome of the rule, not the raw flag, so adding an always-load annotation to a
    // deferred tool changes the fingerprint.
    if (IsDeferredTool(entry)) o.Set("deferred", true);
    if (!entry.Description.empty()) o.Set("description", entry.Description);
    if (!entry.InputSchema.empty()) o.Set("input_schema", entry.InputSchema);
    if (entry.IsMCP) o.Set("is_mcp", true);
    o.Set("name", entry.Name);
    if (std::string hint = ToolSearchHint(entry.Annotations); !hint.empty()) o.Set("search_hint", hint);
    if (!entry.Source.empty()) o.Set("source", entry.Source);
    if (auto encoded = jsonvalue::Encode(jsonvalue::Value(o))) hasher.Update(*encoded);
    // Marks the end of each entry in the digest. The explicit length is needed because a
    // string_view made from the bare literal would stop at the zero byte and be empty.
    hasher.Update(std::string_view("\0", 1));
  }
  const auto digest = hasher.Final();
  return platform::HexEncode(std::span<const uint8_t>(digest));
}

}  // namespace quarn::toolsearch
