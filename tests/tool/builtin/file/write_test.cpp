/*
 * Runs the Write tool on real files and checks the result as well as the bytes, modes and links
 * left on disk. Overwriting a file with content needs an earlier read, so tests call read() first
 * and then write(), both on the same env_, where the read is recorded. A successful write also
 * counts as a read of the new content. The later tests make a write fail, or leave files of other
 * writers around, and check that nothing else in the directory is disturbed.
 */
#include "tool/builtin/file/write/run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "file_env_fixture.h"
#include "support/json.h"
#include "tool/builtin/file/read/run.h"
#include "tool/builtin/file/write/definition.h"

namespace quarn::filewrite {
namespace {

using testing::Json;
using testing::Obj;
using testing::ResultText;

// read() and write() must share env_, since the write looks there for the recorded read. fx_ is
// declared first because env_ is built from it.
class WriteTest : public ::testing::Test {
 protected:
  tool::Result write(std::string_view inputJSON) {
    auto r = filewrite::Run(platform::Context::Background(), testing::FileRequest("Write", Obj(inputJSON)), env_);
    EXPECT_TRUE(r);
    return r ? *r : tool::Result{};
  }
  // Runs the real Read tool to make the record a write needs. A failed ASSERT_TRUE leaves only
  // this helper, so the test goes on and its write is then likely to be refused.
  void read(std::string_view path) {
    auto r = fileread::Run(platform::Context::Background(),
                           testing::FileRequest("Read", jsonvalue::Object{{"file_path", path}}), env_);
    ASSERT_TRUE(r && !r->IsError) << (r ? ResultText(*r) : "");
  }
  testing::FileEnvFixture fx_;
  file::FileEnv env_ = fx_.Env();
};

TEST(WriteDefinitionTest, Row) {
  auto d = WriteDefinition();
  EXPECT_FALSE(d.ConcurrencySafe);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "create or overwrite files");
  EXPECT_NE(WriteInputSchema().RawJSON().value_or("").find(R"("required":["file_path","content"],"additionalProperties":false)"),
            std::string::npos);
}

TEST_F(WriteTest, CreatesFilesAndDirectories) {
  ::umask(0077);  // the modes are applied exactly
  // A umask of 0077 would turn 0644 into 0600 and 0755 into 0700, so the modes checked below show
  // that it had no effect. It belongs to the whole process and is set back before the first ASSERT
  // can leave the test.
  auto r = write(R"({"file_path":"new/dir/x.txt","content":"hi  \n"})");
  ::umask(0022);
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r), "File created successfully at: new/dir/x.txt");
  // Blanks at the end of a line are removed here, while README.md below keeps them: in Markdown
  // two trailing spaces mean a line break.
  EXPECT_EQ(fx_.dir().ReadFile("new/dir/x.txt"), "hi\n");
  EXPECT_EQ(testing::ModeOf(fx_.Path("new/dir/x.txt")), 0644u);
  EXPECT_EQ(testing::ModeOf(fx_.Path("new")), 0755u);
  EXPECT_EQ(testing::ModeOf(fx_.Path("new/dir")), 0755u);
  // A file that did not exist has null as its original, which keeps it apart from an empty one,
  // and there is no patch.
  EXPECT_EQ(Json(r.StructuredOutput.Get("originalFile")), "null");
  EXPECT_EQ(Json(r.StructuredOutput.Get("structuredPatch")), "[]");
  EXPECT_EQ(Json(r.Metadata.Get("existed")), "false");
  EXPECT_EQ(Json(r.StructuredOutput.Get("fileHistory")), R"({"action":"create","tracked":true})");
  ASSERT_EQ(fx_.Changes().size(), 1u);
  EXPECT_EQ(fx_.Changes()[0].Action, "create");
  // The new content counts as read: a second Write needs no Read.
  auto again = write(R"({"file_path":"new/dir/x.txt","content":"two\n"})");
  EXPECT_EQ(ResultText(again), "The file new/dir/x.txt has been updated successfully.");

  fx_.dir().WriteFile("README.md", "keep  \n");
  read("README.md");
  EXPECT_FALSE(write(R"({"file_path":"README.md","content":"still  \n"})").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("README.md"), "still  \n");
}

TEST_F(WriteTest, KeepsModeEncodingAndLinks) {
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("old\r\n")) utf16 += std::string{c, '\0'};
  const auto notes = fx_.dir().WriteFile("notes.txt", utf16).string();
  ::chmod(notes.c_str(), 0600);
  read("notes.txt");
  auto r = write(R"({"file_path":"notes.txt","content":"new\n"})");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r), "The file notes.txt has been updated successfully.");
  // The byte order mark and four characters of two bytes each make 10 bytes. The length is given
  // because the text holds zero bytes, at which a plain string literal would end. The encoding is
  // kept, but the line ending follows the new content, so CRLF becomes LF.
  EXPECT_EQ(fx_.dir().ReadFile("notes.txt"), std::string("\xff\xfen\0e\0w\0\n\0", 10));
  EXPECT_EQ(testing::ModeOf(notes), 0600u);
  EXPECT_EQ(Json(r.Metadata.Get("bytes")), "10");
  EXPECT_EQ(r.StructuredOutput.Get("lineEnding").AsString(), "LF");
  // The original is reported decoded and with LF, so the patch shows only the changed word and not
  // the line ending.
  EXPECT_EQ(Json(r.StructuredOutput.Get("originalFile")), R"("old\n")");
  EXPECT_EQ(Json(r.StructuredOutput.Get("structuredPatch")),
            R"([{"lines":["-old","+new"],"new_lines":1,"new_start":1,"old_lines":1,"old_start":1}])");

  // A link is written at its target and stays a link.
  fx_.dir().WriteFile("target.txt", "t\n");
  // The target is relative to the directory of the link. Renaming a new file over link.txt would
  // replace the link and leave target.txt as it was.
  std::filesystem::create_symlink("target.txt", fx_.Path("link.txt"));
  read("link.txt");
  EXPECT_FALSE(write(R"({"file_path":"link.txt","content":"via link\n"})").IsError);
  EXPECT_TRUE(std::filesystem::is_symlink(fx_.Path("link.txt")));
  EXPECT_EQ(fx_.dir().ReadFile("target.txt"), "via link\n");
}

TEST_F(WriteTest, RefusalsLeaveTheFileAlone) {
  fx_.dir().WriteFile("unread.txt", "mine\n");
  EXPECT_EQ(ResultText(write(R"({"file_path":"unread.txt","content":"x"})")),
            "File has not been read yet. Read it first before writing to it.");
  EXPECT_EQ(fx_.dir().ReadFile("unread.txt"), "mine\n");

  fx_.dir().WriteFile("empty.txt", "");
  read("empty.txt");
  auto created = write(R"({"file_path":"empty.txt","content":"x"})");
  // An existing but empty file is announced as created, while "existed" in the metadata still says
  // true.
  EXPECT_EQ(ResultText(created), "File created successfully at: empty.txt");
  EXPECT_EQ(Json(created.Metadata.Get("existed")), "true");

  EXPECT_EQ(ResultText(write(R"({"file_path":"a","content":"x","mode":1})")), R"(unrecognized input field "mode")");
  EXPECT_EQ(ResultText(write(R"({"file_path":"a"})")), "missing required content");
  // A null path counts as a value of the wrong type, not as a missing field.
  EXPECT_EQ(ResultText(write(R"({"file_path":null,"content":"x"})")), "file_path must be a string");

  // The pipe has no writer, so an ordinary open for reading would wait; the write has to refuse it
  // by its file type.
  ASSERT_EQ(::mkfifo(fx_.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ResultText(write(R"({"file_path":"pipe","content":"x"})")),
            "failed to read pipe: read " + fx_.Path("pipe") + ": not a regular file");
  EXPECT_TRUE(ResultText(write(R"({"file_path":"/dev/zero","content":"x"})")).starts_with("failed to read /dev/zero: "));
}

TEST_F(WriteTest, AWriteThatCannotLandKeepsTheOldBytes) {
  const auto dir = fx_.dir().MakeDir("ro").string();
  ::chmod(fx_.dir().str().c_str(), 0755);
  const auto file = fx_.dir().WriteFile("ro/kept.txt", "old\n").string();
  ::chmod(file.c_str(), 0644);
  // Without this read the write would be refused as unread and never reach the directory.
  read("ro/kept.txt");
  // The file itself stays writable by its owner; it is the directory that takes no new entry, such
  // as a temporary file.
  const std::string text = testing::WithReadOnlyDirectory(dir, [&] {
    return ResultText(write(R"({"file_path":"ro/kept.txt","content":"new\n"})"));
  });
  EXPECT_TRUE(text.starts_with("failed to write ro/kept.txt: ")) << text;
  EXPECT_EQ(fx_.dir().ReadFile("ro/kept.txt"), "old\n");
  EXPECT_EQ(testing::ModeOf(file), 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

// A file the user made read-only is refused even where the directory would
// let a rename replace it; a file with two names stays one file.
TEST_F(WriteTest, ProtectedAndLinkedFilesStayWhatTheUserMade) {
  ::chmod(fx_.dir().str().c_str(), 0755);
  const auto dir = fx_.dir().MakeDir("shared").string();
  ::chmod(dir.c_str(), 0777);
  const auto file = fx_.dir().WriteFile("shared/ro.txt", "old\n").string();
  ::chmod(file.c_str(), 0444);
  read("shared/ro.txt");
  // Root is not held back by permission bits, so the write runs without privileges. The directory
  // is open to everyone, which leaves the file's own 0444 as the reason for the refusal.
  const std::string text =
      testing::AsUnprivileged([&] { return ResultText(write(R"({"file_path":"shared/ro.txt","content":"new\n"})")); });
  EXPECT_EQ(text, "failed to write shared/ro.txt: open " + file + ": permission denied");
  EXPECT_EQ(fx_.dir().ReadFile("shared/ro.txt"), "old\n");
  EXPECT_EQ(testing::ModeOf(file), 0444u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";

  const auto one = fx_.dir().WriteFile("one.txt", "first\n");
  std::filesystem::create_hard_link(one, fx_.Path("two.txt"));
  read("one.txt");
  auto r = write(R"({"file_path":"one.txt","content":"second\n"})");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  // Both names must show the new text. A rename over one.txt would give that name a new file,
  // leaving "first" in two.txt and a link count of 1.
  EXPECT_EQ(fx_.dir().ReadFile("two.txt"), "second\n");
  EXPECT_EQ(std::filesystem::hard_link_count(one), 2u);
  EXPECT_TRUE(std::filesystem::equivalent(one, fx_.Path("two.txt")));
}

// Temporaries a killed writer left go with the next write in their
// directory; a fresh one, one still held and names not of our making stay.
TEST_F(WriteTest, StaleTemporariesOfKilledWritersAreRemoved) {
  // Sets access and modification time back by 120 seconds, so that a file counts as left behind.
  const auto age = [&](const std::string& name) {
    const auto path = fx_.dir().WriteFile(name, "partial").string();
    const struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
    return path;
  };
  // Only the first file meets every condition. The others each miss one: held is locked, notOurs
  // lacks the leading dot, wrongDigits has capital hex digits, and fresh was just written.
  const auto stale = age(".a.txt.tmp-0123abcd");
  const auto held = age(".b.txt.tmp-89abcdef");
  const auto notOurs = age("c.txt.tmp-00112233");
  const auto wrongDigits = age(".d.txt.tmp-0123ABCD");
  const auto fresh = fx_.dir().WriteFile(".e.txt.tmp-44556677", "partial").string();
  const int holder = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file, so it also stops another open within this same
  // process. It must be held until the write is done.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The write is to an unrelated name, so leftovers of any target in the directory are considered,
  // not just its own.
  EXPECT_FALSE(write(R"({"file_path":"new.txt","content":"x\n"})").IsError);
  ::close(holder);
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& kept : {held, notOurs, wrongDigits, fresh}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

}  // namespace
}  // namespace quarn::filewrite
