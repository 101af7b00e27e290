#include "tool/builtin/web/fetch/definition.h"

#include "tool/schema.h"

namespace quarn::webfetch {

tool::Definition FetchDefinition() {
  tool::Definition d;
  d.Name = "WebFetch";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Fetch a URL and answer a prompt about its content.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "fetch and read a web page");
  return d;
}

}  // namespace quarn::webfetch
