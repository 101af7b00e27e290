#include "tool/builtin/hostext/sendusermessage/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::sendusermessage {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendUserMessage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Send a message to the user.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a message to the user");
  return d;
}

}  // namespace quarn::hostext::sendusermessage
