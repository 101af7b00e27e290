/*
 * Builds the entry under which the Edit tool is offered to a model: name, description, input
 * schema and permission flag. EditDefinition stores EditInputSchema as a function rather than
 * calling it, so the schema is built only when something invokes that member. The constant
 * description is copied into each definition, so callers share no mutable state. The texts and
 * property names must stay in step with run.cpp, which parses the input and enforces the limits
 * described here.
 */
#include "tool/builtin/file/edit/definition.h"

namespace quarn::fileedit {

namespace {

// The uniqueness rule told here is the one run() applies: two or more matches without replace_all
// are refused.
constexpr std::string_view kDescription =
    "Performs exact string replacements in files.\n\n"
    "Usage:\n"
    "- You must use your `Read` tool at least once in the conversation before editing. This tool will error if "
    "you attempt an edit without reading the file.\n"
    "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it "
    "appears AFTER the line number prefix. The line number prefix format is: line number + tab. Everything after "
    "that is the actual file content to match. Never include any part of the line number prefix in the "
    "old_string or new_string.\n"
    "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.\n"
    "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
    "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more "
    "surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.\n"
    "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you "
    "want to rename a variable for instance.";

}  // namespace

// These four names are exactly the keys parseEditInput accepts; it refuses an input with any other
// field, so a property added here needs a change there too.
tool::JSONSchema EditInputSchema() {
  tool::Props props;
  props.push_back({"file_path", tool::Prop{.Description = "The absolute path to the file to modify", .Type = "string"}});
  props.push_back({"old_string", tool::Prop{.Description = "The text to replace", .Type = "string"}});
  props.push_back({"new_string", tool::Prop{.Description = "The text to replace it with (must be different from "
                                                           "old_string)",
                                            .Type = "string"}});
  props.push_back({"replace_all", tool::Prop{.Description = "Replace all occurrences of old_string (default false)",
                                             .Default = false,
                                             .Type = "boolean"}});
  // replace_all is left out of the required names because the parser falls back to false without
  // it.
  return tool::ObjectSchemaWith(props, {"file_path", "old_string", "new_string"}, false);
}

tool::Definition EditDefinition() {
  tool::Definition d;
  d.Name = "Edit";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = EditInputSchema;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "modify file contents in place");
  return d;
}

}  // namespace quarn::fileedit
