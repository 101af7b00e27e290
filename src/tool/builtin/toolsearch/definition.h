#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::toolsearch {

// The `ToolSearch` tool, without a handler.
tool::Definition ToolDefinition();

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

// Whether the entry takes part in the index: a non-blank name, not hidden.
bool Searchable(const Definition& entry);

// Lower-case hexadecimal SHA-256 over the searchable entries in order, each
// written as a JSON object of its non-empty fields ("name" always) followed
// by one zero byte. Equal catalogs give equal fingerprints.
std::string CatalogFingerprint(const std::vector<Definition>& entries);

}  // namespace quarn::toolsearch
