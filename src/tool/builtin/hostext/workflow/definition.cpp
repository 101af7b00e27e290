#include "tool/builtin/hostext/workflow/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::workflow {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Workflow";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Run a host workflow as a task.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "run a workflow");
  return d;
}

}  // namespace quarn::hostext::workflow
