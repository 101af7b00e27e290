#include "tool/builtin/file/env.h"

namespace quarn::file {

namespace {

// The built-in downscaler comes with the file tools; until then the image
// passes unchanged.
platform::Result<std::pair<ImageResult, bool>> passImage(const platform::Context&,
                                                         const ImageRequest& request) {
  return std::pair<ImageResult, bool>{ImageResult{request.Data, request.MIMEType}, true};
}

}  // namespace

ImageProcessor ImageProcessorWithDefault(ImageProcessor host) {
  if (!host) return passImage;
  return [host = std::move(host)](const platform::Context& ctx,
                                  const ImageRequest& request) -> platform::Result<std::pair<ImageResult, bool>> {
    auto processed = host(ctx, request);
    if (!processed) return processed;
    if (processed->second) return processed;
    return passImage(ctx, request);
  };
}

GitDiffProvider DefaultGitDiffProvider() {
  return [](const platform::Context&,
            const protocol::GitDiffRequest&) -> platform::Result<std::pair<protocol::GitDiffResult, bool>> {
    return std::unexpected(platform::Error("file: not available in this build"));
  };
}

// No page renderer comes with this build, so the extractor is always absent.
PDFPageExtractor DefaultPDFPageExtractor() { return {}; }

}  // namespace quarn::file
