#include "tool/builtin/bgtask/definition.h"

#include "tool/schema.h"

namespace quarn::bgtask {

tool::Definition OutputDefinition() {
  tool::Definition d;
  d.Name = "TaskOutput";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Read the output of a background task.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read output of a background task");
  return d;
}

tool::Definition StopDefinition() {
  tool::Definition d;
  d.Name = "TaskStop";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Stop a running background task.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "stop a running background task");
  return d;
}

}  // namespace quarn::bgtask
