#include "tool/builtin/hostext/monitor/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::monitor {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Monitor";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Start a background command whose output can be watched.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 10000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "watch a command in the background");
  return d;
}

}  // namespace quarn::hostext::monitor
