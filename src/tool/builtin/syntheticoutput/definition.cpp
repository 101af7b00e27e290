/*
 * Builds the definition of the tool that takes the final answer as structured data, under two
 * names that share everything but the name. No input schema is set here; run.cpp checks answers
 * against the session's schema.
 */
#include "tool/builtin/syntheticoutput/definition.h"

#include "tool/schema.h"

namespace quarn::syntheticoutput {

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "StructuredOutput";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description =
      "Use this tool to return your final response in the requested structured format. You must call this "
      "tool exactly once at the end of your response to provide the structured output.";
  d.ConcurrencySafe = true;
  d.Hidden = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "return the final response as structured JSON");
  d.Annotations.Set("openWorldHint", false);
  return d;
}

// Starts from Definition(), so a change made there reaches this name too.
tool::Definition SyntheticAliasDefinition() {
  tool::Definition d = Definition();
  d.Name = "SyntheticOutput";
  return d;
}

}  // namespace quarn::syntheticoutput
