/*
 * Describes the "Read" tool to its callers through a name, a help text, an input schema and hints;
 * it opens no file itself. ReadDefinition stores ReadInputSchema as a function, so the schema is
 * built when someone calls it.
 */
#include "tool/builtin/file/read/definition.h"

namespace quarn::fileread {

namespace {

// 2^53 - 1, the largest integer up to which a double holds every integer exactly. JSON readers
// often keep numbers as doubles, so it is the ceiling for offset and limit.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Adjacent literals join into one string, so only "\n" makes a line break and each piece needs its
// own space at the seam. The limit of 20 pages is stated here and again in the "pages" property;
// change both together.
constexpr std::string_view kDescription =
    "Reads a file from the local filesystem. You can access any file directly by using this tool.\n"
    "Assume this tool is able to read all files on the machine. If the User provides a path to a file assume "
    "that path is valid. It is okay to read a file that does not exist; an error will be returned.\n\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path\n"
    "- By default, it reads up to 2000 lines starting from the beginning of the file\n"
    "- You can optionally specify a line offset and limit (especially handy for long files), but it's "
    "recommended to read the whole file by not providing these parameters\n"
    "- Results are returned using cat -n format, with line numbers starting at 1\n\n"
    "- This tool allows reading images (eg PNG, JPG, etc). When reading an image file the contents are "
    "presented visually as image blocks. If you are asked to look at a screenshot, including a temporary file "
    "path, ALWAYS use this tool to view the file at the path.\n\n"
    "- This tool can read PDF files (.pdf). For large PDFs (more than 10 pages), you MUST provide the pages "
    "parameter to read specific page ranges (e.g., pages: \"1-5\"). Reading a large PDF without the pages "
    "parameter will fail. Maximum 20 pages per request.\n"
    "- This tool can read Jupyter notebooks (.ipynb files) and returns all cells with their outputs.\n"
    "- This tool can only read files, not directories. To read a directory, use an ls command via the Bash "
    "tool.\n"
    "- If you read a file that exists but has empty contents you will receive a system reminder warning in "
    "place of file contents.";

}  // namespace

tool::JSONSchema ReadInputSchema() {
  tool::Props props;
  props.push_back({"file_path", tool::Prop{.Description = "The absolute path to the file to read", .Type = "string"}});
  // The minimum is inclusive, so 0 is accepted here, whereas limit excludes 0 and starts at 1.
  props.push_back({"offset", tool::Prop{.Description = "The line number to start reading from. Only provide if "
                                                       "the file is too large to read at once",
                                        .Type = "integer",
                                        .Minimum = 0,
                                        .Maximum = static_cast<long long>(kMaxSafeInteger)}});
  props.push_back({"limit", tool::Prop{.Description = "The number of lines to read. Only provide if the file is "
                                                      "too large to read at once.",
                                       .Type = "integer",
                                       .ExclusiveMinimum = 0,
                                       .Maximum = static_cast<long long>(kMaxSafeInteger)}});
  // A string and not a number, because it takes a single page as well as a range.
  props.push_back({"pages", tool::Prop{.Description = "Page range for PDF files (e.g., \"1-5\", \"3\", \"10-20\"). "
                                                      "Only applicable to PDF files. Maximum 20 pages per request.",
                                       .Type = "string"}});
  // Only file_path is required; the other three may be left out.
  return tool::ObjectSchemaWith(props, {"file_path"}, false);
}

tool::Definition ReadDefinition() {
  tool::Definition d;
  d.Name = "Read";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = std::string(kDescription);
  d.ModelInputSchema = ReadInputSchema;
  d.ConcurrencySafe = true;
  // Independent of the read-only hint below: a tool that changes nothing still needs permission,
  // since it can reveal what a file holds.
  d.RequiresPermission = true;
  // A default Object is null, so a real one is created before the first Set.
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "read files, images, PDFs, notebooks");
  return d;
}

}  // namespace quarn::fileread
