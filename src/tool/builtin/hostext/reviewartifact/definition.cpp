#include "tool/builtin/hostext/reviewartifact/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::reviewartifact {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "ReviewArtifact";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Present an artifact to the user for review.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "present an artifact for review");
  return d;
}

}  // namespace quarn::hostext::reviewartifact
