#pragma once

// Small, valid PDF documents written by hand, for tests of the PDF road.

#include <string>

namespace quarn::testing {

// A PDF of |pages| blank pages (200 × 100 points) with a correct cross-
// reference table, so pdfinfo and pdftoppm read it.
std::string MakePDF(int pages);

}  // namespace quarn::testing
