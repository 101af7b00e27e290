#include "tool/builtin/mcpresult/definition.h"

#include "tool/schema.h"

namespace quarn::mcpresult {

namespace {

tool::NamedProp readResultProp(std::string name, std::string type, std::string description) {
  tool::Prop p;
  p.Type = std::move(type);
  p.Description = std::move(description);
  return tool::NamedProp{std::move(name), std::move(p)};
}

}  // namespace

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "read_result";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description =
      "Read a stored result of an MCP tool call page by page: pass the result_ref of its notice, for JSON an "
      "RFC 6901 selector and a limit, and the next_cursor of a page to continue.";
  d.ModelInputSchema = [] {
    return tool::ObjectSchema(
        {
            readResultProp("result_ref", "string", "The reference of the stored result (mcp_result_...)"),
            readResultProp("selector", "string", "An RFC 6901 JSON Pointer into a JSON result, such as /items/0"),
            readResultProp("cursor", "string", "The next_cursor of the previous page"),
            readResultProp("limit", "integer", "Characters, items or members per page"),
        },
        {"result_ref"});
  };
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
