#include "tool/builtin/askuserquestion/definition.h"

#include "tool/schema.h"

namespace quarn::askuserquestion {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "AskUserQuestion";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Ask the user questions with a choice of answers.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "ask the user multiple-choice questions");
  return d;
}

}  // namespace quarn::askuserquestion
