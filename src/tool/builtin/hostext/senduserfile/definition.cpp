#include "tool/builtin/hostext/senduserfile/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::senduserfile {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendUserFile";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Send a file to the user.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 5000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a file to the user");
  return d;
}

}  // namespace quarn::hostext::senduserfile
