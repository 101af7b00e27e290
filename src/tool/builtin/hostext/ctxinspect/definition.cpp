/*
 * Declares the CtxInspect tool for the model: its name, its prompt text, the input schema and the
 * annotations. Definition wraps InputSchema in a callable, so the schema is built when asked for,
 * not when the definition is made.
 */
#include "tool/builtin/hostext/ctxinspect/definition.h"

#include "tool/schema.h"

namespace quarn::hostext::ctxinspect {

namespace {

constexpr std::string_view kDescription =
    "Inspect the current conversation context: token usage, message count and a breakdown of what "
    "consumes context space. Use it to understand your context budget before deciding whether to snip "
    "old messages (Snip) or to change approach.";

}  // namespace

tool::JSONSchema InputSchema() {
  // No list of required fields is passed: "query" may be left out, and Run then reports an overall
  // summary.
  return tool::ObjectSchema({{"query", {.Description = "Optional focus for the context inspection.", .Type = "string"}}});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "CtxInspect";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 50000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "context inspect tokens usage messages window collapse");
  return d;
}

}  // namespace quarn::hostext::ctxinspect
