#include "tool/builtin/planmode/definition.h"

#include "tool/schema.h"

namespace quarn::planmode {

tool::Definition ExitDefinition() {
  tool::Definition d;
  d.Name = "ExitPlanMode";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Present the finished plan and leave plan mode.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "present the plan and leave plan mode");
  return d;
}

tool::Definition EnterDefinition() {
  tool::Definition d;
  d.Name = "EnterPlanMode";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Enter plan mode to explore and design before changing files.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "enter plan mode to design first");
  return d;
}

tool::Definition VerifyDefinition() {
  tool::Definition d;
  d.Name = "VerifyPlanExecution";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Record whether the approved plan was carried out.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "record that the plan was carried out");
  return d;
}

}  // namespace quarn::planmode
