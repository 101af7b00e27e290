/*
 * Tests how the output of a finished Bash command becomes a tool result, and the parts that work
 * rests on. runShaped takes a command the whole way: the final-directory lines are appended, the
 * shell writes to an output file, and the text read back is shaped together with the wait error
 * and the context's state. BashOutputTest skips the shell and hands the shaping a made-up output,
 * which makes size limits and images cheap to test. The last tests work directly on the output
 * file and the running command, where the order of adopt, cancel and close decides the outcome.
 * Tests that may start a shell through the snapshot code shut the snapshots down while their
 * temporary HOME and TMPDIR still exist.
 */
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/output.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "support/json.h"
#include "tool/builtin/bash/bash_test_support.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/shell_snapshot.h"

namespace quarn::bash {
namespace {

using quarn::testing::Obj;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

using testing::textOf;

// Prepares, runs and shapes |command| in |cwd| as a foreground call does.
tool::Result runShaped(const std::string& command, const std::string& cwd,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // The run below keeps only a pointer to this request, so it has to outlive the call that builds
  // the result.
  tool::Request request;
  request.ToolUseID = "toolu_test";
  request.Input = jsonvalue::Object::New();
  auto file = newBashOutputFile();
  EXPECT_TRUE(file);
  auto plan = PrepareShellExecution(CommandWithFinalCWD(command), cwd, request.Input, {});
  EXPECT_TRUE(plan) << plan.error().message();
  auto running = startRunningBashCommand(cwd, *file, *plan);
  EXPECT_TRUE(running) << running.error().message();
  auto [tctx, tcancel] = platform::WithTimeout(platform::Context::Background(), timeout);
  // The callback holds its own handle to the command, so a deadline that fires during Wait has
  // something valid to cancel. It is stopped right after Wait, since a finished run needs no
  // cancelling.
  auto stop = tctx.OnDone([cmd = *running] { cmd->CancelForeground(platform::DeadlineExceeded()); });
  auto [waitErr, reason] = (*running)->Wait();
  stop.Stop();
  CompletedRun run;
  run.Command = command;
  run.WorkingDirectory = cwd;
  run.Timeout = timeout;
  // Read after Wait, when the shell has ended and its final-directory line, if it got that far, is
  // in the file.
  run.Stdout = (*file)->ReadAll().value_or("");
  run.Request = &request;
  // The context's error is taken before tcancel() runs. Cancelling first could make a normal run
  // look like an interrupted one.
  auto result = buildCompletedBashResult(platform::Context::Background(), run, waitErr, tctx.Err());
  tcancel();
  (*running)->Close();
  (*file)->Cleanup();
  return result;
}

TEST(BashShapingTest, ShapedRuns) {
  testing::ShellSandboxDirs dirs;
  TempDir cwd;
  {
    // The exit leaves the shell before the appended marker lines are reached, hence no final
    // directory. Both streams land in the one output text in the order written, "a" and then "e".
    auto r = runShaped("printf 'a\\n'; echo e >&2; exit 3", cwd.str());
    EXPECT_EQ(textOf(r), "a\ne\nExit code: 3");
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.StructuredOutput.Get("exitCode").AsInt64(), 3);
    EXPECT_FALSE(r.StructuredOutput.Has("finalCwd")) << "an early exit prints no marker";
  }
  {
    // Exit code 1 from grep means that nothing matched, so the result is no error, carries an
    // interpretation, and has no "Exit code" line in its text.
    auto r = runShaped("grep x /dev/null", cwd.str());
    EXPECT_EQ(textOf(r), "Command completed with no output");
    EXPECT_EQ(r.StructuredOutput.Get("returnCodeInterpretation").AsString(), "No matches found");
    EXPECT_FALSE(r.IsError);
  }
  {
    // mkdir and cd both print nothing by nature, which sets noOutputExpected. The directory is
    // reported twice, in the structured output and in the metadata, under different keys.
    auto r = runShaped("mkdir -p a && cd a", cwd.str());
    EXPECT_TRUE(r.StructuredOutput.Get("noOutputExpected").AsBool());
    EXPECT_TRUE(r.StructuredOutput.Get("finalCwd").AsString().ends_with("/a"));
    EXPECT_TRUE(r.Metadata.Get("final_cwd").AsString().ends_with("/a"));
    EXPECT_EQ(textOf(r), "Command completed with no output");
  }
  {
    // Unlike grep, false has no special reading of code 1, so the code shows up in the text.
    auto r = runShaped("false", cwd.str());
    EXPECT_EQ(textOf(r), "Command completed with no output\nExit code: 1");
  }
  {
    // The hint line is taken out of the text, and the run of blank lines left around it shrinks to
    // a single one.
    auto r = runShaped("echo one\necho '<quarn-agent-hint kind=\"x\" />'\n\n\necho two", cwd.str());
    EXPECT_EQ(textOf(r), "one\n\ntwo");
  }
  // Has to come before the end of the scope, where dirs removes the temporary directories and
  // restores HOME, TMPDIR and SHELL.
  ShutdownShellSnapshots();
}

// The final directory is the physical one, as `pwd -P` names it: links
// resolved, nothing for a directory that is gone, a reassigned or unset PWD
// ignored, a command's own pwd function no matter, and a trace of the command's own lines (`set -x`
// writes to the same file) never splits the marker line.
TEST(BashShapingTest, FinalDirectoryIsPhysical) {
  testing::ShellSandboxDirs dirs;
  TempDir cwd;
  // The temporary directory may itself lie below a symbolic link, so the expected paths start from
  // its resolved form.
  const std::string real = platform::EvalSymlinks(cwd.str()).value_or(cwd.str());
  cwd.MakeDir("target/sub");
  std::filesystem::create_directory_symlink(cwd.Join("target"), cwd.Join("link"));
  // A regular file, used below as a PWD value that cannot be a directory.
  cwd.WriteFile("file", "x");
  struct Case {
    std::string command;
    std::string finalCwd;  // relative to |real|; "-" for none
    std::string text;
  };
  // In the `set -x` case the traced printf also contains the marker text, but in the middle of a
  // line, so it stays in the output as ordinary text. That trace shows the path as the shell knew
  // it, while the reported directory is the resolved one. The "++ exit 0" line is written after
  // the marker line and is kept as well.
  const std::vector<Case> cases = {
      {"cd link/sub", "target/sub", "Command completed with no output"},
      {"cd link && cd ..", "", "Command completed with no output"},
      {"mkdir gone && cd gone && rmdir ../gone", "-", "Command completed with no output"},
      {"PWD=" + cwd.Join("file").string() + "; cd target", "target", "Command completed with no output"},
      {"set -u; unset PWD; cd target", "target", "Command completed with no output"},
      {"pwd() { echo elsewhere; }", "", "Command completed with no output"},
      {"set -x; cd target; echo hi", "target",
       "++ cd target\n++ echo hi\nhi\n++ __quarn_bash_status=0\n++ printf '\\n__QUARN_BASH_FINAL_CWD__=%s\\n' " +
           cwd.Join("target").string() + "\n++ exit 0"},
  };
  for (const auto& c : cases) {
    auto r = runShaped(c.command, cwd.str());
    EXPECT_EQ(textOf(r), c.text) << c.command;
    if (c.finalCwd == "-") {
      EXPECT_FALSE(r.StructuredOutput.Has("finalCwd")) << c.command;
      EXPECT_FALSE(r.Metadata.Has("final_cwd")) << c.command;
    } else {
      // An empty entry stands for the starting directory itself, without a trailing slash.
      const std::string want = c.finalCwd.empty() ? real : real + "/" + c.finalCwd;
      EXPECT_EQ(r.StructuredOutput.Get("finalCwd").AsString(), want) << c.command;
      EXPECT_EQ(r.Metadata.Get("final_cwd").AsString(), want) << c.command;
    }
  }
  // A reported path is accepted only if it can be resolved: empty, relative and nonexistent ones
  // each give an empty string and thus no final directory.
  for (const char* reported : {"", "relative/dir", "/no/such/dir"}) EXPECT_EQ(PhysicalFinalCWD(reported), "");
  // Runs only where zsh is installed at this path. zsh sets no DIRSTACK array, so here the marker
  // line falls back to PWD, and the link in it still has to be resolved.
  if (std::filesystem::exists("/usr/bin/zsh")) {
    ScopedEnv zsh("SHELL", "/usr/bin/zsh");
    auto r = runShaped("cd link/sub", cwd.str());
    EXPECT_EQ(r.StructuredOutput.Get("finalCwd").AsString(), real + "/target/sub") << "zsh";
  }
  ShutdownShellSnapshots();
}

// Starts one sleep in the background and one in the foreground, each with its own unique argument.
// Killing just the shell, or just the foreground child, would leave one of them alive and findable
// in /proc.
TEST(BashShapingTest, TimeoutKillsTheWholeGroup) {
  testing::ShellSandboxDirs dirs;
  TempDir cwd;
  const std::string a = testing::uniqueSleepSeconds();
  const std::string b = testing::uniqueSleepSeconds();
  auto r = runShaped("sleep " + a + " & sleep " + b, cwd.str(), std::chrono::milliseconds(200));
  // A killed command has no exit status of its own and is reported as -1, after the line that
  // names the timeout.
  EXPECT_EQ(textOf(r), "Command completed with no output\nCommand timed out after 200ms\nExit code: -1");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.StructuredOutput.Get("interrupted").AsBool());
  // The lookup polls rather than checking once, because a killed process can still be listed for a
  // moment after the run has returned.
  EXPECT_TRUE(testing::processWithArgumentGone(a));
  EXPECT_TRUE(testing::processWithArgumentGone(b));
  ShutdownShellSnapshots();
}

// Checks how an exit code is read in the light of the command. For grep, 1 means no match, while 2
// and -1 stay errors; in `cd /tmp && grep -q y f` the code is read as grep's, not cd's. A command
// without a special reading, such as ls, fails on 1 and passes on 0.
TEST(BashShapingTest, InterpretationAndSilence) {
  struct Case {
    std::string command;
    int code;
    bool error;
    std::string message;
  } cases[] = {
      {"grep x f", 1, false, "No matches found"},
      {"grep x f", 2, true, ""},
      {"grep x f", -1, true, ""},
      {"cd /tmp && grep -q y f", 1, false, "No matches found"},
      {"diff a b", 1, false, "Files differ"},
      {"[ -f x ]", 1, false, "Condition is false"},
      {"find .", 1, false, "Some directories were inaccessible"},
      {"ls", 1, true, ""},
      {"ls", 0, false, ""},
  };
  for (const auto& c : cases) {
    const auto got = interpretCommandResult(c.command, c.code);
    EXPECT_EQ(got.IsError, c.error) << c.command << " " << c.code;
    EXPECT_EQ(got.Message, c.message) << c.command << " " << c.code;
  }
  // A redirection to a file and a trailing `|| true` do not make a command loud, but a single
  // printing part such as ls does. The empty command does not count as silent.
  for (const char* silent : {"mkdir -p out && cd out", "mv a b > log", "rm -f x || true"}) {
    EXPECT_TRUE(isSilentBashCommand(silent)) << silent;
  }
  for (const char* loud : {"mkdir x; ls", "echo done", ""}) EXPECT_FALSE(isSilentBashCommand(loud)) << loud;
}

TEST(BashShapingTest, FinalCwdMarker) {
  // The status is saved first because printf would overwrite `$?`, and the last line hands it back
  // as the shell's own. The line feed before the marker puts it at the start of a line even when
  // the command's output ends without one.
  EXPECT_EQ(CommandWithFinalCWD("ls"),
            "ls\n__quarn_bash_status=$?\nprintf '\\n__QUARN_BASH_FINAL_CWD__=%s\\n' \"${DIRSTACK[0]:-$PWD}\"\n"
            "exit $__quarn_bash_status");
  // Only the line feed that printf put before the marker is removed with it: "a\nb\n" keeps the
  // one the command wrote itself.
  EXPECT_EQ(ExtractFinalCWD("a\nb\n\n__QUARN_BASH_FINAL_CWD__=/w\n"),
            (std::pair<std::string, std::string>{"a\nb\n", "/w"}));
  // The marker may also be the very first line. Blanks around the path are trimmed, and text that
  // follows the marker line is kept.
  EXPECT_EQ(ExtractFinalCWD("__QUARN_BASH_FINAL_CWD__= /w \nafter"),
            (std::pair<std::string, std::string>{"after", "/w"}));
  EXPECT_EQ(ExtractFinalCWD("plain"), (std::pair<std::string, std::string>{"plain", ""}));
  // Blank lines go at both ends only, and a line of spaces counts as blank; the empty line between
  // x and y stays.
  EXPECT_EQ(stripEmptyLines("\n \nx\n\ny\n  \n"), "x\n\ny");
}

// Shapes invented output without running a shell. The two limit variables are unset for each test,
// so the default limit of 30000 applies whatever the machine's environment says.
class BashOutputTest : public ::testing::Test {
 protected:
  CompletedRun runWith(std::string output) {
    CompletedRun run;
    run.Command = "cat big";
    run.WorkingDirectory = cwd_.str();
    run.Stdout = std::move(output);
    // Points into the fixture, so a run made here is valid only as long as the test object.
    run.Request = &request_;
    return run;
  }
  tool::Result shape(const CompletedRun& run) {
    return buildCompletedBashResultWithStatus(platform::Context::Background(), run, {});
  }
  TempDir cwd_;
  // The slashes and dots check that a call ID cannot lead the saved file out of its directory.
  tool::Request request_{.ToolUseID = "toolu_01/../x"};
  ScopedEnv limit_{"BASH_MAX_OUTPUT_LENGTH", std::nullopt};
  ScopedEnv limit2_{"QUARN_BASH_MAX_OUTPUT_LENGTH", std::nullopt};
};

TEST_F(BashOutputTest, OversizedOutputIsPersistedUnderFreshNames) {
  // Output of exactly 30000 bytes is still returned whole; one byte more moves it to a file and
  // leaves a notice with the path in the text.
  const std::string whole(30000, 'x');
  EXPECT_EQ(textOf(shape(runWith(whole))), whole);
  const std::string big(30001, 'y');
  auto r = shape(runWith(big));
  const std::string path(r.StructuredOutput.Get("persistedOutputPath").AsString());
  // Each of the four characters in "/../" turns into an underscore, so "toolu_01/../x" becomes
  // "toolu_01____x".
  EXPECT_TRUE(path.ends_with("/.quarn/tool-results/toolu_01____x.txt")) << path;
  EXPECT_EQ(r.StructuredOutput.Get("persistedOutputSize").AsInt64(), 30001);
  EXPECT_TRUE(textOf(r).starts_with("<persisted-output>\nOutput too large (30001 bytes). Full output saved to: " + path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::ReadFile(path).value_or(""), big);
  // The same call ID again must not overwrite the first file. The number goes before the
  // extension, which is why the expectation cuts the four characters of ".txt" off first.
  auto again = shape(runWith(big));
  EXPECT_EQ(again.StructuredOutput.Get("persistedOutputPath").AsString(),
            path.substr(0, path.size() - 4) + "-1.txt");
}

TEST_F(BashOutputTest, PersistFailureAndLimits) {
  // With a regular file in the place of the .quarn directory, the results directory below it
  // cannot be created.
  cwd_.WriteFile(".quarn", "not a directory");
  auto r = shape(runWith(std::string(30001, 'z')));
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(textOf(r).starts_with("failed to persist large Bash output: ")) << textOf(r);
  {
    ScopedEnv over("BASH_MAX_OUTPUT_LENGTH", "200000");
    // Values above the ceiling are lowered to it, so 200000 gives 150000.
    EXPECT_EQ(bashMaxOutputLength(), 150000);
  }
  {
    ScopedEnv bad("BASH_MAX_OUTPUT_LENGTH", "abc");
    ScopedEnv good("QUARN_BASH_MAX_OUTPUT_LENGTH", "500");
    // A malformed first variable leads to the default of 30000, not to the valid 500 in the second
    // one. The second counts only when the first is unset, as below.
    EXPECT_EQ(bashMaxOutputLength(), 30000);
  }
  ScopedEnv good("QUARN_BASH_MAX_OUTPUT_LENGTH", "500");
  EXPECT_EQ(bashMaxOutputLength(), 500);
  // The two bytes of the non-ASCII letter give one underscore together, and an empty ID gets a
  // fixed name.
  EXPECT_EQ(sanitizeToolResultFileName("a\xc3\xa9-b_c.d"), "a_-b_c_d");
  EXPECT_EQ(sanitizeToolResultFileName(""), "bash-output");
}

TEST_F(BashOutputTest, Preview) {
  std::string text(100000, 'p');
  // With a line feed at 1500 the 2000-byte preview ends there, on a whole line. Moved to 500, it
  // would cost three quarters of the preview, so the full 2000 bytes are kept.
  text[1500] = '\n';
  const auto [preview, cut] = bashOutputPreview(text, 2000);
  EXPECT_EQ(preview, std::string(1500, 'p'));
  EXPECT_TRUE(cut);
  text[1500] = 'p';
  text[500] = '\n';
  EXPECT_EQ(bashOutputPreview(text, 2000).Text.size(), 2000u) << "an early line feed is not used";
}

TEST_F(BashOutputTest, ImageOutput) {
  const std::string png = "data:image/png;base64," + platform::Base64Encode("\x89PNG-original");
  bool called = false;
  CompletedRun run = runWith(png + "\n");
  // Stands in for the real image processor: it checks that the decoded bytes arrive and returns
  // different bytes and another MIME type, so the checks below can tell its result from the
  // original.
  run.ImageProcessor = [&](const platform::Context&, const file::ImageRequest& req)
      -> platform::Result<std::optional<file::ImageResult>> {
    called = true;
    EXPECT_EQ(req.MIMEType, "image/png");
    EXPECT_EQ(req.OriginalBytes, "\x89PNG-original");
    EXPECT_EQ(req.MaxTokens, 0);
    return file::ImageResult{.Bytes = "small", .Dimensions = Obj(R"({"displayWidth":4})"), .MIMEType = "image/jpeg"};
  };
  auto r = shape(run);
  EXPECT_TRUE(called);
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Type, "image");
  EXPECT_EQ(r.Content[0].MIMEType, "image/jpeg");
  EXPECT_EQ(r.Content[0].Data, platform::Base64Encode("small"));
  EXPECT_TRUE(r.StructuredOutput.Get("isImage").AsBool());
  EXPECT_EQ(quarn::testing::Json(r.StructuredOutput.Get("imageDimensions")), R"({"displayWidth":4})");
  // The metadata gets a short placeholder instead of the long data URL.
  EXPECT_EQ(r.Metadata.Get("stdout").AsString(), "[image output]");
  // The same output from a run that ended with code 1 gives a text block, and the data URL is left
  // out of that text.
  auto failed = buildCompletedBashResultWithStatus(platform::Context::Background(), run, {1, false, true});
  EXPECT_EQ(failed.Content[0].Type, "text");
  EXPECT_EQ(textOf(failed), "Command completed with no output\nExit code: 1") << "no data URL";

  // 20 MiB are 20971520 bytes, which base64 encodes in 27962028 characters; this payload is one
  // character longer.
  const std::string huge = "data:image/png;base64," + std::string(27962029, 'A');
  auto tooBig = shape(runWith(huge));
  EXPECT_EQ(textOf(tooBig),
            "failed to process Bash image output: image output exceeds the 20 MiB safety limit");
  EXPECT_FALSE(isImageOutput("data:text/plain;base64,aGk="));
  // The check for image output ignores the case of the scheme, while building the block does not,
  // so an upper-case URL passes the first and gets no block from the second.
  EXPECT_TRUE(isImageOutput("DATA:image/png;base64,aGk="));
  EXPECT_FALSE(imageOutputBlock("DATA:image/png;base64,aGk="));
}

TEST(BashOutputFileTest, ReadLimitsAndLifecycle) {
  testing::ShellSandboxDirs dirs;
  auto file = newBashOutputFile();
  ASSERT_TRUE(file) << file.error().message();
  const std::string path = (*file)->Path();
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("quarn-bash-output-"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly the limit is read back whole. The single byte added afterwards is dropped from the
  // text and replaced by the notice.
  const std::string exact(kBashOutputReadLimit, 'o');
  ASSERT_TRUE(platform::WriteAll((*file)->Fd(), exact));
  EXPECT_EQ((*file)->ReadAll().value_or("").size(), exact.size());
  ASSERT_TRUE(platform::WriteAll((*file)->Fd(), "+"));
  EXPECT_EQ((*file)->ReadAll().value_or(""), exact + std::string(kOutputTruncatedNotice));
  // The tail is taken from the real end of the file, past the read limit, and Size counts the
  // whole file rather than the part returned.
  auto tail = readBashOutputTailHandle((*file)->Fd(), 4);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Text, "ooo+");
  EXPECT_EQ(tail->Size, kBashOutputReadLimit + 1);
  ASSERT_TRUE((*file)->Close());
  ASSERT_TRUE((*file)->Close()) << "a second close is harmless";
  EXPECT_FALSE((*file)->ReadAll());
  (*file)->Cleanup();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunningBashCommandTest, AdoptionAndCancellation) {
  testing::ShellSandboxDirs dirs;
  TempDir cwd;
  // Builds the plan by hand, without PrepareShellExecution, so no marker lines are added and the
  // plan's Cleanup can be counted.
  auto start = [&](const std::string& command, int* cleanups) {
    auto file = newBashOutputFile();
    sandboxexec::ShellExecution plan;
    plan.Shell = "/bin/bash";
    plan.Args = {"-c", command};
    plan.Cleanup = [cleanups] { ++*cleanups; };
    auto running = startRunningBashCommand(cwd.str(), *file, plan);
    EXPECT_TRUE(running) << running.error().message();
    return std::pair{*running, *file};
  };
  int cleanups = 0;
  auto [quick, quickFile] = start("exit 0", &cleanups);
  auto [waitErr, reason] = quick->Wait();
  EXPECT_FALSE(waitErr);
  EXPECT_FALSE(reason);
  // A finished command can no longer be adopted, so a hand-off that comes too late is refused.
  EXPECT_FALSE(quick->TryAdopt()) << "completed";
  quick->Close();
  quick->Close();
  // Two calls to Close run the plan's Cleanup once.
  EXPECT_EQ(cleanups, 1);
  quickFile->Cleanup();

  auto [slow, slowFile] = start("sleep 30", &cleanups);
  // Once adopted, the command is out of reach of CancelForeground; only Cancel still ends it, with
  // -1 as its code.
  EXPECT_TRUE(slow->TryAdopt());
  slow->CancelForeground();
  EXPECT_FALSE(slow->Done().Done()) << "an adopted command ignores the foreground";
  slow->Cancel();
  auto [slowErr, slowReason] = slow->Wait();
  EXPECT_TRUE(slowErr);
  EXPECT_EQ(exitCodeOf(slowErr), -1);
  slow->Close();
  slowFile->Cleanup();

  auto [third, thirdFile] = start("sleep 30", &cleanups);
  // The reverse order: the foreground cancel comes first, so the adoption fails and Wait names the
  // cancellation as the reason.
  third->CancelForeground();
  EXPECT_FALSE(third->TryAdopt());
  auto [thirdErr, thirdReason] = third->Wait();
  ASSERT_TRUE(thirdReason);
  EXPECT_TRUE(thirdReason->Is(platform::Canceled()));
  third->Close();
  thirdFile->Cleanup();

  // An output file without a descriptor is refused before any shell is started.
  auto noFile = std::make_shared<BashOutputFile>(platform::UniqueFd(), "/nonexistent");
  auto refused = startRunningBashCommand(cwd.str(), noFile, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Bash output file is not available");
  // A default lease has no hand-off behind it and says so; a configured one refuses a null process
  // with a message of its own.
  BackgroundLease lease;
  EXPECT_EQ(lease.Adopt(nullptr).error().message(), "Bash background handoff is not configured");
  int released = 0;
  auto configured = NewBackgroundLease({"t1", "/p"}, nullptr, [](auto) -> platform::Result<void> { return {}; },
                                       [&] { ++released; });
  EXPECT_EQ(configured.Adopt(nullptr).error().message(), "Bash background handoff received a nil process");
  configured.Release();
  configured.Release();
  // Release may be called repeatedly, but the callback runs once.
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace quarn::bash
