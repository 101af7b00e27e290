#include "tool/builtin/hostext/reviewartifact/definition.h"

namespace quarn::hostext::reviewartifact {

namespace {

constexpr std::string_view kDescription =
    "Present a review of a code snippet, document or other artifact with inline annotations and "
    "feedback. Each annotation can target a line and carry a severity.";

}  // namespace

tool::JSONSchema InputSchema() {
  tool::Prop annotation{
      .Type = "object",
      .Properties =
          {
              {"line", {.Description = "Optional line number targeted by the annotation.", .Type = "number", .Minimum = 1}},
              {"message", {.Description = "Feedback for the targeted artifact line.", .Type = "string"}},
              {"severity",
               {.Description = "Feedback severity.", .Type = "string",
                .Enum = tool::Enum({"info", "warning", "error", "suggestion"})}},
          },
      .Required = {"message"},
      .AdditionalProperties = true,
  };
  return tool::ObjectSchema(
      {
          {"artifact", {.Description = "Artifact content to review.", .Type = "string"}},
          {"annotations", {.Description = "Inline feedback annotations.", .Type = "array", .Items = tool::Ref(annotation)}},
          {"title", {.Description = "Optional review title.", .Type = "string"}},
          {"summary", {.Description = "Optional overall review summary.", .Type = "string"}},
      },
      {"artifact", "annotations"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "ReviewArtifact";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "review code or documents with inline annotations");
  return d;
}

}  // namespace quarn::hostext::reviewartifact
