#include "tool/builtin/hostext/senduserfile/definition.h"

namespace quarn::hostext::senduserfile {

namespace {

constexpr std::string_view kDescription =
    "Send a file to the user's device. Use it in assistant mode when the user asks for a file or a file "
    "is relevant to the conversation.\n\n"
    "Guidelines:\n"
    "- Use absolute paths.\n"
    "- The file must exist and be readable.\n"
    "- Large files may take time to transfer.";

}  // namespace

tool::JSONSchema InputSchema() {
  return tool::ObjectSchema(
      {
          {"file_path", {.Description = "Absolute or working-directory-relative file path.", .Type = "string"}},
          {"description", {.Description = "Optional description of the file.", .Type = "string"}},
      },
      {"file_path"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "SendUserFile";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = [] { return InputSchema(); };
  d.ConcurrencySafe = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 5000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "send file to user mobile device upload share");
  return d;
}

}  // namespace quarn::hostext::senduserfile
