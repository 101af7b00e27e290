// Background tasks on real bash: output files and their bounded reader,
// explicit background runs, stops, hand-offs of foreground commands, the
// executor's close, and the manager's completion rules.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor_harness.h"
#include "platform/text/text.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/tasks/task_output_store.h"
#include "tool/executor/tasks/task_output_store_internal.h"

namespace quarn::executor {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::Obj;

// The events a session would see, from any thread.
struct Events {
  // Guards both vectors, because the handlers may run on another thread than the test that reads
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::TaskNotificationEvent> notes;
  std::vector<protocol::TaskUpdatedEvent> updates;

  // The handlers capture this, so the object must keep its address and outlive the runtime built
  // from the config. Session declares it before the harness for that reason.
  void install(Config& config) {
    config.Lifecycle.TaskNotificationHandler = [this](const platform::Context&,
                                                      const protocol::TaskNotificationEvent& e) {
      std::lock_guard lock(mu);
      notes.push_back(e);
      cv.notify_all();
    };
    config.Lifecycle.TaskUpdatedHandler = [this](const platform::Context&, const protocol::TaskUpdatedEvent& e) {
      std::lock_guard lock(mu);
      updates.push_back(e);
      cv.notify_all();
    };
  }
  // The notifications of |id| once there is at least one, or after |limit|.
  std::vector<protocol::TaskNotificationEvent> waitFor(std::string_view id, std::chrono::milliseconds limit = 15s) {
    // Returns at the first matching notification, so a size of one here does not rule out a second
    // one later. Tests that care count again with notesOf after the run has settled.
    std::unique_lock lock(mu);
    // Takes no lock itself: the wait runs its predicate with the lock held, and the final call
    // comes before the lock is released.
    auto of = [&] {
      std::vector<protocol::TaskNotificationEvent> out;
      for (const auto& n : notes) {
        if (n.TaskID == id) out.push_back(n);
      }
      return out;
    };
    // The outcome of the wait is dropped on purpose. After a timeout the filter yields an empty
    // vector, and the size check in the calling test fails.
    cv.wait_for(lock, limit, [&] { return !of().empty(); });
    return of();
  }
  size_t notesOf(std::string_view id) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : notes) n += e.TaskID == id ? 1 : 0;
    return n;
  }
};

// A wrong name records a failure without ending the test, and the empty static definition gives
// the returned reference something to refer to.
const tool::Definition& builtin(const Runtime& rt, std::string_view name) {
  for (const auto& d : rt.catalog().Builtins()) {
    if (d.Name == name) return d;
  }
  static const tool::Definition none;
  ADD_FAILURE() << "no built-in " << name;
  return none;
}

// Runs the plain handler, not the streaming one. A tool that fails still returns a result with
// IsError set, which the test judges. An error in place of a result is a failure here, and an
// empty result lets the test go on.
tool::Result call(Runtime& rt, std::string_view name, jsonvalue::Object input, std::string_view useID = "toolu_1") {
  auto r = builtin(rt, name).Handler(platform::Context::Background(),
                                     testing::ToolRequest(std::string(name), std::string(useID), std::move(input)));
  EXPECT_TRUE(r.has_value());
  return r ? *r : tool::Result{};
}

// Looks at the first content block only. The empty check is needed because front() on an empty
// vector is undefined.
std::string textOf(const tool::Result& r) { return r.Content.empty() ? "" : r.Content.front().Text; }

std::string str(const jsonvalue::Object& o, std::string_view key) { return jsonvalue::StringValue(o.Get(key)); }

// HOME and TMPDIR of their own and bash as the shell: no login files of the
// machine's user slow the shell down, and every session has its own snapshot.
struct ShellEnvironment {
  // Must stay the first member: the variables below take their value from it. Members are
  // destroyed in reverse, so the variables go before the directory does.
  testing::TempDir home{"qrn-bg-home-"};
  testing::ScopedEnv homeVar{"HOME", home.str()};
  testing::ScopedEnv tmpVar{"TMPDIR", home.str()};
  testing::ScopedEnv shellVar{"SHELL", "/bin/bash"};
  testing::ScopedEnv noAssistant{"QUARN_ASSISTANT_MODE", std::nullopt};
  testing::ScopedEnv noOff{"QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt};
};

// The member order matters. The shell variables are in place before the harness is built, and the
// harness goes first at the end, while the event sink and the working directory still exist.
struct Session {
  ShellEnvironment shell;
  testing::TempDir dir{"qrn-bg-"};
  Events events;
  std::unique_ptr<Harness> h;

  explicit Session(std::chrono::milliseconds bashTimeout = 0ms) {
    Config config;
    config.Workspace.WorkingDirectory = dir.str();
    config.Workspace.BashTimeout = bashTimeout;
    // The handlers have to be in the config before the harness is constructed from it.
    events.install(config);
    h = std::make_unique<Harness>(config);
  }
  Runtime& rt() { return *h->rt; }

  // Starts an explicit background run and returns its task id. The extra fields are cloned, so the
  // caller's object stays as it was, and command and run_in_background are set last, so they win
  // over the same keys in it.
  std::string start(std::string_view command, jsonvalue::Object extra = jsonvalue::Object::New()) {
    jsonvalue::Object input = jsonvalue::CloneMap(extra);
    input.Set("command", command);
    input.Set("run_in_background", true);
    tool::Result r = call(rt(), "Bash", input);
    EXPECT_FALSE(r.IsError) << textOf(r);
    return str(r.StructuredOutput, "backgroundTaskId");
  }
  // An unknown id gives an empty object, so the field checks of a test fail with a message and no
  // empty optional is dereferenced.
  jsonvalue::Object record(std::string_view id) { return rt().tasks().snapshot(id).value_or(jsonvalue::Object()); }
};

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0600 also shows that none of those is set. If stat fails, the zeroed struct gives 0 beside the
// recorded failure.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Signal 0 delivers nothing and only asks whether the target exists, and the negative number
// addresses the whole group. A member that has ended but is not yet reaped can still count, so
// tests poll for the group to vanish.
bool groupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// A bound on what must not wait for a stall (every stall here is longer):
// only a call that waits for the stall reaches it, however loaded the machine.
constexpr auto kHang = 20s;

// Polls |done| every 20 ms until it holds or |limit| passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit right when the wall clock is adjusted during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// ---- output files

TEST(TaskOutputStoreTest, TheBoundedReaderKeepsHeadAndTail) {
  // The reader keeps 24576 bytes of head and 8192 of tail, so 32768 bytes are the largest file
  // returned whole. The omitted size is rounded to the nearest KB: 32769 leaves out 1 byte and
  // says 0, 33280 leaves out 512 and says 1, 100000 leaves out 67232 (65.7 KB) and says 66, 200000
  // leaves out 167232 (163.3 KB) and says 163.
  const testing::TempDir dir("qrn-output-");
  struct SizeCase {
    int64_t size;
    std::string omitted;  // empty: read whole
  };
  for (const SizeCase& c : {SizeCase{10, ""}, SizeCase{32768, ""}, SizeCase{32769, "0"}, SizeCase{33280, "1"},
                            SizeCase{100000, "66"}, SizeCase{200000, "163"}}) {
    std::string bytes;
    // A repeating alphabet instead of one letter, so that a head or tail cut a few bytes off shows
    // up in the comparison.
    for (int64_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const auto path = dir.WriteFile("f" + std::to_string(c.size), bytes);
    auto read = readTaskOutputArtifact(dir.str(), path.string());
    ASSERT_TRUE(read) << read.error().message();
    if (c.omitted.empty()) {
      EXPECT_EQ(*read, bytes) << c.size;
      continue;
    }
    const std::string line = "\n[" + c.omitted + "KB of middle output omitted]\n";
    EXPECT_EQ(*read, bytes.substr(0, 24576) + line + bytes.substr(bytes.size() - 8192)) << c.size;
  }
}

TEST(TaskOutputStoreTest, FilesAreCreatedOnceInsideTheRootWithPrivateModes) {
  const testing::TempDir dir("qrn-output-");
  // Neither .quarn nor tasks exists yet, so the creation has to make the directories as well as
  // the file.
  const std::string path = dir.Join(".quarn/tasks/bash-1.output").string();
  auto created = createTaskOutputFile(dir.str(), path);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Join(".quarn/tasks")), 0700u);
  EXPECT_FALSE(createTaskOutputFile(dir.str(), path)) << "a second creation must fail";

  ASSERT_TRUE(appendTaskOutputArtifact(dir.str(), path, "one\n"));
  // An append keeps what is there, whereas the write below replaces all of it.
  ASSERT_TRUE(appendTaskOutputArtifact(dir.str(), path, "two\n"));
  EXPECT_EQ(*readTaskOutputArtifact(dir.str(), path), "one\ntwo\n");
  ASSERT_TRUE(writeTaskOutputArtifact(dir.str(), path, "new"));
  EXPECT_EQ(*readTaskOutputArtifact(dir.str(), path), "new");
  EXPECT_TRUE(*taskOutputArtifactHasContent(dir.str(), path));
  // Goes through the handle still open from the creation, while the check after it goes by path.
  // Both must mean the same file, so the write before has to change it in place: a new file
  // renamed over it would leave the handle on the old one.
  ASSERT_TRUE(rewriteTaskOutputHandle(created->File.get(), ""));
  EXPECT_FALSE(*taskOutputArtifactHasContent(dir.str(), path));
  // Tests the result itself and not the value in it: a missing file is an error, not a file
  // without content.
  EXPECT_FALSE(taskOutputArtifactHasContent(dir.str(), dir.Join("missing").string()));

  // Parent traversal, an escape and a link as the file are refused.
  for (const std::string& bad : {std::string(".quarn/tasks/../../../x.output"), std::string("/etc/x.output")}) {
    // In the first path two of the three parent steps lead back to the root and the third goes
    // above it. The second path is absolute and lies elsewhere.
    EXPECT_FALSE(createTaskOutputFile(dir.str(), bad)) << bad;
  }
  const testing::TempDir outside("qrn-output-outside-");
  outside.WriteFile("target", "secret");
  // The link's own path lies inside the root, so a check of the path text alone would let it
  // through.
  std::filesystem::create_symlink(outside.Join("target"), dir.Join(".quarn/tasks/link.output"));
  EXPECT_FALSE(readTaskOutputArtifact(dir.str(), dir.Join(".quarn/tasks/link.output").string()));
  EXPECT_FALSE(writeTaskOutputArtifact(dir.str(), dir.Join(".quarn/tasks/link.output").string(), "x"));
  // The refusal alone is not enough: the target must also be untouched, which shows that nothing
  // was written through the link before the error.
  EXPECT_EQ(*outside.ReadFile("target"), "secret");
}

TEST(TaskOutputStoreTest, TheTaskReaderIsSilentForAMissingFileAndReportsOthers) {
  Session s;
  // A task without an output file is an ordinary case for the reader: no text and no diagnostic.
  // An id of blanks is treated the same way.
  EXPECT_EQ(s.rt().taskTools().readTaskOutputFile("bash-none", ""), std::nullopt);
  EXPECT_EQ(s.rt().taskTools().readTaskOutputFile("  ", ""), std::nullopt);
  EXPECT_TRUE(s.h->diagnostics.Take().empty());
  // Not a regular file: unreadable, shown as such, with a diagnostic.
  s.dir.MakeDir(".quarn/tasks/bash-dir.output");
  std::optional<std::string> text = s.rt().taskTools().readTaskOutputFile("bash-dir", "ignored");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("<bash output unavailable: ")) << *text;
  // Each later count of one relies on Take handing over the collected events and leaving none
  // behind.
  auto events = s.h->diagnostics.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Component, "runtime.task_output");
  EXPECT_EQ(events[0].Event, "output_unavailable");
  EXPECT_EQ(Json(events[0].Attributes.Get("operation")), R"("read")");
  EXPECT_EQ(Json(events[0].Attributes.Get("error_type")), R"("io_error")");
  // Root may read a file whatever its mode bits say, so the case cannot be produced when the tests
  // run as root.
  if (::geteuid() != 0) {
    s.dir.WriteFile(".quarn/tasks/bash-locked.output", "x");
    ::chmod(s.dir.Join(".quarn/tasks/bash-locked.output").c_str(), 0);
    EXPECT_TRUE(s.rt().taskTools().readTaskOutputFile("bash-locked", "").has_value());
    auto locked = s.h->diagnostics.Take();
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(Json(locked[0].Attributes.Get("error_type")), R"("permission_denied")");
  }
  // The missing-file type is checked on the function directly, since the reader reports no
  // diagnostic for that case.
  EXPECT_EQ(taskOutputErrorType(platform::MakePathError("open", "/x", ENOENT)), "not_found");
  EXPECT_EQ(taskOutputErrorType(platform::MakePathError("open", "/x", EACCES)), "permission_denied");
}

TEST(TaskOutputStoreTest, ThePathStaysWhereTheSessionStarted) {
  Session s;
  // The path follows from the id alone; no task or file of that name exists here.
  const std::string before = s.rt().taskTools().taskOutputFilePath("bash-1");
  EXPECT_EQ(before, s.dir.Join(".quarn/tasks/bash-1.output").string());
  s.dir.MakeDir("sub");
  // If the path followed the session's directory, the output of a task started earlier would be
  // looked for in the wrong place.
  s.rt().setDirectory(s.dir.Join("sub").string());
  EXPECT_EQ(s.rt().taskTools().taskOutputFilePath("bash-1"), before);
}

// ---- background runs

TEST(BackgroundBashTest, ARunWritesItsFileRecordAndOneNotification) {
  Session s;
  s.dir.MakeDir("deeper");
  // The sleep serves two checks: the record is read while the task still runs, and the duration
  // has a known lower bound. The cd makes the final directory differ from the starting one.
  const std::string id = s.start("printf 'a\\n'; sleep 1; cd deeper; echo done",
                                 Obj(R"({"description":"two lines"})"));
  ASSERT_TRUE(id.starts_with("bash-")) << id;
  // Five characters of prefix and 32 of identifier.
  EXPECT_EQ(id.size(), 5u + 32u);
  const jsonvalue::Object running = s.record(id);
  EXPECT_EQ(str(running, "status"), "running");
  EXPECT_EQ(str(running, "type"), "local_shell");
  EXPECT_EQ(str(running, "description"), "two lines");
  // The tool use id is the default one that call() passes.
  EXPECT_EQ(Json(running.Get("metadata")), R"({"_internal":false,"tool_use_id":"toolu_1"})");
  EXPECT_FALSE(running.Has("kind"));

  auto notes = s.events.waitFor(id);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Status, "completed");
  EXPECT_EQ(notes[0].ToolUseID, "toolu_1");
  EXPECT_EQ(notes[0].Summary, "two lines");
  const std::string path = s.dir.Join(".quarn/tasks/" + id + ".output").string();
  EXPECT_EQ(notes[0].OutputFile, path);

  const jsonvalue::Object done = s.record(id);
  EXPECT_EQ(str(done, "status"), "completed");
  EXPECT_EQ(Json(done.Get("exit_code")), "0");
  // The record's output loses the trailing line feed, while the file checked further down keeps
  // it.
  EXPECT_EQ(str(done, "output"), "a\ndone");
  EXPECT_EQ(str(done, "result"), "a\ndone");
  // The temporary directory may itself be reached through a link, so the expected path is resolved
  // before it is compared with the one recorded.
  EXPECT_EQ(str(done, "final_cwd"), std::filesystem::canonical(s.dir.Join("deeper")).string());
  EXPECT_FALSE(done.Has("error"));
  EXPECT_GE(jsonvalue::IntValue(done.Get("duration_ms")), 1000);
  // The rewritten file holds what the command printed, the final-directory
  // line and the line feed before it gone.
  EXPECT_EQ(*s.dir.ReadFile(".quarn/tasks/" + id + ".output"), "a\ndone\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(s.dir.Join(".quarn/tasks")), 0700u);
  // Counted again at the end, because waitFor returned at the first notification and would have
  // missed one that followed.
  EXPECT_EQ(s.events.notesOf(id), 1u);
}

TEST(BackgroundBashTest, FailuresAndTimeoutsEndFailed) {
  Session s;
  struct EndCase {
    std::string command;
    int64_t timeout;  // ms; 0 is no limit
    int exitCode;
    std::string output;
    std::string error;
  };
  // Only a plain exit keeps its code; a timeout and a death by signal both give -1 and differ in
  // the error text. The timeout message stands alone when nothing was printed and otherwise
  // follows the output on a line of its own.
  for (const EndCase& c : {EndCase{"echo out; exit 3", 0, 3, "out", "exit status 3"},
                           EndCase{"sleep 30", 1000, -1, "Command timed out", "command timed out"},
                           EndCase{"echo partial; sleep 30", 1000, -1, "partial\nCommand timed out",
                                   "command timed out"},
                           EndCase{"kill -9 $$", 0, -1, "", "signal: killed"}}) {
    jsonvalue::Object extra = jsonvalue::Object::New();
    // For zero the field is left out altogether, so the run starts as it would for a caller who
    // names no timeout.
    if (c.timeout > 0) extra.Set("timeout", c.timeout);
    const auto began = std::chrono::steady_clock::now();
    const std::string id = s.start(c.command, extra);
    auto notes = s.events.waitFor(id);
    ASSERT_EQ(notes.size(), 1u) << c.command;
    EXPECT_EQ(notes[0].Status, "failed") << c.command;
    const jsonvalue::Object done = s.record(id);
    EXPECT_EQ(jsonvalue::IntValue(done.Get("exit_code")), c.exitCode) << c.command;
    EXPECT_EQ(str(done, "output"), c.output) << c.command;
    EXPECT_EQ(str(done, "error"), c.error) << c.command;
    // The commands sleep for 30 s and the bound is 20 s, so staying below it shows that the
    // timeout ended the run and not the sleep.
    if (c.timeout > 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, kHang) << c.command;
    }
  }
}

TEST(BackgroundBashTest, LongOutputIsKeptAsHeadAndTail) {
  Session s;
  const std::string id = s.start("head -c 200000 /dev/zero | tr '\\0' 'x'; printf 'END'");
  ASSERT_EQ(s.events.waitFor(id).size(), 1u);
  const std::string file = *s.dir.ReadFile(".quarn/tasks/" + id + ".output");
  // The tail was read with the final-directory line, which then went.
  const std::string line = "\n[163KB of middle output omitted]\n";
  // The final-directory line took up part of the 8192 tail bytes before it was removed, so the
  // tail is somewhat shorter than that. The lower bound allows up to 191 bytes for it, as its
  // length depends on the temporary path.
  ASSERT_GT(file.size(), 24576u + line.size() + 8000u);
  ASSERT_LE(file.size(), 24576u + line.size() + 8192u);
  EXPECT_EQ(file.substr(0, 24576), std::string(24576, 'x'));
  EXPECT_EQ(file.substr(24576, line.size()), line);
  EXPECT_TRUE(file.ends_with("xxEND")) << file.substr(file.size() - 10);
  // The output ends without a line feed, so there is nothing to trim and the record equals the
  // file.
  EXPECT_EQ(str(s.record(id), "output"), file);
}

TEST(BackgroundBashTest, AStopKillsTheGroupAndKeepsKilled) {
  Session s;
  // The shell prints its own process id, which the test uses as the group id; this holds because
  // the shell leads its group.
  const std::string id = s.start("echo $$; sleep 30");
  // Waits for the line feed and not just for some content, so the number is complete when it is
  // parsed.
  ASSERT_TRUE(eventually([&] { return s.dir.ReadFile(".quarn/tasks/" + id + ".output").value_or("").find('\n') !=
                                      std::string::npos; }));
  const pid_t pgid = std::stoi(*s.dir.ReadFile(".quarn/tasks/" + id + ".output"));
  ASSERT_TRUE(groupAlive(pgid));

  const auto began = std::chrono::steady_clock::now();
  tool::Result stopped = call(s.rt(), "TaskStop", Obj(R"({"task_id":")" + id + R"("})"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHang);
  EXPECT_FALSE(stopped.IsError) << textOf(stopped);
  // No description was given, so the message names the task by its command.
  EXPECT_EQ(str(stopped.StructuredOutput, "message"), "Successfully stopped task: " + id + " (echo $$; sleep 30)");
  EXPECT_TRUE(eventually([&] { return !groupAlive(pgid); }));

  // The runner's own end comes later and changes nothing.
  EXPECT_TRUE(eventually([&] { return !s.rt().tasks().runActive(id); }));
  const jsonvalue::Object record = s.record(id);
  EXPECT_EQ(str(record, "status"), "killed");
  EXPECT_EQ(str(record, "result"), "Task stopped");
  auto notes = s.events.waitFor(id);
  ASSERT_EQ(notes.size(), 1u);
  // The two wordings differ on purpose of the check: the notification says stopped where the
  // record says killed.
  EXPECT_EQ(notes[0].Status, "stopped");

  // A second stop is an error that names the final status, and does not repeat the first answer.
  tool::Result again = call(s.rt(), "TaskStop", Obj(R"({"task_id":")" + id + R"("})"));
  EXPECT_TRUE(again.IsError);
  EXPECT_EQ(textOf(again), "Task " + id + " is not running (status: killed)");
}

TEST(BackgroundBashTest, MonitorTasksCarryTheirKind) {
  Session s;
  // A failed start falls back to an empty task, whose empty id then fails the prefix check below.
  const std::string id = s.rt()
                             .shells()
                             .startBackgroundMonitorTask(platform::Context::Background(),
                                                         testing::ToolRequest("Monitor", "toolu_m", {}),
                                                         "echo watching", s.dir.str(), 0ns)
                             .value_or(bash::BackgroundTask{})
                             .ID;
  ASSERT_TRUE(id.starts_with("monitor-")) << id;
  ASSERT_EQ(s.events.waitFor(id).size(), 1u);
  const jsonvalue::Object record = s.record(id);
  EXPECT_EQ(str(record, "kind"), "monitor");
  // The kind stands in the metadata as well as at the top level; a plain Bash task has it in
  // neither place.
  EXPECT_EQ(Json(record.Get("metadata")), R"({"_internal":false,"kind":"monitor","tool_use_id":"toolu_m"})");
  EXPECT_EQ(str(record, "output"), "watching");
}

TEST(BackgroundBashTest, ClosingTheExecutorKillsRunningGroups) {
  Session s;
  std::vector<std::string> ids = {s.start("echo $$; sleep 30"), s.start("echo $$; sleep 30")};
  EXPECT_NE(ids[0], ids[1]);
  std::vector<pid_t> groups;
  // Both shells must have printed their id before the close, or there would be no known groups to
  // look for afterwards.
  for (const std::string& id : ids) {
    ASSERT_TRUE(eventually([&] { return s.dir.ReadFile(".quarn/tasks/" + id + ".output").value_or("").find('\n') !=
                                        std::string::npos; }));
    groups.push_back(std::stoi(*s.dir.ReadFile(".quarn/tasks/" + id + ".output")));
  }
  const auto began = std::chrono::steady_clock::now();
  s.rt().CloseBackgroundTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kHang);
  for (pid_t g : groups) EXPECT_TRUE(eventually([&] { return !groupAlive(g); })) << g;
  // Read without polling, so the close has to settle the records before it returns. The status is
  // cancelled here, while a TaskStop leaves killed.
  for (const std::string& id : ids) EXPECT_EQ(str(s.record(id), "status"), "cancelled");
  // Nothing starts after the close.
  tool::Result late = call(s.rt(), "Bash", Obj(R"({"command":"true","run_in_background":true})"));
  EXPECT_TRUE(late.IsError);
  EXPECT_NE(textOf(late).find("failed to start background Bash task: "), std::string::npos) << textOf(late);
}

TEST(BackgroundBashTest, AForegroundCommandIsHandedOffAtItsTimeout) {
  Session s;
  // The command needs 3 s and the limit is 1 s, so about 2 s of it remain after the hand-off.
  // Unlike in an explicit background run, the timeout here does not end the command.
  tool::Result r = call(s.rt(), "Bash", Obj(R"({"command":"echo before; sleep 3; echo after","timeout":1000})"));
  ASSERT_FALSE(r.IsError) << textOf(r);
  const std::string id = str(r.StructuredOutput, "backgroundTaskId");
  EXPECT_TRUE(textOf(r).starts_with("Command exceeded the timeout (1s) and was moved to the background with ID: " +
                                    id))
      << textOf(r);
  const jsonvalue::Object running = s.record(id);
  EXPECT_EQ(str(running, "status"), "running");
  const int64_t started = jsonvalue::IntValue(running.Get("start_time"));
  // The hand-off comes about 1000 ms after the start, so a start time taken at the hand-off would
  // be close to now and fail. The missing 100 ms are slack.
  EXPECT_LE(started, platform::Now().UnixMilli() - 900) << "the start is the preparation's";
  auto notes = s.events.waitFor(id);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Status, "completed");
  // The line printed before the hand-off must be in the file too, ahead of what came later.
  EXPECT_EQ(*s.dir.ReadFile(".quarn/tasks/" + id + ".output"), "before\nafter\n");
  EXPECT_EQ(str(s.record(id), "output"), "before\nafter");
}

TEST(BackgroundBashTest, ACommandThatEndsInTheForegroundLeavesNothing) {
  Session s;
  tool::Result r = call(s.rt(), "Bash", Obj(R"({"command":"echo quick","timeout":5000})"));
  ASSERT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "quick");
  EXPECT_TRUE(s.rt().tasks().visible().empty());
  const auto tasks = s.dir.Join(".quarn/tasks");
  // The directory may be absent or left behind empty, but may hold no file. Existence is tested
  // first because is_empty throws for a missing path.
  EXPECT_TRUE(!std::filesystem::exists(tasks) || std::filesystem::is_empty(tasks));
}

TEST(BackgroundBashTest, AStoppedHandOffDiesWithItsGroup) {
  Session s;
  tool::Result r = call(s.rt(), "Bash", Obj(R"({"command":"echo $$; sleep 30","timeout":500})"));
  ASSERT_FALSE(r.IsError) << textOf(r);
  const std::string id = str(r.StructuredOutput, "backgroundTaskId");
  ASSERT_FALSE(id.empty()) << textOf(r);
  // Read at once, without polling: when the call returns with a task id, the output printed so far
  // must already be in the file.
  const pid_t pgid = std::stoi(*s.dir.ReadFile(".quarn/tasks/" + id + ".output"));
  // Stops through the task store directly, so the rule is shown to hold without the TaskStop tool
  // around it.
  std::optional<jsonvalue::Object> snapshot = s.rt().tasks().stop(platform::Context::Background(), id);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(str(*snapshot, "status"), "killed");
  EXPECT_TRUE(eventually([&] { return !groupAlive(pgid); }));
  EXPECT_TRUE(eventually([&] { return !s.rt().tasks().runActive(id); }));
  EXPECT_EQ(str(s.record(id), "status"), "killed");
  EXPECT_EQ(s.events.notesOf(id), 1u);
}

// ---- the manager's rules

TEST(BackgroundManagerTest, ACompletionAfterTheStopWaitNeverOverwritesKilled) {
  Session s;
  // This manager works on the session's own tasks: what it puts in below is found by the stop and
  // by the snapshots of the runtime.
  BackgroundTaskManager m = s.rt().newBackgroundTaskManager();
  auto reserved = m.reserveTaskOutput("bash", s.dir.str());
  ASSERT_TRUE(reserved) << reserved.error().message();
  const std::string id = reserved->ID;
  auto done = std::make_shared<platform::Event>();
  // A run that does not end when cancelled: the stop gives up after 1 s.
  ASSERT_TRUE(m.putRunningTask(id, newShellTaskEntry(id, "stubborn", reserved->Path, tool::Request{}), [] {}, done));
  const auto began = std::chrono::steady_clock::now();
  std::optional<jsonvalue::Object> snapshot = s.rt().tasks().stop(platform::Context::Background(), id);
  const auto waited = std::chrono::steady_clock::now() - began;
  // The wait lasts about 1 s; 900 ms leaves room for timer differences, yet shows that the stop
  // did wait for the run.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, kHang);
  EXPECT_EQ(str(snapshot.value_or(jsonvalue::Object()), "status"), "killed");
  // The late result claims success, the case that would do most harm if it replaced the killed
  // status.
  m.completeTask(id, TaskCompletion{.ExitCode = 0, .Output = "late", .Status = TaskEnd::kCompleted});
  m.finishBackgroundTask(id, done);
  const jsonvalue::Object record = s.record(id);
  EXPECT_EQ(str(record, "status"), "killed");
  EXPECT_EQ(str(record, "result"), "Task stopped");
  // The one notification is the stop's; the late completion must not add another.
  EXPECT_EQ(s.events.notesOf(id), 1u);
}

TEST(BackgroundManagerTest, CompletionsFollowTheirOutcome) {
  const platform::Error exit3 = platform::Error::WithDetail("exit status 3", platform::ExitStatus{.code = 3});
  const platform::Error killed = platform::Error::WithDetail("signal: killed", platform::ExitStatus{.code = -1, .signal = 9});
  struct OutcomeCase {
    std::optional<platform::Error> process;
    std::optional<platform::Error> context;
    std::string status;
    int exitCode;
    std::string output;
    std::string error;
  };
  // The context's error wins over the process's: exit status 3 with a passed deadline gives -1 and
  // the timeout text, not 3.
  for (const OutcomeCase& c : {
           OutcomeCase{std::nullopt, std::nullopt, "completed", 0, "text", ""},
           OutcomeCase{exit3, std::nullopt, "failed", 3, "text", "exit status 3"},
           OutcomeCase{killed, std::nullopt, "failed", -1, "text", "signal: killed"},
           OutcomeCase{exit3, platform::DeadlineExceeded(), "failed", -1, "text\nCommand timed out",
                       "command timed out"},
           OutcomeCase{exit3, platform::Canceled(), "cancelled", -1, "text\nCommand was aborted",
                       "command was aborted"},
       }) {
    // The output ends in two line feeds. They are trimmed first, so the added message follows
    // after exactly one.
    const TaskCompletion got =
        taskCompletionFromOutcome(c.context, c.process, "text\n\n", shellProcessOutcomeFromProcess(c.process, c.context));
    EXPECT_EQ(taskEndText(got.Status), c.status) << c.error;
    EXPECT_EQ(got.ExitCode, c.exitCode) << c.error;
    EXPECT_EQ(got.Output, c.output) << c.error;
    EXPECT_EQ(got.Error, c.error) << c.error;
  }
  // With no output the message starts at the first character, without a leading line feed.
  const TaskCompletion alone = taskCompletionFromOutcome(platform::DeadlineExceeded(), exit3, "",
                                                         shellProcessOutcomeFromProcess(exit3, platform::DeadlineExceeded()));
  EXPECT_EQ(alone.Output, "Command timed out");
  // The output carries the cause, while the error is a fixed text chosen by the operation.
  const TaskCompletion unreadable = taskOutputFailure("read", platform::Error("boom"));
  EXPECT_EQ(unreadable.Output, "failed to read background output file: boom");
  EXPECT_EQ(unreadable.Error, "background output is unreadable");
  EXPECT_EQ(taskOutputFailure("write", platform::Error("boom")).Error, "background output is unwritable");
}

TEST(BackgroundManagerTest, WithoutANotificationHandlerNothingIsMarked) {
  // Built without Session, because that would install the notification handler this test needs
  // absent.
  ShellEnvironment shell;
  testing::TempDir dir("qrn-bg-quiet-");
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  Harness h(config);
  tool::Result r = call(*h.rt, "Bash", Obj(R"({"command":"echo hi","run_in_background":true})"));
  const std::string id = str(r.StructuredOutput, "backgroundTaskId");
  // Polls the record, as there is no notification to wait for.
  ASSERT_TRUE(eventually([&] { return str(h.rt->tasks().snapshot(id).value_or(jsonvalue::Object()), "status") != "running"; }));
  const jsonvalue::Object record = *h.rt->tasks().snapshot(id);
  EXPECT_EQ(str(record, "status"), "completed");
  EXPECT_FALSE(record.Has("notified"));
}

TEST(BackgroundManagerTest, AnUnconfiguredManagerRefusesToReserve) {
  // A default manager has neither a store nor a path provider. Reserving needs both and names the
  // first one missing, whereas putting in a task needs only the store.
  BackgroundTaskManager m;
  auto none = m.reserveTaskOutput("bash", "/tmp");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "background task state is not configured");
  auto store = std::make_shared<TaskStore>();
  m.Store = store;
  auto noPath = m.reserveTaskOutput("bash", "/tmp");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().message(), "background task output path provider is not configured");
  // An empty cancel function and no end event are accepted.
  EXPECT_TRUE(m.putRunningTask("x", jsonvalue::Object::New(), {}, {}));
  EXPECT_TRUE(store->lock()->Tasks.contains("x"));
}

}  // namespace
}  // namespace quarn::executor
