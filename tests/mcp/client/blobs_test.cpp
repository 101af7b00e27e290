/*
 * Checks how binary content from an MCP server is stored under a project's .quarn/mcp-results
 * directory and described to the model in text. The pure helpers for sizes, names, extensions and
 * messages are tested first, then the write itself, then the path from base64 data through
 * decoding and writing to a text block. Tests that touch the disk use temporary directories of
 * their own.
 */
#include "mcp/client/blobs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "protocol/jsonvalue/accessors.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(MCPBlobsTest, SizesNamesAndExtensions) {
  struct Size {
    int64_t bytes;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and 1023.999 rounds to "1024KB". A fraction of zero is left out, as in "2KB", while 1536 /
  // 1024 gives "1.5KB".
  for (const Size& c : std::vector<Size>{{0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1KB"}, {1536, "1.5KB"},
                                         {2048, "2KB"}, {1048575, "1024KB"}, {1048576, "1MB"},
                                         {int64_t(3) << 30, "3GB"}}) {
    EXPECT_EQ(formatMCPFileSize(c.bytes), c.want) << c.bytes;
  }
  // Outer blanks are trimmed first, then the inner blank and the slash each become "-", so the
  // name cannot add a path level.
  EXPECT_EQ(sanitizeName(" a b/c "), "a-b-c");
  // A name with nothing left falls back to "mcp", so the file name never starts with an empty
  // part.
  EXPECT_EQ(sanitizeName("  "), "mcp");
  // Parameters after ";" are cut off, and blanks and case are ignored before the lookup.
  EXPECT_EQ(extensionForMIMEType(" Application/PDF ; x=y"), ".pdf");
  EXPECT_EQ(extensionForMIMEType("audio/wav"), ".wav");
  EXPECT_EQ(extensionForMIMEType("application/x-unknown"), ".bin");
  EXPECT_EQ(binaryBlobSavedMessage("[Audio from s] ", "/p/f.wav", " ", 1536),
            "[Audio from s] Binary content (unknown type, 1.5KB) saved to /p/f.wav");
  EXPECT_EQ(binaryBlobPersistErrorMessage("", "audio/wav", 7, platform::Error("boom")),
            "Binary content (audio/wav, 7 bytes) could not be saved to disk: boom");
}

TEST(MCPBlobsTest, ABlobIsWrittenUnderTheProject) {
  TempDir project;
  auto path = persistBinaryBlob(project.str(), "a b/c", "audio-2", std::string(1536, 'x'), "audio/wav");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  fs::path written(*path);
  EXPECT_EQ(written.parent_path(), project.path() / ".quarn" / "mcp-results");
  std::string name = written.filename().string();
  // Only the start and the end of the name are fixed; the part between them is left open here.
  EXPECT_TRUE(name.starts_with("a-b-c-audio-2-")) << name;
  EXPECT_TRUE(name.ends_with(".wav")) << name;
  EXPECT_EQ(fs::file_size(written), 1536u);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Masking with 0777 removes the file type bits from st_mode. The blob is readable by its owner
  // alone, while the directory has the usual 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((project.path() / ".quarn" / "mcp-results").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(MCPBlobsTest, LinkedDirectoriesAreNotFollowed) {
  for (const char* linked : {".quarn", ".quarn/mcp-results"}) {
    TempDir project;
    TempDir outside;
    // For the nested case .quarn has to be a real directory, so that the last path component is
    // the only link.
    if (std::string_view(linked) == ".quarn/mcp-results") project.MakeDir(".quarn");
    fs::create_directory_symlink(outside.path(), project.path() / linked);
    auto path = persistBinaryBlob(project.str(), "s", "resource-0", "bytes", "text/plain");
    ASSERT_FALSE(path.has_value()) << linked;
    EXPECT_TRUE(path.error().message().starts_with("mcp: create result directory failed: ")) << path.error().message();
    // The error alone would not show that nothing was written through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(outside.path())) << linked;
  }
  // A plain file in the place of .quarn also has to fail, since no directory can be made there.
  TempDir project;
  project.WriteFile(".quarn", "a file");
  EXPECT_FALSE(persistBinaryBlob(project.str(), "s", "r", "b", "").has_value());
}

TEST(MCPBlobsTest, BlobsBecomeTextBlocks) {
  TempDir project;
  // Blank data gives an empty list, neither an error nor an empty file to report.
  auto blank = persistBlobToTextBlocks(project.str(), "s", "audio-0", "", "audio/wav", "  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
  // "QQ" lacks its "==" padding, so strict base64 decoding rejects it. Bad data is an error,
  // unlike a failed write.
  auto bad = persistBlobToTextBlocks(project.str(), "s", "audio-0", "", "audio/wav", "QQ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("mcp: decode audio-0 blob failed: ")) << bad.error().message();
  // The line break inside the data is skipped: "QUJD" gives ABC and "RA==" gives D, hence the 4
  // bytes in the text.
  auto saved = persistBlobToTextBlocks(project.str(), "s", "audio-1", "[Audio from s] ", "audio/wav", "QUJD\nRA==");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->size(), 1u);
  std::string text = jsonvalue::StringValue((*saved)[0].Get("text"));
  EXPECT_TRUE(text.starts_with("[Audio from s] Binary content (audio/wav, 4 bytes) saved to " + project.str()))
      << text;
  // A directory that cannot be made gives the text, not an error.
  TempDir blocked;
  blocked.WriteFile(".quarn", "a file");
  auto refused = persistBlobToTextBlocks(blocked.str(), "s", "audio-1", "", "", "QUJD");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(jsonvalue::StringValue((*refused)[0].Get("text"))
                  .starts_with("Binary content (unknown type, 3 bytes) could not be saved to disk: mcp: create result "
                               "directory failed: "));
}

}  // namespace
}  // namespace quarn::mcpclient
