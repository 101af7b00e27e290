/*
 * Describes the DiscoverSkills tool to the model: a fixed description, a schema with a single
 * string and the flags of a read-only search. No handler is set here.
 */
#include "tool/builtin/discoverskills/definition.h"

#include "tool/schema.h"

namespace quarn::discoverskills {

namespace {

constexpr std::string_view kDescription =
    "Search the skills available to the Skill tool on this machine and return the best matches. Made for "
    "the headless runtime, it covers the local, project, user, built-in and MCP skill listings; use it to find "
    "a skill before invoking Skill by its name.";

}  // namespace

tool::JSONSchema InputSchema() {
  // The query is optional because an empty one has a meaning: the search then returns the first
  // skills in their order.
  return tool::ObjectSchema({{"query", tool::Prop{.Description = "Optional keywords describing the skill needed "
                                                                 "for the current task",
                                                  .Type = "string"}}});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "DiscoverSkills";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = InputSchema;
  // The tool only looks skills up and changes none, which also is what the read-only hint below
  // tells.
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationMaxResultSizeChars, 100000);
  d.Annotations.Set("quarn/searchHint", "discover locally available skills");
  return d;
}

}  // namespace quarn::discoverskills
