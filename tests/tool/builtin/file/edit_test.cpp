/*
 * Exercises the Edit tool from its string helpers up to whole runs against real files. The
 * fixture's tests write a file, read it through the Read tool so that the environment holds a read
 * state, then edit it and check the reply text, the bytes on disk and the recorded events. The
 * order matters: an edit of an existing file is refused unless a full read came first and the file
 * has not changed since. A successful edit records its own result as read, so edits can follow one
 * another. The later tests cover permissions, links, special files and how much text the results
 * share.
 */
#include "tool/builtin/file/edit/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "file_env_fixture.h"
#include "support/json.h"
#include "tool/builtin/file/edit/definition.h"
#include "tool/builtin/file/edit/edit_internal.h"
#include "tool/builtin/file/read/run.h"

namespace quarn::fileedit {
namespace {

using testing::Json;
using testing::Obj;
using testing::ResultText;

// Runs Read and Edit against one shared environment, so the state a read leaves behind is what the
// next edit is checked against.
class EditTest : public ::testing::Test {
 protected:
  tool::Result edit(const jsonvalue::Object& input) {
    auto r = fileedit::Run(platform::Context::Background(), testing::FileRequest("Edit", input), env_);
    // A refused edit is still a successful Run whose result has IsError set. A failed Run is a
    // test failure here, and the empty result only lets the test go on.
    EXPECT_TRUE(r);
    return r ? *r : tool::Result{};
  }
  tool::Result edit(std::string_view path, std::string_view oldText, std::string_view newText, bool all = false) {
    return edit(jsonvalue::Object{{"file_path", path}, {"old_string", oldText}, {"new_string", newText},
                                  {"replace_all", all}});
  }
  // Writes |content| and reads it through the Read tool.
  void prepare(std::string_view rel, std::string_view content) {
    fx_.dir().WriteFile(rel, content);
    auto r = fileread::Run(platform::Context::Background(),
                           testing::FileRequest("Read", jsonvalue::Object{{"file_path", rel}}), env_);
    // An ASSERT in a helper leaves only the helper, so after a failed read the calling test still
    // continues.
    ASSERT_TRUE(r && !r->IsError) << (r ? ResultText(*r) : "");
  }
  testing::FileEnvFixture fx_;
  // Must stay below fx_: members are initialized in order of declaration, and the callbacks inside
  // env_ point back into the fixture.
  file::FileEnv env_ = fx_.Env();
};

TEST(EditDefinitionTest, Row) {
  auto d = EditDefinition();
  EXPECT_FALSE(d.ConcurrencySafe);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "modify file contents in place");
  EXPECT_EQ(Json(d.Annotations.Get("diredizar/maxResultSizeChars")), "100000");
  // Compares raw JSON text, so the order of the required names and of the two keys is part of what
  // is checked.
  EXPECT_NE(EditInputSchema().RawJSON().value_or("").find(
                R"("required":["file_path","old_string","new_string"],"additionalProperties":false)"),
            std::string::npos);
}

TEST(EditStringsTest, QuotesTagsAndSizes) {
  const std::string typographic = "say \xe2\x80\x98hello\xe2\x80\x99 now";
  // Straight quotes in the search text match typographic ones, and the answer is the file's own
  // spelling, which is what has to be replaced.
  EXPECT_EQ(findActualString(typographic, "'hello'"), "\xe2\x80\x98hello\xe2\x80\x99");
  EXPECT_EQ(findActualString("\xc3\xa9 \xe2\x80\x9c" "a\xe2\x80\x9d", "\"a\""), "\xe2\x80\x9c" "a\xe2\x80\x9d");
  EXPECT_EQ(findActualString("abc", "x"), "");
  // Where the text first occurs, in bytes of the file, for both kinds of match.
  size_t at = 0;
  EXPECT_EQ(findActualString("\xc3\xa9 \xe2\x80\x9c" "a\xe2\x80\x9d", "\"a\"", &at), "\xe2\x80\x9c" "a\xe2\x80\x9d");
  // The accented letter takes two bytes and the space one, so the match starts at byte 3, although
  // it is the third character.
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(findActualString("b a a", "a", &at), "a");
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(findActualString("abc", "x", &at), "");
  // A failed search also overwrites the position, so the 2 from the call before does not linger.
  EXPECT_EQ(at, std::string::npos);
  // The quote before bye becomes an opening one and the quote after it a closing one. The
  // apostrophe in don't, between two letters, takes the closing form as well.
  EXPECT_EQ(preserveQuoteStyle("'hello'", "\xe2\x80\x98hello\xe2\x80\x99", "'bye' don't"),
            "\xe2\x80\x98" "bye\xe2\x80\x99 don\xe2\x80\x99t");
  // Only the double quotes change when the file held no typographic single quote.
  EXPECT_EQ(preserveQuoteStyle("\"a\"", "\xe2\x80\x9c" "a\xe2\x80\x9d", "\"it's\""),
            "\xe2\x80\x9cit's\xe2\x80\x9d");
  // Three short forms are expanded: the opening tag, the closing tag, and the H: that follows a
  // blank line. Each is listed in applied, hence the size of 3.
  auto [text, applied] = desanitizeMatchString("<n>x</n>\n\nH: hi");
  EXPECT_EQ(text, "<name>x</name>\n\nHuman: hi");
  EXPECT_EQ(applied.size(), 3u);
  // Replacing with nothing also takes the line feed after the match. Otherwise deleting b would
  // leave an empty line between a and c.
  EXPECT_EQ(applyEditToText(jsonvalue::Value("a\nb\nc\n"), "b", "", false), "a\nc\n");
  EXPECT_EQ(applyEditToText(jsonvalue::Value("x\ny\nx"), "x", "", true), "y\nx")
      << "the last x has no line feed after it";
  // Searches start at the first occurrence when it is known.
  EXPECT_EQ(applyEditToText(jsonvalue::Value("ab x\nx"), "x", "", false, 3), "ab x");
  EXPECT_EQ(applyEditToText(jsonvalue::Value("ab x x"), "x", "y", true, 3), "ab y y");
  EXPECT_EQ(countOccurrences("ab x x", "x", 3), 2);
  EXPECT_EQ(formatFileSize(1023), "1023 bytes");
  // Sizes count in steps of 1024, and a zero fraction is dropped: 1536 / 1024 = 1.5, while 1048576
  // bytes are just 1MB.
  EXPECT_EQ(formatFileSize(1536), "1.5KB");
  EXPECT_EQ(formatFileSize(1048576), "1MB");
  // One byte above 1GB still prints as 1GB, which is why the message for a too large file can name
  // the same size twice.
  EXPECT_EQ(formatFileSize(1073741825), "1GB");
  // The path is compared after cleaning and without regard to case, so the extra ./ and the
  // capitals still match. The directory name needs its leading dot.
  EXPECT_TRUE(isQuarnSettingsPath("/p/.QUARN/./settings.local.json"));
  EXPECT_FALSE(isQuarnSettingsPath("/p/quarn/settings.json"));
}

TEST_F(EditTest, ReplacesKeepingQuoteStyleModeAndEncoding) {
  prepare("src/q.txt", "\xe2\x80\x98hello\xe2\x80\x99\n");
  ::chmod(fx_.Path("src/q.txt").c_str(), 0640);
  // The search uses straight quotes and the file typographic ones. The replacement has to take
  // over the file's style, and the reply's oldString reports the text really found.
  auto r = edit("src/q.txt", "'hello'", "'bye'");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r), "The file src/q.txt has been updated successfully.");
  EXPECT_EQ(fx_.dir().ReadFile("src/q.txt"), "\xe2\x80\x98" "bye\xe2\x80\x99\n");
  EXPECT_EQ(testing::ModeOf(fx_.Path("src/q.txt")), 0640u);
  EXPECT_EQ(r.StructuredOutput.Get("oldString").AsString(), "\xe2\x80\x98hello\xe2\x80\x99");
  EXPECT_EQ(r.StructuredOutput.Get("structuredPatch").AsList().size(), 1u);
  // The edit counts as read: a second one needs no Read.
  EXPECT_FALSE(edit("src/q.txt", "bye", "ciao").IsError);

  std::string utf16 = "\xff\xfe";
  // Builds UTF-16LE by putting a zero byte after each ASCII character, behind the byte order mark.
  for (char c : std::string("one\r\ntwo\r\n")) utf16 += std::string{c, '\0'};
  prepare("wide.txt", utf16);
  // The line feed inside the new text has to become CR LF in two-byte units, like the other
  // endings of the file.
  ASSERT_FALSE(edit("wide.txt", "two", "2\nthree").IsError);
  std::string want = "\xff\xfe";
  for (char c : std::string("one\r\n2\r\nthree\r\n")) want += std::string{c, '\0'};
  EXPECT_EQ(fx_.dir().ReadFile("wide.txt"), want);

  prepare("bom.txt", "\xef\xbb\xbfkeep\n");
  ASSERT_FALSE(edit("bom.txt", "keep", "kept").IsError);
  // The file is written back as plain UTF-8: decoding took the byte order mark off and encoding
  // does not add one.
  EXPECT_EQ(fx_.dir().ReadFile("bom.txt"), "kept\n");
}

TEST_F(EditTest, MatchesCountsAndLineDeletion) {
  prepare("three.txt", "x = 1\nx = 1\nx = 1\n");
  // With several matches and replace_all false nothing is written, so the next edit can go ahead
  // without another read.
  auto many = edit("three.txt", "x = 1", "y");
  EXPECT_TRUE(ResultText(many).starts_with("Found 3 matches of the string to replace, but replace_all is false."));
  EXPECT_TRUE(ResultText(many).ends_with("\nString: x = 1"));
  auto all = edit("three.txt", "x = 1", "y", true);
  EXPECT_EQ(ResultText(all), "The file three.txt has been updated. All occurrences were successfully replaced.");
  EXPECT_EQ(Json(all.Metadata.Get("replacements")), "3");
  EXPECT_EQ(fx_.dir().ReadFile("three.txt"), "y\ny\ny\n");
  // Only the edit that landed is reported as a change. The refused one before it left no event.
  ASSERT_EQ(fx_.Changes().size(), 1u);
  EXPECT_EQ(Json(fx_.Changes()[0].Metadata), R"({"replacements":3})");

  prepare("lines.txt", "a\nb\nc\n");
  ASSERT_FALSE(edit("lines.txt", "b", "").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("lines.txt"), "a\nc\n");

  prepare("tags.txt", "<name>tool</name>\n");
  // The short tags are not in the file, so the match is made on their expanded form. The new text
  // must go through the same expansion, or the file would end up with <n> tags.
  ASSERT_FALSE(edit("tags.txt", "<n>tool</n>", "<n>other</n>").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("tags.txt"), "<name>other</name>\n");

  prepare("plain.txt", "a\n");
  // Blanks at the end of the new text's lines are stripped, except in Markdown files, where two
  // trailing spaces mean a line break.
  ASSERT_FALSE(edit("plain.txt", "a", "b  \nc\t").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("plain.txt"), "b\nc\n");
  prepare("README.md", "a\n");
  ASSERT_FALSE(edit("README.md", "a", "b  ").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("README.md"), "b  \n");

  EXPECT_EQ(ResultText(edit("plain.txt", "zzz", "q")), "String to replace not found in file.\nString: zzz");
  // Equal strings are refused before the file is looked at: nowhere.txt does not exist, yet the
  // answer is not about a missing file.
  EXPECT_EQ(ResultText(edit("nowhere.txt", "same", "same")),
            "No changes to make: old_string and new_string are exactly the same.");
}

TEST_F(EditTest, CreationFillingAndFreshness) {
  // An empty old_string on a missing path creates the file along with its parent directories. The
  // new text is stored with LF endings whatever it was given with.
  auto created = edit("new/deep/f.txt", "", "hi\r\n");
  ASSERT_FALSE(created.IsError) << ResultText(created);
  EXPECT_EQ(fx_.dir().ReadFile("new/deep/f.txt"), "hi\n");
  EXPECT_EQ(testing::ModeOf(fx_.Path("new/deep/f.txt")), 0644u);
  EXPECT_EQ(testing::ModeOf(fx_.Path("new/deep")), 0755u);
  EXPECT_EQ(created.StructuredOutput.Get("fileHistory").AsObject().Get("action").AsString(), "create");
  EXPECT_TRUE(ResultText(edit("missing.txt", "a", "b")).starts_with("File does not exist."));

  prepare("blank.txt", "  \n");
  // A file holding nothing but whitespace may be filled with an empty old_string. Once it has
  // content, the same call is refused as an attempt to create it again.
  EXPECT_FALSE(edit("blank.txt", "", "filled\n").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("blank.txt"), "filled\n");
  EXPECT_EQ(ResultText(edit("blank.txt", "", "again")), "Cannot create new file - file already exists.");

  // Written straight to disk, so the environment has no read state for it and the edit must be
  // refused.
  fx_.dir().WriteFile("unread.txt", "a\n");
  EXPECT_EQ(ResultText(edit("unread.txt", "a", "b")), "File has not been read yet. Read it first before writing to it.");
  prepare("changed.txt", "a\n");
  // Both the text and the time have to differ from the read. The fixture accepts a file whose time
  // is not newer, and also one that is newer but holds the same text.
  fx_.dir().WriteFile("changed.txt", "b\n");
  struct timespec times[2] = {{0, UTIME_NOW}, {4102444800, 0}};  // a later modification time
  ::utimensat(AT_FDCWD, fx_.Path("changed.txt").c_str(), times, 0);
  EXPECT_TRUE(ResultText(edit("changed.txt", "b", "c")).starts_with("File has been modified since read"));
  EXPECT_EQ(fx_.dir().ReadFile("changed.txt"), "b\n");
}

// The read state takes the new text at the file's time right after the
// write: a change made while the edit is being reported still counts.
TEST_F(EditTest, AChangeWhileTheEditIsReportedCounts) {
  prepare("f.txt", "a\n");
  ASSERT_FALSE(edit("f.txt", "a", "b").IsError);
  // The state must hold the text as written, not the text that prepare read, or the next edit
  // would be judged against old content.
  const auto read = fx_.Read(fx_.Path("f.txt"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Content, "b\n");
  EXPECT_FALSE(edit("f.txt", "b", "c").IsError) << "the edit's own write is not a change";

  auto report = env_.RecordFileChange;
  // Replaces the file from inside the change report. The read state was stored before this
  // callback ran, so it keeps the edit's text c-to-e at the earlier time, and the d written here
  // shows up as a foreign change.
  env_.RecordFileChange = [&](const platform::Context& ctx, const protocol::FileChangeEvent& event) {
    fx_.dir().WriteFile("f.txt", "d\n");
    struct timespec times[2] = {{0, UTIME_NOW}, {4102444800, 0}};  // a later modification time
    ::utimensat(AT_FDCWD, fx_.Path("f.txt").c_str(), times, 0);
    report(ctx, event);
  };
  // The edit itself succeeds, because its own write was complete before the callback put other
  // text in the file.
  ASSERT_FALSE(edit("f.txt", "c", "e").IsError);
  env_.RecordFileChange = report;
  // The file does contain d by now, so a refusal here can only come from the freshness check and
  // not from a failed search.
  EXPECT_TRUE(ResultText(edit("f.txt", "d", "f")).starts_with("File has been modified since read"));
  EXPECT_EQ(fx_.dir().ReadFile("f.txt"), "d\n");
}

TEST_F(EditTest, SettingsFilesStayValid) {
  prepare(".quarn/settings.json", "{\"model\": \"m\"}\n");
  // The result would still be valid JSON, but with a number where the model needs a string. The
  // edit is checked against the settings rules before writing, so the file keeps its old text.
  auto r = edit(".quarn/settings.json", "\"m\"", "5");
  EXPECT_EQ(ResultText(r),
            "Quarn settings.json validation failed after edit:\nSettings validation failed:\n- settings.model: Expected "
            "string\n\nFull schema:\nsettings must be a JSON object\nIMPORTANT: Do not update the env unless explicitly "
            "instructed to do so.");
  EXPECT_EQ(fx_.dir().ReadFile(".quarn/settings.json"), "{\"model\": \"m\"}\n");
  // The closing brace is missing. Refusing edits that leave such a file invalid would make it
  // impossible to repair in steps.
  prepare(".quarn/settings.local.json", "{\"model\": \"m\"\n");  // already invalid: free to edit
  EXPECT_FALSE(edit(".quarn/settings.local.json", "\"m\"", "5").IsError);
}

TEST_F(EditTest, SpecialAndHugeFilesAnswerAtOnce) {
  const auto sparse = fx_.Path("huge.txt");
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so a file one byte over the limit costs next to no disk
  // space. The size check has to answer before any content is loaded.
  ASSERT_EQ(::ftruncate(fd, 1073741825), 0);
  ::close(fd);
  EXPECT_EQ(ResultText(edit("huge.txt", "a", "b")),
            "File is too large to edit (1GB). Maximum editable file size is 1GB.");
  // Opening a pipe for reading blocks until a writer appears, and /dev/zero never ends. Both must
  // get the missing-file answer without being read.
  ASSERT_EQ(::mkfifo(fx_.Path("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(ResultText(edit("pipe", "a", "b")).starts_with("File does not exist."));
  EXPECT_TRUE(ResultText(edit("/dev/zero", "a", "b")).starts_with("File does not exist."));
}

TEST_F(EditTest, AnEditThatCannotLandKeepsTheFile) {
  const auto dir = fx_.dir().MakeDir("ro").string();
  ::chmod(fx_.dir().str().c_str(), 0755);
  // The read happens here, outside the child process that may run the edit. A forked child starts
  // with a copy of this read state, so the edit passes the freshness check and fails only at the
  // write.
  prepare("ro/kept.txt", "old\n");
  const auto file = fx_.Path("ro/kept.txt");
  ::chmod(file.c_str(), 0644);
  const std::string text = testing::WithReadOnlyDirectory(dir, [&] { return ResultText(edit("ro/kept.txt", "old", "new")); });
  EXPECT_TRUE(text.starts_with("failed to write ro/kept.txt: ")) << text;
  EXPECT_EQ(fx_.dir().ReadFile("ro/kept.txt"), "old\n");
  EXPECT_EQ(testing::ModeOf(file), 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only kept.txt may be in the directory: a failed edit must not leave a temporary file beside
  // it.
  EXPECT_EQ(entries, 1u);
}

TEST_F(EditTest, ProtectedAndLinkedFilesStayWhatTheUserMade) {
  ::chmod(fx_.dir().str().c_str(), 0755);
  const auto dir = fx_.dir().MakeDir("shared").string();
  ::chmod(dir.c_str(), 0777);
  // The directory is open to everyone, so a new file could be created and renamed over the old
  // one. The refusal therefore has to come from the file's own mode, which protects it.
  prepare("shared/ro.txt", "old\n");
  const auto file = fx_.Path("shared/ro.txt");
  ::chmod(file.c_str(), 0444);
  const std::string text = testing::AsUnprivileged([&] { return ResultText(edit("shared/ro.txt", "old", "new")); });
  EXPECT_EQ(text, "failed to write shared/ro.txt: open " + file + ": permission denied");
  EXPECT_EQ(fx_.dir().ReadFile("shared/ro.txt"), "old\n");
  EXPECT_EQ(testing::ModeOf(file), 0444u);

  prepare("one.txt", "first\n");
  // Two names for one file. Writing a new file and renaming it over one.txt would split them,
  // leaving two.txt with the old text, so the edit has to write in place.
  std::filesystem::create_hard_link(fx_.Path("one.txt"), fx_.Path("two.txt"));
  auto r = edit("one.txt", "first", "second");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(fx_.dir().ReadFile("two.txt"), "second\n");
  EXPECT_TRUE(std::filesystem::equivalent(fx_.Path("one.txt"), fx_.Path("two.txt")));
  // Going from "second" to "x" in place needs the file shortened, or the tail of the longer text
  // would remain behind the new one.
  ASSERT_FALSE(edit("one.txt", "second", "x").IsError);
  EXPECT_EQ(fx_.dir().ReadFile("two.txt"), "x\n") << "a shorter text in place cuts the file";
}

// The new text is the old one's pieces around the edit: the read state, the
// change event and the patch's lines hold the file's text once, the one the
// result's "originalFile" holds, whatever the number of replacements.
TEST_F(EditTest, TheNewTextSharesTheOldOne) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + " of the file\n";
  prepare("big.txt", content);  // each case edits the same text again, so it stays fresh
  tool::SharedText recorded;
  // Takes the place of the fixture's recorder, so the fixture keeps the state from prepare. Each
  // round restores that same text, and equal content counts as fresh whatever the file's time.
  env_.RecordReadState = [&](std::string_view, const tool::SharedText& text, bool, int64_t) { recorded = text; };
  tool::SharedText updated;
  env_.RecordFileChange = [&](const platform::Context&, const protocol::FileChangeEvent& e) {
    updated = e.UpdatedContent;
  };
  struct Case {
    std::string oldText, newText;
    bool all;
  };
  for (const Case& c : {Case{"line 7 of", "line seven of", false}, Case{"of the file", "OF", true},
                        Case{"line 1999 of the file\n", "", false}}) {
    fx_.dir().WriteFile("big.txt", content);
    auto r = edit("big.txt", c.oldText, c.newText, c.all);
    ASSERT_FALSE(r.IsError) << ResultText(r);
    // A view into the result's own text. The addresses of the recorded pieces are compared with
    // this range below, so r has to stay alive until then.
    const std::string_view original = r.StructuredOutput.Get("originalFile").AsString();
    ASSERT_EQ(original, content);
    const std::string written = fx_.dir().ReadFile("big.txt").value_or("");
    EXPECT_TRUE(recorded == written);
    EXPECT_TRUE(updated == written);
    size_t shared = 0;
    for (size_t i = 0; i < recorded.PieceCount(); ++i) {
      const std::string_view piece = recorded.Piece(i);
      // Comparing addresses, not characters: a copied piece would have equal text but lie outside
      // the range of the original.
      const bool inOriginal = piece.data() >= original.data() && piece.data() < original.data() + original.size();
      shared += inOriginal ? piece.size() : 0;
    }
    // Only inserted text may lie elsewhere. With replace_all that is the two bytes of OF on each
    // of 2000 lines, 4000 in all; otherwise it is the new text once, and nothing at all for a
    // deletion.
    EXPECT_GE(shared, written.size() - (c.all ? 2000 * 2 : c.newText.size())) << c.oldText;
    const jsonvalue::Value& lines = r.StructuredOutput.Get("structuredPatch").AsList().At(0).Get("lines");
    // Builds the expected patch by hand: every line of the old text with a minus, then every line
    // of the new text with a plus, without shared context lines.
    jsonvalue::List plain = jsonvalue::List::New();
    for (std::string_view text : {std::string_view(content), std::string_view(written)}) {
      for (size_t at = 0; at < text.size();) {
        // Both texts end in a line feed, so the search finds one for each line and the loop stops
        // exactly at the end.
        const size_t lf = text.find('\n', at);
        plain.Append(jsonvalue::Value((text.data() == content.data() ? "-" : "+") +
                                      std::string(text.substr(at, lf - at))));
        at = lf + 1;
      }
    }
    EXPECT_EQ(jsonvalue::Stringify(lines), jsonvalue::Stringify(jsonvalue::Value(plain))) << c.oldText;
  }
}

}  // namespace
}  // namespace quarn::fileedit
