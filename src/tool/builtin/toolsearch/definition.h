#pragma once

// The tool's row of the built-in table and the catalog entries that tool
// search reads.

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::toolsearch {

inline constexpr std::string_view kToolName = "ToolSearch";

// The `ToolSearch` tool, without a handler: a fresh definition on every call.
tool::Definition ToolDefinition();
// Its input schema: "query" and "max_results", both required, nothing else.
tool::JSONSchema InputSchema();

// One tool as tool search sees it.
struct Definition {
  jsonvalue::Object Annotations;
  std::vector<std::string> Aliases;
  bool Deferred = false;
  std::string Description;
  bool Hidden = false;
  jsonvalue::Object InputSchema;
  bool IsMCP = false;
  std::string Name;
  std::string Source;
};

// The first of "quarn/searchHint", "diredizar/searchHint" and "searchHint"
// whose text is not blank, trimmed; "" when none.
std::string ToolSearchHint(const jsonvalue::Object& annotations);

// Whether the entry's schema is withheld until it is searched for:
// "diredizar/alwaysLoad" keeps it loaded, every MCP tool is deferred, the
// search tool never is, and otherwise its own flag decides.
bool IsDeferredTool(const Definition& entry);

// The entries that take part in the index, in order: names trimmed, blank,
// hidden and "ToolSearch" entries dropped, the first of each name kept.
std::vector<Definition> SearchableTools(const std::vector<Definition>& entries);

// Lower-case hexadecimal SHA-256 over the searchable entries in order, each
// written as a JSON object of every field that indexing and the deferred
// rule read (empty ones left out, "name" always), followed by one zero byte.
// Equal catalogs give equal fingerprints.
std::string CatalogFingerprint(const std::vector<Definition>& entries);

}  // namespace quarn::toolsearch
