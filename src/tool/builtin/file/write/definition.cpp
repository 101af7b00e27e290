#include "tool/builtin/file/write/definition.h"

#include "tool/schema.h"

namespace quarn::filewrite {

tool::Definition WriteDefinition() {
  tool::Definition d;
  d.Name = "Write";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Write a file to the local filesystem.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "create or overwrite a file");
  return d;
}

}  // namespace quarn::filewrite
