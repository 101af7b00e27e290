#include "tool/builtin/grep/definition.h"

#include "tool/schema.h"

namespace quarn::grep {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Grep";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Search file contents for a regular expression.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 20000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "search file contents with a pattern");
  return d;
}

}  // namespace quarn::grep
