#include "tool/builtin/glob/definition.h"

#include "tool/schema.h"

namespace quarn::glob {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Glob";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Find files whose paths match a glob pattern.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "find files by name pattern");
  return d;
}

}  // namespace quarn::glob
