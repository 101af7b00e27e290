#include "tool/builtin/hostext/pushnotification/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::pushnotification {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "PushNotification";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Send a push notification to the user.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 1000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a push notification to the user");
  return d;
}

}  // namespace quarn::hostext::pushnotification
