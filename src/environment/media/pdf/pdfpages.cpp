/*
 * Parses page ranges, counts the pages of a PDF and renders pages as JPEG content blocks, leaving
 * the PDF work to external programs. DefaultPDFPageExtractor finds pdftoppm and binds its path
 * into a callable; each call renders into a new temporary directory and reads the pictures back in
 * page order. Counting asks pdfinfo first and falls back to a scan of the raw bytes. A last page
 * of 0 means "to the end" from the parser through to the command line.
 */
#include "environment/media/pdf/pdfpages.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "config/env/env.h"
#include "environment/filesystem/filesystem.h"
#include "environment/media/image/image.h"
#include "environment/media/pdf/pdfpages_internal.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"

namespace quarn::pdfpages {

namespace {

constexpr auto kPDFInfoLimit = std::chrono::seconds(10);
constexpr platform::Duration kExtractorLimit = platform::Duration(120 * platform::Second.Nanoseconds());

// Compiled once, on first use. (?m) lets ^ and $ match at each line of the output, so "Pages:
// 12" is found anywhere in it and yields "12".
const platform::Regex& pageCountLine() {
  static const platform::Regex re = platform::Regex::MustCompile(R"((?m)^Pages:\s+(\d+)\s*$)");
  return re;
}

// A decimal integer above 0, an optional plus sign in front.
std::optional<int64_t> positive(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus sign is already gone, so a second sign as in "++3" or "+-3" is refused here, whatever
  // ParseInt accepts.
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  auto parsed = platform::ParseInt(text);
  if (!parsed.ok() || parsed.value <= 0) return std::nullopt;
  return parsed.value;
}

// Tells whether a byte would carry the name on, as the "s" does in "/Pages". Plain ASCII ranges
// keep the answer independent of the locale.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string tempDirectory() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  // A TMPDIR that is set but empty is treated like a missing one.
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace

// "5" gives pages 5 to 5, "3-7" gives 3 to 7 and "3-" gives 3 to 0, the open end. The range keeps
// the trimmed text, while the error quotes the text as given.
platform::Result<PageRange> ParsePDFPageRange(std::string_view given) {
  const std::string_view text = platform::TrimSpaceView(given);
  auto invalid = [&] { return platform::Fail(fmt::format("invalid pages parameter {}", platform::Quote(given))); };
  if (text.empty()) return invalid();
  // Must come before the general split, which would find an empty last page in "3-" and refuse it.
  // A lone "-" leaves no first page and is invalid.
  if (text.ends_with('-')) {
    auto first = positive(platform::TrimSpaceView(text.substr(0, text.size() - 1)));
    if (!first) return invalid();
    return PageRange{*first, 0, std::string(text)};
  }
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto page = positive(text);
    if (!page) return invalid();
    return PageRange{*page, *page, std::string(text)};
  }
  auto first = positive(platform::TrimSpaceView(text.substr(0, dash)));
  auto last = positive(platform::TrimSpaceView(text.substr(dash + 1)));
  // "4-4" is accepted, "7-3" is not. "-5" fails too, since nothing stands before its dash.
  if (!first || !last || *last < *first) return invalid();
  return PageRange{*first, *last, std::string(text)};
}

// Returns 0 for "unknown", whether pdfinfo is not found, fails, runs out of time or prints no
// usable page line. Callers get no error to tell these apart.
int64_t PDFPageCountWithPDFInfo(const platform::Context& ctx, const std::string& path) {
  auto program = platform::LookPath("pdfinfo");
  if (!program) return 0;
  platform::Command cmd;
  cmd.args = {*program, path};
  cmd.timeout = kPDFInfoLimit;
  cmd.kill_grace = platform::Clock::duration::zero();
  cmd.env = quarn::env::SubprocessEnvironment();
  auto out = platform::Run(ctx, std::move(cmd));
  if (!out || !out->status.Success()) return 0;
  const auto match = pageCountLine().FindStringSubmatch(out->std_out);
  if (match.size() < 2) return 0;
  return positive(match[1]).value_or(0);
}

// Counts "/Type" followed by "/Page", with or without whitespace between them. This is a text
// search, not a parser: page objects inside compressed streams are not seen, so the count can be
// too low.
int64_t countPageObjects(std::string_view b) {
  int64_t count = 0;
  size_t at = 0;
  while ((at = b.find("/Type", at)) != std::string_view::npos) {
    size_t i = at + 5;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r')) ++i;
    // "/Type /Page" counts, but "/Type /Pages", the page tree node, does not. The end of the data
    // also ends the name.
    if (b.substr(i, 5) == "/Page" && (i + 5 == b.size() || !isWordByte(b[i + 5]))) {
      ++count;
      at = i + 5;
    } else {
      // Skips only the "/Type" just found, so a match that starts right after it is not lost.
      at += 5;
    }
  }
  return count;
}

// Both arguments should describe the same file: pdfinfo reads the path, the fallback reads the
// bytes. The result is 0 if neither finds a page.
int64_t PDFPageCountFromFile(const platform::Context& ctx, const std::string& path, std::string_view bytes) {
  if (int64_t n = PDFPageCountWithPDFInfo(ctx, path); n > 0) return n;
  return countPageObjects(bytes);
}

bool pdfErrorLooksCorrupt(std::string_view text) {
  const std::string l = platform::ToLower(text);
  return l.find("damaged") != std::string::npos || l.find("corrupt") != std::string::npos ||
         l.find("invalid") != std::string::npos;
}

platform::Result<protocol::PDFPageExtraction> runDefaultPDFPageExtractor(
    const platform::Context& ctx, const std::string& program, platform::Duration limit, const std::string& path,
    int64_t first, int64_t last, std::string_view) {
  // mkdtemp needs the six X at the end and replaces them in place, so afterwards the string holds
  // the name of the new directory.
  std::string pattern = platform::Join(tempDirectory(), "quarn-pdf-pages-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(platform::MakePathError("mkdtemp", pattern, errno));
  }
  const std::string dir = pattern;
  platform::Command cmd;
  cmd.args = {program, "-jpeg", "-r", "100"};
  // A bound of 0 leaves its flag out, and pdftoppm then uses the document's own first or last
  // page.
  if (first > 0) cmd.args.insert(cmd.args.end(), {"-f", std::to_string(first)});
  if (last > 0) cmd.args.insert(cmd.args.end(), {"-l", std::to_string(last)});
  cmd.args.push_back(path);
  // Only a prefix: pdftoppm adds the page number and the extension to it.
  cmd.args.push_back(platform::Join(dir, "page"));
  cmd.kill_grace = platform::Clock::duration::zero();
  cmd.env = quarn::env::SubprocessEnvironment();
  const bool limited = limit.Nanoseconds() >= 1;
  if (limited) cmd.timeout = std::chrono::nanoseconds(limit.Nanoseconds());
  platform::RunOptions options;
  options.output_limit = 1 << 20;
  auto out = platform::Run(ctx, std::move(cmd), options);
  // Tells this command's own limit from the caller's: if the context is done, the error is passed
  // on as it came instead of being reported as an extractor timeout.
  const bool timedOut = !out && out.error().Is(platform::DeadlineExceeded()) && limited && !ctx.Done();
  if (timedOut) {
    return platform::Fail(
        fmt::format("PDF page extractor command timed out after {}", platform::FormatDuration(limit)));
  }
  if (!out) return std::unexpected(out.error());
  if (!out->status.Success()) {
    const std::string stderrText = platform::TrimSpace(out->std_err);
    // Tested before the corruption words, so a message with both "password" and "invalid" is
    // reported as a protected file.
    if (platform::ToLower(stderrText).find("password") != std::string::npos) {
      return platform::Fail("PDF is password-protected. Please provide an unprotected version.");
    }
    if (pdfErrorLooksCorrupt(stderrText)) return platform::Fail("PDF file is corrupted or invalid.");
    if (!stderrText.empty()) return platform::Fail("pdftoppm failed: " + stderrText);
    return platform::Fail("pdftoppm failed: " + out->status.String());
  }
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.IsDir()) continue;
    const std::string l = platform::ToLower(e.name);
    if (l.ends_with(".jpg") || l.ends_with(".jpeg")) names.push_back(e.name);
  }
  // pdftoppm pads the page numbers to equal width, so sorting by name gives page order.
  std::sort(names.begin(), names.end());
  // A successful exit without pictures is still a failure for the caller.
  if (names.empty()) return platform::Fail("pdftoppm produced no output pages. The PDF may be invalid.");
  protocol::PDFPageExtraction extraction;
  for (const auto& name : names) {
    const std::string file = platform::Join(dir, name);
    auto bytes = platform::ReadFile(file);
    if (!bytes) return std::unexpected(bytes.error());
    protocol::ResultContentBlock block;
    block.Type = "image";
    block.MIMEType = std::string(media::kMimeJPEG);
    block.Data = platform::Base64Encode(*bytes);
    block.Additional = jsonvalue::Object::New();
    // Points into the temporary directory, as OutputDir does, so the directory has to outlive a
    // successful return.
    block.Additional.Set("file_path", file);
    // The key is left out when the header gives no size.
    if (auto dims = media::ImageDimensions(*bytes); dims.IsPresent()) block.Additional.Set("dimensions", dims);
    extraction.ContentBlocks.push_back(std::move(block));
  }
  extraction.Count = static_cast<int64_t>(extraction.ContentBlocks.size());
  extraction.OutputDir = dir;
  return extraction;
}

// Returns an empty function when the default is switched off or pdftoppm is not found, so callers
// must test it before calling. The lookup happens here and not per call; a program installed later
// needs a new extractor.
PDFPageExtractor DefaultPDFPageExtractor() {
  if (env::Truthy(platform::GetenvOr(kDisableDefaultExtractorEnv, ""))) return {};
  auto program = platform::LookPath("pdftoppm");
  if (!program) return {};
  return [program = *program](const platform::Context& ctx, const std::string& path,
                              const protocol::PDFPageRange& range) {
    return runDefaultPDFPageExtractor(ctx, program, kExtractorLimit, path, range.FirstPage, range.LastPage,
                                      range.Raw);
  };
}

}  // namespace quarn::pdfpages
