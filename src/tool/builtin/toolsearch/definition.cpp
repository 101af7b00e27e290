#include "tool/builtin/toolsearch/definition.h"

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "tool/schema.h"

namespace quarn::toolsearch {

tool::Definition ToolDefinition() {
  tool::Definition d;
  d.Name = "ToolSearch";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Search for deferred tools and load their definitions.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 0);
  return d;
}

std::string ToolSearchHint(const jsonvalue::Object& annotations) {
  for (std::string_view key : {"quarn/searchHint", "diredizar/searchHint", "searchHint"}) {
    std::string hint = jsonvalue::TrimmedStringValue(annotations.Get(key));
    if (!hint.empty()) return hint;
  }
  return "";
}

bool Searchable(const Definition& entry) {
  return !platform::IsBlank(entry.Name) && !entry.Hidden;
}

std::string CatalogFingerprint(const std::vector<Definition>& entries) {
  std::string data;
  for (const auto& entry : entries) {
    if (!Searchable(entry)) continue;
    jsonvalue::Object o = jsonvalue::Object::New();
    if (!entry.Aliases.empty()) o.Set("aliases", jsonvalue::Value::StringListOf(entry.Aliases));
    if (entry.Deferred) o.Set("deferred", true);
    if (!entry.Description.empty()) o.Set("description", entry.Description);
    if (!entry.InputSchema.empty()) o.Set("input_schema", entry.InputSchema);
    if (entry.IsMCP) o.Set("is_mcp", true);
    o.Set("name", entry.Name);
    if (std::string hint = ToolSearchHint(entry.Annotations); !hint.empty()) o.Set("search_hint", hint);
    if (!entry.Source.empty()) o.Set("source", entry.Source);
    auto encoded = jsonvalue::Encode(jsonvalue::Value(o));
    if (encoded) data += *encoded;
    data.push_back('\0');
  }
  return platform::SHA256Hex(data);
}

}  // namespace quarn::toolsearch
