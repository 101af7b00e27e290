#include "tool/builtin/askuserquestion/definition.h"

#include "tool/schema.h"

namespace quarn::askuserquestion {

namespace {

constexpr std::string_view kDescription =
    "Use this tool when you need to ask the user questions during execution. It lets you:\n"
    "1. Gather user preferences or requirements\n"
    "2. Clarify ambiguous instructions\n"
    "3. Get decisions on implementation choices as you work\n"
    "4. Offer choices to the user about which direction to take\n\n"
    "Usage notes:\n"
    "- Users will always be able to select \"Other\" and type a custom answer\n"
    "- Use multiSelect: true to allow more than one answer to be selected for a question\n"
    "- If you recommend a specific option, make it the first option in the list and add "
    "\"(Recommended)\" at the end of its label\n\n"
    "Plan mode note: in plan mode, use this tool to clarify requirements or to choose between "
    "approaches BEFORE your plan is final. Do NOT use it to ask whether your plan is ready or whether "
    "you should proceed: that is what ExitPlanMode is for. Do not refer to \"the plan\" in your "
    "questions (for example \"Does the plan look good?\"), because the user cannot see the plan "
    "until you call ExitPlanMode.\n";

tool::Prop optionProp() {
  tool::Prop option;
  option.Type = "object";
  option.Properties = {
      {"label",
       {.Description = "The display text for this option that the user will see and select. Keep it concise "
                       "(1-5 words) and clearly descriptive of the choice.",
        .Type = "string"}},
      {"description",
       {.Description = "Explanation of what this option means or what will happen if chosen. Useful for "
                       "giving context about trade-offs or implications.",
        .Type = "string"}},
      {"preview",
       {.Description = "Optional preview content shown when this option is focused: mockups, code "
                       "snippets or visual comparisons that help the user compare options, in the format "
                       "that the tool description names.",
        .Type = "string"}},
  };
  option.Required = {"label", "description"};
  option.AdditionalProperties = false;
  return option;
}

tool::Prop questionProp() {
  tool::Prop question;
  question.Type = "object";
  question.Properties = {
      {"question",
       {.Description = "The complete question to ask the user. It should be clear and specific and end with "
                       "a question mark. Example: \"Which library should we use for date formatting?\" If "
                       "multiSelect is true, phrase it accordingly, e.g. \"Which features do you want to "
                       "enable?\"",
        .Type = "string"}},
      {"header",
       {.Description = "Very short label displayed as a chip or tag (max 12 chars). Examples: \"Auth method\", "
                       "\"Library\", \"Approach\".",
        .Type = "string"}},
      {"options",
       {.Description = "The available choices for this question. Must have 2-4 options. Each option should be "
                       "a distinct, mutually exclusive choice (unless multiSelect is enabled). There should "
                       "be no 'Other' option: it is provided automatically.",
        .Type = "array",
        .MinItems = 2,
        .MaxItems = 4,
        .Items = tool::Ref(optionProp())}},
      {"multiSelect",
       {.Description = "Set to true to allow the user to select multiple options instead of just one. Use it "
                       "when choices are not mutually exclusive.",
        .Default = false,
        .Type = "boolean"}},
  };
  question.Required = {"question", "header", "options", "multiSelect"};
  question.AdditionalProperties = false;
  return question;
}

tool::Prop annotationProp() {
  tool::Prop annotation;
  annotation.Type = "object";
  annotation.Properties = {
      {"preview", {.Description = "The preview content of the selected option, if the question used previews.",
                   .Type = "string"}},
      {"notes", {.Description = "Free-text notes the user added to their selection.", .Type = "string"}},
  };
  annotation.AdditionalProperties = false;
  return annotation;
}

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchemaWith(
      {
          {"questions",
           {.Description = "Questions to ask the user (1-4 questions)",
            .Type = "array",
            .MinItems = 1,
            .MaxItems = 4,
            .Items = tool::Ref(questionProp())}},
          {"answers",
           {.Description = "User answers collected by the permission component",
            .Type = "object",
            .PropertyNames = tool::Ref({.Type = "string"}),
            .AdditionalProperties = tool::Ref({.Type = "string"})}},
          {"annotations",
           {.Description = "Optional per-question annotations from the user (e.g. notes on preview "
                           "selections), keyed by question text.",
            .Type = "object",
            .PropertyNames = tool::Ref({.Type = "string"}),
            .AdditionalProperties = tool::Ref(annotationProp())}},
          {"metadata",
           {.Description = "Optional metadata for tracking and analytics purposes. Not displayed to the user.",
            .Type = "object",
            .Properties = {{"source",
                            {.Description = "Optional identifier for the source of this question (e.g. "
                                            "\"remember\" for the /remember command).",
                             .Type = "string"}}},
            .AdditionalProperties = false}},
      },
      {"questions"}, false);
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "AskUserQuestion";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = InputSchema;
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "prompt the user with a multiple-choice question");
  return d;
}

}  // namespace quarn::askuserquestion
