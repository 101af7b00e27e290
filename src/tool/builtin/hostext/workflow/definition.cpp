/*
 * Builds the definition of the Workflow tool that the model sees. Definition returns a new object
 * on each call and stores InputSchema behind a callable, so the schema is built when asked for.
 * The work itself depends on a runner that the host supplies.
 */
#include "tool/builtin/hostext/workflow/definition.h"

namespace quarn::hostext::workflow {

namespace {

constexpr std::string_view kDescription =
    "Run a workflow task provided by the host. The runtime has no workflow infrastructure of its own: "
    "the host must supply a workflow runner in the tool configuration, or offer workflow execution "
    "through a bridged MCP server.\n\n"
    "Inputs:\n"
    "- name: the workflow name\n"
    "- description: the workflow description or prompt\n"
    "- steps: an optional list of workflow steps to track";

}  // namespace

tool::JSONSchema InputSchema() {
  // Just the name is required, though Run replaces a missing or blank one with "workflow". Steps
  // are described as objects with free properties; Run also takes plain texts and turns them into
  // step objects. A new property here must be added to the key check in run.cpp too, or calls that
  // use it are refused.
  return tool::ObjectSchema(
      {
          {"name", {.Description = "Workflow name.", .Type = "string"}},
          {"description", {.Description = "Workflow description or prompt.", .Type = "string"}},
          {"steps",
           {.Description = "Optional workflow steps.", .Type = "array",
            .Items = tool::Ref(tool::Prop{.Type = "object", .AdditionalProperties = true})}},
          {"summary", {.Description = "Optional workflow summary.", .Type = "string"}},
          {"metadata", {.Description = "Optional host metadata.", .Type = "object", .AdditionalProperties = true}},
      },
      {"name"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Workflow";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  // Tells the scheduler that this call may overlap others, so the host's runner can be entered by
  // several calls at once.
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "run a host workflow task");
  return d;
}

}  // namespace quarn::hostext::workflow
