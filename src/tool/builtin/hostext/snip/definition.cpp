#include "tool/builtin/hostext/snip/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::snip {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Snip";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Remove earlier parts of the conversation that are no longer needed.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 5000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "trim earlier conversation content");
  return d;
}

}  // namespace quarn::hostext::snip
