#include "tool/builtin/todowrite/definition.h"

#include "tool/schema.h"

namespace quarn::todowrite {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "TodoWrite";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Create and update the session's todo list.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "keep a todo list for the session");
  return d;
}

}  // namespace quarn::todowrite
