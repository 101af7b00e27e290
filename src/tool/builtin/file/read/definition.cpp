#include "tool/builtin/file/read/definition.h"

#include "tool/schema.h"

namespace quarn::fileread {

tool::Definition ReadDefinition() {
  tool::Definition d;
  d.Name = "Read";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Read a file from the local filesystem.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read a file from disk");
  return d;
}

}  // namespace quarn::fileread
