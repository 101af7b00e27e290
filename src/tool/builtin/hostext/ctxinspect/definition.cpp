#include "tool/builtin/hostext/ctxinspect/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::ctxinspect {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "CtxInspect";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Report how the conversation uses the context window.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 50000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "inspect context window usage");
  return d;
}

}  // namespace quarn::hostext::ctxinspect
