/*
 * Tests the Bash tool from its JSON input to its result, along with the schema and prompt that
 * describe it. Most tests of the run send an input through BashRunTest::run and compare the text,
 * so validation, the shell, the output file and the shaping are covered together; some call a
 * single helper where a table of values says more. Background work goes to fakes, so the hand-off
 * can be checked without a real task manager. SedEditTest covers inputs whose new file content is
 * supplied with the call. Much of the behaviour depends on environment variables, so the tests pin
 * or unset those they rely on for their own duration.
 */
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/file/file.h"
#include "support/bash_fakes.h"
#include "support/json.h"
#include "tool/builtin/bash/bash_test_support.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bash/progress.h"
#include "tool/builtin/bash/run_internal.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/shell_snapshot.h"
#include "tool/builtin/bash/validation.h"

namespace quarn::bash {
namespace {

using quarn::testing::Obj;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

using testing::textOf;

tool::Request requestFor(std::string_view input) {
  tool::Request r;
  r.Name = "Bash";
  r.ToolUseID = "toolu_run";
  r.Input = Obj(input);
  return r;
}

// Gives each test a fresh working directory, HOME and TMPDIR, and unsets the variables that switch
// background tasks, the monitor and assistant mode, so that a setting on the machine cannot change
// an outcome.
class BashRunTest : public ::testing::Test {
 protected:
  // Input errors and failed commands come back as results with IsError set, not as an error value.
  // If that ever breaks, an empty result is returned, so the caller's checks fail instead of
  // reading a missing value.
  tool::Result run(std::string_view input, const BashRunEnv& runEnv = {}) {
    auto r = bash::Run(platform::Context::Background(), cwd_.str(), std::chrono::seconds(30), requestFor(input), runEnv);
    EXPECT_TRUE(r) << "Run never fails with an error value";
    return r ? *r : tool::Result{};
  }
  // TearDown runs before the members are destroyed, so the snapshots are shut down while dirs_
  // still holds their directories and variables.
  void TearDown() override { ShutdownShellSnapshots(); }

  testing::ShellSandboxDirs dirs_;
  TempDir cwd_;
  ScopedEnv noBackgroundOff_{"QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt};
  ScopedEnv noMonitor_{"MONITOR_TOOL", std::nullopt};
  ScopedEnv noMonitor2_{"QUARN_MONITOR_TOOL", std::nullopt};
  ScopedEnv noAssistant_{"QUARN_ASSISTANT_MODE", std::nullopt};
  ScopedEnv noAssistant2_{"RUREDI_ACTIVE", std::nullopt};
};

// Checks the messages for malformed input. Strings are accepted for booleans and numbers only in a
// plain form: "true" and " false " pass but "TRUE" does not, and a quoted timeout may not have an
// exponent, a plus sign or a bare leading point. A null command counts as a missing one.
TEST_F(BashRunTest, InputChecks) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"command":"true","foo":1})", "unrecognized input field \"foo\""},
      {R"({"command":5})", "command must be a string"},
      {R"({"command":"true","run_in_background":"TRUE"})", "run_in_background must be a boolean"},
      {R"({"command":"true","run_in_background":1})", "run_in_background must be a boolean"},
      {R"({"command":"true","dangerouslyDisableSandbox":"yes"})", "dangerouslyDisableSandbox must be a boolean"},
      {R"({"command":"true","timeout":"1e3"})", "timeout must be a number"},
      {R"({"command":"true","timeout":"+5"})", "timeout must be a number"},
      {R"({"command":"true","timeout":".5"})", "timeout must be a number"},
      {R"({"command":"true","timeout":true})", "timeout must be a number"},
      {R"({"description":"x"})", "missing required command"},
      {R"({"command":null})", "missing required command"},
  };
  for (const auto& c : cases) {
    auto r = run(c.input);
    EXPECT_TRUE(r.IsError) << c.input;
    EXPECT_EQ(textOf(r), c.want) << c.input;
    EXPECT_TRUE(r.Metadata.IsNull()) << "an error result has nothing else";
  }
  // A null optional field counts as absent. The shape check also lets a `_simulatedSedEdit` of the
  // wrong type through.
  for (const char* ok : {R"({"command":"true","description":null,"run_in_background":" false "})",
                         R"({"command":"true","run_in_background":"true","_simulatedSedEdit":"text"})"}) {
    EXPECT_TRUE(validateInputShape(Obj(ok))) << ok;
  }
}

// The 7 seconds passed in are the fallback for a missing, zero or negative timeout. The unit is
// milliseconds, so 1e3 is one second and 2.5 becomes 2500 microseconds; 1e300 is capped at the
// largest duration instead of overflowing.
TEST_F(BashRunTest, TimeoutValues) {
  struct Case {
    std::string input;
    std::chrono::nanoseconds want;
  } cases[] = {
      {R"({"timeout":"1500"})", std::chrono::milliseconds(1500)},
      {R"({"timeout":1e3})", std::chrono::seconds(1)},
      {R"({"timeout":-5})", std::chrono::seconds(7)},
      {R"({"timeout":0})", std::chrono::seconds(7)},
      {R"({})", std::chrono::seconds(7)},
      {R"({"timeout":1e300})", std::chrono::nanoseconds::max()},
      {R"({"timeout":2.5})", std::chrono::microseconds(2500)},
  };
  for (const auto& c : cases) {
    auto t = timeoutDuration(Obj(c.input), std::chrono::seconds(7));
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(t->Duration, c.want) << c.input;
  }
}

TEST_F(BashRunTest, SwitchedOffBackgroundAndBlockedWaits) {
  {
    ScopedEnv off("QUARN_DISABLE_BACKGROUND_TASKS", "yes");
    // With background tasks off the field is unknown altogether, so even a harmless false is
    // refused. The schema drops the same field and goes from five properties to four.
    EXPECT_EQ(textOf(run(R"({"command":"true","run_in_background":false})")),
              "unrecognized input field \"run_in_background\"");
    const auto schema = InputSchema().Map();
    EXPECT_EQ(schema.Get("properties").AsObject().size(), 4u);
  }
  EXPECT_EQ(InputSchema().Map().Get("properties").AsObject().size(), 5u);
  // With the monitor on, a command that starts by sleeping for long is refused, and the message
  // names both the sleep and what follows it.
  ScopedEnv monitor("MONITOR_TOOL", "1");
  EXPECT_EQ(textOf(run(R"({"command":"sleep 5 && npm test"})")),
            "Blocked: sleep 5 followed by: npm test. Run blocking commands in the background with "
            "run_in_background: true; you will get a completion notification when done. For streaming "
            "events, use the Monitor tool. If you genuinely need a delay, keep it under 2 seconds");
  EXPECT_EQ(detectBlockedSleepPattern("sleep 5"), "standalone sleep 5");
  // Not treated as blocked waits: a sleep under 2 seconds, a fraction, a number with a unit, and a
  // sleep that is not the first command.
  for (const char* passes : {"sleep 1", "sleep 0.5", "sleep 5s", "npm test && sleep 5"}) {
    EXPECT_EQ(detectBlockedSleepPattern(passes), "") << passes;
  }
  // Asking for the background lifts the refusal, since the sleep then holds up nobody.
  EXPECT_TRUE(validateInput("sleep 5", Obj(R"({"run_in_background":true})")));
}

TEST_F(BashRunTest, ForegroundRuns) {
  auto failed = run(R"({"command":"printf 'a\\n'; echo e >&2; exit 3"})");
  EXPECT_EQ(textOf(failed), "a\ne\nExit code: 3");
  EXPECT_TRUE(failed.IsError);
  // Both streams are written to one file and come back as the output, so the separate stderr field
  // stays empty.
  EXPECT_EQ(failed.StructuredOutput.Get("stderr").AsString(), "");

  auto moved = run(R"({"command":"mkdir sub && cd sub"})");
  EXPECT_TRUE(moved.StructuredOutput.Get("finalCwd").AsString().ends_with("/sub"));

  // The unique length makes this sleep findable in /proc, so the check after the timeout cannot be
  // misled by another process.
  const std::string sleeper = testing::uniqueSleepSeconds();
  auto timedOut = run(R"({"command":"sleep )" + sleeper + R"(","timeout":300})");
  EXPECT_EQ(textOf(timedOut), "Command completed with no output\nCommand timed out after 300ms\nExit code: -1");
  EXPECT_TRUE(testing::processWithArgumentGone(sleeper));
  // TMPDIR is private to the test, so an output file found here was left behind by one of the
  // three runs above.
  for (const auto& e : std::filesystem::directory_iterator(dirs_.Tmp().path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quarn-bash-output-")) << e.path();
  }
}

// The run takes over the parse made when the call arrived only when it is
// of the command's own text: a rewritten input runs what it now says.
TEST_F(BashRunTest, ArrivedParseOfTheSameTextOnly) {
  // The parse passed in has the same text as the command, so taking it over cannot change what
  // runs.
  BashRunEnv same;
  same.ArrivedParse = std::make_shared<const ParsedCommand>("echo kept");
  EXPECT_EQ(textOf(run(R"({"command":"echo kept"})", same)), "kept");

  // Here the parse is of an older text. Were it used regardless, the result would be "before".
  BashRunEnv other;
  other.ArrivedParse = std::make_shared<const ParsedCommand>("echo before");
  EXPECT_EQ(textOf(run(R"({"command":"echo after"})", other)), "after");
}

// The call's sandbox options go on labelled with the tool and call; options
// that set nothing (an empty map included) go on as a default record, so
// every variable is the process's.
TEST(BashSandboxOptionsTest, TheCallsOptionsAreLabelledUnlessTheySetNothing) {
  BashRunEnv none;
  // A map that is present but empty. It must count as nothing set, and must not go on as an
  // environment without variables.
  none.SandboxOptions.Environment = env::Map{};
  BashRunEnv set;
  set.SandboxOptions.ConfigDir = "/config";
  tool::Request unnamed = requestFor("{}");
  // A name of blanks falls back to "Bash" in the label, while " Monitor " is only trimmed.
  unnamed.Name = " ";
  tool::Request monitor = requestFor("{}");
  monitor.Name = " Monitor ";
  struct Case {
    std::string name;
    // References to the locals above, which outlive the table.
    const BashRunEnv& runEnv;
    const tool::Request& request;
    std::string toolName, toolUseID, configDir;
  };
  const Case cases[] = {
      {"nothing set", none, monitor, "", "", ""},
      {"a blank tool name", set, unnamed, "Bash", "toolu_run", "/config"},
      {"the request's name", set, monitor, "Monitor", "toolu_run", "/config"},
  };
  for (const Case& c : cases) {
    const sandboxexec::Options got = backgroundSandboxOptionsForRequest(c.runEnv, c.request);
    // Holds in the first case too, where the empty map is dropped. That case also shows that the
    // request's name and ID are not added when the options set nothing.
    EXPECT_FALSE(got.Environment.has_value()) << c.name;
    EXPECT_EQ(got.ViolationToolName, c.toolName) << c.name;
    EXPECT_EQ(got.ViolationToolUseID, c.toolUseID) << c.name;
    EXPECT_EQ(got.ConfigDir, c.configDir) << c.name;
  }
}

TEST_F(BashRunTest, CancelledCallIsAborted) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancels from a second thread, because Run does not return until the command has ended. The
  // cancel function is copied into the lambda.
  std::thread canceller([&, c = cancel] {
    // Cancel once the command has written its first line.
    for (int i = 0; i < 3000; ++i) {
      // Waiting for the file makes sure that a running command is cancelled, not one that has yet
      // to start. After 3000 rounds of 5 ms, 15 seconds, it cancels anyway, so the test cannot
      // hang here.
      if (std::filesystem::exists(cwd_.Join("started"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c();
  });
  auto r = bash::Run(ctx, cwd_.str(), std::chrono::seconds(30), requestFor(R"({"command":"touch started; sleep 30"})"),
               BashRunEnv{});
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // program.
  canceller.join();
  ASSERT_TRUE(r);
  // A cancelled call is reported as aborted, in place of the timeout line, and the code is again
  // -1.
  EXPECT_EQ(textOf(*r), "Command completed with no output\nCommand was aborted before completion\nExit code: -1");
}

TEST_F(BashRunTest, StreamingSendsProgress) {
  std::mutex mu;
  std::vector<tool::ProgressUpdate> updates;
  // The lock allows the callback to come from another thread. The checks below read the list
  // without it, which relies on no update arriving once RunStreaming has returned.
  tool::ProgressCallback progress = [&](const tool::ProgressUpdate& u) {
    std::lock_guard lock(mu);
    updates.push_back(u);
  };
  // The 3-second sleep takes the run past the 2 seconds before which no update is expected, with
  // the output standing still at "one".
  auto r = RunStreaming(platform::Context::Background(), cwd_.str(), std::chrono::seconds(30), progress,
                        requestFor(R"({"command":"echo one; sleep 3"})"), BashRunEnv{});
  ASSERT_TRUE(r);
  EXPECT_EQ(textOf(*r), "one");
  // One update once the output stands still; a machine so busy that the
  // shell has printed nothing by the threshold sends an earlier one first.
  ASSERT_FALSE(updates.empty());
  for (size_t i = 0; i < updates.size(); ++i) {
    // Updates are numbered from 0 within a run, whatever the ID of the call.
    EXPECT_EQ(updates[i].ToolUseID, "bash-progress-" + std::to_string(i));
    EXPECT_EQ(updates[i].Data.Get("type").AsString(), "bash_progress");
    EXPECT_GE(updates[i].ElapsedTimeSeconds, 2.0);
    if (i + 1 < updates.size()) {
      EXPECT_EQ(updates[i].Data.Get("total_bytes").AsInt64(), 0);
    }
  }
  const auto& last = updates.back();
  // "one\n" is 4 bytes but counts as 2 lines, as the empty piece after the line feed is counted
  // too.
  EXPECT_EQ(last.Data.Get("total_lines").AsInt64(), 2);
  EXPECT_EQ(last.Data.Get("total_bytes").AsInt64(), 4);
  EXPECT_EQ(last.Data.Get("full_output").AsString(), "one\n");
}

// The shell's final-directory line lands in the output file as the command
// ends; a tick between that and the run's end sees no new output.
TEST_F(BashRunTest, ProgressLeavesOutTheFinalDirectoryLine) {
  ScopedEnv interval{"QUARN_BASH_PROGRESS_INTERVAL_MS", "0"};
  const std::string path = cwd_.str() + "/out";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // Taken before the descriptor moves into the output file. It stays usable for the writes below
  // because that object keeps it open.
  const int raw = fd.get();
  auto output = std::make_shared<BashOutputFile>(std::move(fd), path);
  std::vector<tool::ProgressUpdate> updates;
  // With an interval and a threshold of zero, time holds nothing back, so whether an update is
  // sent depends on the output alone.
  BashProgressEmitter emitter([&](const tool::ProgressUpdate& u) { updates.push_back(u); }, output,
                              platform::Clock::now(), std::chrono::seconds(30), std::chrono::milliseconds(0));
  ASSERT_TRUE(platform::WriteAll(raw, "one\n"));
  emitter.maybeEmit();
  // Written just as the shell does it, with the extra line feed in front. Without that line the
  // output is still "one\n", so the second call has nothing new to send and the count stays at 1.
  ASSERT_TRUE(platform::WriteAll(raw, "\n" + std::string(kFinalCWDMarker) + cwd_.str() + "\n"));
  emitter.maybeEmit();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Data.Get("total_bytes").AsInt64(), 4);
  EXPECT_EQ(updates[0].Data.Get("full_output").AsString(), "one\n");
}

TEST_F(BashRunTest, BackgroundStartAndHandOffs) {
  // The fakes take the place of the real background tasks: one answers an explicit background
  // start, the other reserves a task file for a foreground command that may be moved later.
  quarn::testing::FakeBashStarter starter;
  TempDir tasks;
  quarn::testing::FakeBashLeasePreparer preparer(tasks.str());
  BashRunEnv env;
  env.StartBackground = starter.Starter();
  env.PrepareBackground = preparer.Preparer();

  auto bg = run(R"({"command":"make","run_in_background":true})", env);
  EXPECT_EQ(textOf(bg), "Command running in background with ID: b1. Output is being written to: /tmp/fake-task.output");
  EXPECT_EQ(bg.StructuredOutput.Get("backgroundTaskId").AsString(), "b1");
  // Without a starter the call is answered with a message; it does not fall back to running in the
  // foreground.
  EXPECT_EQ(textOf(run(R"({"command":"make","run_in_background":true})", BashRunEnv{})),
            "Bash background tasks are not configured in this runtime");

  // From here on, a foreground command gets a blocking budget and may be moved to the background
  // when it runs over.
  ScopedEnv assistant("QUARN_ASSISTANT_MODE", "1");
  {
    auto quick = run(R"({"command":"echo quick"})", env);
    EXPECT_EQ(textOf(quick), "quick") << "a short command under the 15 s budget completes normally";
    // The file was reserved before it was known whether the command would be moved, so a command
    // that finishes in time has to give it back.
    EXPECT_FALSE(std::filesystem::exists(tasks.Join("task1.output"))) << "the reserved file is released";
  }
  // The budget of 1500 ms ends during the 2-second sleep, after "start" and before "end". The ID
  // is task2 because the quick command above had already used up task1.
  ScopedEnv budget("QUARN_BASH_ASSISTANT_BLOCKING_BUDGET_MS", "1500");
  auto moved = run(R"({"command":"echo start; sleep 2; echo end"})", env);
  EXPECT_TRUE(textOf(moved).starts_with(
      "Command exceeded the assistant-mode blocking budget (1500ms) and was moved to the background with ID: task2."))
      << textOf(moved);
  EXPECT_TRUE(moved.Metadata.Get("assistant_auto_backgrounded").AsBool());
  EXPECT_EQ(moved.Metadata.Get("assistantBlockingBudgetMs").AsInt64(), 1500);
  EXPECT_TRUE(preparer.adopted);
  // "end" was printed after the hand-off, so finding it proves that the process was neither killed
  // nor cut off from its file. The final-directory line is not part of the text.
  EXPECT_EQ(preparer.WaitFinalOutput().value_or("?"), "start\nend\n") << "the adopted process keeps writing";

  // What matters is the first command: a leading sleep is not moved on a timeout, the same sleep
  // after make is.
  EXPECT_FALSE(shouldTimeoutAutoBackground("sleep 30 && make", requestFor("{}")));
  EXPECT_TRUE(shouldTimeoutAutoBackground("make && sleep 30", requestFor("{}")));
  // Whole seconds are written in seconds, without turning 120 into minutes; other values stay in
  // milliseconds.
  EXPECT_EQ(formatBashDuration(std::chrono::seconds(120)), "120s");
  EXPECT_EQ(formatBashDuration(std::chrono::milliseconds(1500)), "1500ms");
}

// Sends edits whose resulting content is already given: the file gets newContent, and the sed
// command in the input is there for show. The path and the content are inserted as raw JSON, so
// callers pass them with their quotes and escapes.
class SedEditTest : public BashRunTest {
 protected:
  tool::Result edit(std::string_view filePath, std::string_view content, const BashRunEnv& runEnv = {}) {
    const std::string input = R"({"command":"sed -i 's/a/b/' f.txt","_simulatedSedEdit":{"filePath":)" +
                              std::string(filePath) + R"(,"newContent":)" + std::string(content) + "}}";
    return run(input, runEnv);
  }
};

TEST_F(SedEditTest, KeepsEncodingAndLineEndings) {
  cwd_.WriteFile("f.txt", "a\r\n");
  std::vector<protocol::FileChangeEvent> changes;
  std::string readPath;
  BashRunEnv env;
  env.RecordFileChange = [&](const platform::Context&, const protocol::FileChangeEvent& e) { changes.push_back(e); };
  env.RecordReadState = [&](std::string_view path, std::string_view, bool partial) {
    readPath = path;
    EXPECT_FALSE(partial);
  };
  // The new content arrives with a plain line feed, but the file used CRLF, so it is written back
  // as "b\r\n".
  auto r = edit(R"("f.txt")", R"("b\n")", env);
  EXPECT_EQ(textOf(r), "Command completed with no output");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(cwd_.ReadFile("f.txt").value_or("?"), "b\r\n");
  EXPECT_EQ(r.StructuredOutput.Get("lineEnding").AsString(), "CRLF");
  ASSERT_EQ(changes.size(), 1u);
  // The change event holds the old text with its line endings normalised, not the raw bytes from
  // the disk.
  EXPECT_EQ(changes[0].OriginalContent, "a\n");
  EXPECT_EQ(changes[0].Metadata.Get("source").AsString(), "simulated_sed_edit");
  // Both callbacks must name the file by the same path, or the read state would be kept for a
  // different file from the one changed.
  EXPECT_EQ(readPath, changes[0].FilePath);

  // A UTF-16 little-endian file: the byte order mark, then "a" and a line feed in two bytes each.
  // The length of 6 is given because the text contains zero bytes, and the literal is split so
  // that the "a" is not read as part of the hex escape.
  cwd_.WriteFile("u.txt", std::string("\xFF\xFE" "a\0\n\0", 6));
  auto utf16 = edit(R"("u.txt")", R"("")");
  EXPECT_EQ(utf16.StructuredOutput.Get("encoding").AsString(), "utf-16le");
  // Empty content still keeps the byte order mark, and with it the encoding.
  EXPECT_EQ(cwd_.ReadFile("u.txt").value_or("?"), "\xFF\xFE");
  // One CRLF and one plain line feed make the file mixed. There is no single style to restore, so
  // line feeds are written throughout, even where the new content has a CRLF.
  cwd_.WriteFile("m.txt", "a\r\nb\n");
  EXPECT_EQ(edit(R"("m.txt")", R"("x\r\ny\n")").StructuredOutput.Get("lineEnding").AsString(), "mixed");
  EXPECT_EQ(cwd_.ReadFile("m.txt").value_or("?"), "x\ny\n");
}

TEST_F(SedEditTest, RefusalsAndFailures) {
  // A path that climbs with ".." is refused for its syntax, like one with a variable, before the
  // question of being outside the directory comes up.
  EXPECT_EQ(textOf(edit(R"("../notes.txt")", R"("x")")), "simulated sed edit target uses dynamic path syntax");
  EXPECT_EQ(textOf(edit(R"("$HOME/notes.txt")", R"("x")")), "simulated sed edit target uses dynamic path syntax");
  EXPECT_EQ(textOf(edit(R"("/etc/hosts")", R"("x")")), "simulated sed edit target \"/etc/hosts\" is outside working directory");
  EXPECT_EQ(textOf(edit(R"(" ")", R"("x")")), "simulated sed edit missing filePath");
  EXPECT_EQ(textOf(run(R"({"command":"x","_simulatedSedEdit":{"filePath":"f.txt"}})")), "simulated sed edit missing newContent");
  // A missing file is answered as sed would answer it, with its message and code 1. That counts as
  // the command's outcome, so IsError stays false.
  auto missing = edit(R"("gone.txt")", R"("x")");
  EXPECT_EQ(textOf(missing), "sed: gone.txt: No such file or directory\nExit code 1");
  EXPECT_FALSE(missing.IsError);
  EXPECT_EQ(missing.StructuredOutput.Get("exitCode").AsInt64(), 1);

  cwd_.WriteFile("f.txt", "a\n");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that the edit can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, to 4 bytes, so that it can be raised again without privileges.
  // The old file still fits and the new content does not.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are put back straight after this call, before any check, so that a
  // failing test cannot pass them on to later ones.
  auto cut = edit(R"("f.txt")", R"("bbbbbbbbbbbbbbbb\n")");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  // Unlike the missing file, a failed write is an error, though its text takes the same form.
  EXPECT_TRUE(cut.IsError);
  EXPECT_TRUE(textOf(cut).starts_with("sed: f.txt: ")) << textOf(cut);
  EXPECT_TRUE(textOf(cut).ends_with("\nExit code 1"));
  EXPECT_EQ(cwd_.ReadFile("f.txt").value_or("?"), "a\n") << "a failed write leaves the file as it was";
  int leftovers = 0;
  // Looks for a temporary file named after the target, which a failed write must not leave beside
  // it.
  for (const auto& e : std::filesystem::directory_iterator(cwd_.path())) leftovers += e.path().filename().string().starts_with(".f.txt") ? 1 : 0;
  EXPECT_EQ(leftovers, 0);
}

// The table shows that the maximum is never below the default. A default of 700000 raises the
// maximum from 600000 to 700000, and a maximum of 60000 is lifted to the default of 120000.
// Negative or unreadable values count as unset.
TEST(BashDefinitionTest, TimeoutsSchemaAndPrompt) {
  struct Case {
    std::optional<std::string> def, max;
    int64_t wantMax, wantDefault;
  } cases[] = {
      {std::nullopt, std::nullopt, 600000, 120000},
      {"700000", std::nullopt, 700000, 700000},
      {std::nullopt, "60000", 120000, 120000},
      {std::nullopt, "900000", 900000, 120000},
      {"-5", std::nullopt, 600000, 120000},
      {"abc", std::nullopt, 600000, 120000},
  };
  for (const auto& c : cases) {
    // Set anew in each round; a case without a value removes the variable, so nothing carries over
    // from the round before.
    ScopedEnv d("BASH_DEFAULT_TIMEOUT_MS", c.def);
    ScopedEnv m("BASH_MAX_TIMEOUT_MS", c.max);
    EXPECT_EQ(maxTimeoutMilliseconds(), c.wantMax);
    EXPECT_EQ(DefaultTimeout().count(), c.wantDefault);
    const auto schema = InputSchema().Map();
    EXPECT_EQ(schema.Get("properties").AsObject().Get("timeout").AsObject().Get("description").AsString(),
              "Optional timeout in milliseconds (max " + std::to_string(c.wantMax) + ")");
  }
  const auto d = Definition();
  EXPECT_EQ(d.Name, "Bash");
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "execute shell commands");
  EXPECT_EQ(d.Description, SimplePrompt());
  EXPECT_NE(d.Description.find("# Committing changes with git"), std::string::npos);
  {
    // Turning the git instructions off takes out both the section on commits and the bullet on git
    // commands, but leaves the neighbouring advice on sleep.
    ScopedEnv noGit("QUARN_DISABLE_GIT_INSTRUCTIONS", "1");
    const std::string plain = SimplePrompt();
    EXPECT_EQ(plain.find("# Committing changes with git"), std::string::npos);
    EXPECT_EQ(plain.find(" - For git commands:"), std::string::npos);
    EXPECT_NE(plain.find(" - Avoid unnecessary `sleep` commands:"), std::string::npos);
  }
  TempDir cwd;
  // An empty home keeps the user's own settings from switching the sandbox on, so the first
  // answers depend on the working directory alone.
  quarn::testing::ScopedHome home;
  sandboxexec::Options quiet;
  EXPECT_FALSE(sandboxPromptNeedsResolution(cwd.str(), quiet));
  EXPECT_EQ(PromptWithSandbox(cwd.str(), quiet), SimplePrompt());
  cwd.WriteFile(".quarn/settings.json", R"({"sandbox":{"enabled":true}})");
  EXPECT_TRUE(sandboxPromptNeedsResolution(cwd.str(), quiet));
  EXPECT_EQ(compactJSON(quarn::testing::Parse(R"({"b":"<&>","a":[1]})")), R"({"a":[1],"b":"\u003c\u0026\u003e"})");
}

TEST(BashDefinitionTest, SandboxSectionDescribesTheEffectiveConfiguration) {
  TempDir cwd;
  quarn::testing::ScopedHome home;
  sandboxexec::Options options;
  // The section appears only if the sandbox can run here, so PATH is fixed to the system
  // directories where its tools are looked for.
  ScopedEnv tools("PATH", "/usr/bin:/bin");
  // The domain list has a duplicate and a blank entry on purpose; the prompt must show the one
  // real host once.
  cwd.WriteFile(".quarn/settings.json",
                R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,)"
                R"("network":{"allowedDomains":["a.example","a.example"," "]}}})");
  const std::string prompt = PromptWithSandbox(cwd.str(), options);
  ASSERT_NE(prompt.find("\n\n## Command sandbox\n"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.starts_with(SimplePrompt())) << "the section follows the plain description";
  EXPECT_NE(prompt.find("The sandbox has the following restrictions:\nFilesystem: {\"read\":{\"denyOnly\":"),
            std::string::npos);
  // The prompt names the variable instead of the directory behind it, so the text does not contain
  // this session's own temporary path.
  EXPECT_NE(prompt.find("\"$TMPDIR\""), std::string::npos) << "the session temp directory by its name";
  EXPECT_EQ(prompt.find(cwd.str() + "/.quarn/sandbox-tmp"), std::string::npos);
  EXPECT_NE(prompt.find("\nNetwork: {\"allowedHosts\":[\"a.example\"]}\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("disabled by policy"), std::string::npos);
  EXPECT_EQ(prompt.find("Immediately retry"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("not `/tmp` directly"));
  {
    // The variable wins over the false in the settings file, so the prompt changes from "disabled
    // by policy" to the advice to retry without the sandbox.
    ScopedEnv allow("QUARN_BASH_ALLOW_UNSANDBOXED", "1");
    const std::string open = PromptWithSandbox(cwd.str(), options);
    EXPECT_NE(open.find("Immediately retry with `dangerouslyDisableSandbox: true`"), std::string::npos);
    EXPECT_EQ(open.find("disabled by policy"), std::string::npos);
  }
  // Sandbox off, or unable to run here: no section.
  cwd.WriteFile(".quarn/settings.json", R"({"sandbox":{"enabled":false}})");
  EXPECT_EQ(PromptWithSandbox(cwd.str(), options), SimplePrompt());
  cwd.WriteFile(".quarn/settings.json", R"({"sandbox":{"enabled":true}})");
  // The sandbox is enabled again, but PATH now leads only to the test's directory, which has none
  // of the tools. The prompt must not promise a sandbox that cannot start.
  ScopedEnv noTools("PATH", cwd.str());
  EXPECT_EQ(PromptWithSandbox(cwd.str(), options), SimplePrompt());
}

}  // namespace
}  // namespace quarn::bash
