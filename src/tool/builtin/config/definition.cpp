#include "tool/builtin/config/definition.h"

#include "tool/schema.h"

namespace quarn::configtool {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Config";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Read or change a setting of the session.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Deferred = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read or change settings");
  return d;
}

}  // namespace quarn::configtool
