/*
 * Forwards the image and PDF fallbacks to the media and pdfpages code that implements them.
 */
#include "tool/builtin/file/env.h"

namespace quarn::file {

ImageProcessor ImageProcessorWithDefault(ImageProcessor host) { return media::ProcessorWithDefault(std::move(host)); }

PDFPageExtractor DefaultPDFPageExtractor() { return pdfpages::DefaultPDFPageExtractor(); }

}  // namespace quarn::file
