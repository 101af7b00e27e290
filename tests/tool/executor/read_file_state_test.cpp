/*
 * Exercises how the runtime remembers what has been read from disk, using real files in a
 * temporary directory. A read is stored under the file's absolute path with its content and a
 * millisecond timestamp, and later calls compare that record with the disk to allow an edit,
 * accept a seed or report a change. The same component gathers file-change events and attaches
 * nested instruction files to results, so those paths are covered too. Order matters: a record
 * must exist before the file is altered, and a change or a drained item is handed out once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/context/context.h"
#include "support/executor_fakes.h"
#include "support/temp_dir.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

using testing::TempDir;

// Sets the file's modification time |secondsAgo| seconds into the past.
void age(const std::filesystem::path& p, int secondsAgo) {
  // Backdating keeps a following write from landing on the same millisecond as the recorded one,
  // which would make the two timestamps equal.
  auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
  std::filesystem::last_write_time(p, t);
}

// Ties a runtime to a directory of its own. Members are destroyed in reverse order, so this
// reference to the runtime is dropped before the directory object goes.
struct State {
  TempDir dir;
  std::shared_ptr<Runtime> r;
  explicit State(Services s = {}, Config c = {}) {
    // Relative names given to the runtime resolve against this directory. It is set last, so a
    // WorkingDirectory in the caller's config is overwritten.
    c.Workspace.WorkingDirectory = dir.str();
    r = NewRuntime(c, std::move(s));
  }
  // Records a read of |name| with |content| on disk, then changes it on disk.
  void readThenChange(std::string name, std::string before, std::string after, int64_t offset = 0,
                      bool limited = false) {
    auto p = dir.WriteFile(name, before);
    age(p, 100);
    // The record is made between the two writes, while the file still carries the backdated time.
    // A limited read passes 10 and true, an unlimited one 0 and false.
    r->readFiles().recordReadFileRangeState(name, tool::SharedText(before), false, offset, limited ? 10 : 0, limited);
    // This write moves the modification time to about 100 seconds after the recorded one, even
    // when both texts are equal.
    dir.WriteFile(name, after);
  }
};

TEST(ReadFileStateTest, RecordsByResolvedKey) {
  State s;
  s.dir.WriteFile("a.txt", "one");
  s.r->readFiles().recordReadFileState("a.txt", tool::SharedText("one"), false);
  // Both spellings resolve to one absolute key, so this record replaces the first: "two" and the
  // partial flag are what is read back below.
  s.r->readFiles().recordReadFileState("./a.txt", tool::SharedText("two"), true);
  std::string key = s.dir.Join("a.txt").string();
  auto st = s.r->readFiles().readFileState(key);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Content, "two");
  EXPECT_TRUE(st->IsPartialView);
  EXPECT_GT(st->TimestampMs, 0);
  EXPECT_FALSE(s.r->readFiles().readFileState("a.txt"));  // queried keys are not resolved again
  // This lookup does resolve the relative name. The entry is a partial view at this point and
  // comes back with its content blank.
  auto forTool = s.r->readFiles().readFileStateForTool("a.txt");
  ASSERT_TRUE(forTool);
  EXPECT_TRUE(forTool->Content.empty());
  // A partial view does not count as having read the file, so the check fails although an entry
  // exists. The full record that follows lets it pass.
  EXPECT_EQ(s.r->readFiles().requireFreshReadState("a.txt", "one").error().message(), tool::kFileNotReadYet);
  s.r->readFiles().recordReadFileState("a.txt", tool::SharedText("one"), false);
  EXPECT_TRUE(s.r->readFiles().requireFreshReadState("a.txt", "one"));

  // Restored timestamps must be positive: 0 and -5 are dropped, 7 is kept, so d.txt alone joins
  // a.txt in the list.
  s.r->readFiles().RestoreReadFileState("b.txt", "x", 0);
  s.r->readFiles().RestoreReadFileState("c.txt", "x", -5);
  s.r->readFiles().RestoreReadFileState("d.txt", "x", 7);
  EXPECT_EQ(s.r->readFiles().ReadFilePaths(), (std::vector<std::string>{key, s.dir.Join("d.txt").string()}));
  EXPECT_EQ(s.r->readFiles().readFileState(s.dir.Join("d.txt").string())->TimestampMs, 7);
}

TEST(ReadFileStateTest, Seed) {
  State s;
  auto p = s.dir.WriteFile("bom.txt", "\xEF\xBB\xBF" "a\r\nb");
  // The time is read back from the file so that the boundary can be hit exactly: mtime - 1 is
  // refused, mtime is accepted.
  int64_t mtime = tool::ModificationTimestampMillis(p.string());
  auto early = *s.r->readFiles().SeedReadState("bom.txt", mtime - 1);
  EXPECT_FALSE(early.Seeded);
  EXPECT_EQ(early.ModifiedMs, mtime);
  EXPECT_EQ(early.Path, p.string());
  auto seeded = *s.r->readFiles().SeedReadState("bom.txt", mtime);
  EXPECT_TRUE(seeded.Seeded);
  // Seeded content is normalised: the three bytes of the UTF-8 byte order mark are gone and CRLF
  // has become LF.
  EXPECT_EQ(s.r->readFiles().readFileState(p.string())->Content, "a\nb");
  // A missing file is not an error. The result still holds a value, with Seeded false and a time
  // of 0.
  auto missing = *s.r->readFiles().SeedReadState("none.txt", mtime);
  EXPECT_FALSE(missing.Seeded);
  EXPECT_EQ(missing.ModifiedMs, 0);
}

TEST(ReadFileStateTest, DetectChangedFiles) {
  State s;
  // b.txt is recorded before a.txt, yet the report lists a.txt first, so the order comes from the
  // paths and not from the reads.
  s.readThenChange("b.txt", "1\n2\n3", "1\nB\n3");
  s.readThenChange("a.txt", "x", "y");
  // A read with an offset or a limit covers just part of the file, so neither of these two is
  // reported although the disk content differs.
  s.readThenChange("offset.txt", "x", "y", 1);
  s.readThenChange("limited.txt", "x", "y", 0, true);
  // The new bytes differ by a byte order mark and a CRLF alone, so the normalised text equals the
  // recorded one.
  s.readThenChange("crlf.txt", "p\nq", "\xEF\xBB\xBF" "p\r\nq");
  s.readThenChange("same.txt", "z", "z");
  auto big = s.dir.WriteFile("big.txt", "small");
  age(big, 100);
  s.r->readFiles().recordReadFileState("big.txt", tool::SharedText("small"), false);
  // At 11,534,336 bytes the file is left out of the report, and its record keeps the old content.
  s.dir.WriteFile("big.txt", std::string(11 * 1024 * 1024, 'x'));
  auto gone = s.dir.WriteFile("gone.txt", "g");
  s.r->readFiles().recordReadFileState("gone.txt", tool::SharedText("g"), false);
  // Detection has to get past a recorded file that no longer exists, without reporting it.
  std::filesystem::remove(gone);

  auto changed = s.r->readFiles().DetectChangedReadFiles();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].Path, s.dir.Join("a.txt").string());
  EXPECT_EQ(changed[0].Snippet, "1\ty");
  EXPECT_EQ(changed[1].Path, s.dir.Join("b.txt").string());
  EXPECT_EQ(changed[1].Snippet, "1\t1\n2\tB\n3\t3");

  // Refreshed silently: the new time, the normalised content.
  auto crlf = s.r->readFiles().readFileState(s.dir.Join("crlf.txt").string());
  EXPECT_EQ(crlf->Content, "p\nq");
  EXPECT_EQ(crlf->TimestampMs, tool::ModificationTimestampMillis(s.dir.Join("crlf.txt").string()));
  EXPECT_EQ(s.r->readFiles().readFileState(s.dir.Join("big.txt").string())->Content, "small");
  EXPECT_EQ(s.r->readFiles().readFileState(s.dir.Join("offset.txt").string())->Content, "x");
  // Reported once per change.
  EXPECT_TRUE(s.r->readFiles().DetectChangedReadFiles().empty());
}

TEST(ReadFileStateTest, ChangesCandidatesAndHookMessages) {
  // The callbacks capture these by reference, so they are declared before the State whose runtime
  // calls them.
  std::vector<std::string> seen;
  int hookRuns = 0;
  Services services;
  services.FileChangedHooks = [&](const platform::Context&, const protocol::FileChangeEvent& e) {
    ++hookRuns;
    auto m = jsonvalue::Object::New();
    m.Set("hook", e.ToolName);
    // The second object is empty and gets dropped: three hook runs return six objects, and three
    // messages are drained below.
    return std::vector<jsonvalue::Object>{m, jsonvalue::Object::New()};
  };
  Config c;
  c.Adapters.File.ChangeHandler = [&](const platform::Context&, const protocol::FileChangeEvent& e) {
    seen.push_back(e.FilePath);
  };
  State s(services, c);
  auto ctx = platform::Context::Background();
  auto event = [](std::string path, std::string tool, std::string action) {
    protocol::FileChangeEvent e;
    e.FilePath = path;
    e.ToolName = tool;
    e.Action = action;
    return e;
  };
  s.r->readFiles().recordFileChange(ctx, event("x.txt", "Write", "create"));
  s.r->readFiles().recordFileChange(ctx, event("y.txt", "Edit", "update"));
  // The absolute path names the same file as the first event, so both merge into one candidate
  // that carries the later tool and action.
  s.r->readFiles().recordFileChange(ctx, event(s.dir.Join("x.txt").string(), "Edit", "update"));
  // A blank path still reaches the change handler, making four calls, but it skips the hooks and
  // leaves no candidate.
  s.r->readFiles().recordFileChange(ctx, event("  ", "Bash", "update"));
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(hookRuns, 3);

  auto drained = s.r->readFiles().DrainFilePersistenceCandidates();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].Path, s.dir.Join("x.txt").string());
  EXPECT_EQ(drained[0].Filename, "x.txt");
  EXPECT_EQ(drained[0].ToolName, "Edit");
  EXPECT_EQ(drained[0].Action, "update");
  EXPECT_EQ(drained[1].Filename, "y.txt");
  EXPECT_TRUE(s.r->readFiles().DrainFilePersistenceCandidates().empty());

  auto messages = s.r->commandHooks().drainPendingCommandHookMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Get("hook").AsString(), "Write");
  EXPECT_TRUE(s.r->commandHooks().drainPendingCommandHookMessages().empty());
}

TEST(ReadFileStateTest, TodosAreCopies) {
  State s;
  EXPECT_TRUE(s.r->TodosSnapshot().empty());
  auto todo = jsonvalue::Object::New();
  todo.Set("content", "a");
  auto list = jsonvalue::List::New();
  list.Append(todo);
  s.r->RestoreTodos(list);
  // Changing the original after the restore tells a deep copy from a shared one; with shared
  // storage the snapshot would read "changed".
  todo.Set("content", "changed");
  auto snap = s.r->TodosSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Get("content").AsString(), "a");
}

TEST(ReadFileStateTest, InstructionAttachments) {
  State s;
  auto agents = s.dir.WriteFile("sub/AGENTS.md", "  rules  ");
  auto read = s.dir.WriteFile("mine/AGENTS.md", "mine");
  // Recording this file first is what keeps it from being attached for mine/b.txt below.
  s.r->readFiles().recordReadFileState(read.string(), tool::SharedText("mine"), false);  // seen through a tool already

  auto readResult = [&](std::string_view path = "sub/a.txt") {
    tool::Result r;
    r.Metadata = jsonvalue::Object::New();
    // The search for instruction files starts from this metadata entry, here a path relative to
    // the working directory.
    r.Metadata.Set("file_path", path);
    return s.r->readFiles().withInstructionAttachments(platform::Context::Background(), r);
  };
  EXPECT_TRUE(readResult("mine/b.txt").AdditionalMessages.empty());
  auto first = readResult();
  ASSERT_EQ(first.AdditionalMessages.size(), 1u);
  const auto& message = first.AdditionalMessages[0];
  EXPECT_EQ(message.Get("type").AsString(), "attachment");
  auto attachment = message.Get("attachment").AsObject();
  EXPECT_EQ(attachment.Get("type").AsString(), "nested_memory");
  EXPECT_EQ(attachment.Get("display_path").AsString(), "sub/AGENTS.md");
  auto content = attachment.Get("content").AsObject();
  EXPECT_EQ(content.Get("content").AsString(), "rules");
  EXPECT_EQ(content.Get("parent").AsString(), "");
  EXPECT_EQ(content.Get("type").AsString(), "Project");
  // The key must be present while its value is absent, so both checks are needed.
  ASSERT_TRUE(content.Has("globs"));
  EXPECT_TRUE(content.Get("globs").IsAbsent());
  // Attaching also records the file as read. The record keeps the surrounding blanks, while the
  // attached text is trimmed.
  EXPECT_EQ(s.r->readFiles().readFileState(agents.string())->Content, "  rules  ");

  // The same directory a second time adds nothing, since its instructions were already handed out.
  EXPECT_TRUE(readResult().AdditionalMessages.empty());
  tool::Result error = tool::ErrorResult("x");
  error.Metadata = jsonvalue::Object::New();
  error.Metadata.Set("file_path", "sub/a.txt");
  EXPECT_TRUE(
      s.r->readFiles().withInstructionAttachments(platform::Context::Background(), error).AdditionalMessages.empty());
}

}  // namespace
}  // namespace quarn::executor
