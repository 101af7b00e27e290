#include "tool/builtin/web/search/definition.h"

#include "tool/schema.h"

namespace quarn::websearch {

tool::Definition SearchDefinition() {
  tool::Definition d;
  d.Name = "WebSearch";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Search the web and return result links.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "search the web");
  return d;
}

}  // namespace quarn::websearch
