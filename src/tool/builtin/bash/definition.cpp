#include "tool/builtin/bash/definition.h"

#include "tool/schema.h"

namespace quarn::bash {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Bash";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Run a shell command in the session's working directory.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.CancelSiblingsOnError = true;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 30000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "run shell commands");
  return d;
}

}  // namespace quarn::bash
