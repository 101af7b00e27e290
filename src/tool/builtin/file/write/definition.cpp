/*
 * Builds the static description of the Write tool: its name, the prose and the input schema the
 * model sees, and a few flags. Everything is put together afresh from constants, with no shared
 * state. The definition carries no handler; the run code beside it does the writing and checks the
 * input by itself.
 */
#include "tool/builtin/file/write/definition.h"

namespace quarn::filewrite {

namespace {

// The escaped bytes are the UTF-8 form of an em dash. The space after them ends the last hex
// escape, which would otherwise swallow any hex digit that followed.
constexpr std::string_view kDescription =
    "Writes a file to the local filesystem.\n\n"
    "Usage:\n"
    "- This tool will overwrite the existing file if there is one at the provided path.\n"
    "- If this is an existing file, you MUST use the Read tool first to read the file's contents. This tool will "
    "fail if you did not read the file first.\n"
    "- Prefer the Edit tool for modifying existing files \xe2\x80\x94 it only sends the diff. Only use this tool to "
    "create new files or for complete rewrites.\n"
    "- NEVER create documentation files (*.md) or README files unless explicitly requested by the User.\n"
    "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files unless asked.";

}  // namespace

tool::JSONSchema WriteInputSchema() {
  tool::Props props;
  props.push_back({"file_path", tool::Prop{.Description = "The absolute path to the file to write (must be "
                                                          "absolute, not relative)",
                                           .Type = "string"}});
  props.push_back({"content", tool::Prop{.Description = "The content to write to the file", .Type = "string"}});
  // Both names must stay in step with parseWriteInput, which refuses any other field and fails
  // when either one is missing.
  return tool::ObjectSchemaWith(props, {"file_path", "content"}, false);
}

tool::Definition WriteDefinition() {
  tool::Definition d;
  d.Name = "Write";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  // The function itself is stored, not its result, so no schema is built here.
  d.ModelInputSchema = WriteInputSchema;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "create or overwrite files");
  return d;
}

}  // namespace quarn::filewrite
