#include "tool/builtin/file/edit/definition.h"

#include "tool/schema.h"

namespace quarn::fileedit {

tool::Definition EditDefinition() {
  tool::Definition d;
  d.Name = "Edit";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Replace exact text in a file.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "replace text in a file");
  return d;
}

}  // namespace quarn::fileedit
