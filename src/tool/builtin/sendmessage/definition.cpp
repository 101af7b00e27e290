#include "tool/builtin/sendmessage/definition.h"

#include "tool/schema.h"

namespace quarn::sendmessage {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendMessage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Send a message to another agent.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send a message to another agent");
  return d;
}

}  // namespace quarn::sendmessage
