#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "environment/media/pdf/pdfpages.h"

namespace quarn::pdfpages {

// Non-overlapping "/Type\s*/Page\b" matches over raw bytes.
int64_t countPageObjects(std::string_view bytes);

// |limit| of zero or less runs under |ctx| alone.
platform::Result<protocol::PDFPageExtraction> runDefaultPDFPageExtractor(
    const platform::Context& ctx, const std::string& program, platform::Duration limit, const std::string& path,
    int64_t first, int64_t last, std::string_view rangeText);

bool pdfErrorLooksCorrupt(std::string_view text);

}  // namespace quarn::pdfpages
