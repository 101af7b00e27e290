#include "tool/builtin/hostext/remotetrigger/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::remotetrigger {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "RemoteTrigger";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Trigger an action on a remote system.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "trigger a remote action");
  return d;
}

}  // namespace quarn::hostext::remotetrigger
