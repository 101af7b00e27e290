#pragma once

// What Read needs to handle PDF files without a PDF library of its own: the
// grammar of the "pages" parameter, a page count, and a page renderer over
// the external poppler programs (a crash or hang of theirs stays outside
// this process, ended by a time limit).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::pdfpages {

inline constexpr std::string_view kDisableDefaultExtractorEnv = "QUARN_DISABLE_DEFAULT_PDF_PAGE_EXTRACTOR";

// Renders the pages of a range to image blocks, in page order.
using PDFPageExtractor = std::function<platform::Result<protocol::PDFPageExtraction>(
    const platform::Context&, const std::string& path, const protocol::PDFPageRange&)>;

struct PageRange {
  int64_t First = 0;
  int64_t Last = 0;  // 0: to the end
  std::string Text;  // trimmed
};

// "3" → (3, 3); "2-5"; "4-" → (4, 0). Fails with "invalid pages parameter %q".
platform::Result<PageRange> ParsePDFPageRange(std::string_view text);

// The count that pdfinfo reports within 10 seconds; 0 when unknown.
int64_t PDFPageCountWithPDFInfo(const platform::Context& ctx, const std::string& path);

// pdfinfo's count, else the page objects in the raw bytes; 0 when unknown.
int64_t PDFPageCountFromFile(const platform::Context& ctx, const std::string& path, std::string_view bytes);

// pdftoppm on the search path; absent when it is missing or the switch
// QUARN_DISABLE_DEFAULT_PDF_PAGE_EXTRACTOR is truthy.
PDFPageExtractor DefaultPDFPageExtractor();

}  // namespace quarn::pdfpages
