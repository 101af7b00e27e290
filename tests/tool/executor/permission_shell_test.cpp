/*
 * Checks what the runtime decides by itself about shell commands, and about file tools where they
 * share the same protection. Some tests script the shell-safety service to isolate the order of
 * the steps, while others use the default service on real directories, where links, globs and
 * programs matter. The outcome is read as a short text: allow, a denial with its message, or
 * undecided, which leaves the call to the mode or to whoever is asked. Deny rules are matched
 * broadly and hold in the modes tried, bypass included, while allow rules are matched narrowly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/executor_fakes.h"
#include "support/temp_dir.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

tool::Request bash(std::string command) {
  tool::Request r;
  r.Name = "Bash";
  r.Input = jsonvalue::Object::New();
  r.Input.Set("command", command);
  return r;
}

// Sets just the mode; the context's own tool lists stay empty.
PermissionContext shellModeContext(std::string m) {
  PermissionContext c;
  c.Mode = std::move(m);
  return c;
}

// Every handled behavior other than "allow" is printed as a denial, so read the prefix as "not
// allowed". The message follows it so that a test can check which rule answered.
std::string outcome(const LocalDecision& d) {
  if (!d.Handled) return "undecided";
  return d.Decision.Behavior == "allow" ? "allow" : "deny: " + d.Decision.Message;
}

struct Shell {
  // Outside the session's directories, so that the programs are known.
  testing::TempDir dir{"qrn-shell-permission-"};
  // Shared with the runtime, so that a test can switch its answers between two decisions on the
  // same runtime.
  std::shared_ptr<testing::ScriptedShellSafety> safety = std::make_shared<testing::ScriptedShellSafety>();
  std::shared_ptr<Runtime> r;
  // With a handler there is someone to ask, which changes what a failed validation leads to. What
  // the handler answers plays no part in the local decision.
  explicit Shell(bool withHandler = false) {
    Config c;
    c.Workspace.WorkingDirectory = dir.str();
    if (withHandler) {
      c.Permission.Handler = [](const platform::Context&, const permission::Request&) {
        return platform::Result<permission::Decision>(permission::Decision{});
      };
    }
    Services s;
    s.ShellSafety = safety;
    r = NewRuntime(c, s);
  }
  std::string decide(std::string command, std::string m) {
    return outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext(m)));
  }
};

// In mode "auto" an allow rule that would let arbitrary code run is set aside: the whole tool, a
// lone wildcard, an interpreter, a script runner or env.
TEST(ShellPermissionTest, AutoModeIgnoresLauncherRules) {
  Shell s;
  for (std::string rule : {"Bash", "Bash(*)", "Bash(python:*)", "Bash(npm run *)", "Bash(env:*)"}) {
    s.r->permissions().SetPermissionRules({rule}, {}, {}, {});
    // Picks a command that the python and env rules would match, so that "undecided" comes from
    // the rule being ignored and not from a mismatch.
    std::string command = rule == "Bash(python:*)" ? "python x.py" : rule == "Bash(env:*)" ? "env" : "ls";
    EXPECT_EQ(s.decide(command, "auto"), "undecided") << rule;
  }
  s.r->permissions().SetPermissionRules({"Bash"}, {}, {}, {});
  // The same bare rule does count in the default mode.
  EXPECT_EQ(s.decide("ls", "default"), "allow");
  s.r->permissions().SetPermissionRules({"Bash(git status:*)"}, {}, {}, {});
  // A narrow rule survives in auto mode. It has to cover the whole line, though: in the next check
  // curl x is outside it, so the compound is left undecided.
  EXPECT_EQ(s.decide("git status --short", "auto"), "allow");
  EXPECT_EQ(s.decide("git status; curl x", "auto"), "undecided");
  // An allow rule for Bash is not a complete list: a command it does not match is left undecided,
  // not denied.
  EXPECT_EQ(s.decide("git push", "default"), "undecided");
}

TEST(ShellPermissionTest, DenyRules) {
  Shell s;
  // A deny rule written for Monitor also covers Bash, and it finds its command as one part of a
  // compound, although the bare Bash allow rule covers the line.
  s.r->permissions().SetPermissionRules({"Bash"}, {"Monitor(tail -f log)"}, {}, {});
  EXPECT_EQ(s.decide("ls && tail -f log", "default"), "deny: Permission denied by Monitor rule: Monitor(tail -f log)");
  EXPECT_EQ(s.decide("tail -f log", "bypassPermissions"),
            "deny: Permission denied by Monitor rule: Monitor(tail -f log)");
  // In bypass mode, whatever its case, the allow rule gives no answer and the call is left to the
  // mode. The denial just above shows that deny rules still apply.
  EXPECT_EQ(s.decide("ls", "BypassPermissions"), "undecided");
  EXPECT_EQ(s.decide(" ", "default"), "undecided");

  tool::Request ps;
  ps.Name = "PowerShell";
  ps.Input = jsonvalue::Object::New();
  ps.Input.Set("command", "Remove-Item x");
  // Command names are compared without regard to case: Remove-Item meets the deny rule and
  // Get-ChildItem the allow rule, while Get-Date matches neither and stays undecided.
  s.r->permissions().SetPermissionRules({"PowerShell(get-childitem:*)"}, {"PowerShell(remove-item:*)"}, {}, {});
  EXPECT_EQ(outcome(s.r->permissions().localPowerShellPermissionDecision(ps, shellModeContext("default"))),
            "deny: Permission denied by PowerShell rule: PowerShell(remove-item:*)");
  ps.Input.Set("command", "Get-ChildItem .");
  EXPECT_EQ(outcome(s.r->permissions().localPowerShellPermissionDecision(ps, shellModeContext("default"))), "allow");
  ps.Input.Set("command", "Get-Date");
  EXPECT_EQ(outcome(s.r->permissions().localPowerShellPermissionDecision(ps, shellModeContext("default"))),
            "undecided");
}

TEST(ShellPermissionTest, ModeTable) {
  Shell s;
  // The fake calls just this text read-only, so "cat b" below shows what happens without that
  // answer.
  s.safety->ReadOnly = {"cat a"};
  EXPECT_EQ(s.decide("cat a", "default"), "allow");
  // The read-only allowance does not apply in dontAsk, in whatever case or spacing the mode is
  // written.
  EXPECT_EQ(s.decide("cat a", "dontAsk"), "undecided");
  EXPECT_EQ(s.decide("cat a", " DONTASK "), "undecided");
  EXPECT_EQ(s.decide("cat b", "default"), "undecided");
  EXPECT_TRUE(s.r->permissions().isReadOnlyShellCommand("Bash", "cat a", "/"));
  EXPECT_TRUE(s.r->permissions().isReadOnlyShellCommand("PowerShell", "cat a", "/"));
  // Monitor does not count as a read-only shell command, even for a text that does for Bash and
  // PowerShell.
  EXPECT_FALSE(s.r->permissions().isReadOnlyShellCommand("Monitor", "cat a", "/"));

  // The compound allowance does reach dontAsk, unlike the read-only one. The switch is put back
  // afterwards because the later cases use the same fake.
  s.safety->Compound = true;
  EXPECT_EQ(s.decide("ls && pwd", "dontAsk"), "allow");
  s.safety->Compound = false;

  // The fake would approve the command in both checks; only acceptEdits makes use of that answer.
  s.safety->ModeAllows = true;
  EXPECT_EQ(s.decide("mkdir d && touch d/f", "acceptEdits"), "allow");
  EXPECT_EQ(s.decide("mkdir d && touch d/f", "default"), "undecided");
  s.safety->ModeAllows = false;

  // The sandbox allowance: "default" and "auto" only, no destructive warning,
  // no simulated sed edit; other modes go straight to validation.
  s.safety->Sandboxed = true;
  // The allowance is tied to the sandbox: the updated input keeps the command and adds
  // _require_sandbox, so the approval travels with the condition it rests on.
  auto d = s.r->permissions().localBashPermissionDecision(bash("make"), shellModeContext("default"));
  ASSERT_EQ(outcome(d), "allow");
  ASSERT_FALSE(d.Decision.UpdatedInput.IsNull());
  EXPECT_TRUE(d.Decision.UpdatedInput.Get("_require_sandbox").AsBool());
  EXPECT_EQ(d.Decision.UpdatedInput.Get("command").AsString(), "make");
  // Reset so that the count belongs to the next decision alone. Plan mode skips the sandbox
  // allowance, goes through one validation and is allowed without the added field.
  s.safety->Validations = 0;
  d = s.r->permissions().localBashPermissionDecision(bash("make"), shellModeContext("plan"));
  EXPECT_EQ(outcome(d), "allow");
  EXPECT_FALSE(d.Decision.UpdatedInput.Has("_require_sandbox"));
  EXPECT_EQ(s.safety->Validations, 1);
  // A destructive warning takes the sandbox allowance away, so the command that was allowed above
  // is left undecided.
  s.safety->Warning = "may delete files";
  EXPECT_EQ(s.decide("make", "default"), "undecided");
  s.safety->Warning.clear();
  tool::Request sed = bash("sed -i s/a/b/ f");
  // The presence of the key is enough; its object is empty.
  sed.Input.Set("_simulatedSedEdit", jsonvalue::Object::New());
  EXPECT_EQ(outcome(s.r->permissions().localBashPermissionDecision(sed, shellModeContext("default"))), "undecided");
}

// A matching allow rule does not settle the matter by itself, because the command must also pass
// validation. What a failure leads to depends on whether there is someone to ask.
TEST(ShellPermissionTest, ValidationFailure) {
  std::string text = "Multiple directory changes in one command require approval for clarity";
  Shell alone;
  alone.safety->ValidationFailure = text;
  alone.r->permissions().SetPermissionRules({"Bash(cd a:*)"}, {}, {}, {});
  // With no handler nobody could approve the command, so the failure becomes the denial and its
  // text the message.
  EXPECT_EQ(alone.decide("cd a", "default"), "deny: " + text);
  // In mode "auto" the review fallback is always there to ask.
  EXPECT_EQ(alone.decide("cd a", "auto"), "undecided");
  Shell asked(true);
  asked.safety->ValidationFailure = text;
  asked.r->permissions().SetPermissionRules({"Bash(cd a:*)"}, {}, {}, {});
  // The same rule and failure as in the first case; the handler alone turns the denial into an
  // open question.
  EXPECT_EQ(asked.decide("cd a", "default"), "undecided");
}

// Rows pair the content of an allow rule with the shell it is for. Empty content stands for the
// whole tool.
TEST(ShellPermissionTest, DangerousAllowRules) {
  struct Case {
    std::string content;
    bool powerShell, want;
  } cases[] = {
      {"", false, true},           {" * ", false, true},          {"Python3", false, true},
      {"node:*", false, true},     {"npm run *", false, true},    {"npm run*", false, true},
      {"ssh -i key *", false, true}, {"ssh -i key", false, false}, {"env:*", false, true},
      {"env:*", true, false},      {"iex", true, true},           {"Start-Process:*", true, true},
      {"sudo", true, false},       {"git status:*", false, false}, {"pythonic", false, false},
  };
  // Some rows come in pairs to fix a limit: "ssh -i key *" is dangerous but "ssh -i key" is not,
  // since the fixed text leaves nothing open. env counts for Bash and not for PowerShell, and
  // "pythonic" shows that an interpreter's name must match as a whole word.
  for (const auto& c : cases) {
    EXPECT_EQ(dangerousShellAllowRule(c.content, c.powerShell), c.want) << c.content << " " << c.powerShell;
  }
}

// Uses the real service. The last argument chooses how a rule is matched: true for rules that deny
// or ask, which look for the command in parts of the line, and false for allow rules.
TEST(ShellPermissionTest, DefaultRuleMatching) {
  auto safety = DefaultShellSafety();
  EXPECT_TRUE(safety->RuleMatchesCommand("git status", "git status:*", false));
  EXPECT_TRUE(safety->RuleMatchesCommand("git status -s", "git status:*", false));
  // The prefix must end at a word boundary, so "git statusx" is another command.
  EXPECT_FALSE(safety->RuleMatchesCommand("git statusx", "git status:*", false));
  // The preflight refuses this one before it could run unasked.
  EXPECT_TRUE(safety->RuleMatchesCommand("git status $(rm x)", "git status:*", false));
  // A line break starts a second command, which the allow rule does not cover.
  EXPECT_FALSE(safety->RuleMatchesCommand("git status\nrm x", "git status:*", false));
  // For a deny rule it is enough that one part matches, here after a pipe and in the next check on
  // a second line.
  EXPECT_TRUE(safety->RuleMatchesCommand("ls | rm -rf /", "rm:*", true));
  EXPECT_TRUE(safety->RuleMatchesCommand("ls\nrm x", "rm:*", true));
  EXPECT_FALSE(safety->RuleMatchesCommand("ls", "rm:*", true));
  EXPECT_TRUE(safety->RuleMatchesCommand("anything", "", false));
  EXPECT_TRUE(safety->PowerShellRuleMatchesCommand("GET-DATE", "get-date", false));
  EXPECT_TRUE(safety->IsReadOnlyCommandSafeForAutoAllow(bash::ParsedCommand("ls"), "/"));
  EXPECT_FALSE(safety->IsReadOnlyCommandSafeForAutoAllow(bash::ParsedCommand("rm -rf x"), "/"));
  // With empty sandbox options, the service does not admit a write.
  EXPECT_FALSE(safety->WorkspaceFileWriteAllowed("a", "/w", {}));
  // Calls the validation directly; two cd commands in one line are enough to fail it, with the
  // same text the scripted test uses.
  EXPECT_EQ(safety->ValidateLocalAutoAllowCommand(bash::ParsedCommand("cd a && cd b"), "/", false).error().message(),
            "Multiple directory changes in one command require approval for clarity");
}

// The table lists forms that hide a command from a plain prefix check, then similar ones that must
// stay unmatched so that the rule does not spread to harmless lines, such as rmdir or /bin/rm
// given as an argument.
TEST(ShellPermissionTest, DenyRulesSeeWhatTheShellRuns) {
  auto safety = DefaultShellSafety();
  struct Case {
    const char* command;
    bool matches;
  } cases[] = {
      {"(rm -rf x)", true},
      {"echo $(rm -rf x)", true},
      {"`rm -rf x`", true},
      {"/bin/rm -rf x", true},
      {"command rm -rf x", true},
      {"FOO=1 rm -rf x", true},
      {">/dev/null rm -rf x", true},
      {"2> err sudo rm -rf x", true},
      {"env A=1 B=2 rm x", true},
      {"sudo -u root rm x", true},  // a wrapper with options is not modelled
      {"r? -rf x", true},           // nor a glob in the command word
      {"echo 'rm -rf x'", false},  // a quoted text runs nothing
      {"rm\\ -rf x", true},
      {"{ rm x; }", true},
      {"ls -la", false},
      {"echo hi > out.txt", false},
      {"git status 2>/dev/null", false},
      {"/usr/bin/ls /bin/rm", false},
      {"rmdir x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safety->RuleMatchesCommand(c.command, "rm:*", true), c.matches) << c.command;
    // Allow rules never match what the judgement cannot read.
    if (c.matches) {
      EXPECT_FALSE(safety->RuleMatchesCommand(c.command, "rm:*", false)) << c.command;
    }
  }
  // The directory of the program is dropped before matching, so a prefix of two words still
  // applies.
  EXPECT_TRUE(safety->RuleMatchesCommand("/usr/bin/git push origin", "git push:*", true));

  // Through the road: no mode allows what a deny rule may cover, and an ask
  // rule that may cover it still asks.
  testing::TempDir dir{"qrn-deny-road-"};
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  // Collects what reached the handler, so that the test can prove a denied command was never put
  // to the host.
  std::vector<std::string> asked;
  config.Permission.Handler = [&](const platform::Context&, const permission::Request& request) {
    asked.push_back(jsonvalue::StringValue(request.Input.Get("command")));
    return platform::Result<permission::Decision>(permission::Deny("host says no", false));
  };
  auto r = NewRuntime(config);
  r->permissions().SetPermissionRules({}, {"Bash(rm:*)"}, {"Bash(curl:*)"}, {});
  // Goes through Run and not just the local decision, in bypass mode, where nothing but rules
  // should stop a command. Returns the text of the first content block, or an empty string if
  // there is none.
  auto run = [&](std::string command) {
    tool::ExecutionResult result = r->Run(platform::Context::Background(), bash(command), shellModeContext("bypassPermissions"));
    return result.Result.Content.empty() ? std::string() : result.Result.Content[0].Text;
  };
  for (const char* command : {"(rm -rf x)", "echo $(rm -rf x)", "`rm -rf x`", "/bin/rm -rf x", "command rm -rf x"}) {
    EXPECT_EQ(run(command), "Permission denied by Bash rule: Bash(rm:*)") << command;
  }
  // The five denials were settled by the rule, without a question to the host.
  EXPECT_TRUE(asked.empty());
  // The ask rule holds in bypass mode too and sees through the program's path; the handler's
  // refusal then becomes the result.
  EXPECT_EQ(run("/usr/bin/curl x"), "host says no");
  EXPECT_EQ(asked, std::vector<std::string>{"/usr/bin/curl x"});
}

// A Read deny rule covers what a command reads however it reaches it: a
// path word in any spelling, a hard link of a denied file, a tree read
// whole that holds the denied one or a link leading into it. Judged the
// same in every mode, before anything else.
TEST(ShellPermissionTest, ReadDenyRulesCoverWhatACommandReads) {
  quarn::testing::TempDir root("qrn-read-deny-");
  root.WriteFile("outside/secret/key.txt", "KEY\n");
  root.WriteFile("project/README", "hello\n");
  root.WriteFile("project/src/a.txt", "a\n");
  const std::filesystem::path project = root.path() / "project";
  // A hard link is a second name for the same file. Nothing in the name "hl" or its resolved path
  // points to the denied directory, so the file's identity has to be compared.
  std::filesystem::create_hard_link(root.path() / "outside/secret/key.txt", project / "hl");
  std::filesystem::create_directory_symlink(root.path() / "outside/secret", project / "keys");
  std::filesystem::create_directories(root.path() / "plain");
  // A tree outside the project that holds no denied file itself but has a link into the denied
  // directory; the rsync row copies it.
  std::filesystem::create_directory_symlink(root.path() / "outside/secret", root.path() / "plain/keys");
  Config config;
  config.Workspace.WorkingDirectory = project.string();
  auto r = NewRuntime(config);
  // The rule lies outside the project, so the rows reach it by links, relative paths, globs or the
  // shell's own expansions.
  const std::string rule = "Read(" + (root.path() / "outside/secret").string() + "/**)";
  r->permissions().SetPermissionRules({}, {rule}, {}, {});
  // The wording tells how the denial was reached: by the rule on a path, by another name of a
  // denied file, or because the path is known only when the shell runs.
  const std::string byRule = "deny: Permission denied by Read rule: " + rule;
  const std::string byLink = "deny: File is in a directory that is denied by your permission settings.";
  const std::string kDecided = " (a path word of the command is decided by the shell when it runs)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cat README", "undecided"},
      {"grep -r hello src README", "undecided"},
      {"cat hl", byLink},
      {"head -c 3 < hl", byLink},
      {"cat keys/key.txt", byRule},
      {"cat ../outside/secret/key.txt", byRule},
      {"cp -r ../outside/secret s2", byRule},
      {"tar cf - ../outside", byRule},
      {"rsync -a ../plain/ /tmp/x", byRule},
      {"grep -R KEY .", byRule},
      {"sh -c 'cat ../outside/*/key.txt'", byRule},
      // A word the shell decides may name the denied tree, and a glob over it.
      {"cat \"$PWD/../outside/secret/key.txt\"", byRule + kDecided},
      {"cat ~+/../outside/secret/key.txt", byRule + kDecided},
      {"cat $(ls -d ../outside/s*)/key.txt", byRule},
      {"cat $(echo ../outside)/secret/key.txt", byRule + kDecided},
      {"cat ../outside/s*/new.txt", byRule + " (a glob of the command may name the denied path)"},
      {"cat ../outside/*", byRule},
      {"cat ../out*/sec*/x*", byRule + " (a glob of the command may name the denied path)"},
      {"cat src/*.txt", "undecided"},
      // The process's own links lead where the reading process stands.
      {"cat /proc/self/cwd/../outside/secret/key.txt", byRule + kDecided},
      {"cat /proc/thread-self/root" + (root.path() / "outside/secret/key.txt").string(), byRule + kDecided},
  };
  for (const auto& [command, want] : cases) {
    for (const char* mode : {"bypassPermissions", "default"}) {
      const std::string got =
          outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext(mode)));
      // In the default mode such a command may be allowed on other grounds, for instance as
      // read-only, so "undecided" is compared in bypass mode alone.
      if (want == "undecided" && std::string_view(mode) == "default") continue;
      EXPECT_EQ(got, want) << command << " in " << mode;
    }
  }
}

// A command whose programs are not known runs code no rule has read: no
// pattern allow rule, compound allowance or read-only judgement lets it
// run unasked, and every deny and ask rule meets it.
TEST(ShellPermissionTest, UnknownProgramsMeetEveryDenyAndAskRuleAndNoPatternAllowRule) {
  // The session's own directory holds a Makefile and a script, so what make or ./s.sh would run
  // cannot be told from the command line.
  quarn::testing::TempDir dir("qrn-unknown-programs-");
  dir.WriteFile("Makefile", "all:\n\ttrue\n");
  quarn::testing::WriteScript(dir, "s.sh", "true");
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  auto r = NewRuntime(config);
  auto decide = [&](const std::string& command, const std::string& mode) {
    return outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext(mode)));
  };
  // The first three rules are patterns and the last is an exact text. ls shows that a pattern
  // still works for a known program, while make and ./s.sh match their patterns and are left
  // undecided all the same.
  r->permissions().SetPermissionRules({"Bash(make:*)", "Bash(./s.sh:*)", "Bash(ls:*)", "Bash(npm test)"}, {}, {}, {});
  EXPECT_EQ(decide("make", "default"), "undecided");
  EXPECT_EQ(decide("make all", "default"), "undecided");
  EXPECT_EQ(decide("./s.sh", "default"), "undecided");
  EXPECT_EQ(decide("ls -la", "default"), "allow");
  // An exact rule is the user's reading of that very text.
  EXPECT_EQ(decide("npm test", "default"), "allow");
  // Read-only and file-changing judgements do not reach past it either.
  r->permissions().SetPermissionRules({}, {}, {}, {});
  EXPECT_EQ(decide("ls", "default"), "allow");
  // xargs runs a program it is given, so this pipeline is not taken as read-only, although ls by
  // itself is.
  EXPECT_EQ(decide("ls | xargs wc -l", "default"), "undecided");
  // Here the program's name comes out of a variable, so the line does not say what will run.
  EXPECT_EQ(decide("x=ls; $x", "default"), "undecided");
  EXPECT_EQ(decide("mkdir d && ./s.sh", "acceptEdits"), "undecided");
  // Every deny rule meets it, in every mode.
  r->permissions().SetPermissionRules({}, {"Bash(curl:*)"}, {}, {});
  for (const char* mode : {"default", "acceptEdits", "bypassPermissions"}) {
    EXPECT_EQ(decide("make", mode), "deny: Permission denied by Bash rule: Bash(curl:*)") << mode;
    EXPECT_EQ(decide("${x:-rm} victim.txt", mode), "deny: Permission denied by Bash rule: Bash(curl:*)") << mode;
    // Bypass leaves to the mode what no rule denies.
    EXPECT_EQ(decide("ls", mode), mode == std::string("bypassPermissions") ? "undecided" : "allow") << mode;
  }
  // And every ask rule.
  r->permissions().SetPermissionRules({}, {}, {"Bash(curl:*)"}, {});
  tool::Request make = bash("make");
  EXPECT_TRUE(r->permissions().familyAskRuleMatches("Bash", make, shellModeContext("bypassPermissions")));
  // ls is the control: a known program raises no question about curl.
  tool::Request ls = bash("ls");
  EXPECT_FALSE(r->permissions().familyAskRuleMatches("Bash", ls, shellModeContext("bypassPermissions")));
}

// A session whose working directory is "/" may have written any program:
// none is known there.
TEST(ShellPermissionTest, ASessionAtTheRootKnowsNoProgram) {
  Config config;
  // With "/" as the working directory, the system's own programs lie inside it. That is why even
  // ls, left undecided by the same rule and mode in the test above, is denied here.
  config.Workspace.WorkingDirectory = "/";
  auto r = NewRuntime(config);
  r->permissions().SetPermissionRules({}, {"Bash(curl:*)"}, {}, {});
  EXPECT_EQ(outcome(r->permissions().localBashPermissionDecision(bash("ls"), shellModeContext("bypassPermissions"))),
            "deny: Permission denied by Bash rule: Bash(curl:*)");
}

// Edit and Write deny rules cover what a command's words say it writes, in
// every mode; the acceptEdits allowance for file-changing commands stops at
// them and runs as before elsewhere.
TEST(ShellPermissionTest, EditDenyRulesCoverWhatACommandWrites) {
  quarn::testing::TempDir dir("qrn-edit-deny-");
  dir.WriteFile("locked/conf", "LOCKED\n");
  dir.WriteFile("free/conf", "FREE\n");
  // Gives locked/conf a second name outside the locked directory, for the row that appends to
  // "second".
  std::filesystem::create_hard_link(dir.path() / "locked/conf", dir.path() / "second");
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  auto r = NewRuntime(config);
  // Written relative to the working directory, while some commands below build the same path from
  // $PWD or ~+.
  const std::string rule = "Edit(./locked/**)";
  r->permissions().SetPermissionRules({}, {rule}, {}, {});
  const std::string byRule = "deny: Permission denied by Edit rule: " + rule;
  const std::string dynamic = byRule + " (a path word of the command is decided by the shell when it runs)";
  const std::string glob = byRule + " (a glob of the command may name the denied path)";
  // The rows go from direct targets to indirect ones. After a cd the target is taken relative to
  // where the shell then stands, so "cd ../locked" makes a later conf the locked one. If the
  // directory is unknown, as with "$D" or popd, the write is denied because it may land there.
  // Writes to whole trees, like rm -rf . or git stash, count because the tree holds the locked
  // directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sed -i s/LOCKED/PWNED/ locked/conf", byRule},
      {"echo x > locked/conf", byRule},
      {"echo x >> ./locked/../locked/conf", byRule},
      {"tee locked/conf < free/conf", byRule},
      {"cp free/conf locked/conf", byRule},
      {"mv locked/conf free/x", byRule},
      {"rm -f locked/conf", byRule},
      {"truncate -s 0 locked/conf", byRule},
      {"echo x > \"$PWD/locked/conf\"", dynamic},
      {"sed -i s/a/b/ ~+/locked/conf", dynamic},
      {"sed -i s/a/b/ lock*/conf", byRule},
      {"sed -i s/a/b/ lock*/new", glob},
      {"echo x > l?cked/new", glob},
      {"echo x >> second", "deny: File is in a directory that is denied by your permission settings."},
      // Relative targets after a directory change, wherever it may lead.
      {"cd locked && echo x > conf", byRule},
      {"cd free; cd ../locked; sed -i s/a/b/ conf", byRule},
      {"cd \"$D\" && echo x > conf", dynamic},
      {"popd; echo x > conf", dynamic},
      // A second name made in the same command, in-place editors.
      {"ln -s locked l; echo x > l/conf", byRule},
      {"perl -pi -e s/a/b/ locked/conf", byRule},
      {"ed locked/conf", byRule},
      // Trees written whole, and git's writers of the work tree.
      {"rm -rf .", byRule},
      {"mv . ../elsewhere", byRule},
      {"chmod -R 777 .", byRule},
      {"git checkout -- locked/conf", byRule},
      {"git -C locked checkout conf", byRule},
      {"git restore .", byRule},
      {"git reset --hard", byRule},
      {"git stash", byRule},
      {"git clean -fdx", byRule},
  };
  for (const auto& [command, want] : cases) {
    // The expected text is the same in the three modes, so neither the acceptEdits allowance nor
    // bypass comes before the rule.
    for (const char* mode : {"acceptEdits", "bypassPermissions", "default"}) {
      EXPECT_EQ(outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext(mode))), want)
          << command << " in " << mode;
    }
  }
  // The same kind of edit outside the locked directory keeps its allowance.
  EXPECT_EQ(outcome(r->permissions().localBashPermissionDecision(bash("sed -i s/FREE/NEW/ free/conf"),
                                                                 shellModeContext("acceptEdits"))),
            "allow");
  // This sed only prints, and an Edit rule does not cover reading.
  EXPECT_EQ(outcome(r->permissions().localBashPermissionDecision(bash("sed -n p locked/conf"),
                                                                 shellModeContext("bypassPermissions"))),
            "undecided");
  // Near twins of denied rows, each changed in one respect: another directory, "stash list" in
  // place of "stash", perl without -i. Bypass mode is used because "undecided" there means that no
  // rule stepped in.
  for (const char* command : {"cd free && echo x > conf", "rm -r free", "mv free/conf .", "git stash list",
                              "git checkout -- free/conf", "perl -pe s/a/b/ locked/conf"}) {
    EXPECT_EQ(
        outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext("bypassPermissions"))),
        "undecided")
        << command;
  }
}

// The settings files the session reads and its transcripts are changed by
// no tool call, whatever the rules and the mode.
TEST(ShellPermissionTest, TheSessionsSettingsFilesAreProtected) {
  // Three separate roots hold the settings a session reads: the project, the user's configuration
  // directory and the managed directory. Transcripts lie under the configuration directory.
  quarn::testing::TempDir project("qrn-protected-project-"), config("qrn-protected-config-"),
      managed("qrn-protected-managed-");
  config.WriteFile("settings.json", "{}");
  config.WriteFile("projects/p/s.jsonl", "{}\n");
  project.WriteFile(".quarn/settings.json", "{}");
  project.WriteFile("flag.json", "{}");
  managed.WriteFile("managed-settings.json", "{}");
  // Gives the user's settings file a second name inside the project, so that the row appending to
  // "second" must be caught by the file's identity.
  std::filesystem::create_hard_link(config.path() / "settings.json", project.path() / "second");
  // Set before the runtime is built and in force until the end of the test.
  testing::ScopedEnv root("QUARN_MANAGED_SETTINGS_PATH", managed.str());
  Config c;
  c.Workspace.WorkingDirectory = project.str();
  c.Workspace.ConfigDir = config.str();
  // Names a settings file by path, which makes flag.json protected although its name and place are
  // not special.
  c.Workspace.Settings = project.str() + "/flag.json";
  auto r = NewRuntime(c);
  // Allows the tools as a whole, to show that not even the broadest allow rules open these files.
  r->permissions().SetPermissionRules({"Bash", "Edit", "Write"}, {}, {}, {});
  const std::string user = config.str() + "/settings.json";
  // Moving or removing a parent directory counts as changing the file inside it.
  // settings.local.json is covered although it does not exist yet, because creating it would also
  // change the settings.
  for (const std::string& command : std::vector<std::string>{"printf '{}' > " + user, "mv " + user + " /tmp/x", "rm " + user, "cp /dev/null " + user,
        "sed -i s/a/b/ .quarn/settings.json", "echo '{}' > .quarn/settings.local.json", "echo x > flag.json",
        "echo '{}' > " + managed.str() + "/managed-settings.json", "rm -rf .quarn", "mv " + config.str() + " /tmp/y", "rm -rf " + config.str() + "/projects/p",
        "echo x > " + config.str() + "/projects/p/s.jsonl", "echo x >> second", "rm -f .quarn/settings.js?n"}) {
    for (const char* mode : {"bypassPermissions", "acceptEdits", "default"}) {
      const std::string got =
          outcome(r->permissions().localBashPermissionDecision(bash(command), shellModeContext(mode)));
      // Compares just the start of the message, which is common to settings files and transcripts.
      EXPECT_TRUE(got.starts_with("deny: Permission denied: the session's settings")) << command << " in " << mode
                                                                                        << ": " << got;
    }
  }
  for (const std::string& path :
       std::vector<std::string>{user, project.str() + "/.quarn/settings.local.json", project.str() + "/flag.json"}) {
    // The file tools must give the same answer as the shell, or one would be a way round the
    // other.
    for (const char* name : {"Edit", "Write"}) {
      tool::Request request;
      request.Name = name;
      request.Input = jsonvalue::Object::New();
      request.Input.Set("file_path", path);
      const std::string got =
          outcome(r->permissions().localFilePermissionDecision(name, request, shellModeContext("bypassPermissions")));
      EXPECT_TRUE(got.starts_with("deny: Permission denied: the session's settings")) << name << " " << path;
    }
  }
  // Bypass leaves the rest to the mode.
  EXPECT_EQ(outcome(r->permissions().localBashPermissionDecision(bash("echo x > notes.txt"),
                                                                 shellModeContext("bypassPermissions"))),
            "undecided");
  // A session's notes beside its transcript are the model's to write.
  tool::Request notes;
  notes.Name = "Write";
  notes.Input = jsonvalue::Object::New();
  notes.Input.Set("file_path", config.str() + "/projects/p/s/session-memory/summary.md");
  // Asks only that the write is not denied; whether it is allowed or left undecided is not the
  // point here.
  EXPECT_FALSE(
      outcome(r->permissions().localFilePermissionDecision("Write", notes, shellModeContext("bypassPermissions")))
          .starts_with("deny"));
  // Lies under the same session directory as the notes but is a subagent's transcript, so the
  // exemption for notes must not be widened to the whole directory.
  notes.Input.Set("file_path", config.str() + "/projects/p/s/subagents/agent-1.jsonl");
  EXPECT_TRUE(
      outcome(r->permissions().localFilePermissionDecision("Write", notes, shellModeContext("bypassPermissions")))
          .starts_with("deny: Permission denied: the session's settings"));
}

// Checks which options the runtime hands to the shell-safety service, using the fake's record of
// the latest ones.
TEST(ShellPermissionTest, SandboxOptionsOfTheSession) {
  testing::TempDir start{"qrn-start-"}, managed{"qrn-managed-"};
  managed.WriteFile("managed-settings.json", R"({"sandbox": {"enabled": true}})");
  testing::ScopedEnv root("QUARN_MANAGED_SETTINGS_PATH", managed.str());
  auto safety = std::make_shared<testing::ScriptedShellSafety>();
  std::vector<std::string> violations;
  Config c;
  c.Workspace.WorkingDirectory = start.str();
  c.Workspace.ConfigDir = "/cfg";
  // The settings are given as JSON text here, not as a path, and are passed on unchanged.
  c.Workspace.Settings = R"({"a": 1})";
  c.Workspace.SettingSources = {"user", "project"};
  c.Workspace.Env = env::Map{{"K", "v"}};
  c.Permission.Sandbox = sandbox::Settings{};
  c.Permission.SandboxViolationHandler = [&](const platform::Context&, const protocol::SandboxViolationEvent&) {
    violations.push_back("seen");
  };
  c.Permission.SandboxNetworkAskHandler = [](const platform::Context&, const std::string&, int) {
    return platform::Result<bool>(true);
  };
  Services s;
  s.ShellSafety = safety;
  auto r = NewRuntime(c, s);
  r->permissions().SetPermissionRules({}, {}, {}, {"/extra"});
  // Moves the session away from its start, so that the check of OriginalWorkingDirectory can tell
  // the two apart.
  r->setDirectory("/");

  // This decision is what fills the record, so it must come before the checks; an assertion is
  // used because they mean nothing without it.
  ASSERT_EQ(outcome(r->permissions().localBashPermissionDecision(bash("make"), shellModeContext("default"))),
            "undecided");
  // A reference into the fake, so later decisions change what it shows. The checks on the first
  // command have to stay ahead of the next call.
  const SandboxOptions& o = safety->LastSandbox;
  EXPECT_EQ(o.AdditionalDirectories, std::vector<std::string>{"/extra"});
  EXPECT_EQ(o.AllowedSettingSources, (std::vector<std::string>{"user", "project"}));
  EXPECT_EQ(o.ConfigDir, "/cfg");
  ASSERT_TRUE(o.Environment);
  EXPECT_EQ(o.Environment->at("K"), "v");
  EXPECT_EQ(o.OriginalWorkingDirectory, start.str());  // where the session began, not the current directory
  // Compares with the runtime's own settings, so that a change made there is also seen through the
  // options.
  EXPECT_EQ(o.Sandbox, r->permissions().SandboxSettings());  // shared, not copied
  ASSERT_TRUE(o.Sandbox);
  EXPECT_EQ(o.Settings, R"({"a": 1})");
  ASSERT_TRUE(o.NetworkAsk && o.ViolationHandler);
  EXPECT_FALSE(o.ForceUnsandboxed);
  EXPECT_TRUE(o.ViolationToolName.empty() && o.ViolationToolUseID.empty());
  EXPECT_TRUE(o.PolicySettings.Get("sandbox").AsObject().Get("enabled").AsBool());

  // The managed files are read again for the next command.
  managed.WriteFile("managed-settings.json", R"({"sandbox": {"enabled": false}})");
  // The result is not used. A Write in the default mode goes through the sandbox write test, which
  // hands over fresh options just as a command does.
  r->permissions().localFilePermissionDecision(
      "Write",
      [] {
        tool::Request w;
        w.Name = "Write";
        w.Input = jsonvalue::Object{{"file_path", "x"}};
        return w;
      }(),
      shellModeContext("default"));
  EXPECT_FALSE(safety->LastSandbox.PolicySettings.Get("sandbox").AsObject().Get("enabled").AsBool());
  // Confirms that the false above was read from the file and does not stand for a missing key.
  EXPECT_TRUE(safety->LastSandbox.PolicySettings.Get("sandbox").AsObject().Has("enabled"));
}

}  // namespace
}  // namespace quarn::executor
