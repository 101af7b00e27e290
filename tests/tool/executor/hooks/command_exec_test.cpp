/*
 * Runs real shell commands as hooks inside temporary directories and checks their exit codes,
 * output, environment, time limits and background runs. The first cases call plain helpers that
 * read a timeout, settle an exit code and cut out the first output line; later ones start
 * processes through RunCommandBlocking or RunCommandDetectingAsync. A background run delivers its
 * final result to the AsyncReports handler, and the test collects it with next(). Tests that pass
 * a handler call tasks.Wait() before they return, because the handler points into a local object.
 * Scripts leave pid, payload or argv files in the directory for the assertions to read back.
 */
#include "tool/executor/hooks/command_exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/env/env.h"
#include "platform/task/task_pool.h"
#include "support/child.h"
#include "tool/executor/hooks/async_reports.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::hooks {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Obj;
using quarn::testing::TempDir;

// DefaultShell and Environment keep their defaults, so a test that needs them sets them on the
// returned spec. Scripts see the working directory as QUARN_PROJECT_DIR, so the files they write
// there can be read back through |dir|.
CommandSpec specIn(const TempDir& dir, jsonvalue::Object hook = jsonvalue::Object::New()) {
  CommandSpec spec;
  spec.Hook = std::move(hook);
  spec.WorkingDirectory = dir.str();
  return spec;
}

// kDefaultCommandTimeout is only the fallback: a positive "timeout" in spec.Hook replaces it,
// which TimeLimitKillsTheWholeGroup relies on to finish after one second.
CommandRunResult run(const CommandSpec& spec, std::string_view command,
                     const jsonvalue::Object& payload = jsonvalue::Object::New(),
                     const platform::Context& ctx = platform::Context::Background()) {
  return RunCommandBlocking(ctx, command, payload, kDefaultCommandTimeout, spec);
}

// Whether the process of the pid in |pidText| has ended, waiting a while for
// its group's kill to arrive.
bool pidGone(const std::optional<std::string>& pidText) {
  // A missing or empty pid file counts as a failure, not as a process that is gone; otherwise a
  // script that never got as far as writing it would pass. std::stoi stops at the newline that
  // echo adds.
  if (!pidText || pidText->empty()) return false;
  return quarn::testing::WaitProcessGone(std::stoi(*pidText), 10s);
}

// The entry is in seconds and may be fractional, so 2.5 gives 2500ms. Zero, negatives, strings,
// booleans and null are treated like a missing key, not as errors.
TEST(CommandHookTimeoutTest, PositiveNumbersOnly) {
  struct Case {
    const char* entry;
    std::optional<Duration> want;
  } cases[] = {
      {R"({"timeout":2.5})", 2500ms},
      {R"({"timeout":1})", 1s},
      {R"({"timeout":0})", std::nullopt},
      {R"({"timeout":-1})", std::nullopt},
      {R"({"timeout":"30"})", std::nullopt},
      {R"({"timeout":true})", std::nullopt},
      {R"({"timeout":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeoutValue(Obj(c.entry)), c.want) << c.entry;
    // Timeout() falls back to its second argument exactly where TimeoutValue() finds nothing, so
    // {"timeout":0} means 600s here and not "no time at all".
    EXPECT_EQ(Timeout(Obj(c.entry), 600s), c.want.value_or(600s)) << c.entry;
  }
  // Built directly instead of parsed from text, to cover a number that is held as a native double:
  // 0.25 becomes 250ms.
  jsonvalue::Object native{{"timeout", 0.25}};
  EXPECT_EQ(TimeoutValue(native), 250ms);
}

// CommandExit takes the start error, the exit status and the context's error, and ranks them.
// Status 0 beats even an expired deadline, a context error beats any other status and turns it
// into 1, a plain status such as 3 passes through without an error, and a start error is reported
// with code 1.
TEST(CommandHookExitTest, ExitZeroWinsThenContextThenStatus) {
  const platform::Error start("fork/exec /nope: no such file or directory");
  auto [zero, zeroErr] = CommandExit(std::nullopt, 0, platform::DeadlineExceeded());
  EXPECT_EQ(zero, 0);
  EXPECT_FALSE(zeroErr);
  auto [ended, endedErr] = CommandExit(std::nullopt, -1, platform::Canceled());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(endedErr->message(), "context canceled");
  auto [code, codeErr] = CommandExit(std::nullopt, 3, std::nullopt);
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(codeErr);
  auto [other, otherErr] = CommandExit(start, std::nullopt, std::nullopt);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(otherErr->message(), start.message());
}

// A first line ends at a newline or, when none has arrived, at the first "}". Without either there
// is no line yet, hence nullopt for "plain". The cut at "}" breaks nested objects:
// {"async":true,"x":{"a":1}} loses its last brace and no longer decodes, while the same text with
// a newline is taken whole. The flag may be true, a nonzero number or the word "true" in any case.
TEST(CommandHookFirstLineTest, Lines) {
  struct Case {
    const char* output;
    std::optional<std::string> line;
    bool async;
  } cases[] = {
      {R"({"async":true})", R"({"async":true})", true},
      {"{\"async\":true}\nmore", R"({"async":true})", true},
      {"\n{\"async\":true}\n", "", false},
      {R"(  {"async":true,"x":{"a":1}})", R"({"async":true,"x":{"a":1})", false},
      {"{\"async\":true,\"x\":{\"a\":1}}\n", R"({"async":true,"x":{"a":1}})", true},
      {R"({"async":"TRUE"})", R"({"async":"TRUE"})", true},
      {R"({"async":1})", R"({"async":1})", true},
      {R"({"async":0})", R"({"async":0})", false},
      {R"({"async":false})", R"({"async":false})", false},
      {"hello\n", "hello", false},
      {R"({"async":)", std::nullopt, false},
      {"plain", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto line = FirstOutputLine(c.output);
    EXPECT_EQ(line, c.line) << c.output;
    if (line) {
      EXPECT_EQ(OutputLineIsAsync(*line), c.async) << c.output;
    }
  }
  // Blanks are ignored both around the object and inside the string value.
  EXPECT_TRUE(OutputLineIsAsync(R"( {"async": " true "} )"));
}

TEST(CommandHookPreparationTest, ArgsAndShellErrors) {
  TempDir dir;
  struct Case {
    const char* entry;
    const char* command;
    const char* error;
  } cases[] = {
      {R"({"args":["a",1]})", "echo", "command hook args[1] must be a string"},
      {R"({"args":null})", "echo", "command hook args must be an array of strings"},
      {R"({"args":"a"})", "echo", "command hook args must be an array of strings"},
      {R"({"args":[]})", "  ", "command hook executable is required when args is present"},
      {R"({"shell":"zsh"})", "true", R"(unsupported command hook shell "zsh"; use bash or powershell)"},
      {R"({"shell":" Fish\t"})", "true",
       R"(unsupported command hook shell " Fish\t"; use bash or powershell)"},
  };
  for (const auto& c : cases) {
    auto r = run(specIn(dir, Obj(c.entry)), c.command);
    ASSERT_TRUE(r.Error) << c.entry;
    EXPECT_EQ(r.Error->message(), c.error) << c.entry;
    // The command never ran in these cases, yet the code is 1 and not 0, so a caller that looks
    // only at ExitCode still sees a failure.
    EXPECT_EQ(r.ExitCode, 1);
  }
  CommandSpec fromDefault = specIn(dir);
  fromDefault.DefaultShell = "tcsh";
  auto r = run(fromDefault, "true");
  ASSERT_TRUE(r.Error);
  // The message quotes the hook's own "shell" entry, blanks and all, as the " Fish\t" case shows.
  // This hook has none, so the quotes are empty even though "tcsh" came from DefaultShell.
  EXPECT_EQ(r.Error->message(), R"(unsupported command hook shell ""; use bash or powershell)");
}

TEST(CommandHookRunTest, ScriptArgsStdinAndEnvironment) {
  TempDir dir;
  jsonvalue::Object payload{{"tool_name", "Read"}, {"agent_id", ""}, {"x", "<&>"}};
  auto r = run(specIn(dir), "cat > payload.json; printf '%s|%s' \"$QUARN_PROJECT_DIR\" \"$(pwd)\"",
               payload);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, dir.str() + "|" + dir.str());
  EXPECT_EQ(dir.ReadFile("payload.json"),
            "{\"agent_id\":\"\",\"tool_name\":\"Read\",\"x\":\"\\u003c\\u0026\\u003e\"}\n");

  // An empty list runs the program itself, whatever "shell" says.
  auto direct = run(specIn(dir, Obj(R"({"args":[],"shell":"zsh"})")), "true");
  EXPECT_FALSE(direct.Error);
  EXPECT_EQ(direct.ExitCode, 0);
  // printf gets "a b" as one format string and prints it whole; had it been split at the blank,
  // the output would be just "a". The second argument is ignored by printf because the format has
  // no conversions.
  auto args = run(specIn(dir, Obj(R"({"args":["a b","$HOME"]})")), "printf");
  EXPECT_EQ(args.Stdout, "a b");
  // Without a shell in between, a program that cannot be found is a start error with code 1, not
  // the status 127 a shell would report.
  auto missing = run(specIn(dir, Obj(R"({"args":[]})")), "no-such-hook-program");
  ASSERT_TRUE(missing.Error);
  EXPECT_EQ(missing.ExitCode, 1);

  // No working directory: "." for both.
  CommandSpec here;
  auto dot = run(here, "printf %s \"$QUARN_PROJECT_DIR\"");
  EXPECT_EQ(dot.Stdout, ".");
}

TEST(CommandHookRunTest, SessionVariablesReplaceInheritedOnesInAnyCase) {
  TempDir dir;
  CommandSpec spec = specIn(dir);
  // The lower-case "path" must displace the inherited PATH, so the hook sees one variable and not
  // two that differ only in case.
  spec.Environment = {{"path", "/nowhere"}, {"HOOK_VAR", "v"}};
  // The program is found on the runtime's PATH, not the hook's.
  auto r = run(spec, "env");
  ASSERT_FALSE(r.Error) << r.Error->message();
  EXPECT_NE(r.Stdout.find("\npath=/nowhere\n"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("\nPATH="), std::string::npos);
  // The search above needs a newline before the name and would miss PATH on the very first line of
  // env's output.
  EXPECT_FALSE(r.Stdout.starts_with("PATH="));
  EXPECT_NE(r.Stdout.find("HOOK_VAR=v\n"), std::string::npos);

  std::vector<std::string> entries = commandEnvironmentForShell("bash", spec);
  size_t paths = 0;
  for (const auto& e : entries) {
    if (e.starts_with("path=") || e.starts_with("PATH=") || e.starts_with("Path=")) ++paths;
  }
  EXPECT_EQ(paths, 1u);
}

TEST(CommandHookRunTest, ExitCodesAndSignals) {
  TempDir dir;
  auto three = run(specIn(dir), "echo out; echo err >&2; exit 3");
  EXPECT_FALSE(three.Error);
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_EQ(three.Stdout, "out\n");
  EXPECT_EQ(three.Stderr, "err\n");
  // $$ is the shell itself, so the hook dies by a signal. That gives -1 without an error, which
  // keeps it apart from the code 1 of a run that timed out or could not start.
  auto killed = run(specIn(dir), "kill -9 $$");
  EXPECT_FALSE(killed.Error);
  EXPECT_EQ(killed.ExitCode, -1);
}

TEST(CommandHookRunTest, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  // The background sleep writes its pid and the foreground one overruns the one-second limit.
  // Killing only the shell would leave the background sleep alive and pidGone would fail.
  auto r = run(specIn(dir, Obj(R"({"timeout":1})")), "sleep 600 & echo $! > pid; sleep 600");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "context deadline exceeded");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(pidGone(dir.ReadFile("pid")));

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before the run begins: if "true" were allowed to finish, its exit code 0 would
  // outrank the cancellation in CommandExit.
  cancel();
  auto cancelled = run(specIn(dir), "true", jsonvalue::Object::New(), ctx);
  ASSERT_TRUE(cancelled.Error);
  EXPECT_EQ(cancelled.Error->message(), "context canceled");
}

TEST(CommandHookRunTest, OutputIsBoundedAndHeldPipesDoNotHoldTheHook) {
  TempDir dir;
  // Both streams go far past the limit and the command must still end normally. Output beyond the
  // limit therefore has to be read and dropped; if reading stopped there, the writers would block
  // on a full pipe.
  auto big = run(specIn(dir), "head -c 50000000 /dev/zero | tr '\\0' x; head -c 5000000 /dev/zero >&2");
  EXPECT_FALSE(big.Error);
  EXPECT_EQ(big.Stdout.size(), kCommandOutputLimit);
  EXPECT_EQ(big.Stderr.size(), kCommandOutputLimit);

  // The background child keeps stdout open after the hook has exited; it is
  // killed once the pipes have been read for a moment longer.
  auto held = run(specIn(dir), "sleep 600 & echo $! > pid; echo done");
  EXPECT_FALSE(held.Error);
  EXPECT_EQ(held.ExitCode, 0);
  EXPECT_EQ(held.Stdout, "done\n");
  EXPECT_TRUE(pidGone(dir.ReadFile("pid")));
}

TEST(CommandHookAsyncTest, FirstLineSendsTheHookToTheBackground) {
  TempDir dir;
  platform::TaskPool tasks(4);
  AsyncReports reports;
  AsyncCommandEvent pending;
  pending.Command = "c";
  pending.Event = "PostToolUse";
  pending.HookName = "PostToolUse:Bash";
  pending.ToolName = "Bash";
  pending.ToolUseID = "t1";
  dir.WriteFile("gate", "");
  ::unlink(dir.Join("gate").c_str());
  // mkfifo fails when the name is taken, which is why the file written above is unlinked first.
  ASSERT_EQ(::mkfifo(dir.Join("gate").c_str(), 0600), 0);
  // Unterminated: the object alone is the first line. The hook then waits for the gate.
  auto r = RunCommandDetectingAsync(platform::Context::Background(),
                                    "printf '{\"async\":true}'; read x < gate; echo after; exit 4",
                                    jsonvalue::Object::New(), kDefaultCommandTimeout,
                                    reports.handler(), specIn(dir), pending, tasks);
  EXPECT_TRUE(r.Async);
  EXPECT_FALSE(r.Error);
  // The immediate result carries no output; everything printed, the first line included, comes
  // with the later report.
  EXPECT_EQ(r.Stdout, "");
  {
    // Opening a FIFO for writing blocks until a reader has it open, so this waits for the script
    // to reach its read. The hook cannot finish before this point, which shows that the call above
    // returned while it was still running.
    std::ofstream gate(dir.Join("gate"));
    gate << "go\n";
  }
  AsyncCommandEvent e = reports.next();
  EXPECT_EQ(e.ExitCode, 4);
  EXPECT_FALSE(e.Succeeded);
  // printf wrote no newline after the object, so "after" follows it directly.
  EXPECT_EQ(e.Stdout, "{\"async\":true}after\n");
  EXPECT_EQ(e.HookName, "PostToolUse:Bash");
  EXPECT_EQ(e.ToolUseID, "t1");
  EXPECT_GE(e.DurationMS, r.DurationMS);
  // |reports| is destroyed before |tasks|, and its handler captured a bare pointer to it, so
  // background work has to end while it is still alive.
  tasks.Wait();
}

TEST(CommandHookAsyncTest, CancellingTheCallerEndsABackgroundHook) {
  TempDir dir;
  platform::TaskPool tasks(4);
  AsyncReports reports;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // exec turns the shell into the sleep, so there is a single process to end. It would outlast the
  // 30 seconds that next() waits, so a report in that time can only come from the cancellation.
  auto r = RunCommandDetectingAsync(ctx, "echo '{\"async\": \"TRUE\"}'; exec sleep 600",
                                    jsonvalue::Object::New(), kDefaultCommandTimeout,
                                    reports.handler(), specIn(dir), {}, tasks);
  EXPECT_TRUE(r.Async);
  cancel();
  AsyncCommandEvent e = reports.next();
  EXPECT_EQ(e.ExitCode, 1);
  // With no exit status of its own to show, the report carries the context's message as its
  // Stderr.
  EXPECT_EQ(e.Stderr, "context canceled");
  tasks.Wait();
}

// Whatever is not an async first line makes the call behave like a blocking one: the complete
// output and exit code come back directly. The handler is left empty because no report is
// expected.
TEST(CommandHookAsyncTest, OtherFirstLinesAreWaitedFor) {
  TempDir dir;
  platform::TaskPool tasks(4);
  const char* scripts[] = {
      "echo; echo '{\"async\":true}'",
      // Without its newline the line ends at the first "}" and does not decode.
      "printf '{\"async\":true,\"x\":{\"a\":1}}'",
      "echo '{\"async\":false}'",
      "echo hello; echo '{\"async\":true}'",
  };
  for (const char* script : scripts) {
    auto r = RunCommandDetectingAsync(platform::Context::Background(), script,
                                      jsonvalue::Object::New(), kDefaultCommandTimeout, {},
                                      specIn(dir), {}, tasks);
    EXPECT_FALSE(r.Async) << script;
    EXPECT_FALSE(r.Error) << script;
    EXPECT_EQ(r.ExitCode, 0) << script;
    EXPECT_FALSE(r.Stdout.empty()) << script;
  }
}

TEST(CommandHookPowerShellTest, FakePwshGetsTheCommandFlagsAndItsEnvironment) {
  TempDir dir;
  dir.WriteFile("bin/pwsh",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$QUARN_PROJECT_DIR/argv\"\n"
                "env > \"$QUARN_PROJECT_DIR/env\"\n");
  ::chmod(dir.Join("bin/pwsh").c_str(), 0755);
  // The directory goes in front of the real PATH, not in its place, because the script itself
  // still has to find env.
  quarn::testing::ScopedEnv path("PATH", dir.Join("bin").string() + ":" +
                                             platform::Getenv("PATH").value_or("/usr/bin:/bin"));
  // The shell name is trimmed and compared without regard to case, and the program found for it
  // here is called pwsh.
  CommandSpec spec = specIn(dir, Obj(R"({"shell":" PowerShell "})"));
  spec.Environment = {{"SESSION_VAR", "s"}};
  auto r = run(spec, "Get-Item .");
  ASSERT_FALSE(r.Error) << r.Error->message();
  EXPECT_EQ(dir.ReadFile("argv"), "-NoProfile\n-NonInteractive\n-Command\nGet-Item .\n");
  auto env = dir.ReadFile("env").value_or("");
  for (const char* want : {"PYTHONUTF8=1\n", "GIT_EDITOR=true\n", "QUARN_AGENT=1\n",
                           "SESSION_VAR=s\n", "PYTHONIOENCODING=utf-8:surrogateescape\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want;
  }
  EXPECT_NE(env.find("QUARN_PROJECT_DIR=" + dir.str() + "\n"), std::string::npos);

  CommandSpec byDefault = specIn(dir);
  byDefault.DefaultShell = "pwsh";
  ASSERT_FALSE(run(byDefault, "Write-Output 1").Error);
  EXPECT_EQ(dir.ReadFile("argv"), "-NoProfile\n-NonInteractive\n-Command\nWrite-Output 1\n");

  // This directory does not exist, so the search finds no PowerShell at all and the run fails
  // before anything starts.
  quarn::testing::ScopedEnv noPath("PATH", dir.Join("empty").string());
  auto none = run(spec, "x");
  ASSERT_TRUE(none.Error);
  EXPECT_EQ(none.Error->message(), "PowerShell executable not found");
}

}  // namespace
}  // namespace quarn::hooks
