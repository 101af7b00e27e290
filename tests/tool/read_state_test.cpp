/*
 * Checks the state remembered about a file that was read, and the guard that uses such a state to
 * refuse stale writes. Seeding builds a state from disk, but only if the file is no newer than the
 * given time. The guard compares a state with the file's current time and, where needed, its
 * content. Path handling, the compaction of change candidates and the numbered snippets around an
 * edit are covered as well.
 */
#include "tool/read_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace quarn::tool {
namespace {

// Sets the file's modification time to |ms| milliseconds since the epoch.
void setMtime(const std::string& path, int64_t ms) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2];
  times[0].tv_sec = ms / 1000;
  // The remainder in milliseconds becomes nanoseconds: 1700000000123 splits into 1700000000
  // seconds and 123000000 nanoseconds.
  times[0].tv_nsec = (ms % 1000) * 1000000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ToolReadState, SeedingFollowsTheModificationTime) {
  testing::TempDir dir;
  // The byte order mark and the CRLF endings are there to be removed: the seeded content has
  // neither.
  const std::string path = dir.WriteFile("f.txt", "\xEF\xBB\xBFone\r\ntwo\r\n").string();
  const int64_t t = 1700000000123;
  setMtime(path, t);
  EXPECT_EQ(ModificationTimestampMillis(path), t);

  auto seeded = *SeedReadState(path, t + 5000);
  EXPECT_TRUE(seeded.Seeded);
  EXPECT_EQ(seeded.ModifiedMs, t);
  EXPECT_EQ(seeded.State.Content, "one\ntwo\n");
  EXPECT_EQ(seeded.State.TimestampMs, t);  // the file's time, not the one given
  EXPECT_TRUE(SeedReadState(path, t)->Seeded);

  // One millisecond past the given time is enough to refuse the seed. That is not an error, and
  // the file's actual time is still reported.
  setMtime(path, t + 1);
  auto late = *SeedReadState(path, t);
  EXPECT_FALSE(late.Seeded);
  EXPECT_EQ(late.ModifiedMs, t + 1);

  // A missing file is also an ordinary unseeded result, with a time of 0.
  auto missing = *SeedReadState(dir.Join("none").string(), t);
  EXPECT_FALSE(missing.Seeded);
  EXPECT_EQ(missing.ModifiedMs, 0);
}

// Whatever time the host gives, a pipe, a device or a directory is refused
// without being opened for a blocking read, and a regular file too large to
// hold is refused before it is read.
TEST(ToolReadState, SeedingRefusesWhatIsNotABoundedRegularFile) {
  testing::TempDir dir;
  const std::string fifo = dir.Join("fifo").string();
  // A blocking open of a pipe for reading waits for a writer, so a seed that opened it that way
  // would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Join("big").string();
  // Growing the empty file sets its size one byte past the limit without writing that much data.
  ASSERT_EQ(::truncate(dir.WriteFile("big", "").c_str(), kMaxReadStateFileBytes + 1), 0);
  // The given time is later than the file's own, so the time comparison cannot be what refuses the
  // large file.
  const int64_t later = ModificationTimestampMillis(big) + 60000;
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.str()}) {
    for (int64_t t : {int64_t{0}, later}) {
      auto seeded = SeedReadState(path, t);
      ASSERT_FALSE(seeded) << path;
      EXPECT_EQ(seeded.error().message(), "tool: seed read state: read " + path + ": not a regular file");
    }
  }
  auto large = SeedReadState(big, later);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), fmt::format("tool: seed read state: read {}: file is larger than {} bytes",
                                                 big, kMaxReadStateFileBytes));
}

TEST(ToolReadState, StaleWriteCheck) {
  const ReadState whole = ReadStateFromContent(SharedText("abc"), false, 100);
  // An unchanged timestamp settles the matter without a look at the content, which is why
  // "changed" passes.
  EXPECT_TRUE(RequireFreshReadState(whole, true, 100, "changed").has_value());
  // With a newer timestamp the content decides: the same "abc" passes, and "abd" is reported as
  // modified.
  EXPECT_TRUE(RequireFreshReadState(whole, true, 200, "abc").has_value());
  auto stale = RequireFreshReadState(whole, true, 200, "abd");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), kFileModifiedSinceRead);

  auto unread = RequireFreshReadState(ReadState{}, false, 0, "");
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().message(), kFileNotReadYet);
  // A partial view counts as not read, even though both time and text match.
  auto partial = RequireFreshReadState(ReadStateFromContent(SharedText("abc"), true, 100), true, 100, "abc");
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message(), kFileNotReadYet);

  const ReadState range = ReadRangeStateFromContent(SharedText("x"), false, 3, 10, true, 7);
  EXPECT_TRUE(range.FromRead);
  EXPECT_EQ(range.Offset, 3);
  EXPECT_EQ(range.Limit, 10);
}

TEST(ToolReadState, Paths) {
  // A blank path means the base itself, and an absolute path ignores the base; dot segments and
  // doubled slashes are resolved in either case.
  EXPECT_EQ(ResolvePath("/base", "  "), "/base");
  EXPECT_EQ(ResolvePath("/base", "/a//b/../c"), "/a/c");
  EXPECT_EQ(ResolvePath("/base", "x/./y"), "/base/x/y");
  // Only paths below the base are shortened; the base itself and paths outside it stay absolute.
  EXPECT_EQ(DisplayPath("/base", "/base/x/y"), "x/y");
  EXPECT_EQ(DisplayPath("/base", "/other/y"), "/other/y");
  EXPECT_EQ(DisplayPath("/base", "/base"), "/base");
  EXPECT_EQ(ReadStateKey("/a/b/../c"), "/a/c");
}

TEST(ToolReadState, CandidatesCompactToTheLastOfEachPath) {
  protocol::FileChangeEvent ev;
  ev.Action = " change ";
  ev.ToolName = "Edit ";
  ev.ToolUseID = " t1";
  ev.Metadata = jsonvalue::Object{{"k", 1}};
  PersistenceCandidate c = CandidateFromChangeEvent("/w/x", "x", ev);
  EXPECT_EQ(c.Action, "change");
  EXPECT_EQ(c.ToolName, "Edit");
  EXPECT_EQ(c.ToolUseID, "t1");
  EXPECT_EQ(c.Metadata, (jsonvalue::Object{{"k", 1}}));

  // Entries are matched by trimmed path, or by trimmed filename when the path is empty, so these
  // five reduce to three.
  std::vector<PersistenceCandidate> list = {
      {.Action = "create", .Path = "/w/x"},
      {.Action = "create", .Path = " /w/y "},
      {.Action = "change", .Path = "/w/x"},
      {.Action = "a", .Filename = "n"},
      {.Action = "b", .Filename = " n"},
  };
  auto out = CompactPersistenceCandidates(list);
  ASSERT_EQ(out.size(), 3u);
  // The later entry for /w/x takes the place of the first one, ahead of /w/y.
  EXPECT_EQ(out[0].Path, "/w/x");
  EXPECT_EQ(out[0].Action, "change");
  // Trimming serves the comparison only; the kept entry retains its own spelling.
  EXPECT_EQ(out[1].Path, " /w/y ");
  EXPECT_EQ(out[2].Action, "b");
  EXPECT_TRUE(CompactPersistenceCandidates({}).empty());
}

// Builds the expected snippet: each line is its number, a tab and its text, with line breaks
// between lines but none after the last.
std::string numbered(int from, int to, auto lineText) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += "\n";
    out += fmt::format("{}\t{}", i, lineText(i));
  }
  return out;
}

TEST(ToolReadState, SnippetAroundTheChange) {
  EXPECT_EQ(SnippetForTwoFileDiff("same", "same"), "");
  EXPECT_EQ(SnippetForTwoFileDiff("a\nb\nc", "a\nB\nc"), "1\ta\n2\tB\n3\tc");

  std::string oldText, newText;
  for (int i = 1; i <= 300; ++i) {
    oldText += fmt::format("line {}\n", i);
    newText += i == 100 ? "changed\n" : fmt::format("line {}\n", i);
  }
  EXPECT_EQ(SnippetForTwoFileDiff(oldText, newText),
            numbered(92, 108, [](int i) { return i == 100 ? std::string("changed") : fmt::format("line {}", i); }));
}

TEST(ToolReadState, SnippetCutCountsTheLinesLeftOut) {
  // One line longer than the limit: cut at byte 8192, the cut line counted.
  const std::string longLine(9000, 'x');
  // The number and tab take two of the 8192 bytes, which leaves room for 8190 of the 9000
  // characters.
  const std::string cut = SnippetForTwoFileDiff("a", longLine);
  EXPECT_EQ(cut, "1\t" + std::string(8190, 'x') + "\n\n... [1 lines truncated] ...");

  // Many short lines: cut at a line break; only the lines after it count.
  std::string newText;
  for (int i = 0; i < 2000; ++i) newText += "abcdefgh\n";
  const std::string snippet = SnippetForTwoFileDiff("", newText);
  // The final line break of the 2000 lines leaves an empty line after it, so numbering runs to
  // 2001.
  const std::string full = numbered(1, 2001, [](int i) { return i == 2001 ? "" : "abcdefgh"; });
  ASSERT_GT(full.size(), 8192u);
  // Searching back from index 8191 finds the last line break within the first 8192 bytes, which is
  // where the cut falls.
  const size_t at = full.rfind('\n', 8191);
  size_t rest = 0;
  // Counts the breaks after the cut; the last line has none of its own, so the number of lines
  // left out is one more.
  for (size_t i = at + 1; i < full.size(); ++i) rest += full[i] == '\n';
  EXPECT_EQ(snippet, full.substr(0, at) + fmt::format("\n\n... [{} lines truncated] ...", rest + 1));
  // The kept part ends with a whole line and the count matches what is gone.
  const size_t keptLines = static_cast<size_t>(std::count(full.begin(), full.begin() + at, '\n')) + 1;
  EXPECT_EQ(keptLines + rest + 1, 2001u);
}

}  // namespace
}  // namespace quarn::tool
