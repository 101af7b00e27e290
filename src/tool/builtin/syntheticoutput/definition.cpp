#include "tool/builtin/syntheticoutput/definition.h"

#include "tool/schema.h"

namespace quarn::syntheticoutput {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "StructuredOutput";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Return the final answer as structured output matching the session's schema.";
  d.ConcurrencySafe = true;
  d.Hidden = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "return the final structured output");
  d.Annotations.Set("openWorldHint", false);
  return d;
}

tool::Definition SyntheticAliasDefinition() {
  tool::Definition d = Definition();
  d.Name = "SyntheticOutput";
  return d;
}

}  // namespace quarn::syntheticoutput
