/*
 * Describes the Grep tool to the model: prose, a schema with one required field, and flags and
 * annotations. Three small helpers make properties of the string, number and boolean types, and
 * the schema is a list of their results. No searching or checking of input happens here; the steps
 * declared in grep_internal.h take the options from there.
 */
#include "tool/builtin/grep/definition.h"

namespace quarn::grep {

namespace {

// Backslashes are doubled for C++ alone: the model reads \s+\d+ and \{ with a single one.
constexpr std::string_view kDescription =
    "Searches file contents with regular expressions, built on ripgrep.\n\n"
    "- Use this tool for every content search; do not run grep or rg through the shell tool, because this "
    "tool "
    "applies the session's permissions and access rules.\n"
    "- Full regular-expression syntax is supported, for example \"err(or)?\\s+\\d+\".\n"
    "- Narrow the files with the glob parameter (such as \"*.py\" or \"src/**/*.ts\") or the type parameter "
    "(such as \"go\" or \"rust\").\n"
    "- output_mode \"content\" prints the matching lines, \"files_with_matches\" only the paths of matching "
    "files (the default), \"count\" the number of matches per file.\n"
    "- Open-ended searches that need several rounds of searching belong to the Agent tool.\n"
    "- The pattern syntax is ripgrep's: escape literal braces (\\{ and \\}).\n"
    "- Patterns match within one line unless multiline is true.";

// Sets the description and type only; a property that needs more, such as the list of modes, is
// completed by its user.
tool::Prop text(std::string description) {
  return tool::Prop{.Description = std::move(description), .Type = "string"};
}
// In JSON Schema "number" admits fractions as well, while GrepOptions holds these values as
// int64_t.
tool::Prop number(std::string description) {
  return tool::Prop{.Description = std::move(description), .Type = "number"};
}
tool::Prop flag(std::string description) {
  return tool::Prop{.Description = std::move(description), .Type = "boolean"};
}

}  // namespace

// The defaults told to the model are plain prose and set nothing. They have to agree with
// GrepOptions and parseGrepInput: line numbers on, files_with_matches as the mode, and 250 entries
// when the caller's default limit is 0 or less. Changing one side alone would mislead the model.
tool::JSONSchema InputSchema() {
  tool::Prop mode = text(
      "What to print: \"content\" the matching lines (honours -A, -B, -C, context and -n), "
      "\"files_with_matches\" the paths of matching files, \"count\" the matches per file. head_limit and "
      "offset apply to all three. Default \"files_with_matches\".");
  // The same spellings as kModeContent, kModeFiles and kModeCount, repeated by hand, so a renamed
  // mode has to be changed in both places.
  mode.Enum = tool::Enum({"content", "files_with_matches", "count"});
  return tool::ObjectSchema(
      {
          {"pattern", text("The regular expression to search for in file contents")},
          {"path", text("File or directory to search in. Defaults to the current working directory.")},
          {"glob", text("Glob that selects the files to search, such as \"*.md\" or \"*.{c,h}\" (ripgrep's "
                        "--glob)")},
          {"output_mode", mode},
          {"-B", number("Lines to show before each match. Only in output_mode \"content\".")},
          {"-A", number("Lines to show after each match. Only in output_mode \"content\".")},
          {"-C", number("Alias for context.")},
          {"context", number("Lines to show before and after each match. Only in output_mode \"content\".")},
          {"-n", flag("Show line numbers. Only in output_mode \"content\". Defaults to true.")},
          {"-i", flag("Search without regard to letter case")},
          {"type",
           text("A ripgrep file type to search, such as js, py, rust, go or java; quicker than a glob for "
                "the standard types.")},
          {"head_limit",
           number("Keep only the first N entries (lines, paths or counts) in every mode. Defaults "
                  "to 250; 0 means no limit, which can flood the context, so use it sparingly.")},
          {"offset", number("Skip the first N entries before head_limit applies. Defaults to 0.")},
          {"multiline",
           flag("Multiline mode: . also matches line feeds and a pattern may span lines. Defaults "
                "to false.")},
      },
      {"pattern"});
}

// Each call returns its own object, so a caller may add a handler or change a field without
// touching another caller's copy.
tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Grep";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  // Assigned without a call: the definition holds the function, and the schema is built when that
  // is invoked.
  d.ModelInputSchema = InputSchema;
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "search file contents with regex (ripgrep)");
  // A fifth of the 100000 that the Glob and Write definitions set under this key.
  d.Annotations.Set("diredizar/maxResultSizeChars", 20000);
  return d;
}

}  // namespace quarn::grep
