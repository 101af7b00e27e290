#include "tool/builtin/hostext/sleep/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::sleep {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Sleep";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Wait for a given time.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  return d;
}

}  // namespace quarn::hostext::sleep
