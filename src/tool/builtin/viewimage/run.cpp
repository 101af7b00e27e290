/*
 * Checks the input of a ViewImage call, passes the image source and question to the vision runtime
 * and wraps its answer in one text block.
 */
#include "tool/builtin/viewimage/run.h"

#include "environment/media/vision.h"
#include "platform/text/text.h"
#include "tool/input.h"

namespace quarn::viewimage {

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::shared_ptr<vision::Runtime>& vision,
                                   const std::string& workingDirectory, const tool::Request& request) {
  const std::string source = tool::StringInput(request.Input, "source").value_or("");
  // Tested before the runtime, so a blank source is reported as such even when no vision model is
  // configured.
  if (platform::IsBlank(source)) return tool::ErrorResult("source is required");
  const std::string question = tool::StringInput(request.Input, "question").value_or("");
  if (!vision) return tool::ErrorResult("ViewImage is not configured");
  auto analysis = vision->AnalyzeSource(ctx, workingDirectory, source, question);
  // The failure goes back as an ordinary result holding the message, not as the error side of
  // platform::Result.
  if (!analysis) return tool::ErrorResult("Unable to view image: " + analysis.error().message());
  tool::Result r;
  protocol::ResultContentBlock block;
  block.Type = "text";
  block.Text = std::move(*analysis);
  r.Content.push_back(std::move(block));
  r.Metadata = jsonvalue::Object{{"route", "auxiliary"}};
  r.StructuredOutput = jsonvalue::Object{{"route", "auxiliary"}};
  return r;
}

}  // namespace quarn::viewimage
