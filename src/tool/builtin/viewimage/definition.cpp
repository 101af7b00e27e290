/*
 * Declares the ViewImage tool: the text the model reads, the input it may send and the flags that
 * govern a call. Definition hands over InputSchema as a function, so the schema is built when that
 * function is called and not when the definition is made.
 */
#include "tool/builtin/viewimage/definition.h"

namespace quarn::viewimage {

tool::JSONSchema InputSchema() {
  tool::Props props;
  props.push_back({"source", tool::Prop{.Description = "Image attachment reference, absolute or workspace-relative "
                                                       "image path, http(s) image URL, file URL, or data URL",
                                        .Type = "string"}});
  props.push_back({"question", tool::Prop{.Description = "Optional question about the image", .Type = "string"}});
  // Only "source" is required, and Run accepts a call without a question.
  return tool::ObjectSchemaWith(props, {"source"}, false);
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "ViewImage";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description =
      "Analyze an image with the configured auxiliary vision model.\n\n"
      "Use this when image content is not directly visible to you, or when you need visual details from a local "
      "image path, a public image URL, a data URL, a browser screenshot file or an image attachment reference. "
      "The result is a textual analysis for you to use.";
  d.ModelInputSchema = InputSchema;
  d.ConcurrencySafe = true;
  // Permission is required although the tool is marked as a read.
  d.RequiresPermission = true;
  d.IsRead = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set(tool::kAnnotationSearchHint, "view inspect analyze local or remote image screenshot");
  return d;
}

}  // namespace quarn::viewimage
