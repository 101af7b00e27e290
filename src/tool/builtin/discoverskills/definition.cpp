#include "tool/builtin/discoverskills/definition.h"

#include "tool/schema.h"

namespace quarn::discoverskills {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "DiscoverSkills";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Find skills that fit the task at hand.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 100000);
  d.Annotations.Set("quarn/searchHint", "find skills that fit a task");
  return d;
}

}  // namespace quarn::discoverskills
