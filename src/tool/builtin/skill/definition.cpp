#include "tool/builtin/skill/definition.h"

#include "tool/schema.h"

namespace quarn::skilltool {

tool::Definition ToolDefinition() {
  tool::Definition d;
  d.Name = "Skill";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Run a skill in the conversation.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 100000);
  d.Annotations.Set("quarn/searchHint", "run a skill");
  return d;
}

}  // namespace quarn::skilltool
