/*
 * Checks, on real files in temporary folders, how transcripts holding one JSON object per line are
 * appended to, updated, trimmed, moved and repaired after a crash. A test writes a file with exact
 * bytes, calls the log or one of the free functions beneath it, and compares what is on disk
 * afterwards. Entries form a chain through uuid and parentUuid, so removing one must relink those
 * that named it. Changes near the end go through a journal beside the transcript, which the next
 * write finishes if it was left behind. Two tests lower the process-wide file size limit and must
 * restore it before they can return.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "session/internal.h"
#include "session/paths.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::TempDir;

// Builds the keys in alphabetical order, the order in which updated entries are written back, so a
// result can be compared with another call of this helper byte for byte. An empty parent becomes
// null, not a missing key. The extra text is pasted in raw and must bring its own leading comma.
std::string line(std::string_view uuid, std::string_view parent, std::string_view extra = "") {
  std::string p = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
  return R"({"parentUuid":)" + p + R"(,"type":"user","uuid":")" + std::string(uuid) + "\"" + std::string(extra) + "}\n";
}

// Lines without uuid of about |bytes| in all.
std::string filler(size_t bytes) {
  // Whole lines of 1032 bytes are added until the size is reached, so the result may run over:
  // 70000 asks for 68 lines, 70176 bytes.
  std::string out;
  while (out.size() < bytes) out += R"({"type":"summary","summary":")" + std::string(1000, 'f') + "\"}\n";
  return out;
}

std::string parentOf(const std::string& text, std::string_view uuid) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    jsonvalue::Object o = Obj(text.substr(at, nl - at));
    if (jsonvalue::StringValue(o.Get("uuid")) == uuid) {
      return o.Has("parentUuid") ? jsonvalue::StringValue(o.Get("parentUuid")) : "<none>";
    }
    at = nl + 1;
  }
  return "<missing>";
}

// A log over a temporary config folder, with the folder of one session's
// transcript made.
struct LogFiles {
  // The path is computed from dir and cwd, which works because members are initialised in the
  // order they are declared, not in the order of this list.
  explicit LogFiles(std::string_view sessionID = "default") : path(transcriptPath(dir.str(), cwd, sessionID)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  }
  // Opens the file anew on each call, so it sees what the log has just written, even if the file
  // had been replaced.
  std::string read() const {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The order matters twice: log, cwd and path are built from dir, and the tests unpack the struct
  // by position as dir, log, cwd, path. A member added or moved here shifts those names.
  TempDir dir;
  TranscriptLog log{dir.str()};
  const std::string cwd = dir.MakeDir("cwd").string();
  const std::string path;
};

// Removing B from the chain A, B, C, D must leave C naming A and D still naming C. In the second
// case 70176 bytes of filler part C from D, so the line to relink lies far from the end of the
// file.
TEST(TranscriptFile, RemovalsReparentWhereverTheLineIs) {
  TempDir dir;
  // The integer is above the signed 64-bit maximum and would be rounded as a double, and 1.50
  // would lose its zero. Both sit on C, the line that gets relinked, so they show that the text of
  // numbers outlives the change.
  const std::string numbers = R"(,"n":12345678901234567890,"f":1.50)";
  struct Case {
    const char* name;
    std::string before, after;  // around the removed entry B
  } cases[] = {
      {"mid-window", line("A", ""), line("C", "B", numbers) + line("D", "C")},
      {"before the window", line("A", ""), line("C", "B", numbers) + filler(70000) + line("D", "C")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.WriteFile(std::string(c.name) + ".jsonl", c.before + line("B", "A") + c.after).string();
    ::chmod(path.c_str(), 0640);
    // Only success is asked of this call, not whether it removed the line. The rewrite that
    // follows must give the same end state in both cases, and must also succeed when B is already
    // gone.
    ASSERT_TRUE(tryRemoveTranscriptMessageFromTail(path, "B").has_value());
    TranscriptLog log(dir.str());
    ASSERT_TRUE(rewriteTranscriptWithoutUUID(path, "B").has_value());
    const std::string text = *dir.ReadFile(std::string(c.name) + ".jsonl");
    EXPECT_EQ(parentOf(text, "B"), "<missing>");
    EXPECT_EQ(parentOf(text, "C"), "A");
    EXPECT_EQ(parentOf(text, "D"), "C");
    EXPECT_NE(text.find(R"("f":1.50)"), std::string::npos);
    EXPECT_NE(text.find(R"("n":12345678901234567890)"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode is kept";
  }
}

// The result has two layers: an error if the work failed, otherwise a bool telling whether the
// line was cut. False is the caller's sign to take a slower way.
TEST(TranscriptFile, TailRemovalCutsTheLastLine) {
  TempDir dir;
  const std::string path = dir.WriteFile("t.jsonl", line("A", "") + line("B", "A")).string();
  auto removed = tryRemoveTranscriptMessageFromTail(path, "B");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), line("A", ""));
  // Removing the sole remaining line leaves an empty file, not a deleted one.
  ASSERT_TRUE(tryRemoveTranscriptMessageFromTail(path, "A").value());
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), "");
  // Far from the end the tail cannot see the line's start.
  dir.WriteFile("far.jsonl", line("A", "") + R"({"type":"x","uuid":"B","pad":")" + std::string(70000, 'p') + "\"}\n");
  // The 70000 bytes of padding put the start of B's line out of reach, which is reported as false
  // and not as an error.
  EXPECT_FALSE(tryRemoveTranscriptMessageFromTail(dir.Join("far.jsonl").string(), "B").value());
}

TEST(TranscriptFile, AnUnknownUUIDOrAQuotedOneChangesNothingElse) {
  const std::string sid = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab";
  LogFiles files(sid);
  auto& [dir, log, cwd, path] = files;
  // Names B twice: as its parent, which must be relinked, and inside a nested object, which must
  // stay. A plain text search for the uuid would take this line for B itself.
  const std::string quoting = R"({"parentUuid":"B","toolUseResult":{"uuid":"B"},"type":"user","uuid":"C"})" "\n";
  const std::string original = line("A", "") + "\n" + "not json\n" + line("B", "A") + quoting;
  // The temporary folder's helpers take paths relative to it, so its name and the slash after it
  // are cut off.
  dir.WriteFile(path.substr(dir.str().size() + 1), original);
  // The blank line in the file is the probe here: a rewrite drops it, so finding it again proves
  // that an unknown uuid caused none.
  ASSERT_TRUE(log.removeTranscriptMessage(cwd, sid, "nope").has_value());
  EXPECT_EQ(*dir.ReadFile(path.substr(dir.str().size() + 1)), original) << "byte-identical";
  ASSERT_TRUE(log.removeTranscriptMessage(cwd, sid, "B").has_value());
  // The blank line goes with the rewrite, the undecodable one stays as it was.
  EXPECT_EQ(*dir.ReadFile(path.substr(dir.str().size() + 1)),
            line("A", "") + "not json\n" + R"({"parentUuid":"A","toolUseResult":{"uuid":"B"},"type":"user","uuid":"C"})" "\n");
}

// The new object replaces the stored one as a whole, so the timestamp it lacks is gone. The
// parentUuid alone is carried over, because the caller's object does not name it and the chain
// would break without it.
TEST(TranscriptFile, UpdatesKeepTheStoredParentOnly) {
  LogFiles files;
  auto& [dir, log, cwd, path] = files;
  { std::ofstream(path) << R"({"parentUuid":"P","timestamp":"t","type":"user","uuid":"U"})" "\n" << line("V", "U"); }
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"U","message":"new"})")).has_value());
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, R"({"message":"new","parentUuid":"P","type":"user","uuid":"U"})");
}

TEST(TranscriptFile, AnUpdateReplacesOnlyTheNewestEntryWithItsUUID) {
  LogFiles files;
  auto& [dir, log, cwd, path] = files;
  // A provider that repeats its message ids gives two assistant entries one
  // uuid: the earlier one is history and stays as it is, byte for byte.
  const std::string head = R"({"message":"first",   "type":"assistant","uuid":"m-1"})" "\n\n";
  // The extra spaces and the blank line in head would be lost if that part were decoded and
  // written again, and the undecodable line here must be carried along behind the changed entry.
  const std::string tail = R"({"parentUuid":"m-1","type":"user","uuid":"u2"})" "\n" "not json\n";
  { std::ofstream(path) << head << R"({"message":"second","parentUuid":"u1","type":"assistant","uuid":"m-1"})" "\n" << tail; }
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"assistant","uuid":"m-1","message":"final"})"))
                  .has_value());
  EXPECT_EQ(files.read(), head + R"({"message":"final","parentUuid":"u1","type":"assistant","uuid":"m-1"})" "\n" + tail);

  // A uuid written with escapes is still found; a missing one changes nothing.
  { std::ofstream(path) << R"({"type":"user","uuid":"\u0055"})" "\n"; }
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"U","message":"x"})")).has_value());
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"Z","message":"y"})")).has_value());
  // The stored entry had no parentUuid, and the update writes an explicit null for it. Z is in no
  // line, so its update succeeds without adding one.
  EXPECT_EQ(files.read(), R"({"message":"x","parentUuid":null,"type":"user","uuid":"U"})" "\n");

  // Found far back, and when its own line is longer than any tail window.
  std::string filler;
  // About 280 KB of short entries, which with the 300 KB line behind them put the entry "far" more
  // than half a megabyte from the end.
  for (int i = 0; i < 300; ++i) filler += R"({"type":"user","uuid":"f)" + std::to_string(i) + R"(","pad":")" + std::string(900, 'p') + "\"}\n";
  const std::string big = R"({"message":")" + std::string(300000, 'b') + R"(","type":"user","uuid":"big"})" "\n";
  { std::ofstream(path) << R"({"type":"user","uuid":"far"})" "\n" << filler << big; }
  // The entry far back is changed first, while the long line is still in place and has to be moved
  // along with the filler.
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"far","message":"f"})")).has_value());
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"big","message":"b"})")).has_value());
  EXPECT_EQ(files.read(), R"({"message":"f","parentUuid":null,"type":"user","uuid":"far"})" "\n" + filler +
                              R"({"message":"b","parentUuid":null,"type":"user","uuid":"big"})" "\n");
}

// A line of exactly |bytes| bytes with its line feed; it names |parent|.
std::string lineOfLength(size_t bytes, std::string_view uuid, std::string_view parent) {
  // An empty parent gives an empty string here, not null as in line().
  const std::string head = R"({"parentUuid":")" + std::string(parent) + R"(","type":"user","uuid":")" + std::string(uuid) +
                           R"(","pad":")";
  const std::string end = "\"}\n";
  // The size must cover at least the fixed text, as the subtraction is unsigned and would wrap.
  // With one-letter ids that text takes 53 bytes, so a line of 200 gets 147 bytes of padding.
  return head + std::string(bytes - head.size() - end.size(), 'p') + end;
}

TEST(TranscriptFile, AnUpdateFindsItsEntryAcrossReadWindows) {
  LogFiles files;
  auto& [dir, log, cwd, path] = files;
  const std::string updated = R"({"message":"new","parentUuid":"H","type":"user","uuid":"T"})" "\n";
  // The entry's and its successors' sizes put line starts and ends on
  // either side of the read windows' edges (4, 16 and 64 KiB from the end).
  struct Case {
    const char* name;
    // An entry of 4096 bytes at the end starts exactly where the last 4 KiB start; with 4095 the
    // line feed before it is in view as well, and with 4097 its first byte is not. With 4095 bytes
    // after it, the last 4 KiB begin with the entry's own line feed; with 4096 they begin right
    // behind it.
    size_t entry, after;  // bytes of the entry's line and of the one after it (0: none)
    bool finalLineFeed;
  } cases[] = {
      {"newest, short", 200, 0, true},
      {"newest, without its line feed", 200, 0, false},
      {"newest, one window long", 4096, 0, true},
      {"newest, a byte shorter", 4095, 0, true},
      {"newest, a byte longer", 4097, 0, true},
      {"newest, over three windows", 70000, 0, true},
      {"ends a byte before the window", 300, 4095, true},
      {"ends where the window starts", 300, 4096, true},
      {"ends a byte into the window", 300, 4097, true},
      {"behind a long successor", 5000, 16384, true},
      {"both longer than the windows", 20000, 65537, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank line puts a second line feed directly before the entry, so a start found one byte
    // off would show in the comparison.
    const std::string head = lineOfLength(9000, "H", "") + "\n";
    std::string entry = lineOfLength(c.entry, "T", "H");
    std::string after = c.after == 0 ? "" : lineOfLength(c.after, "A", "T");
    std::string& last = c.after == 0 ? entry : after;
    // Takes the line feed from whichever line ends the file. The expected text still has one: an
    // updated entry is written as a full line even if the old one was not.
    if (!c.finalLineFeed) last.pop_back();
    { std::ofstream(path, std::ios::trunc) << head << entry << after; }
    ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"T","message":"new"})")).has_value());
    EXPECT_EQ(files.read(), head + updated + after);
  }
}

// The file ends in a line that was cut off. Appending straight on would join B to it and make both
// unreadable, so a line feed has to go in first; the cut line itself is kept.
TEST(TranscriptFile, AppendsStartOnALineOfTheirOwn) {
  TempDir dir;
  const std::string path = dir.WriteFile("t.jsonl", R"({"uuid":"A"})" "\n" R"({"uuid":"cut)").string();
  ASSERT_TRUE(appendTranscriptLine(path, R"({"uuid":"B"})").has_value());
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), R"({"uuid":"A"})" "\n" R"({"uuid":"cut)" "\n" R"({"uuid":"B"})" "\n");
  EXPECT_EQ(lastTranscriptUUIDFromFile(path).value(), "B");
  struct stat st;
  ASSERT_TRUE(appendTranscriptLine(dir.Join("new.jsonl").string(), "{}").has_value());
  ASSERT_EQ(::stat(dir.Join("new.jsonl").c_str(), &st), 0);
  // A transcript made by the append is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TranscriptFile, AShortWriteIsUndone) {
  TempDir dir;
  const std::string path = dir.WriteFile("t.jsonl", R"({"uuid":"A"})" "\n").string();
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write fail with an error that the code under test can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The file holds 13 bytes, so 7 of the new line's 32 still fit before the write fails; those 7
  // must be gone again at the end. Just the soft limit is lowered, so that it may be raised back
  // without privileges.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is judged after the limit and the signal handler are back, because a failed ASSERT
  // returns at once and would leave both in force for later tests.
  auto appended = appendTranscriptLine(path, R"({"uuid":"B","pad":"0123456789"})");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(appended.has_value());
  EXPECT_NE(appended.error().message().find("session: append transcript failed: "), std::string::npos);
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), R"({"uuid":"A"})" "\n");
}

// Neither the summary nor the blank line at the end has a uuid, so the search must go on backwards
// and take in a whole line of 3 MiB.
TEST(TranscriptFile, LastUUIDReadsBackPastLongLines) {
  TempDir dir;
  const std::string big = R"({"type":"user","uuid":"BIG","content":")" + std::string(3 << 20, 'x') + "\"}\n";
  const std::string path = dir.WriteFile("t.jsonl", line("A", "") + big + "\n" + "{\"type\":\"summary\"}\n").string();
  EXPECT_EQ(lastTranscriptUUIDFromFile(path).value(), "BIG");
  dir.WriteFile("none.jsonl", filler(200000));
  // Having no uuid at all and having no file both give an empty string, not an error.
  EXPECT_EQ(lastTranscriptUUIDFromFile(dir.Join("none.jsonl").string()).value(), "");
  EXPECT_EQ(lastTranscriptUUIDFromFile(dir.Join("missing.jsonl").string()).value(), "");
}

TEST(TranscriptFile, SidechainsHaveFilesOfTheirOwn) {
  TempDir dir;
  TranscriptLog log(dir.str());
  const std::string cwd = dir.MakeDir("cwd").string();
  const std::string project = ProjectDir(dir.str(), cwd);
  auto path = log.transcriptPathForEntry(cwd, "a/b", Obj(R"({"isSidechain":true,"agentId":" a1 "})"));
  ASSERT_FALSE(path.has_value()) << "a/b is no session id";
  // The agent id is trimmed: " a1 " leads to agent-a1.jsonl.
  path = log.transcriptPathForEntry(cwd, "default", Obj(R"({"isSidechain":true,"agentId":" a1 "})"));
  EXPECT_EQ(path.value(), project + "/default/subagents/agent-a1.jsonl");
  // The flag counts only as the JSON value true; the string "true" leaves the entry in the main
  // transcript. An empty session id stands for "default".
  EXPECT_EQ(log.transcriptPathForEntry(cwd, "", Obj(R"({"isSidechain":"true","agentId":"a1"})")).value(),
            project + "/default.jsonl");
  // Once a file for the agent exists in a deeper folder, entries go there and not to the direct
  // path found above. Its existence is enough: it is empty.
  std::filesystem::create_directories(project + "/default/subagents/deep");
  std::ofstream(project + "/default/subagents/deep/agent-a1.jsonl") << "";
  EXPECT_EQ(log.transcriptPathForEntry(cwd, "default", Obj(R"({"isSidechain":true,"agentId":"a1"})")).value(),
            project + "/default/subagents/deep/agent-a1.jsonl");
  // This id would lead out of the subagents folder, so the append is refused and the error quotes
  // the id.
  auto bad = log.appendTranscriptEntry(cwd, "default", Obj(R"({"type":"user","isSidechain":true,"agentId":"../x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(session: invalid agent id "../x")");
}

struct stat statOf(const std::string& p) {
  // Zeroed because the function returns it even when stat fails: a fatal ASSERT cannot be used
  // where a value is returned.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(TranscriptTail, ChangesAreMadeInPlaceAndLeaveNoJournal) {
  LogFiles files;
  auto& [dir, log, cwd, path] = files;
  const std::string head = filler(20000) + line("A", "");
  { std::ofstream(path) << head << line("B", "A") << line("C", "B"); }
  ::chmod(path.c_str(), 0640);
  // Writing a new file and renaming it over the old one would change the inode, so the same number
  // at the end shows that each step worked on the file itself.
  const ino_t inode = statOf(path).st_ino;
  // Longer, shorter, and the newest line removed outright.
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"B","message":"a longer one"})")).has_value());
  EXPECT_EQ(files.read(), head + R"({"message":"a longer one","parentUuid":"A","type":"user","uuid":"B"})" "\n" + line("C", "B"));
  // Without its message the entry is 25 bytes shorter, so C's line has to move forward and the
  // file must be cut, or old bytes would stay at the end.
  ASSERT_TRUE(log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"B"})")).has_value());
  EXPECT_EQ(files.read(), head + line("B", "A") + line("C", "B"));
  ASSERT_TRUE(log.removeTranscriptMessage(cwd, "default", "C").has_value());
  EXPECT_EQ(files.read(), head + line("B", "A"));
  ASSERT_TRUE(log.removeTranscriptMessage(cwd, "default", "A").has_value());
  // A's own parent was none: B's link goes.
  EXPECT_EQ(files.read(), filler(20000) + R"({"type":"user","uuid":"B"})" "\n");
  const struct stat after = statOf(path);
  EXPECT_EQ(after.st_ino, inode) << "the file itself was changed, not replaced";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no journal or temporary file stays";
}

// Each case is a state a crash may leave between writing the journal and deleting it. The next
// append must first bring the file to the old or the new entry in full, then add its line, and
// leave no journal in any case.
TEST(TranscriptTail, AJournalLeftByACrashIsFinishedBeforeTheNextWrite) {
  TempDir dir;
  const std::string head = line("A", "");
  const std::string oldEntry = line("B", "A", R"(,"pad":"the first version, longer than the next")");
  const std::string newEntry = line("B", "A", R"(,"stop":"end_turn")");
  const std::string later = line("E", "B");
  const std::string appended = R"({"uuid":"D"})" "\n";
  struct Case {
    const char* name;
    std::string file;  // as the crash left it
    std::string expected;  // before the appended line
    int journal;  // 0: as written; 1: cut short; 2: of another file
  } cases[] = {
      {"the file not yet touched", head + oldEntry, head + newEntry, 0},
      {"written in part", head + newEntry.substr(0, 20) + oldEntry.substr(20), head + newEntry, 0},
      {"written but not cut", head + newEntry + oldEntry.substr(newEntry.size()), head + newEntry, 0},
      {"finished", head + newEntry, head + newEntry, 0},
      {"finished, with lines appended since", head + newEntry + later, head + newEntry + later, 0},
      {"a journal cut short", head + oldEntry, head + oldEntry, 1},
      {"a journal of a file since replaced", head + oldEntry, head + oldEntry, 2},
  };
  // The cases splice the end of the old entry behind the new one, which needs the new one to be
  // shorter. Here it has 62 bytes against 92.
  ASSERT_LT(newEntry.size(), oldEntry.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.WriteFile("t.jsonl", c.file).string();
    const struct stat st = statOf(path);
    // The journal holds the file's identity, the range of the old tail, a hash and the new tail.
    // With a head of 45 bytes the range is 45 to 137, and the hash covers the last 30 bytes, which
    // writing the new entry does not touch. Size alone could not tell the states apart: the 44
    // bytes appended in the fifth case reach beyond 137 again, but are not the hashed bytes.
    TranscriptTailJournal journal{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                  static_cast<int64_t>(head.size()), static_cast<int64_t>(head.size() + oldEntry.size()),
                                  platform::SHA256Hex(oldEntry.substr(newEntry.size())), newEntry};
    // Another inode stands for a transcript that was replaced after the journal was written. Its
    // offsets mean nothing for this file, so it must be dropped unapplied.
    if (c.journal == 2) ++journal.Inode;
    std::string bytes = encodeTranscriptTailJournal(journal);
    ASSERT_TRUE(decodeTranscriptTailJournal(bytes).has_value());
    // A journal that was itself cut short must fail to decode. The transcript is changed only
    // after the journal is complete, so the old entry is still whole and stays.
    if (c.journal == 1) bytes.resize(bytes.size() - 10);
    ASSERT_FALSE(c.journal == 1 && decodeTranscriptTailJournal(bytes).has_value());
    const std::string journalPath = transcriptTailJournalPath(path);
    EXPECT_EQ(journalPath, dir.Join(".t.jsonl.tail").string());
    { std::ofstream(journalPath) << bytes; }
    ASSERT_TRUE(appendTranscriptLine(path, R"({"uuid":"D"})").has_value());
    EXPECT_EQ(*dir.ReadFile("t.jsonl"), c.expected + appended);
    EXPECT_FALSE(std::filesystem::exists(journalPath));
  }
}

TEST(TranscriptTail, AJournalInUseIsLeftToItsWriter) {
  TempDir dir;
  const std::string path = dir.WriteFile("t.jsonl", line("A", "") + line("B", "A")).string();
  const struct stat st = statOf(path);
  const std::string journalPath = transcriptTailJournalPath(path);
  { std::ofstream(journalPath) << encodeTranscriptTailJournal({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0, st.st_size, "-", line("X", "")}); }
  // A flock belongs to the open file, not to the process, so this second descriptor blocks the
  // code under test just as another process would.
  platform::UniqueFd held(::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // A locked journal means a writer is still at work. Settling then succeeds without waiting, and
  // touches neither the transcript nor the journal.
  ASSERT_TRUE(settleTranscriptTail(path).has_value());
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), line("A", "") + line("B", "A"));
  EXPECT_TRUE(std::filesystem::exists(journalPath));
  // Closing the descriptor frees the lock. Now the journal counts as left behind and is applied;
  // its range spans the whole file, so X's line is all that remains.
  held.reset();
  ASSERT_TRUE(settleTranscriptTail(path).has_value());
  EXPECT_EQ(*dir.ReadFile("t.jsonl"), line("X", ""));
  EXPECT_FALSE(std::filesystem::exists(journalPath));
}

TEST(TranscriptTail, AFailedWritePutsTheOldTailBack) {
  LogFiles files;
  auto& [dir, log, cwd, path] = files;
  const std::string original = filler(4000) + line("A", "");
  { std::ofstream(path) << original; }
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The file has 4173 bytes and the limit is 4181, but the new entry is 31 bytes longer. The write
  // thus fails after it has begun to overwrite the old line, which must be put back.
  small.rlim_cur = original.size() + 8;  // room for the journal, not for the longer entry
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto updated = log.updateTranscriptEntry(cwd, "default", Obj(R"({"type":"user","uuid":"A","message":"longer than before"})"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().message().find("session: write rewritten transcript failed: "), std::string::npos);
  EXPECT_EQ(files.read(), original);
  // A journal left here would make the next write carry out the very update that was just reported
  // as failed.
  EXPECT_FALSE(std::filesystem::exists(transcriptTailJournalPath(path)));
}

void setMTime(const std::string& p, time_t sec) {
  // Sets the access and the modification time alike, in whole seconds, which is also all that
  // mtimeOf compares.
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

int64_t mtimeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Runs once with a free target and once with one that already has a transcript, a subagent file
// and a tool result under the same names as the source.
TEST(TranscriptMove, MovesAndMergesASession) {
  const std::string a = "0f8fa3a2-1d3b-4c8e-9a4b-00000000000a";
  const std::string b = "0f8fa3a2-1d3b-4c8e-9a4b-00000000000b";
  for (bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists);
    TempDir dir;
    TranscriptLog log(dir.str());
    const std::string cwd = dir.MakeDir("cwd").string();
    const std::string project = ProjectDir(dir.str(), cwd);
    std::filesystem::create_directories(project + "/" + a + "/subagents");
    std::filesystem::create_directories(project + "/" + a + "/tool-results");
    // Only ids equal to the source session's are rewritten; the second line belongs to another
    // session and must come through as it is.
    std::ofstream(project + "/" + a + ".jsonl") << R"({"sessionId":")" + a + R"(","uuid":"1"})" "\n"
                                                << R"({"sessionId":"other","uuid":"2"})" "\n";
    std::ofstream(project + "/" + a + "/subagents/agent-x.jsonl") << R"({"sessionId":")" + a + R"(","uuid":"s1"})" "\n";
    std::ofstream(project + "/" + a + "/tool-results/t.txt") << "from a";
    // A time long past, so that a file written afresh by the move would be noticed.
    setMTime(project + "/" + a + ".jsonl", 1000000);
    if (targetExists) {
      std::filesystem::create_directories(project + "/" + b + "/subagents");
      std::filesystem::create_directories(project + "/" + b + "/tool-results");
      std::ofstream(project + "/" + b + ".jsonl") << R"({"sessionId":")" + b + R"(","uuid":"0"})" "\n";
      std::ofstream(project + "/" + b + "/subagents/agent-x.jsonl") << R"({"sessionId":")" + b + R"(","uuid":"s0"})" "\n";
      std::ofstream(project + "/" + b + "/tool-results/t.txt") << "from b";
    }
    ASSERT_TRUE(log.moveTranscript(cwd, a, b).has_value());
    EXPECT_FALSE(std::filesystem::exists(project + "/" + a + ".jsonl"));
    EXPECT_FALSE(std::filesystem::exists(project + "/" + a));
    std::ifstream main(project + "/" + b + ".jsonl");
    std::string text((std::istreambuf_iterator<char>(main)), {});
    const std::string moved = R"({"sessionId":")" + b + R"(","uuid":"1"})" "\n" R"({"sessionId":"other","uuid":"2"})" "\n";
    // In a merge the target's own lines come first and the moved ones follow. Subagent files are
    // joined in the same way.
    EXPECT_EQ(text, targetExists ? R"({"sessionId":")" + b + R"(","uuid":"0"})" "\n" + moved : moved);
    if (!targetExists) {
      EXPECT_EQ(mtimeOf(project + "/" + b + ".jsonl"), 1000000) << "the moved file keeps its time";
    }
    std::ifstream side(project + "/" + b + "/subagents/agent-x.jsonl");
    std::string sideText((std::istreambuf_iterator<char>(side)), {});
    EXPECT_EQ(sideText, (targetExists ? R"({"sessionId":")" + b + R"(","uuid":"s0"})" "\n" : std::string()) +
                            R"({"sessionId":")" + b + R"(","uuid":"s1"})" "\n");
    std::ifstream tool(project + "/" + b + "/tool-results/t.txt");
    // Tool results are not joined: on a clash of names the moved file replaces the target's.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(tool)), {}), "from a");
  }
  TempDir empty;
  TranscriptLog log(empty.str());
  // A missing source, a move onto itself and a blank target id are all accepted as nothing to do.
  EXPECT_TRUE(log.moveTranscript(empty.str(), a, b).has_value()) << "nothing to move";
  EXPECT_TRUE(log.moveTranscript(empty.str(), a, a).has_value());
  EXPECT_TRUE(log.moveTranscript(empty.str(), a, " ").has_value());
}

// Unlike a move, the copy leaves the source folder as it was, and its ids are rewritten in the
// copy alone. A source session without a folder is no error.
TEST(TranscriptMove, AForkCopyRewritesTheCopiedSessionIDs) {
  TempDir dir;
  dir.WriteFile("from/src/subagents/agent-x.jsonl", R"({"sessionId":"src","uuid":"1"})" "\n");
  ASSERT_TRUE(cloneSessionArtifactsBetweenProjectDirs(dir.Join("from").string(), dir.Join("to").string(), "src", "dst")
                  .has_value());
  EXPECT_EQ(*dir.ReadFile("to/dst/subagents/agent-x.jsonl"), R"({"sessionId":"dst","uuid":"1"})" "\n");
  EXPECT_EQ(*dir.ReadFile("from/src/subagents/agent-x.jsonl"), R"({"sessionId":"src","uuid":"1"})" "\n");
  EXPECT_TRUE(cloneSessionArtifactsBetweenProjectDirs(dir.Join("from").string(), dir.Join("to").string(), "none", "x")
                  .has_value());
}

}  // namespace
}  // namespace quarn::session
