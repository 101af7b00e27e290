/*
 * Describes the Glob tool to the model: the prose, a schema of two string fields, and the flags
 * and annotations that go with them. It only assembles constants and runs no search. The schema
 * function is handed over uncalled, as part of the definition.
 */
#include "tool/builtin/glob/definition.h"

namespace quarn::glob {

namespace {

constexpr std::string_view kDescription =
    "Finds files by name pattern, quickly, in a codebase of any size.\n"
    "- Takes glob patterns such as \"**/*.js\" or \"src/**/*.ts\".\n"
    "- Returns the matching file paths sorted by modification time.\n"
    "- Use it to find files by their names.\n"
    "- Open-ended searches that need several rounds of globbing and grepping belong to the Agent tool.";

}  // namespace

// parseGlobInput accepts exactly these two keys, so a field added here is refused until the parser
// knows it too. A blank "path" passes the parser and counts as left out.
tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"pattern", tool::Prop{.Description = "The glob pattern to match files against", .Type = "string"}},
          {"path", tool::Prop{.Description = "The directory to search in. Without it the current working "
                                             "directory is used. Leave the field out for the default; do not "
                                             "send \"undefined\" or \"null\". A given path must be a valid "
                                             "directory.",
                              .Type = "string"}},
      },
      {"pattern"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Glob";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = InputSchema;
  // The tool only lists files and changes none, which is what this flag and the read-only hint
  // below rest on.
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "find files by name pattern or wildcard");
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  return d;
}

}  // namespace quarn::glob
