#include "tool/builtin/mcpresult/definition.h"

#include "tool/schema.h"

namespace quarn::mcpresult {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "read_result";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = "Read a stored result of an MCP tool call.";
  d.ModelInputSchema = [] { return tool::ObjectSchema({}); };
  d.ConcurrencySafe = true;
  d.IsRead = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("idempotentHint", true);
  d.Annotations.Set("openWorldHint", false);
  d.Annotations.Set(tool::kAnnotationAlwaysLoad, true);
  return d;
}

}  // namespace quarn::mcpresult
