// Read's image and PDF roads.

#include <fmt/format.h>

#include "environment/media/image/image.h"
#include "environment/media/pdf/pdfpages.h"
#include "platform/crypto/crypto.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/file/helpers.h"
#include "tool/builtin/file/read/read_internal.h"
#include "tool/values.h"

namespace quarn::fileread {

namespace {

// DisplayPath is optional. Its result goes only into message text; metadata and structured output
// carry the path itself.
std::string display(const file::FileEnv& env, const std::string& path) {
  return env.DisplayPath ? env.DisplayPath(path) : path;
}

tool::Result answer(std::vector<protocol::ResultContentBlock> content, jsonvalue::Object metadata,
                    jsonvalue::Object structured) {
  tool::Result r;
  r.Content = std::move(content);
  r.Metadata = std::move(metadata);
  r.StructuredOutput = std::move(structured);
  return r;
}

}  // namespace

// Shared with run, which uses it both before opening a file and when the file outgrows the limit
// during the read, so all three refusals read alike.
std::string mediaTooLargeMessage(std::string_view kind, std::string_view displayPath, int64_t size) {
  return fmt::format("file is too large to read as {}: {} ({} bytes)", kind, displayPath, size);
}

tool::Result readMediaFileResult(const platform::Context& ctx, const std::string& path, std::string_view bytes,
                                 std::string_view kind, const ReadInput& input, std::string_view mimeType,
                                 const file::FileEnv& env) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  // The limit is tested before the kinds part, so it covers PDFs as well as images, and it applies
  // to the original bytes, not to what a processor makes of them.
  if (size > env.MediaMaxBytes) return file::errorResult(mediaTooLargeMessage(kind, display(env, path), size));
  if (kind == "pdf") return readPDFFileResult(ctx, path, bytes, mimeType, input, env);
  if (bytes.empty()) return file::errorResult(fmt::format("Image file is empty: {}", display(env, path)));

  // The image type comes from the bytes, not from the file name. The mimeType parameter is passed
  // on for PDFs only.
  const std::string detected = media::DetectImageMimeType(bytes);
  jsonvalue::Object dims = media::ImageDimensions(bytes);
  std::string sent;  // empty: the original bytes
  std::string sentType = detected;
  bool downsampled = false;
  // The processor has three outcomes: an error ends the read, an empty optional keeps the original
  // bytes, and a result replaces bytes, type and dimensions together.
  if (env.ImageProcessor) {
    auto processed = env.ImageProcessor(
        ctx, media::ImageProcessRequest{path, env.ReadMaxTokens, detected, std::string(bytes)});
    if (!processed) return file::errorResult(fmt::format("Unable to resize image: {}", processed.error().message()));
    if (*processed) {
      media::ImageProcessResult& result = **processed;
      // Empty output must be refused here, since an empty sent string later means that the
      // original bytes are used.
      if (result.Bytes.empty()) return file::errorResult(fmt::format("Image file is empty: {}", display(env, path)));
      sentType = media::NormalizeImageMimeType(result.MIMEType, result.Bytes);
      // Dimensions from the processor win; when it gives none they are measured on the new bytes,
      // so they describe the image that is sent and not the original.
      dims = result.Dimensions.IsPresent() && !result.Dimensions.empty() ? tool::CloneMapAny(result.Dimensions)
                                                                         : media::ImageDimensions(result.Bytes);
      // This comparison has to come before the bytes are moved into sent. A processor that returns
      // the same bytes under the same type does not count as downsampling.
      downsampled = !(result.Bytes == bytes && sentType == detected);
      sent = std::move(result.Bytes);
    }
  }
  // This view points into either bytes or sent, so neither may change until the encoding below is
  // done.
  const std::string_view out = sent.empty() ? bytes : std::string_view(sent);
  const int64_t sentSize = static_cast<int64_t>(out.size());
  const std::string base64 = platform::Base64Encode(out);
  const bool hasDims = dims.IsPresent() && !dims.empty();

  protocol::ResultContentBlock image;
  image.Type = "image";
  image.MIMEType = sentType;
  image.Data = base64;
  image.Additional = jsonvalue::Object::New();
  if (hasDims) image.Additional.Set("dimensions", dims);

  jsonvalue::Object metadata = jsonvalue::Object::New();
  metadata.Set("file_path", path);
  metadata.Set("mime_type", sentType);
  // This is the size sent, while originalSize is the size on disk: a 5000-byte image reduced to
  // 1200 reports bytes 1200, originalSize 5000 and processedSize 1200.
  metadata.Set("bytes", sentSize);
  if (hasDims) metadata.Set("dimensions", dims);
  jsonvalue::Object file = jsonvalue::Object::New();
  file.Set("base64", base64);
  file.Set("type", sentType);
  file.Set("originalSize", size);
  if (hasDims) file.Set("dimensions", dims);
  file.Set("downsampled", downsampled);
  if (downsampled) file.Set("processedSize", sentSize);
  jsonvalue::Object structured = jsonvalue::Object::New();
  structured.Set("type", "image");
  structured.Set("filePath", path);
  structured.Set("mimeType", sentType);
  structured.Set("originalSize", size);
  if (hasDims) structured.Set("dimensions", dims);
  if (downsampled) structured.Set("processedSize", sentSize);
  structured.Set("file", std::move(file));
  // The local object named file does not hide the namespace here, because a name before :: is
  // looked up among namespaces and types only.
  return answer({file::textBlock(fmt::format("Read image: {} ({} bytes)", display(env, path), sentSize)),
                 std::move(image)},
                std::move(metadata), std::move(structured));
}

// Without pages the whole document is sent as base64. With pages the work goes to the extractor,
// or, when none is set, the answer only states the selection. The header test comes before the
// page count, so other data never reaches the counter.
tool::Result readPDFFileResult(const platform::Context& ctx, const std::string& path, std::string_view bytes,
                               std::string_view mimeType, const ReadInput& input, const file::FileEnv& env) {
  const std::string shown = display(env, path);
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (bytes.empty()) return file::errorResult(fmt::format("PDF file is empty: {}", shown));
  if (!bytes.starts_with("%PDF-")) {
    return file::errorResult(fmt::format("File is not a valid PDF (missing %PDF- header): {}", shown));
  }
  const int64_t pageCount = pdfpages::PDFPageCountFromFile(ctx, path, bytes);
  jsonvalue::Object metadata = jsonvalue::Object::New();
  metadata.Set("file_path", path);
  metadata.Set("mime_type", mimeType);
  metadata.Set("bytes", size);
  metadata.Set("page_count", pageCount);

  if (input.Pages.empty()) {
    // The whole-document limit is lower than the limit per page request: 10 pages are sent at
    // once, 11 are refused with a hint to use pages, and such a request may then span up to 20.
    if (pageCount > kMaxPDFPagesWhole) {
      return file::errorResult(fmt::format(
          "This PDF has {} pages, which is too many to read at once. Use the pages parameter to read specific "
          "page ranges (e.g., pages: \"1-5\"). Maximum {} pages per request.",
          pageCount, kMaxPDFPagesPerRequest));
    }
    const std::string base64 = platform::Base64Encode(bytes);
    protocol::ResultContentBlock document;
    document.Type = "document";
    document.MIMEType = "application/pdf";
    document.Additional = jsonvalue::Object::New();
    document.Additional.Set("title", platform::Base(path));
    // The document's data sits in a source object under Additional, unlike an image block, which
    // carries it in Data.
    document.Additional.Set("source", jsonvalue::Object{{"type", "base64"}, {"data", base64}});
    jsonvalue::Object file = jsonvalue::Object::New();
    file.Set("filePath", path);
    file.Set("base64", base64);
    file.Set("originalSize", size);
    file.Set("pageCount", pageCount);
    jsonvalue::Object structured = jsonvalue::Object::New();
    structured.Set("type", "pdf");
    structured.Set("filePath", path);
    structured.Set("mimeType", mimeType);
    structured.Set("originalSize", size);
    structured.Set("pageCount", pageCount);
    structured.Set("file", std::move(file));
    return answer({file::textBlock(fmt::format("Read pdf: {} ({} bytes)", shown, size)), std::move(document)},
                  std::move(metadata), std::move(structured));
  }

  // The ReadInput keeps only the text of the range, so it is parsed again here.
  auto range = pdfpages::ParsePDFPageRange(input.Pages);
  if (!range) return file::errorResult(range.error().message());
  // A page count of 0 or less switches off both this test and the clamp below, leaving the range
  // as it was asked for.
  if (pageCount > 0 && pageCount < range->First) {
    return file::errorResult(fmt::format("Page range {} starts after the end of the PDF ({} pages).",
                                         platform::Quote(input.Pages), pageCount));
  }
  int64_t last = range->Last;
  // In a PDF of 8 pages the range 6-10 is cut to 6-8, so selected becomes 3.
  if (pageCount > 0 && pageCount < last) last = pageCount;
  const int64_t selected = std::max<int64_t>(last - range->First + 1, 0);
  metadata.Set("pages", input.Pages);
  jsonvalue::Object file = jsonvalue::Object::New();
  file.Set("filePath", path);
  file.Set("originalSize", size);
  file.Set("pageCount", pageCount);
  file.Set("pages", input.Pages);
  jsonvalue::Object structured = jsonvalue::Object::New();
  structured.Set("type", "parts");

  // A missing extractor is not an error: the answer succeeds with extracted set to false and holds
  // one text block without page content.
  if (!env.PDFPageExtractor) {
    metadata.Set("extracted", false);
    file.Set("count", selected);
    file.Set("outputDir", "");
    file.Set("extracted", false);
    structured.Set("file", std::move(file));
    return answer({file::textBlock(fmt::format("PDF pages selected: {} page(s) from {} ({} bytes). No PDF page "
                                               "extractor is configured for headless rendering.",
                                               selected, shown, size))},
                  std::move(metadata), std::move(structured));
  }
  // The extractor gets the range as requested, not the clamped end; the clamp serves only the
  // count.
  auto extraction = env.PDFPageExtractor(ctx, path, protocol::PDFPageRange{range->First, range->Last, range->Text});
  if (!extraction) {
    return file::errorResult(fmt::format("failed to extract PDF pages {} from {}: {}", platform::Quote(input.Pages),
                                         shown, extraction.error().message()));
  }
  // The extractor's own count is preferred, and the computed selection stands in when it reports
  // less than one page.
  const int64_t count = extraction->Count >= 1 ? extraction->Count : selected;
  metadata.Set("output_dir", extraction->OutputDir);
  file.Set("count", count);
  file.Set("outputDir", extraction->OutputDir);
  file.Set("extracted", true);
  structured.Set("file", std::move(file));
  std::vector<protocol::ResultContentBlock> content;
  content.push_back(file::textBlock(fmt::format("PDF pages extracted: {} page(s) from {} ({} bytes)", count, shown, size)));
  for (auto& block : extraction->ContentBlocks) content.push_back(std::move(block));
  return answer(std::move(content), std::move(metadata), std::move(structured));
}

}  // namespace quarn::fileread
