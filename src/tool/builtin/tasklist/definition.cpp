#include "tool/builtin/tasklist/definition.h"

#include "tool/schema.h"

namespace quarn::tasklist {

tool::Definition CreateDefinition() {
  tool::Definition d;
  d.Name = "TaskCreate";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Create a task in the session's task list.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "create a task in the task list");
  return d;
}

tool::Definition GetDefinition() {
  tool::Definition d;
  d.Name = "TaskGet";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Read one task of the session's task list.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read one task of the task list");
  return d;
}

tool::Definition UpdateDefinition() {
  tool::Definition d;
  d.Name = "TaskUpdate";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Update a task in the session's task list.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "update a task in the task list");
  return d;
}

tool::Definition ListDefinition() {
  tool::Definition d;
  d.Name = "TaskList";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "List the tasks of the session's task list.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "list the tasks of the task list");
  return d;
}

}  // namespace quarn::tasklist
