/*
 * Builds the definition of the read_result tool, which pages through a large stored MCP result.
 * The schema and the description together lay down the paging protocol: the model sends a
 * reference, may narrow it with a selector, and passes back the cursor from the previous page.
 * Definition returns a new object on each call, with InputSchema wrapped in a callable.
 */
#include "tool/builtin/mcpresult/definition.h"

namespace quarn::mcpresult {

namespace {

// The schema has one limit field for two kinds of page, so it carries the larger bound, that of
// text. The bound of 200 items for arrays and objects is stated in the field's description alone;
// a limit of 500 satisfies the schema in both cases.
constexpr int kMaxLimit = 12000;

constexpr std::string_view kDescription =
    "Read a large MCP tool result that the host keeps, by its opaque result_ref. Use selector, an RFC 6901 "
    "JSON Pointer, for targeted access into a JSON result. limit bounds one page; pass the returned "
    "next_cursor back unchanged to continue. References are bound to the current owner, session and "
    "project and expire by themselves. Never try to derive or read the backing file path with shell tools.";

}  // namespace

tool::JSONSchema InputSchema() {
  // Just the reference is required: without a cursor or selector the call addresses the root value
  // from its start.
  return tool::ObjectSchema(
      {
          {"result_ref",
           {.Description = "Opaque result reference returned by a large MCP tool result.", .Type = "string",
            .MinLength = 1}},
          {"selector",
           {.Description = "Optional RFC 6901 JSON Pointer into a JSON result, such as /items or /items/0/name; "
                           "leave it out for the root value.",
            .Type = "string"}},
          {"cursor",
           {.Description = "The opaque next_cursor of the previous page; use it with the same result_ref and "
                           "selector.",
            .Type = "string"}},
          {"limit",
           {.Description = "The largest page size: 1 to 200 items for JSON arrays and objects, 1 to 12000 "
                           "Unicode characters for text.",
            .Type = "integer", .Minimum = 1, .Maximum = kMaxLimit}},
      },
      {"result_ref"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "read_result";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.IsRead = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  // Reading a page changes nothing, so a repeated call with the same arguments has no further
  // effect.
  d.Annotations.Set("idempotentHint", true);
  d.Annotations.Set("openWorldHint", false);
  d.Annotations.Set(tool::kAnnotationAlwaysLoad, true);
  return d;
}

}  // namespace quarn::mcpresult
