#include "tool/builtin/file/env.h"

namespace quarn::file {

ImageProcessor ImageProcessorWithDefault(ImageProcessor host) { return media::ProcessorWithDefault(std::move(host)); }

GitDiffProvider DefaultGitDiffProvider() {
  return [](const platform::Context&,
            const protocol::GitDiffRequest&) -> platform::Result<std::pair<protocol::GitDiffResult, bool>> {
    return std::unexpected(platform::Error("file: not available in this build"));
  };
}

PDFPageExtractor DefaultPDFPageExtractor() { return pdfpages::DefaultPDFPageExtractor(); }

}  // namespace quarn::file
