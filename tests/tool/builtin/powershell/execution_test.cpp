// The locator, the wrapper and its arguments, the status file and the
// outcome of a finished process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "protocol/jsonvalue/value.h"
#include "support/temp_dir.h"
#include "tool/builtin/powershell/execution.h"

namespace quarn::powershell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A locator over an in-memory file system: paths with a mode, links.
struct FakeFS {
  // The value holds the file type bits as well as the permissions, because the lookup must tell a
  // file from a directory. A path not listed does not exist.
  std::map<std::string, mode_t> modes;
  std::map<std::string, std::string> links;
  // Empty means the process PATH has no pwsh.
  std::string processPathHit;  // what the process PATH finds for "pwsh"

  // The functions capture `this`, so the FakeFS must outlive the locator it hands out. Without an
  // environment map the lookup goes to the process PATH.
  PowerShellLocator locator(std::optional<env::Map> environment = std::nullopt) const {
    PowerShellLocator l;
    l.Environment = std::move(environment);
    l.SearchProcessPath = [this](std::string_view name) -> platform::Result<std::string> {
      // Only `pwsh` can be found this way; a search for any other name fails.
      if (name == "pwsh" && !processPathHit.empty()) return processPathHit;
      return platform::Fail("not found");
    };
    l.FileMode = [this](const std::string& path) -> std::optional<mode_t> {
      auto it = modes.find(path);
      if (it == modes.end()) return std::nullopt;
      return it->second;
    };
    l.EvalSymlinks = [this](const std::string& path) -> platform::Result<std::string> {
      auto it = links.find(path);
      // An unlisted path resolves to itself. A listed one is followed a single step, so `links`
      // must give the final target.
      return it == links.end() ? path : it->second;
    };
    return l;
  }
};

constexpr mode_t kExecutable = S_IFREG | 0755;

// When the process PATH leads into the snap, the installation under /opt is preferred, then
// /usr/bin, and the snap path stays if neither qualifies. A candidate must be a regular file whose
// resolved path lies outside the snap. Mode 0644 is enough here, whereas an entry found through a
// map's PATH needs an execute bit.
TEST(PowerShellLocatorTest, SnapLauncherGivesWayToARegularInstallation) {
  struct Case {
    std::string name;
    std::map<std::string, mode_t> extra;
    std::map<std::string, std::string> links;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"usr bin pwsh replaces the snap", {{"/usr/bin/pwsh", S_IFREG | 0644}}, {}, "/usr/bin/pwsh"},
      {"the opt installation wins",
       {{"/usr/bin/pwsh", kExecutable}, {"/opt/microsoft/powershell/7/pwsh", kExecutable}},
       {},
       "/opt/microsoft/powershell/7/pwsh"},
      {"candidates that are links into the snap do not count",
       {{"/usr/bin/pwsh", kExecutable}, {"/opt/microsoft/powershell/7/pwsh", kExecutable}},
       {{"/usr/bin/pwsh", "/snap/powershell/1/pwsh"}, {"/opt/microsoft/powershell/7/pwsh", "/snap/x/pwsh"}},
       "/snap/bin/pwsh"},
      {"no candidate keeps the snap path", {}, {}, "/snap/bin/pwsh"},
      {"a directory is no candidate", {{"/usr/bin/pwsh", S_IFDIR | 0755}}, {}, "/snap/bin/pwsh"},
  };
  for (const auto& c : cases) {
    FakeFS fs;
    // This path is not in `modes`, so the rows that keep it also show that it is returned without
    // its mode having to be known.
    fs.processPathHit = "/snap/bin/pwsh";
    fs.modes = c.extra;
    fs.links = c.links;
    auto r = fs.locator().Resolve();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ExecutablePath, c.want) << c.name;
    EXPECT_EQ(r->Edition, "pwsh") << c.name;
  }
  // A path that only resolves into the snap is swapped as well.
  FakeFS fs;
  fs.processPathHit = "/usr/local/bin/pwsh";
  // The path as written says nothing of the snap; only its resolved form does, so a check of the
  // text alone would miss it.
  fs.links = {{"/usr/local/bin/pwsh", "/snap/powershell/9/opt/pwsh"}};
  fs.modes = {{"/usr/bin/pwsh", kExecutable}};
  EXPECT_EQ(fs.locator().Resolve()->ExecutablePath, "/usr/bin/pwsh");
}

TEST(PowerShellLocatorTest, MapPathIsSearchedOnlyInAbsoluteDirectories) {
  FakeFS fs;
  // Makes a wrong fallback visible: a map whose PATH is empty or useless must fail and not return
  // this path.
  fs.processPathHit = "/usr/bin/pwsh";
  // The relative `bin/pwsh` and `pwsh` exist and are executable, so nothing but the rule about
  // relative entries keeps them from being found. `/opt/legacy` holds only `powershell`, the name
  // that is accepted when there is no pwsh.
  fs.modes = {{"bin/pwsh", kExecutable},  {"pwsh", kExecutable},          {"/opt/ps/pwsh", kExecutable},
              {"/empty", S_IFDIR | 0755}, {"/opt/legacy/powershell", kExecutable}, {"/noexec/pwsh", S_IFREG | 0644}};
  struct Case {
    std::string path;
    std::string want;  // empty: not found
  };
  const std::vector<Case> cases = {
      // An empty or relative entry would name a program relative to
      // whatever directory the command runs in: never searched.
      {":/opt/ps", "/opt/ps/pwsh"},
      {"bin:/opt/ps", "/opt/ps/pwsh"},
      {"::.", ""},
      {"/empty", ""},
      {"", ""},
      {"/noexec", ""},
      {"/empty:/opt/legacy", "/opt/legacy/powershell"},
  };
  for (const auto& c : cases) {
    // A PATH that is present but empty still counts as given and finds nothing, unlike a map that
    // has no PATH at all.
    auto r = fs.locator(env::Map{{"PATH", c.path}}).Resolve();
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), "PowerShell executable not found") << c.path;
    } else {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->ExecutablePath, c.want) << c.path;
    }
  }
  // A map without PATH searches the process PATH.
  EXPECT_EQ(fs.locator(env::Map{{"HOME", "/x"}}).Resolve()->ExecutablePath, "/usr/bin/pwsh");
}

// Only the text of the path counts and no file has to exist. Blanks around it are trimmed.
TEST(PowerShellLocatorTest, EditionOfThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/pwsh", "pwsh"},          {"C:/ps/pwsh.exe", "pwsh"},
      {"/x/PWSH", "pwsh"},                {"/x/PWSH.EXE", "windows-powershell"},
      {"/x/powershell.exe", "windows-powershell"}, {" /x/pwsh ", "pwsh"},
  };
  for (const auto& [path, edition] : cases) EXPECT_EQ(PowerShellEditionOfPath(path), edition) << path;
}

TEST(PowerShellLocatorTest, RealLookupFindsAnExecutableOnTheMapPath) {
  TempDir bin("qrn-ps-locate-");
  testing::WriteScript(bin, "pwsh", "exit 0");
  bin.WriteFile("powershell", "not executable");
  // The map's PATH holds just the temporary directory, so a PowerShell installed on the machine
  // cannot be the answer.
  auto r = ResolvePowerShellWithEnvironment(env::Map{{"PATH", bin.str()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExecutablePath, bin.Join("pwsh").string());
  EXPECT_TRUE(r->ModernSyntaxAvailable());
}

TEST(PowerShellWrapperTest, ArgumentsAndWrapperGolden) {
  // The command travels as a single argument after `-Command`, so it needs no quoting for another
  // shell.
  EXPECT_EQ(CommandArguments("Get-Date"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}));
  // The apostrophe in the path tests the escaping: inside a single-quoted PowerShell string it
  // must be doubled, giving `/tmp/it''s/`.
  const std::string wrapped = WrapWithStatusFile("Write-Output x", "/tmp/it's/quarn-powershell-status-ab.json");
  // The order matters. `$?` is saved first because the next statement overwrites it.
  // `$LASTEXITCODE` may be left from an earlier program, so it is used only after a failure:
  // success gives 0, a program that ended with 3 gives 3, and a failed cmdlet with null or 0 there
  // gives 1. Module-qualified names keep functions or aliases defined by the command from standing
  // in for the real cmdlets. The newline after the command ends a trailing `#` comment that would
  // otherwise swallow the wrapper.
  EXPECT_EQ(wrapped,
            "Write-Output x\n"
            "$__quarn_succeeded = $?\n"
            "$__quarn_native_exit_code = $LASTEXITCODE\n"
            "$__quarn_exit_code = if ($__quarn_succeeded) { 0 } elseif ($null -ne $__quarn_native_exit_code -and "
            "[int]$__quarn_native_exit_code -ne 0) { [int]$__quarn_native_exit_code } else { 1 }\n"
            "$__quarn_status = [ordered]@{ exitCode = $__quarn_exit_code; finalCwd = "
            "(Microsoft.PowerShell.Management\\Get-Location).Path }\n"
            "$__quarn_status | Microsoft.PowerShell.Utility\\ConvertTo-Json -Compress | "
            "Microsoft.PowerShell.Utility\\Out-File -FilePath '/tmp/it''s/quarn-powershell-status-ab.json' "
            "-Encoding utf8 -NoNewline -ErrorAction Stop");
}

TEST(PowerShellWrapperTest, EncodingLineOnlyOnce) {
  const std::string line(kUTF8OutputLine);
  EXPECT_EQ(CommandWithUTF8Output("Get-Date"), line + "Get-Date");
  // Leading blanks and line breaks are skipped in the search for the line, and the text comes back
  // unchanged, blanks included.
  EXPECT_EQ(CommandWithUTF8Output("\n \t\r\n" + line + "Get-Date"), "\n \t\r\n" + line + "Get-Date");
  // A line further down does not count, since it would take effect only after Get-Date has run.
  EXPECT_EQ(CommandWithUTF8Output("Get-Date\n" + line), line + "Get-Date\n" + line);
  EXPECT_EQ(CommandWithUTF8Output(""), line);
}

TEST(PowerShellStatusTest, StatusFileTexts) {
  struct Case {
    std::string text;
    // nullopt means the text holds no usable status; the expected directory is then not compared.
    std::optional<int> code;
    std::string cwd;
  };
  // A byte order mark and surrounding blanks are tolerated, and the directory is trimmed. exitCode
  // must be a whole JSON number: 1.5, "3", true and null void the status. A finalCwd of the wrong
  // type merely leaves the directory empty. Text cut off midway, as by an interrupted write, is
  // refused.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF {\"exitCode\":3,\"finalCwd\":\"/tmp/x \"}\n", 3, "/tmp/x"},
      {"{\"exitCode\":0}", 0, ""},
      {"{\"exitCode\":-2,\"finalCwd\":7}", -2, ""},
      {"", std::nullopt, ""},
      {"  \n", std::nullopt, ""},
      {"{\"exitCode\":null}", std::nullopt, ""},
      {"{\"finalCwd\":\"/x\"}", std::nullopt, ""},
      {"{\"exitCode\":1.5}", std::nullopt, ""},
      {"{\"exitCode\":\"3\"}", std::nullopt, ""},
      {"{\"exitCode\":true}", std::nullopt, ""},
      {"{\"exitCode\":3", std::nullopt, ""},
      {"[3]", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = ParseCommandStatus(c.text);
    ASSERT_EQ(s.has_value(), c.code.has_value()) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->ExitCode, *c.code) << c.text;
    EXPECT_EQ(s->FinalCWD, c.cwd) << c.text;
  }
}

// A failed wait outranks the status file. With a context error it counts as an interruption, with
// code -1 even if the process reported 7; without one the process's own code stands and the status
// is ignored. After a clean wait the status decides, and a missing one means 0.
TEST(PowerShellStatusTest, ProcessOutcomes) {
  const auto exit7 = platform::Error::WithDetail("exit status 7", platform::ExitStatus{7, 0});
  const auto killed = platform::Error::WithDetail("signal: killed", platform::ExitStatus{-1, 9});
  const CommandStatus three{3, "/x"};
  const CommandStatus zero{0, ""};
  struct Case {
    std::string name;
    std::optional<platform::Error> wait, context;
    // Absent in the exit statement row because `exit 7` ends the shell before the wrapper's lines
    // run. In the last row the cancellation came with a clean wait, so the outcome remains a
    // success.
    std::optional<CommandStatus> status;
    ProcessOutcome want;
  };
  const std::vector<Case> cases = {
      {"deadline", exit7, platform::DeadlineExceeded(), three, {-1, true, true}},
      {"cancelled", killed, platform::Canceled(), zero, {-1, true, true}},
      {"exit statement", exit7, std::nullopt, std::nullopt, {7, true, false}},
      {"signal", killed, std::nullopt, three, {-1, true, false}},
      {"no status", std::nullopt, std::nullopt, std::nullopt, {0, false, false}},
      {"status 3", std::nullopt, std::nullopt, three, {3, true, false}},
      {"status 0", std::nullopt, platform::Canceled(), zero, {0, false, false}},
  };
  for (const auto& c : cases) {
    const auto got = ResolveProcessOutcome(c.wait, c.context, c.status);
    EXPECT_EQ(got.ExitCode, c.want.ExitCode) << c.name;
    EXPECT_EQ(got.Failed, c.want.Failed) << c.name;
    EXPECT_EQ(got.Interrupted, c.want.Interrupted) << c.name;
  }
}

TEST(PowerShellPrepareTest, StatusFileLivesInTmpdirUntilClose) {
  TempDir tmp("qrn-ps-tmp-");
  ScopedEnv tmpdir("TMPDIR", tmp.str());
  // The map with QUARN_X is the call's own environment; it must reach the plan's Env beside the
  // variables added there.
  auto prepared = PrepareExecution("/usr/bin/pwsh", "Get-Date", "Get-Date", tmp.str(), jsonvalue::Object::New(),
                                   env::Map{{"QUARN_X", "1"}}, {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::string path = (*prepared)->StatusPath();
  EXPECT_EQ(platform::Dir(path), tmp.str());
  EXPECT_TRUE(platform::Base(path).starts_with("quarn-powershell-status-")) << path;
  EXPECT_TRUE(path.ends_with(".json")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is created empty before the command runs. That is why Status() has no value further
  // down: empty text is no status.
  EXPECT_EQ(st.st_size, 0);
  const auto& plan = (*prepared)->Plan();
  EXPECT_EQ(plan.Shell, "/usr/bin/pwsh");
  ASSERT_EQ(plan.Args.size(), 4u);
  EXPECT_EQ(plan.Args[2], "-Command");
  // The encoding line goes around the wrapped text, so it precedes the user's command.
  EXPECT_EQ(plan.Args[3], CommandWithUTF8Output(WrapWithStatusFile("Get-Date", path)));
  bool sawOverride = false, sawAgent = false;
  for (const auto& e : plan.Env) {
    sawOverride = sawOverride || e == "QUARN_X=1";
    sawAgent = sawAgent || e == "QUARN_AGENT=1";
  }
  EXPECT_TRUE(sawOverride);
  EXPECT_TRUE(sawAgent);
  EXPECT_FALSE((*prepared)->Status().has_value());
  (*prepared)->Close();
  (*prepared)->Close();
  // Close runs twice before this: the first call removes the file and the second must do no harm.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

// The wrapper writes its status file from inside the sandbox, outside the
// project: the file is writable there, beside the directories the call names.
TEST(PowerShellPrepareTest, TheSandboxLetsTheWrapperWriteItsStatusFile) {
  // The project directory is separate from TMPDIR, so the status file is not writable merely by
  // lying inside the project.
  TempDir tmp("qrn-ps-tmp-"), cwd("qrn-ps-cwd-"), home("qrn-ps-home-"), extra("qrn-ps-extra-");
  ScopedEnv tmpdir("TMPDIR", tmp.str());
  sandboxexec::Options options;
  // HOME and the managed settings path point into the temporary home, which keeps the machine's
  // own settings out of the result.
  options.Environment = env::Map{{"HOME", home.str()},
                                 {"QUARN_MANAGED_SETTINGS_PATH", home.Join("managed").string()},
                                 {"PATH", platform::GetenvOr("PATH", "/usr/bin:/bin")}};
  options.ConfigDir = home.Join(".quarn").string();
  auto settings = std::make_shared<sandbox::Settings>();
  settings->Enabled = true;
  options.Sandbox = settings;
  options.AdditionalDirectories = {extra.str()};
  auto input = jsonvalue::Object::New();
  input.Set("command", "Get-Date");
  auto prepared = PrepareExecution("/usr/bin/pwsh", "Get-Date", "Get-Date", cwd.str(), input, std::nullopt, options);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const sandboxexec::ShellExecution plan = (*prepared)->Plan();
  // Resolved before Close, because canonical fails on a path that no longer exists. The sandbox
  // arguments name real paths, and TMPDIR may be reached through a link.
  const std::string status = std::filesystem::canonical((*prepared)->StatusPath()).string();
  (*prepared)->Close();
  // The skip comes after Close, so the status file is gone on this way out too.
  if (!plan.Sandboxed) GTEST_SKIP() << "no sandbox on this machine: " << plan.SandboxUnavailableReason;
  // Looks for the triple `--bind source target` with the same path on both sides. The bound `i + 2
  // < size` keeps the two reads ahead inside the list and is also right for an empty one.
  auto writable = [&](const std::string& path) {
    for (size_t i = 0; i + 2 < plan.Args.size(); ++i) {
      if (plan.Args[i] == "--bind" && plan.Args[i + 1] == path && plan.Args[i + 2] == path) return true;
    }
    return false;
  };
  EXPECT_TRUE(writable(status)) << status;
  EXPECT_TRUE(writable(std::filesystem::canonical(extra.path()).string()));
  // The status path must be added to a copy: written into the caller's options, it would pile up
  // from call to call.
  EXPECT_EQ(options.AdditionalDirectories, std::vector<std::string>{extra.str()}) << "the caller's record stays";
}

TEST(PowerShellPrepareTest, RefusedPreparationLeavesNoStatusFile) {
  TempDir tmp("qrn-ps-tmp-");
  ScopedEnv tmpdir("TMPDIR", tmp.str());
  auto input = jsonvalue::Object::New();
  input.Set("command", "Get-Date");
  // Demands a sandbox while the options passed below configure none, so the preparation has to
  // refuse.
  input.Set("_require_sandbox", true);
  auto prepared = PrepareExecution("/usr/bin/pwsh", "Get-Date", "Get-Date", tmp.str(), input, std::nullopt, {});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "command approved only inside sandbox; sandbox is unavailable or disabled");
  // Holds whether the file was never created or was removed on the way out; either way the refusal
  // leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // Stacks on the first TMPDIR override and is undone before it, as locals are destroyed in
  // reverse order.
  ScopedEnv missing("TMPDIR", tmp.Join("missing").string());
  auto noDir = PrepareExecution("/usr/bin/pwsh", "Get-Date", "Get-Date", tmp.str(), jsonvalue::Object::New(),
                                std::nullopt, {});
  ASSERT_FALSE(noDir);
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_TRUE(noDir.error().message().starts_with("create PowerShell status file: ")) << noDir.error().message();
}

}  // namespace
}  // namespace quarn::powershell
