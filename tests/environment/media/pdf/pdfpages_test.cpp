/*
 * Exercises three layers of PDF page handling: parsing a page range, counting pages, and rendering
 * chosen pages to JPEG files. Page counts come from pdfinfo or, when it cannot read the file, from
 * a scan of the raw bytes. Rendering runs an external program, so the failure tests pass in shell
 * scripts that exit, print to stderr or hang as needed, and a file encrypted with qpdf goes to the
 * real pdftoppm. The fixture points TMPDIR at its own directory, which lets a test check where the
 * output lands.
 */
#include "environment/media/pdf/pdfpages.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "environment/media/pdf/pdfpages_internal.h"
#include "platform/process/process.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

namespace quarn::pdfpages {
namespace {

const platform::Context& bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

TEST(ParsePDFPageRangeTest, Grammar) {
  struct Case {
    std::string text;
    int64_t first, last;
    std::string trimmed;
  } good[] = {{" 3 ", 3, 3, "3"}, {"2-5", 2, 5, "2-5"}, {"4-", 4, 0, "4-"}, {"+2", 2, 2, "+2"}, {"2 - 4", 2, 4, "2 - 4"}};
  for (const auto& c : good) {
    auto r = ParsePDFPageRange(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->First, c.first) << c.text;
    EXPECT_EQ(r->Last, c.last) << c.text;
    EXPECT_EQ(r->Text, c.trimmed) << c.text;
  }
  for (std::string bad : {"5-3", "0", "-3", "a-b", "1--3", "", "++2"}) {
    auto r = ParsePDFPageRange(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid pages parameter \"" + bad + "\"");
  }
}

TEST(PDFPageCountTest, PDFInfoThenPageObjects) {
  testing::TempDir dir;
  const auto path = dir.WriteFile("twelve.pdf", testing::MakePDF(12)).string();
  EXPECT_EQ(PDFPageCountWithPDFInfo(bg(), path), 12);
  // The bytes argument is empty here, so the 12 has to come from the file at the path.
  EXPECT_EQ(PDFPageCountFromFile(bg(), path, ""), 12);

  // Not a PDF for pdfinfo: the page objects of the bytes count.
  const std::string raw = "/Type /Page /Type/Page\n/Type /Pages /Type\t/Page>> /Type /PageX \xff\xfe";
  const auto junk = dir.WriteFile("junk.pdf", raw).string();
  EXPECT_EQ(PDFPageCountWithPDFInfo(bg(), junk), 0);
  // Three of the five entries count: "/Type /Page ", "/Type/Page" before the newline and
  // "/Type\t/Page" before ">>". "/Pages" and "/PageX" go on after "/Page" and are skipped, and the
  // invalid UTF-8 at the end does no harm.
  EXPECT_EQ(PDFPageCountFromFile(bg(), junk, raw), 3);
}

class ExtractorTest : public ::testing::Test {
 protected:
  // Page directories land in the test's own temporary directory.
  testing::TempDir dir_;
  // Must stay below dir_, because members are initialised in declaration order and this one reads
  // dir_.str().
  testing::ScopedEnv tmp_{"TMPDIR", dir_.str()};

  // Returns the path of an executable script. The mode bits matter because the extractor starts
  // the path directly and the "#!" line picks the shell.
  std::string program(std::string_view name, std::string_view script) {
    auto path = dir_.WriteFile(name, script);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST_F(ExtractorTest, RendersTheSelectedPagesInOrder) {
  const auto pdf = dir_.WriteFile("three.pdf", testing::MakePDF(3)).string();
  auto extractor = DefaultPDFPageExtractor();
  ASSERT_TRUE(extractor);
  auto out = extractor(bg(), pdf, protocol::PDFPageRange{2, 3, "2-3"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Count, 2);
  ASSERT_EQ(out->ContentBlocks.size(), 2u);
  EXPECT_TRUE(std::filesystem::path(out->OutputDir).filename().string().starts_with("quarn-pdf-pages-"));
  EXPECT_EQ(std::filesystem::path(out->OutputDir).parent_path(), dir_.path());
  std::vector<std::string> files;
  for (const auto& block : out->ContentBlocks) {
    EXPECT_EQ(block.Type, "image");
    EXPECT_EQ(block.MIMEType, "image/jpeg");
    EXPECT_FALSE(block.Data.empty());
    EXPECT_TRUE(block.Additional.Get("dimensions").IsObject());
    files.push_back(std::filesystem::path(std::string(block.Additional.Get("file_path").AsString())).filename());
  }
  // File names carry the page number in the document, not the position in the output, and
  // comparing whole vectors checks the order as well.
  EXPECT_EQ(files, (std::vector<std::string>{"page-2.jpg", "page-3.jpg"}));
}

TEST_F(ExtractorTest, FailuresNameTheirCause) {
  const auto pdf = dir_.WriteFile("plain.pdf", testing::MakePDF(1)).string();
  const auto locked = dir_.Join("locked.pdf").string();
  // The user password has to be non-empty: with an empty one the file would open without asking
  // and the password case would not fail.
  auto qpdf = platform::Run(bg(), platform::Command{.args = {"qpdf", "--encrypt", "user", "owner", "256", "--", pdf,
                                                             locked}});
  ASSERT_TRUE(qpdf && qpdf->status.Success());
  auto real = platform::LookPath("pdftoppm");
  ASSERT_TRUE(real);

  // Text on stderr takes precedence over the exit status, which is reported when stderr is empty.
  // Exit code 0 without any page files is still an error.
  struct Case {
    std::string name, program, want;
  } cases[] = {
      {"password", *real, "PDF is password-protected. Please provide an unprotected version."},
      {"silent failure", program("fail", "#!/bin/sh\nexit 3\n"), "pdftoppm failed: exit status 3"},
      {"says why", program("says", "#!/bin/sh\necho 'cannot open' >&2\nexit 1\n"), "pdftoppm failed: cannot open"},
      {"corrupt", program("corrupt", "#!/bin/sh\necho 'Damaged xref' >&2\nexit 1\n"),
       "PDF file is corrupted or invalid."},
      {"no pages", program("none", "#!/bin/sh\nexit 0\n"),
       "pdftoppm produced no output pages. The PDF may be invalid."},
  };
  for (const auto& c : cases) {
    auto out = runDefaultPDFPageExtractor(bg(), c.program, platform::Duration(60 * platform::Second.Nanoseconds()),
                                          c.name == "password" ? locked : pdf, 1, 1, "1");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

TEST_F(ExtractorTest, AHangingRendererIsEndedByItsLimit) {
  const auto marker = dir_.Join("alive").string();
  // Records the pid of the background sleep, not of the shell, so the check below shows that the
  // kill reached the whole process group. The wait keeps the shell itself alive past the limit.
  const auto sleeper = program("sleeper", "#!/bin/sh\nsleep 30 &\necho $! > " + marker + "\nwait\n");
  auto out = runDefaultPDFPageExtractor(bg(), sleeper, platform::Duration(300 * platform::Millisecond.Nanoseconds()),
                                        "/x.pdf", 0, 0, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "PDF page extractor command timed out after 300ms");
  // The renderer's whole group is gone, its background child too.
  auto pid = dir_.ReadFile("alive");
  ASSERT_TRUE(pid);
  const std::string proc = "/proc/" + std::to_string(std::stoi(*pid));
  // SIGKILL takes effect when the killed process next runs, which on a busy
  // machine can be after the call returns: wait for its end (no process
  // exits by itself from a 30 s sleep within the 5 s allowed here).
  if (const int exited = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(*pid), 0)); exited >= 0) {
    // A pidfd becomes readable when its process ends. If it cannot be opened, for instance because
    // the process is already gone, the /proc check below decides alone.
    pollfd ended{exited, POLLIN, 0};
    ::poll(&ended, 1, 5000);
    ::close(exited);
  }
  std::error_code ec;
  bool gone = !std::filesystem::exists(proc, ec);
  if (!gone) {
    // A zombie waiting for its reaper is not running any more.
    std::string status;
    // The state letter follows the command name in parentheses, as in "123 (sleep) Z", hence the
    // search for ") Z".
    if (auto f = std::ifstream(proc + "/stat"); f) std::getline(f, status);
    gone = status.find(") Z") != std::string::npos;
  }
  EXPECT_TRUE(gone);
}

TEST_F(ExtractorTest, TheSwitchTurnsTheDefaultOff) {
  testing::ScopedEnv off{std::string(kDisableDefaultExtractorEnv), "yes"};
  EXPECT_FALSE(DefaultPDFPageExtractor());
}

}  // namespace
}  // namespace quarn::pdfpages
