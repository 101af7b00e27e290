#include "tool/builtin/viewimage/definition.h"

#include "tool/schema.h"

namespace quarn::viewimage {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "ViewImage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Show an image file to the model.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.IsRead = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "look at an image file");
  return d;
}

}  // namespace quarn::viewimage
