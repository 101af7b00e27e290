// The PowerShell handlers against a fake `pwsh`: input checks, the policies
// before a run, foreground and streaming runs with their status file,
// results, progress, the explicit background start and the hand-off.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path/path.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/sandbox/settings.h"
#include "support/child.h"
#include "support/fake_pwsh.h"
#include "support/temp_dir.h"
#include "tool/builtin/powershell/definition.h"
#include "tool/builtin/powershell/run.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Input that is not a JSON object fails the test but still returns an empty object, so the caller
// can go on without touching a missing value.
jsonvalue::Object inputOf(std::string_view json) {
  auto v = jsonvalue::DecodeStrict(json);
  EXPECT_TRUE(v && v->IsObject()) << json;
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object::New();
}

// The default ID shows up again in the large output test, where it names the saved file
// toolu_ps.txt.
tool::Request requestOf(std::string_view json, std::string id = "toolu_ps") {
  tool::Request r;
  r.Name = "PowerShell";
  r.ToolUseID = std::move(id);
  r.Input = inputOf(json);
  return r;
}

std::string textOf(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Quotes for JSON, not for PowerShell: it lets a command that contains quotes or newlines be
// spliced into an input literal.
std::string psQuoted(std::string_view s) { return jsonvalue::Stringify(jsonvalue::Value(std::string(s))); }

// The limits can come from the environment, so the variables are cleared first; otherwise a value
// set on the developer's machine would change the expected timeouts.
TEST(PowerShellInputTest, ShapeAndTimeouts) {
  ScopedEnv noMax("BASH_MAX_TIMEOUT_MS", std::nullopt);
  ScopedEnv noMax2("QUARN_BASH_MAX_TIMEOUT_MS", std::nullopt);
  ScopedEnv bg("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  const auto fallback = std::chrono::nanoseconds(120s);
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
    // Compared only for accepted rows; a rejected row leaves it at zero.
    std::chrono::nanoseconds timeout{0};
  };
  // Timeouts are milliseconds and may have a fraction: 1.5 becomes 1500us. A string is accepted
  // when it is plain digits, so "5000" is 5s but "5e3" is refused. Zero and negative values mean
  // the default. Large values are cut to 600s, even 1e300, whereas 1e999 is beyond what a double
  // can hold and is no number at all.
  const std::vector<Case> cases = {
      {R"({"command":"Get-Date"})", "", fallback},
      {R"({"command":"Get-Date","timeout":"5000"})", "", 5s},
      {R"({"command":"Get-Date","timeout":"5e3"})", "timeout must be a number"},
      {R"({"command":"Get-Date","timeout":"+5"})", "timeout must be a number"},
      {R"({"command":"Get-Date","timeout":"5."})", "timeout must be a number"},
      {R"({"command":"Get-Date","timeout":true})", "timeout must be a number"},
      {R"({"command":"Get-Date","timeout":0})", "", fallback},
      {R"({"command":"Get-Date","timeout":-4})", "", fallback},
      {R"({"command":"Get-Date","timeout":1.5})", "", 1500us},
      {R"({"command":"Get-Date","timeout":1000000000000})", "", 600s},
      {R"({"command":"Get-Date","timeout":1e300})", "", 600s},
      {R"({"command":"Get-Date","timeout":1e999})", "timeout must be a number"},
      {R"({"command":"Get-Date","run_in_background":"true"})", "", fallback},
      {R"({"command":"Get-Date","run_in_background":"True"})", "run_in_background must be a boolean"},
      {R"({"command":"Get-Date","dangerouslyDisableSandbox":1})", "dangerouslyDisableSandbox must be a boolean"},
      {R"({"command":"Get-Date","cwd":"/"})", "unrecognized input field \"cwd\""},
      {R"({"command":7})", "command must be a string"},
      {R"({"command":"x","description":false})", "description must be a string"},
      {R"({"description":"x"})", "missing required command"},
      {R"({"command":""})", "", fallback},
  };
  for (const auto& c : cases) {
    auto r = parsePowerShellRequest(inputOf(c.input), fallback);
    if (!c.error.empty()) {
      // ASSERT, because the error may be read only once the parse is known to have failed.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->Timeout, c.timeout) << c.input;
  }
  {
    // The cap of 1s lies below the 120s default and the request asks for 900s. The default wins
    // over the lower cap, so 120s comes out.
    ScopedEnv max("BASH_MAX_TIMEOUT_MS", "1000");
    // Never below the default.
    EXPECT_EQ(parsePowerShellRequest(inputOf(R"({"command":"x","timeout":900000})"), fallback)->Timeout, fallback);
  }
  // With background tasks disabled the field is treated like an unknown one, so the message is the
  // same as for a misspelled name.
  ScopedEnv disabled("QUARN_DISABLE_BACKGROUND_TASKS", "1");
  auto refused = parsePowerShellRequest(inputOf(R"({"command":"x","run_in_background":true})"), fallback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unrecognized input field \"run_in_background\"");
}

TEST(PowerShellInputTest, BlockedSleepWhileTheMonitorToolIsOn) {
  ScopedEnv bg("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  ScopedEnv monitor("MONITOR_TOOL", "1");
  struct Case {
    std::string command;
    // Doubles as the expected outcome: the parser must accept the command exactly when the
    // detector returns an empty description.
    std::string description;  // empty: runs
  };
  // Only a sleep of 2 seconds or more in first position is caught, and what follows it is quoted
  // in the description. A sleep after another statement passes, and so does one given in
  // milliseconds, even 5000 of them.
  const std::vector<Case> cases = {
      {"Start-Sleep -Seconds 3", "standalone Start-Sleep 3"},
      {"Start-Sleep 3", "standalone Start-Sleep 3"},
      {"sleep 5; Get-Date", "sleep 5 followed by: Get-Date"},
      {"Start-Sleep 1", ""},
      {"Get-Date; Start-Sleep 10", ""},
      {"Start-Sleep -Milliseconds 5000", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectBlockedPowerShellSleepPattern(c.command), c.description) << c.command;
    auto r = parsePowerShellRequest(inputOf(R"({"command":)" + psQuoted(c.command) + "}"), 120s);
    ASSERT_EQ(r.has_value(), c.description.empty()) << c.command;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "Blocked: " + c.description +
                    ". Run blocking commands in the background with run_in_background: true; you will get a "
                    "completion notification when done. For streaming events, use the Monitor tool. If you "
                    "genuinely need a delay, keep it under 2 seconds");
    }
    // The same command is accepted once it asks for the background, including the rows refused
    // above.
    EXPECT_TRUE(parsePowerShellRequest(
        inputOf(R"({"command":)" + psQuoted(c.command) + R"(,"run_in_background":true})"), 120s))
        << c.command;
  }
}

TEST(PowerShellPolicyTest, ConstrainedLanguageSwitch) {
  ScopedEnv first("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", std::nullopt);
  ScopedEnv second("ZUDOZA_ZUZO_POWERSHELL_CONSTRAINED_LANGUAGE", std::nullopt);
  const auto none = jsonvalue::Object::New();
  // Blanks and case are ignored, and 1, true and yes switch the mode on. The word "on" does not.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"on", false}, {"TRUE", true}, {"yes", true}, {" 1 ", true}, {"0", false}, {"", false}}) {
    ScopedEnv v("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", value);
    EXPECT_EQ(powerShellConstrainedLanguageModeEnabledWithEnvironment(std::nullopt), on) << value;
  }
  ScopedEnv processOn("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", "1");
  // A session key, even empty, hides the process value; the second name is still read.
  EXPECT_FALSE(powerShellConstrainedLanguageModeEnabledWithEnvironment(
      env::Map{{"QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", ""}}));
  EXPECT_TRUE(powerShellConstrainedLanguageModeEnabledWithEnvironment(env::Map{
      {"QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", ""}, {"ZUDOZA_ZUZO_POWERSHELL_CONSTRAINED_LANGUAGE", "yes"}}));
  // The input is an empty object, so nothing asks to leave the sandbox, and the process value
  // alone adds the statement in front of the command.
  auto script = powerShellExecutionCommandWithEnvironment("Get-Date", none, std::nullopt, "/", {});
  EXPECT_TRUE(script.Constrained);
  EXPECT_EQ(script.Script, "$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'; Get-Date");
}

TEST(PowerShellPolicyTest, DisablingTheSandboxDropsTheStatementOnlyWhenThePolicyGrantsIt) {
  ScopedEnv processOn("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", "1");
  // HOME and the project are new directories, so nothing in the developer's own home can sway the
  // outcome.
  TempDir home("qrn-ps-home-");
  ScopedEnv h("HOME", home.str());
  TempDir project("qrn-ps-project-");
  const auto input = inputOf(R"({"command":"Get-Date","dangerouslyDisableSandbox":true})");
  // Builds options whose settings differ only in the two switches under test.
  auto withSettings = [&](std::optional<bool> enabled, std::optional<bool> allowUnsandboxed) {
    sandboxexec::Options o;
    auto s = std::make_shared<sandbox::Settings>();
    s->Enabled = enabled;
    s->AllowUnsandboxedCommands = allowUnsandboxed;
    o.Sandbox = s;
    return o;
  };
  struct Case {
    std::string name;
    sandboxexec::Options options;
    bool constrained;
  };
  // The statement is dropped only when three things meet: the input asks for it, the sandbox is
  // enabled, and unsandboxed commands are allowed. The first three rows lack one of the last two
  // and stay constrained.
  const std::vector<Case> cases = {
      {"no sandbox at all: the flag lifts nothing", {}, true},
      {"sandbox off", withSettings(false, true), true},
      {"sandbox on, unsandboxed commands refused", withSettings(true, false), true},
      {"sandbox on, unsandboxed commands allowed", withSettings(true, true), false},
  };
  for (const auto& c : cases) {
    auto script = powerShellExecutionCommandWithEnvironment("Get-Date", input, std::nullopt, project.str(), c.options);
    EXPECT_EQ(script.Constrained, c.constrained) << c.name;
  }
}

// The call's sandbox options go on labelled with the tool and call; options
// that set nothing (an empty map included) go on as a default record, so
// every variable is the process's.
TEST(PowerShellPolicyTest, TheCallsSandboxOptionsAreLabelledUnlessTheySetNothing) {
  PowerShellOptions none;
  // An engaged but empty map, which differs from no map. The first row expects it to come back as
  // no map at all.
  none.SandboxOptions.Environment = env::Map{};
  PowerShellOptions set;
  set.SandboxOptions.ConfigDir = "/config";
  tool::Request unnamed = requestOf("{}", "toolu_1");
  // A blank name falls back to PowerShell, while " Shell " below is only trimmed.
  unnamed.Name = " ";
  tool::Request named = requestOf("{}", "toolu_2");
  named.Name = " Shell ";
  struct Case {
    std::string name;
    // The rows hold references, so the records and requests above must live as long as the table.
    const PowerShellOptions& record;
    const tool::Request& request;
    std::optional<env::Map> environment;
    std::string toolName, toolUseID, configDir;
  };
  const std::vector<Case> cases = {
      {"nothing set", none, named, std::nullopt, "", "", ""},
      {"a blank tool name", set, unnamed, std::nullopt, "PowerShell", "toolu_1", "/config"},
      {"the request's name", set, named, std::nullopt, "Shell", "toolu_2", "/config"},
  };
  for (const Case& c : cases) {
    const sandboxexec::Options got = powerShellSandboxOptionsForRequest(c.record, c.request);
    EXPECT_EQ(got.Environment, c.environment) << c.name;
    EXPECT_EQ(got.ViolationToolName, c.toolName) << c.name;
    EXPECT_EQ(got.ViolationToolUseID, c.toolUseID) << c.name;
    EXPECT_EQ(got.ConfigDir, c.configDir) << c.name;
    EXPECT_FALSE(got.ForceUnsandboxed) << c.name;
  }
  // Windows never runs PowerShell confined, with options or without.
  EXPECT_TRUE(powerShellSandboxOptionsForPlatform(" Windows ", none).ForceUnsandboxed);
  EXPECT_TRUE(powerShellSandboxOptionsForPlatform("windows", set).ForceUnsandboxed);
  // Forcing the unconfined run must leave the other options as they were.
  EXPECT_EQ(powerShellSandboxOptionsForPlatform("windows", set).ConfigDir, "/config");
}

TEST(PowerShellPolicyTest, HandOffRulesAndTexts) {
  ScopedEnv bg("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  ScopedEnv assistant("QUARN_ASSISTANT_MODE", "1");
  // A command that starts with a sleep may not be moved to the background, whatever its case and
  // also under its alias. An empty command may.
  for (const auto& [command, allowed] : std::vector<std::pair<std::string, bool>>{
           {"Start-Sleep 5", false}, {"START-SLEEP 1", false}, {"sleep 3", false}, {"Get-Date", true}, {"", true}}) {
    EXPECT_EQ(isPowerShellAutoBackgroundingAllowed(command), allowed) << command;
  }
  tool::Request plain = requestOf(R"({"command":"Get-Date"})");
  EXPECT_TRUE(shouldPowerShellAssistantAutoBackground("Get-Date", plain));
  // An assistant ID on the request rules out the assistant's own hand-off but not the one at the
  // timeout, so the two rules have to stay separate.
  tool::Request fromAssistant = plain;
  fromAssistant.AssistantUUID = "uuid-1";
  EXPECT_FALSE(shouldPowerShellAssistantAutoBackground("Get-Date", fromAssistant));
  EXPECT_TRUE(shouldPowerShellTimeoutAutoBackground("Get-Date", fromAssistant));
  // A request that already asks for the background, even with the string "true", is not handed
  // over a second time at the timeout.
  EXPECT_FALSE(shouldPowerShellTimeoutAutoBackground("Get-Date", requestOf(R"({"command":"x","run_in_background":"true"})")));
  {
    // The names are tried in order and an unusable value does not end the search: "abc" is no
    // number and "0" is not positive, so the third gives 1500ms.
    ScopedEnv b1("QUARN_POWERSHELL_ASSISTANT_BLOCKING_BUDGET_MS", "abc");
    ScopedEnv b2("QUARN_BASH_ASSISTANT_BLOCKING_BUDGET_MS", "0");
    ScopedEnv b3("ZUDOZA_ZUZO_ASSISTANT_BLOCKING_BUDGET_MS", "1500");
    EXPECT_EQ(powerShellAssistantBlockingBudgetDuration(), 1500ms);
  }
  // Whole seconds are printed as seconds and other lengths in milliseconds, so 1500ms does not
  // become 1.5s. The timeout messages below rely on this form.
  EXPECT_EQ(formatPowerShellDuration(15s), "15s");
  EXPECT_EQ(formatPowerShellDuration(1500ms), "1500ms");
}

// A fake pwsh first on the session's PATH, status files in a TMPDIR of
// the test's own, and a log of every start.
class PowerShellRunTest : public ::testing::Test {
 protected:
  PowerShellRunTest()
      : bin_("qrn-ps-bin-"),
        tmp_("qrn-ps-tmp-"),
        cwd_("qrn-ps-cwd-"),
        tmpdir_("TMPDIR", tmp_.str()),
        log_("FAKE_PWSH_LOG", tmp_.Join("fake.log").string()),
        bg_("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt),
        monitor_("MONITOR_TOOL", std::nullopt),
        constrained_("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", std::nullopt),
        threshold_("QUARN_POWERSHELL_PROGRESS_THRESHOLD_MS", std::nullopt),
        interval_("QUARN_POWERSHELL_PROGRESS_INTERVAL_MS", std::nullopt) {
    testing::WriteFakePwsh(bin_.str());
    // The session's PATH, not the process's, decides which pwsh runs. The fake comes first; the
    // system directories follow for the tools that scripts need.
    options_.Environment = env::Map{{"PATH", bin_.str() + ":/usr/bin:/bin"}};
  }

  // There are two levels of failure. A failed call is a test failure here and yields an empty
  // result, while a command that went wrong comes back normally with IsError set.
  tool::Result run(std::string_view json, const platform::Context& ctx = platform::Context::Background(),
                   std::chrono::milliseconds timeout = 20s) {
    auto r = RunPowerShell(ctx, cwd_.str(), timeout, requestOf(json), options_);
    EXPECT_TRUE(r);
    return r ? *r : tool::Result{};
  }

  // Returns what follows the prefix on each matching line of the fake's log, in the order written.
  // A log that was never created gives an empty list, which is how a test shows that nothing
  // started.
  std::vector<std::string> logLines(std::string_view prefix) const {
    std::vector<std::string> out;
    std::ifstream in(tmp_.Join("fake.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  // The status files left in TMPDIR.
  size_t statusFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      n += e.path().filename().string().starts_with("quarn-powershell-status-") ? 1 : 0;
    }
    return n;
  }

  // The directories must be declared before the environment members: members are built in
  // declaration order, and tmpdir_ and log_ take their values from tmp_.
  TempDir bin_, tmp_, cwd_;
  ScopedEnv tmpdir_, log_, bg_, monitor_, constrained_, threshold_, interval_;
  PowerShellOptions options_;
};

TEST_F(PowerShellRunTest, ForegroundRunsTheWrapperAndRemovesItsStatusFile) {
  const tool::Result r = run(R"({"command":"Write-Output x"})");
  EXPECT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "x");
  EXPECT_EQ(r.StructuredOutput.Get("stdout").AsString(), "x");
  EXPECT_EQ(r.StructuredOutput.Get("exitCode").AsInt64(), 0);
  EXPECT_EQ(r.StructuredOutput.Get("powershellEdition").AsString(), "pwsh");
  // The expected path is resolved because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(r.StructuredOutput.Get("finalCwd").AsString(), std::filesystem::canonical(cwd_.path()).string());
  EXPECT_EQ(r.Metadata.Get("command").AsString(), "Write-Output x");
  EXPECT_EQ(r.Metadata.Get("powershell_edition").AsString(), "pwsh");
  const auto argv = logLines("argv: ");
  ASSERT_EQ(argv.size(), 1u);
  // The log keeps one start on one line, with the arguments joined by "|" and newlines written as
  // a backslash and n. That is why the next check searches for the two characters.
  EXPECT_TRUE(argv[0].starts_with("-NoProfile|-NonInteractive|-Command|try { $OutputEncoding")) << argv[0];
  EXPECT_NE(argv[0].find("\\nWrite-Output x\\n$__quarn_succeeded = $?\\n"), std::string::npos) << argv[0];
  // The status file must already exist and be empty when the command starts; the last check shows
  // that it is gone after the call.
  EXPECT_EQ(logLines("status-before: "), std::vector<std::string>{"empty"});
  EXPECT_EQ(statusFiles(), 0u);
}

TEST_F(PowerShellRunTest, ExitCodes) {
  struct Case {
    std::string command;
    bool error;
    int code;
    std::string text;
  };
  // The exit code line appears only for a nonzero code, and a run without output gets a sentence
  // in its place. Codes from exit and from a native program pass through unchanged, whereas a
  // cmdlet error and an unknown command both count as 1. An empty command is still run and
  // succeeds.
  const std::vector<Case> cases = {
      {"status 3", true, 3, "Command completed with no output\nExit code: 3"},
      {"Write-Output partial; exit 7", true, 7, "partial\nExit code: 7"},
      {"status 0", false, 0, "Command completed with no output"},
      {"", false, 0, "Command completed with no output"},
      {"Write-Error boom", true, 1, "boom\nExit code: 1"},
      {"Get-Nothing", true, 1, "Get-Nothing : The term 'Get-Nothing' is not recognized\nExit code: 1"},
      {"native 2", true, 2, "Command completed with no output\nExit code: 2"},
  };
  for (const auto& c : cases) {
    const tool::Result r = run(R"({"command":)" + psQuoted(c.command) + "}");
    EXPECT_EQ(r.IsError, c.error) << c.command;
    EXPECT_EQ(r.StructuredOutput.Get("exitCode").AsInt64(), c.code) << c.command;
    EXPECT_EQ(textOf(r), c.text) << c.command;
  }
  EXPECT_EQ(statusFiles(), 0u);
}

TEST_F(PowerShellRunTest, TimeoutKillsTheProcessGroup) {
  // The sleep is far longer than the 1s timeout, so only the timeout can end it. The result then
  // reports -1 and interrupted, with the reason placed before the exit code.
  const tool::Result r = run(R"({"command":"Start-Sleep 30","timeout":1000})");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.StructuredOutput.Get("interrupted").AsBool());
  EXPECT_EQ(r.StructuredOutput.Get("exitCode").AsInt64(), -1);
  EXPECT_EQ(textOf(r), "Command completed with no output\nCommand timed out after 1s\nExit code: -1");
  const auto pids = logLines("pid: ");
  ASSERT_EQ(pids.size(), 1u);
  // The fake's process ID serves as its group ID, so the wait covers children as well. It allows 5
  // seconds because processes may take a moment to disappear.
  EXPECT_TRUE(testing::WaitProcessGroupGone(std::stoi(pids[0]), 5s));
  EXPECT_EQ(statusFiles(), 0u);
}

TEST_F(PowerShellRunTest, CancelledCallIsAborted) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled once the command has written its line, however slow its start.
  const std::string marker = tmp_.Join("started").string();
  // Polls for the marker for at most 60 seconds and then cancels in either case, so a command that
  // never starts cannot hang the test. The cancel function is copied into the thread.
  std::thread canceller([cancel = cancel, marker] {
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  // The 120s timeout is longer than the canceller's 60s wait, so a result of aborted cannot be
  // confused with a timeout.
  const tool::Result r = run("{\"command\":\"Write-Output started; New-Item " + marker + "; Start-Sleep 30\"}", ctx, 120s);
  // Joined before the checks: an ASSERT may leave the function, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(textOf(r), "started\nCommand was aborted before completion\nExit code: -1");
  const auto pids = logLines("pid: ");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testing::WaitProcessGroupGone(std::stoi(pids[0]), 5s));
}

TEST_F(PowerShellRunTest, AGrandchildHoldingThePipesDoesNotStallTheCall) {
  // The fake exits at once; what it left behind keeps both pipes open for
  // a minute. The call ends after a bounded drain and takes it along.
  const auto start = std::chrono::steady_clock::now();
  const tool::Result r = run(R"({"command":"Write-Output left; daemon 60"})");
  // The bound is half of the daemon's 60 seconds, so waiting for the pipes to close would fail
  // here even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "left");
  const auto pids = logLines("pid: ");
  ASSERT_EQ(pids.size(), 1u);
  // The fake itself has long exited, so this waits for the process it left behind in the same
  // group.
  EXPECT_TRUE(testing::WaitProcessGroupGone(std::stoi(pids[0]), 5s));
}

TEST_F(PowerShellRunTest, LargeOutputIsPersistedWithAPreview) {
  ScopedEnv limit("BASH_MAX_OUTPUT_LENGTH", "100");
  // The limit is inclusive: 100 bytes are returned as they are, and the 150 bytes below go to a
  // file.
  const tool::Result exact = run(R"({"command":"bytes 100"})");
  EXPECT_EQ(textOf(exact), std::string(100, 'x'));
  const tool::Result r = run(R"({"command":"bytes 150"})");
  const std::string path(r.StructuredOutput.Get("persistedOutputPath").AsString());
  // The file goes under the working directory and is named after the tool use ID.
  EXPECT_EQ(path, cwd_.Join(".quarn/tool-results/toolu_ps.txt").string());
  EXPECT_EQ(r.StructuredOutput.Get("persistedOutputSize").AsInt64(), 150);
  // The header gives the size of the preview window, not of the text shown: all 150 bytes fit in
  // it.
  EXPECT_EQ(textOf(r), "<persisted-output>\nOutput too large (150 bytes). Full output saved to: " + path +
                           "\n\nPreview (first 2000 bytes):\n" + std::string(150, 'x') + "\n</persisted-output>");
  EXPECT_EQ(cwd_.ReadFile(".quarn/tool-results/toolu_ps.txt"), std::string(150, 'x'));
  EXPECT_EQ(r.Metadata.Get("stdout").AsString(), std::string(150, 'x'));
}

TEST_F(PowerShellRunTest, ImageOutputBecomesAnImageBlock) {
  const std::string png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const tool::Result ok = run(R"({"command":)" + psQuoted("Write-Output " + png) + "}");
  ASSERT_EQ(ok.Content.size(), 1u);
  EXPECT_EQ(ok.Content[0].Type, "image");
  EXPECT_EQ(ok.Content[0].MIMEType, "image/png");
  EXPECT_TRUE(ok.StructuredOutput.Get("isImage").AsBool());
  // The same output from a failing command gives a text block, and the image data does not appear
  // in its text.
  const tool::Result failed = run(R"({"command":)" + psQuoted("Write-Output " + png + "; status 1") + "}");
  EXPECT_EQ(failed.Content[0].Type, "text");
  EXPECT_EQ(textOf(failed), "Command completed with no output\nExit code: 1");
}

TEST_F(PowerShellRunTest, HintLinesAndConstrainedLanguage) {
  ScopedEnv on("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", "yes");
  const tool::Result r = run(R"({"command":"Write-Output a\nWrite-Output <quarn-agent-hint kind=\"x\" />\nWrite-Output b"})");
  // The first line shows that the fake received the mode statement. The hint line is taken out but
  // its line break stays, which leaves the empty line between a and b.
  EXPECT_EQ(textOf(r), "constrained language\na\n\nb");
  EXPECT_TRUE(r.StructuredOutput.Get("constrainedLanguageMode").AsBool());
  EXPECT_TRUE(r.Metadata.Get("constrained_language_mode").AsBool());
  // The metadata shows the command as the user wrote it, without the added statement.
  EXPECT_EQ(r.Metadata.Get("command").AsString().find("ConstrainedLanguage"), std::string::npos);
}

TEST_F(PowerShellRunTest, MissingPowerShellIsNotAnError) {
  // Only a directory without pwsh is on the PATH. The outcome is an ordinary result with an error
  // code, so a caller has to look at the code and not at IsError.
  options_.Environment = env::Map{{"PATH", tmp_.str()}};
  const tool::Result r = run(R"({"command":"Write-Output x"})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(textOf(r), "PowerShell is not available on this system.");
  EXPECT_EQ(r.StructuredOutput.Get("errorCode").AsString(), "powershell_unavailable");
  EXPECT_EQ(r.Metadata.Get("error_code").AsString(), "powershell_unavailable");
  EXPECT_TRUE(logLines("argv: ").empty());
}

TEST_F(PowerShellRunTest, BackgroundWithoutAStarterAndWithOne) {
  // The fixture sets no starter, so the request is answered with an error and does not fall back
  // to a foreground run.
  const tool::Result none = run(R"({"command":"Write-Output x","run_in_background":true})");
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(textOf(none), "PowerShell background tasks are not configured in this runtime");
  std::vector<BackgroundCommand> started;
  // Records what it is given and returns a fixed task, so no process is started and the result
  // text can be compared exactly.
  options_.StartBackground = [&](const platform::Context&, const tool::Request&, const BackgroundCommand& c,
                                 const std::string&, std::chrono::nanoseconds) -> platform::Result<PowerShellBackgroundTask> {
    started.push_back(c);
    return PowerShellBackgroundTask{"ps1", "/tmp/ps1.output"};
  };
  ScopedEnv on("QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", "1");
  auto r = RunPowerShellStreaming(platform::Context::Background(), cwd_.str(), 20s, [](const tool::ProgressUpdate&) {
    ADD_FAILURE() << "no progress for a background start";
  }, requestOf(R"({"command":"Get-Date","run_in_background":true})"), options_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(textOf(*r), "Command running in background with ID: ps1. Output is being written to: /tmp/ps1.output");
  EXPECT_EQ(r->Metadata.Get("command").AsString(), "Get-Date");
  EXPECT_EQ(r->StructuredOutput.Get("backgroundTaskId").AsString(), "ps1");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Original, "Get-Date");
  // The starter gets both forms: the original for display and the script, with the statement in
  // front, for running.
  EXPECT_EQ(started[0].Script, std::string(kConstrainedLanguageStatement) + "Get-Date");
}

TEST_F(PowerShellRunTest, StreamingReportsProgressAfterTheThreshold) {
  // The callback may run on another thread while the command is active, so the list is guarded.
  std::mutex mu;
  std::vector<tool::ProgressUpdate> updates;
  auto progress = [&](const tool::ProgressUpdate& u) {
    std::lock_guard lock(mu);
    updates.push_back(u);
  };
  auto quick = RunPowerShellStreaming(platform::Context::Background(), cwd_.str(), 20s, progress,
                                      requestOf(R"({"command":"Write-Output fast"})"), options_);
  ASSERT_TRUE(quick);
  EXPECT_EQ(textOf(*quick), "fast");
  // A command that ends before the threshold must not report at all.
  EXPECT_TRUE(updates.empty());
  auto slow = RunPowerShellStreaming(platform::Context::Background(), cwd_.str(), 20s, progress,
                                     requestOf(R"({"command":"ticks 9 400"})"), options_);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->IsError) << textOf(*slow);
  std::lock_guard lock(mu);
  ASSERT_GE(updates.size(), 1u);
  for (size_t i = 0; i < updates.size(); ++i) {
    // The IDs count up from 0 without gaps, so a dropped or repeated update shows here.
    EXPECT_EQ(updates[i].ToolUseID, "ps-progress-" + std::to_string(i));
    EXPECT_EQ(updates[i].Data.Get("type").AsString(), "powershell_progress");
    EXPECT_GE(updates[i].ElapsedTimeSeconds, 2.0);
    EXPECT_EQ(updates[i].Data.Get("timeout_ms").AsInt64(), 20000);
    // Each update carries the output from its beginning, not only what is new since the last one.
    EXPECT_TRUE(updates[i].Data.Get("full_output").AsString().starts_with("tick 0\n"));
  }
  // The last tick is never lost from the result.
  EXPECT_TRUE(textOf(*slow).ends_with("tick 8")) << textOf(*slow);
}

// A preparer whose lease holds a real output file and whose adopt function
// waits for the command on a thread of its own.
struct FakeLeases {
  // Guards the adopted status and output, which the waiter thread writes. The output paths are not
  // covered; the tests read them after the call has returned.
  std::mutex mu;
  std::vector<std::string> outputPaths;
  std::atomic<int> adopted{0}, released{0};
  std::thread waiter;
  std::optional<CommandStatus> adoptedStatus;
  std::string adoptedOutput;
  TempDir dir{"qrn-ps-leases-"};

  // The waiter uses the members of this object and must finish before they go. Destroying a thread
  // that is still joinable would also end the program.
  ~FakeLeases() {
    if (waiter.joinable()) waiter.join();
  }

  // The returned function keeps a pointer to this object, so the object must outlive every run
  // that uses the preparer.
  BackgroundLeasePreparer preparer() {
    return [this](const platform::Context&, const tool::Request&, const std::string&, const std::string&,
                  std::chrono::nanoseconds) -> platform::Result<BackgroundLease> {
      // The file is numbered before the path is added and the task ID after it, so the first lease
      // pairs task0.output with the ID task1.
      const std::string path = dir.Join("task" + std::to_string(outputPaths.size()) + ".output").string();
      outputPaths.push_back(path);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      auto output = std::make_shared<bash::BashOutputFile>(platform::UniqueFd(fd), path);
      return NewBackgroundLease(
          PowerShellBackgroundTask{"task" + std::to_string(outputPaths.size()), path}, output,
          [this](std::shared_ptr<RunningPowerShellCommand> cmd) -> platform::Result<void> {
            ++adopted;
            // Adoption returns at once and leaves the waiting to this thread. There is room for
            // one waiter: assigning over a thread that is still joinable ends the program, so an
            // object can adopt only one command.
            waiter = std::thread([this, cmd] {
              (void)cmd->Wait();
              // Taken only after the wait, so the lock is never held while the command is still
              // running.
              std::lock_guard lock(mu);
              adoptedStatus = cmd->Status();
              adoptedOutput = cmd->OutputFile()->ReadAll().value_or("");
              // Closed last, after the status and output have been read from the command.
              cmd->Close();
            });
            return {};
          },
          [this, output] {
            // The other way a lease can end: the command was not adopted, so the output file is
            // removed.
            ++released;
            output->Cleanup();
          });
    };
  }
};

TEST_F(PowerShellRunTest, TimeoutHandOffAdoptsTheRunningCommandOnce) {
  FakeLeases leases;
  options_.PrepareBackground = leases.preparer();
  // The command needs about 3 seconds and the timeout is 1, so the hand-off happens between the
  // two outputs.
  const tool::Result r = run(R"({"command":"Write-Output begun; Start-Sleep 3; Write-Output finished","timeout":1000})");
  EXPECT_FALSE(r.IsError) << textOf(r);
  EXPECT_EQ(textOf(r), "Command exceeded the timeout (1s) and was moved to the background with ID: task1. It is "
                       "still running - you will be notified when it completes. Output is being written to: " +
                           leases.outputPaths[0] + ".");
  EXPECT_TRUE(r.StructuredOutput.Get("timeoutAutoBackgrounded").AsBool());
  EXPECT_EQ(r.Metadata.Get("timeout_ms").AsInt64(), 1000);
  EXPECT_EQ(leases.adopted.load(), 1);
  EXPECT_EQ(leases.released.load(), 0);
  // Joined before the lock is taken. The waiter needs the same mutex to store its results, so
  // joining while holding it would never finish.
  leases.waiter.join();
  std::lock_guard lock(leases.mu);
  ASSERT_TRUE(leases.adoptedStatus.has_value());
  EXPECT_EQ(leases.adoptedStatus->ExitCode, 0);
  // The line written before the hand-off and the one after it are in the same file, which shows
  // the command was neither restarted nor cut off.
  EXPECT_EQ(leases.adoptedOutput, "begun\nfinished\n");
  EXPECT_EQ(statusFiles(), 0u);
}

TEST_F(PowerShellRunTest, HandOffThatFinishesInTimeReleasesTheLease) {
  FakeLeases leases;
  options_.PrepareBackground = leases.preparer();
  const tool::Result r = run(R"({"command":"Write-Output out; Write-Error err; status 0"})");
  EXPECT_FALSE(r.IsError) << textOf(r);
  // Both streams went to one file: all of it is standard output.
  EXPECT_EQ(r.StructuredOutput.Get("stdout").AsString(), "out\nerr");
  EXPECT_EQ(r.StructuredOutput.Get("stderr").AsString(), "");
  EXPECT_EQ(leases.adopted.load(), 0);
  // The command ended before its timeout, so the lease is released exactly once and its file must
  // be gone.
  EXPECT_EQ(leases.released.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(leases.outputPaths[0]));
  // A sleep is never handed off: it runs in the foreground with its timeout.
  const tool::Result sleeper = run(R"({"command":"Start-Sleep 30","timeout":500})");
  EXPECT_EQ(textOf(sleeper), "Command completed with no output\nCommand timed out after 500ms\nExit code: -1");
  // Still the one path from the first run: no lease was prepared for the sleep.
  EXPECT_EQ(leases.outputPaths.size(), 1u);
  EXPECT_EQ(statusFiles(), 0u);
}

TEST(PowerShellDefinitionTest, DefinitionSchemaAndPrompt) {
  ScopedEnv bg("QUARN_DISABLE_BACKGROUND_TASKS", std::nullopt);
  ScopedEnv max("BASH_MAX_TIMEOUT_MS", std::nullopt);
  ScopedEnv def("BASH_DEFAULT_TIMEOUT_MS", std::nullopt);
  const tool::Definition d = Definition();
  EXPECT_EQ(d.Name, "PowerShell");
  EXPECT_TRUE(d.RequiresPermission);
  EXPECT_TRUE(d.CancelSiblingsOnError);
  EXPECT_FALSE(d.ConcurrencySafe);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "execute Windows PowerShell commands");
  EXPECT_NE(d.Description.find("- Optional timeout is in milliseconds, up to 600000ms / 10 minutes. Default is "
                               "120000ms / 2 minutes."),
            std::string::npos);
  EXPECT_NE(d.Description.find("TaskOutput"), std::string::npos);
  const std::string schema = d.ModelInputSchema().RawJSON().value_or("");
  // Compared as raw text, so the order of the keys matters too: description comes before type.
  EXPECT_NE(schema.find(R"("timeout":{"description":"Optional timeout in milliseconds (max 600000).","type":"number"})"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find("run_in_background"), std::string::npos);
  // Set halfway through on purpose: the schema and the prompt are built again on the next calls
  // and must follow the environment as it is then.
  ScopedEnv off("QUARN_DISABLE_BACKGROUND_TASKS", "1");
  EXPECT_EQ(InputSchema().RawJSON().value_or("").find("run_in_background"), std::string::npos);
  EXPECT_EQ(Prompt().find("TaskOutput"), std::string::npos);
}

}  // namespace
}  // namespace quarn::powershell
