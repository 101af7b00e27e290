// Shell and PowerShell decisions: deny rules, the allowance of sandboxed
// commands, the gate of allow rules, read-only commands and the mode, then
// the local validation; and the launcher rules that mode "auto" ignores.

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <array>

#include "environment/filesystem/filesystem.h"
#include "permission/rules.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "config/config.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/program_scope.h"
#include "tool/executor/permission/denied_identities.h"
#include "tool/executor/link_paths.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/runtime.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::executor {

namespace {

// Programs that run code given in their arguments or input, so a broad allow rule for one covers
// far more than its name says. The size is part of the type and must follow any change to the
// list.
constexpr std::array<std::string_view, 19> kSharedLaunchers = {
    "python", "python3", "python2", "node",     "deno",     "tsx",     "ruby",
    "perl",   "php",     "lua",     "npx",      "bunx",     "npm run", "yarn run",
    "pnpm run", "bun run", "bash",  "sh",       "ssh"};
constexpr std::array<std::string_view, 7> kShellLaunchers = {"zsh",  "fish",  "eval", "exec",
                                                             "env",  "xargs", "sudo"};
constexpr std::array<std::string_view, 10> kPowerShellLaunchers = {
    "powershell", "pwsh",     "invoke-expression", "iex",        "start-process",
    "start-job",  "start-threadjob", "register-scheduledjob", "new-object", "add-type"};

// Rules written for Bash and Monitor count for both, in the deny and the allow pass alike.
bool isShellRuleTool(std::string_view name) { return name == "Bash" || name == "Monitor"; }

// Tells whether a rule's content leaves a launcher's arguments open. For "python" these do:
// "python", "python:*", "python*", "python *" and "python -c*". "python build.py" does not, as it
// names one command. |content| must arrive trimmed and in lower case.
bool launcherAdmitted(std::string_view content, std::string_view rawLauncher) {
  std::string launcher = platform::ToLower(platform::TrimSpace(rawLauncher));
  if (content == launcher) return true;
  for (std::string_view suffix : {":*", "*", " *"}) {
    if (content == launcher + std::string(suffix)) return true;
  }
  return content.starts_with(launcher + " -") && content.ends_with('*');
}

// Blank commands count as missing, but a command that is present comes back untrimmed, so that
// later steps judge the exact text.
std::optional<std::string> commandOf(const jsonvalue::Object& input) {
  auto command = tool::StringInput(input, "command");
  if (!command || platform::IsBlank(*command)) return std::nullopt;
  return command;
}

// The plain comparison needs a trimmed mode, which the executor's callers supply; the folded one
// below accepts blanks and any case.
bool isMode(std::string_view mode, std::string_view want) { return mode == want; }
bool isModeFolded(std::string_view mode, std::string_view want) {
  return platform::EqualFold(platform::TrimSpaceView(mode), want);
}

}  // namespace

bool dangerousShellAllowRule(std::string_view rawContent, bool powerShell) {
  std::string content = platform::ToLower(platform::TrimSpace(rawContent));
  // Empty content is a rule for the whole tool, the broadest launcher of all.
  if (content.empty() || content == "*") return true;
  for (auto l : kSharedLaunchers) {
    if (launcherAdmitted(content, l)) return true;
  }
  if (powerShell) {
    for (auto l : kPowerShellLaunchers) {
      if (launcherAdmitted(content, l)) return true;
    }
  } else {
    for (auto l : kShellLaunchers) {
      if (launcherAdmitted(content, l)) return true;
    }
  }
  return false;
}

// Last step of an allowance: turns the validator's answer into a decision. Handled carries its
// denial on, neither Handled nor Passed leaves the call undecided, and Passed allows it. Without a
// validator the command is allowed as it stands.
LocalDecision allowShellCommand(const jsonvalue::Object& input, std::string_view command,
                                std::string_view mode, const ShellValidator& validator) {
  // In bypass mode this step takes no stand and does not run the validator; the deny rules have
  // already been applied by the caller.
  if (isModeFolded(mode, permission::kModeBypassPermissions)) return Undecided();
  if (validator) {
    ShellValidation v = validator(command, mode);
    if (v.Handled) return LocalDecision{v.Denial, true};
    if (!v.Passed) return Undecided();
  }
  return AllowLocally(input);
}

// Deny rules are read before any allowance. A sandboxed command may then be allowed at once;
// otherwise a mode, rule or read-only allowance opens the gate and the validator has the last
// word.
LocalDecision bashDecision(ShellSafety& safety, const jsonvalue::Object& input, std::string_view mode,
                           std::string_view workingDirectory, const SandboxOptions& sandbox,
                           const ShellValidator& validator, const RuleList& deny,
                           const RuleList& allow, const RuleList& command,
                           const bash::ParsedCommand* parsed) {
  auto cmd = commandOf(input);
  if (!cmd) return Undecided();
  std::optional<bash::ParsedCommand> ownParse;
  // emplace returns a reference into |ownParse|, which lives to the end of the function, so |p|
  // stays valid in both cases.
  const bash::ParsedCommand& p = parsed != nullptr ? *parsed : ownParse.emplace(*cmd);
  // A command whose programs are not known runs code no rule has read: no
  // pattern allow rule covers it, nor the compound and read-only allowances.
  const bool known = p.ProgramsKnown();
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (isShellRuleTool(name) && !content.empty() && safety.RuleMatchesCommand(p, content, true)) {
      return DenyLocally("Permission denied by " + name + " rule: " + rule);
    }
  }
  bool localMode = isMode(mode, permission::kModeDefault) || isMode(mode, permission::kModeAuto);
  bool sandboxed = safety.AutoAllowBashIfSandboxed(input, p, workingDirectory, sandbox);
  // In the default and "auto" modes a sandboxed command with no destructive warning needs neither
  // a rule nor the validator. One that draws a warning goes on to the gate below.
  if (localMode && sandboxed && safety.DestructiveCommandWarning(*cmd).empty()) {
    if (!tool::ReadCallContext(input).HasSimulatedSedEdit) {
      // The allowance rests on the sandbox, so the decision carries an input that demands it. The
      // caller's input is const, hence the copy.
      jsonvalue::Object copy = input;
      tool::WriteCallContext(copy, tool::CallContext{.RequireSandbox = true});
      return AllowLocally(copy);
    }
  }
  // In other modes the sandbox opens the gate only, and the validator still runs. The mode's own
  // allowance needs known programs.
  bool skipGate = (!localMode && sandboxed) || (known && safety.PermissionModeAllowsCommand(p, mode));
  bool byRule = false;
  if (!skipGate) {
    bool autoMode = isMode(mode, permission::kModeAuto);
    bool passed = false;
    std::vector<std::string> contents;
    auto visit = [&](const std::string& rule) {
      if (passed) return;
      auto [name, content] = permission::ParseToolSpec(rule);
      if (!isShellRuleTool(name)) return;
      // In mode "auto" a launcher rule such as Bash(python:*) is passed over, and so is a bare
      // Bash rule, because its content is empty.
      if (autoMode && dangerousShellAllowRule(content, false)) return;
      if (!known && bash::IsPatternRuleContent(platform::TrimSpace(content))) return;
      // Collected after the filters above, so the compound check cannot bring back a rule that was
      // passed over.
      contents.push_back(content);
      if (safety.RuleMatchesCommand(p, content, false)) passed = true;
    };
    for (const auto& r : allow) visit(r);
    for (const auto& r : command) visit(r);
    // Tried when no single rule covers the whole command: the surviving rules are considered
    // together for its parts.
    if (!passed && known) passed = safety.CompoundCommandAllowedByRules(p, contents);
    // Taken before the read-only test, so that an allowance which comes from no rule is not
    // reported as one.
    byRule = passed;
    if (!passed && known) {
      // Mode "don't ask" gets no read-only allowance here; a command that no rule or mode has let
      // through stays undecided.
      passed = !isModeFolded(mode, permission::kModeDontAsk) &&
               safety.IsReadOnlyCommandSafeForAutoAllow(p, workingDirectory);
    }
    if (!passed) return Undecided();
  }
  LocalDecision d = allowShellCommand(input, *cmd, mode, validator);
  // An undecided result must not claim a rule, so the flag depends on Handled too.
  d.ByRule = byRule && d.Handled;
  return d;
}

// The PowerShell counterpart of bashDecision, with a shorter gate: the mode or one matching rule
// opens it. There is no sandbox, compound or read-only allowance in this path, and the command is
// passed as text rather than as a parse.
LocalDecision powerShellDecision(ShellSafety& safety, const jsonvalue::Object& input,
                                 std::string_view mode, const RuleList& deny, const RuleList& allow,
                                 const RuleList& command, const ShellValidator& validator) {
  auto cmd = commandOf(input);
  if (!cmd) return Undecided();
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (name == "PowerShell" && !content.empty() && safety.PowerShellRuleMatchesCommand(*cmd, content, true)) {
      return DenyLocally("Permission denied by PowerShell rule: " + rule);
    }
  }
  if (!safety.PermissionModeAllowsPowerShellCommand(*cmd, mode)) {
    bool autoMode = isMode(mode, permission::kModeAuto);
    bool passed = false;
    auto visit = [&](const std::string& rule) {
      if (passed) return;
      auto [name, content] = permission::ParseToolSpec(rule);
      if (name != "PowerShell") return;
      // The flag selects the PowerShell launcher list in addition to the shared one.
      if (autoMode && dangerousShellAllowRule(content, true)) return;
      if (safety.PowerShellRuleMatchesCommand(*cmd, content, false)) passed = true;
    };
    for (const auto& r : allow) visit(r);
    for (const auto& r : command) visit(r);
    if (!passed) return Undecided();
    LocalDecision d = allowShellCommand(input, *cmd, mode, validator);
    d.ByRule = d.Handled;
    return d;
  }
  // Reached when the mode itself allows the command, so ByRule is left unset.
  return allowShellCommand(input, *cmd, mode, validator);
}

// ---- the executor's shell decisions

bool Permissions::isReadOnlyShellCommand(std::string_view toolName, std::string_view command,
                                         std::string_view workingDirectory) const {
  if (toolName == "Bash") {
    // Programs are looked up from |workingDirectory|; the writable places
    // stay the process's. The parse waits for the call's permission check.
    bash::ProgramScope scope = bash::ProcessProgramScope();
    if (workingDirectory.starts_with("/")) scope.WorkingDirectory = platform::Clean(workingDirectory);
    // Shared because the parse outlives this call: localBashPermissionDecision asks arrivedParses
    // for the same command later.
    auto parsed = std::make_shared<const bash::ParsedCommand>(command, std::move(scope));
    const bool readOnly = deps_.ShellSafety->IsReadOnlyCommandSafeForAutoAllow(*parsed, workingDirectory);
    // Moves the pointer away, so it has to come after the last use of |parsed|. The parse is kept
    // whatever the answer was.
    session().shells().arrivedParses().keep(std::move(parsed));
    return readOnly;
  }
  if (toolName == "PowerShell") return deps_.ShellSafety->IsReadOnlyPowerShellCommand(command);
  return false;
}

bool Permissions::hasHandlerForMode(std::string_view mode) const {
  // In mode "auto" the review fallback always exists.
  return mode == permission::kModeAuto || static_cast<bool>(handler_);
}

namespace {

// Decides what a failed check means. If somebody can be asked, the empty result makes
// allowShellCommand return undecided and the request goes on. If nobody can, the error's message
// becomes the denial.
ShellValidation validationFailure(const Permissions& permissions, std::string_view mode, const platform::Error& err) {
  ShellValidation v;
  if (permissions.hasHandlerForMode(mode)) return v;
  v.Handled = true;
  v.Denial.Behavior = std::string(permission::kBehaviorDeny);
  v.Denial.Message = err.message();
  return v;
}

}  // namespace

namespace {

// The path checks read a command's paths from where it runs: from a
// directory outside the working ones (a subagent's own) nothing passes them.
constexpr std::string_view kRunsOutside = "executor: the command runs outside the working directories";

}  // namespace

// The checks run in order and the first failure ends them, so its message is the one a denial
// shows. Passed is set only when all have succeeded.
ShellValidation Permissions::validateBashLocalAutoAllow(const bash::ParsedCommand& command,
                                                        std::string_view mode) const {
  // Compared exactly, so |mode| must come trimmed. The flag is handed to the local, path and sed
  // checks, which judge edits by it.
  bool editsAccepted = mode == permission::kModeAcceptEdits;
  std::string cwd = session().CurrentWorkingDirectory();
  ShellSafety& s = *deps_.ShellSafety;
  if (session().runsOutsideWorkingDirectories())
    return validationFailure(*this, mode, platform::Error(std::string(kRunsOutside)));
  if (auto r = s.ParseCommandSecurity(command); !r) return validationFailure(*this, mode, r.error());
  if (auto r = s.ValidateLocalAutoAllowCommand(command, cwd, editsAccepted); !r) {
    return validationFailure(*this, mode, r.error());
  }
  if (auto r = s.ValidatePathConstraints(command, cwd, editsAccepted); !r) {
    return validationFailure(*this, mode, r.error());
  }
  if (auto r = s.ValidateSedConstraints(command, editsAccepted); !r) {
    return validationFailure(*this, mode, r.error());
  }
  return ShellValidation{.Passed = true};
}

// The same pattern as the Bash validator. |mode| has no part in the checks themselves; it only
// settles how a failure is reported.
ShellValidation Permissions::validatePowerShellLocalAutoAllow(std::string_view command, std::string_view mode) const {
  ShellSafety& s = *deps_.ShellSafety;
  if (session().runsOutsideWorkingDirectories())
    return validationFailure(*this, mode, platform::Error(std::string(kRunsOutside)));
  if (auto r = s.ValidatePowerShell(command); !r) return validationFailure(*this, mode, r.error());
  if (auto r = s.ValidatePowerShellLocalAutoAllowCommand(command, session().CurrentWorkingDirectory()); !r) {
    return validationFailure(*this, mode, r.error());
  }
  return ShellValidation{.Passed = true};
}

namespace {

// Counts directory entries of every kind within one walk, not files found or levels of depth.
constexpr size_t kMaxReadTreeEntries = 10000;

// The regular files below |root| that have other hard links, and the
// symbolic links; false when the walk met more entries than the bound.
bool linksBelow(const std::string& root, std::vector<std::string>& hard, std::vector<std::string>& symbolic) {
  // A list of pending directories replaces recursion, so a deep tree does not use up the call
  // stack, and one directory is open at a time.
  std::vector<std::string> pending{root};
  size_t entries = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened is skipped and does not make the walk fail.
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry after the last permitted one stops the walk. Links found up to then stay in the
      // caller's lists.
      if (++entries > kMaxReadTreeEntries) {
        ::closedir(d);
        return false;
      }
      const std::string path = platform::Join(dir, name);
      struct stat st {};
      // lstat reports a symbolic link as itself. The walk therefore lists links to directories
      // without entering them and cannot be caught in a loop of links.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        hard.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        symbolic.push_back(path);
      }
    }
    ::closedir(d);
  }
  return true;
}

}  // namespace

namespace {

// The file deny rules of |deny| for the tools named.
RuleList fileRulesOf(const RuleList& deny, std::initializer_list<std::string_view> tools) {
  RuleList out;
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    // A rule without content names the whole tool and no path, so it has no place in the path
    // checks.
    if (platform::TrimSpaceView(content).empty()) continue;
    for (std::string_view t : tools) {
      if (name == t) out.push_back(rule);
    }
  }
  return out;
}

// Splits a path and drops empty elements: "/a//b/" gives "a" and "b". The views point into |path|,
// which must outlive them.
std::vector<std::string_view> pathElements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Whether the absolute glob |pattern| may name |path| or a path below it
// ("**" standing for any number of elements, a leading dot matched too).
bool patternMayReach(std::string_view pattern, std::string_view path) {
  const auto pat = pathElements(pattern);
  const auto elems = pathElements(path);
  for (size_t i = 0; i < pat.size(); ++i) {
    // Stops at the first "**" without looking at the rest. The answer may be yes too often, which
    // suits a test for what a pattern may reach.
    if (pat[i] == "**") return true;
    if (i >= elems.size()) return true;
    // Comparing element by element keeps a star from crossing a slash. Without FNM_PERIOD it also
    // matches a leading dot. The copies supply the terminating null that fnmatch needs.
    if (::fnmatch(std::string(pat[i]).c_str(), std::string(elems[i]).c_str(), 0) != 0) return false;
  }
  return pat.size() >= elems.size();
}

LocalDecision deniedByFileRule(const std::string& rule, std::string_view why = {}) {
  const std::string name = permission::ParseToolSpec(rule).first;
  std::string text = "Permission denied by " + name + " rule: " + rule;
  if (!why.empty()) text += " (" + std::string(why) + ")";
  return DenyLocally(std::move(text));
}

constexpr std::string_view kDecidedWhenRun = "a path word of the command is decided by the shell when it runs";
constexpr std::string_view kGlobMayReach = "a glob of the command may name the denied path";

}  // namespace

// Collects what the parse needs to judge programs: where names are looked up, which directories
// can be written to and when the process started. Variables come from the session's environment
// first and from the process's for names it lacks.
bash::ProgramScope Permissions::bashProgramScope() const {
  bash::ProgramScope scope;
  const std::optional<env::Map> environment = session().environmentSnapshot();
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (environment) {
      if (auto it = environment->find(name); it != environment->end()) return it->second;
    }
    return platform::Getenv(name);
  };
  scope.WorkingDirectory = platform::Clean(session().CurrentWorkingDirectory());
  auto writable = [&](const std::string& dir) {
    // Blank and relative entries are dropped; a relative one would depend on a directory not known
    // here.
    if (!platform::IsBlank(dir) && platform::IsAbs(dir)) scope.WritableRoots.push_back(platform::Clean(dir));
  };
  writable(scope.WorkingDirectory);
  writable(session().permissionDirectory());
  writable(session().DefaultDirectory());
  for (const auto& dir : permissionRulesSnapshot().AdditionalDirectories) writable(config::ExpandHome(dir));
  for (const auto& dir : bash::TemporaryRoots()) writable(dir);
  if (auto tmp = value("TMPDIR")) writable(*tmp);
  scope.SessionRoots.push_back(config::Resolve(deps_.ConfigDir));
  scope.SearchPath = value("PATH").value_or("/usr/bin:/bin");
  scope.ChangedSinceNs = bash::ProcessStartNs();
  return scope;
}

// Goes from the cheapest evidence to the dearest: paths named outright, words decided at run time,
// globs, whole trees, and at last the links on disk. The first hit denies. Undecided means no Read
// rule objects, not that the command is allowed.
LocalDecision Permissions::bashReadDenial(const bash::ParsedCommand& command, const RuleList& deny) const {
  const RuleList readRules = fileRulesOf(deny, {"Read"});
  if (readRules.empty()) return Undecided();
  // Rules are anchored at the rule directory, while the command's own paths are read from the
  // current working directory. The two may differ, so they must not be swapped.
  const std::string cwd = platform::Clean(session().ruleDirectory());
  const ShellReadPaths reads =
      deps_.ShellSafety->CommandReadPaths(command, platform::Clean(session().CurrentWorkingDirectory()));
  auto denied = [](const std::string& rule) { return deniedByFileRule(rule); };
  for (const auto& rule : readRules) {
    const std::string content = permission::ParseToolSpec(rule).second;
    for (const auto& path : reads.Files) {
      if (fileDenyRuleMatches(content, path)) return denied(rule);
    }
  }
  // A word the shell decides may name the denied tree as well as any other.
  if (reads.Dynamic) return deniedByFileRule(readRules.front(), kDecidedWhenRun);
  for (const auto& rule : readRules) {
    // Asking for the paths of one rule at a time lets the message name the rule that denied.
    for (const auto& d : deniedRulePaths({rule}, cwd)) {
      for (const auto& pattern : reads.Patterns) {
        if (patternMayReach(pattern, d)) return deniedByFileRule(rule, kGlobMayReach);
      }
    }
  }
  // A tree read whole reads the denied paths below it.
  for (const auto& tree : reads.Trees) {
    const std::string real = resolveThroughLinks(tree);
    for (const auto& rule : readRules) {
      for (const auto& d : deniedRulePaths({rule}, cwd)) {
        // Compares the paths both as written and with links resolved, since either the tree or the
        // denied path may be reached through a link.
        if (filesystem::WithinDirectory(d, tree) || filesystem::WithinDirectory(resolveThroughLinks(d), real)) {
          return denied(rule);
        }
      }
    }
  }
  // Links below a tree read whole: a symbolic one that leads out of the
  // tree is a path of its own, a hard one the denied file under another
  // name. A tree too large to walk may hold a link nobody can see here; the
  // read goes on as the sandbox and the rules above allow.
  std::vector<std::string> linked = reads.Files;
  for (const auto& tree : reads.Trees) {
    const std::string real = resolveThroughLinks(tree);
    std::vector<std::string> symbolic;
    // Hard-linked files join the paths named in the command and are judged below. The result is
    // not used: after a walk cut short, the links already found still count.
    linksBelow(real, linked, symbolic);
    for (const auto& link : symbolic) {
      // A link that stays inside the tree leads to something the tree checks above already cover.
      if (filesystem::WithinDirectory(resolveThroughLinks(link), real)) continue;
      for (const auto& rule : readRules) {
        if (fileDenyRuleMatches(permission::ParseToolSpec(rule).second, link)) return denied(rule);
      }
    }
  }
  // Here the rules are taken together, because the message for a linked file names no rule.
  const std::vector<std::string> identities = deniedRulePaths(readRules, cwd);
  if (identities.empty()) return Undecided();
  for (const auto& path : linked) {
    switch (linkedToDeniedFile(path, identities)) {
      case LinkedIdentity::denied: return DenyLocally(std::string(kFilePatternDenied));
      // When the identity of a file cannot be settled the read is denied, as for a file known to
      // be the denied one.
      case LinkedIdentity::unknown: return DenyLocally(std::string(kLinkedFileUnknown));
      case LinkedIdentity::distinct: break;
    }
  }
  return Undecided();
}

// Works like bashReadDenial for the paths a command writes, but starts with the session's own
// protected files. That part has to stay ahead of the early return for missing Edit and Write
// rules, or it would depend on them.
LocalDecision Permissions::bashWriteDenial(const bash::ParsedCommand& command, const RuleList& deny) const {
  const ShellWritePaths writes =
      deps_.ShellSafety->CommandWritePaths(command, platform::Clean(session().CurrentWorkingDirectory()));
  // The session's settings and transcripts, whatever the rules and the mode.
  const SessionProtectedPaths protectedPaths = sessionProtectedPaths();
  for (const auto& path : writes.Files) {
    if (auto d = protectedPathDenial(protectedPaths, path); d.Handled) return d;
  }
  for (const auto& pattern : writes.Patterns) {
    for (const auto* list : {&protectedPaths.Files, &protectedPaths.Holders}) {
      for (const auto& f : *list) {
        if (patternMayReach(pattern, f) && pathElements(pattern).size() == pathElements(f).size()) {
          return DenyLocally(std::string(kProtectedSessionPath) + f);
        }
      }
    }
  }
  // Both kinds of rule guard against every write, since a shell command does not tell an edit from
  // a new file.
  const RuleList editRules = fileRulesOf(deny, {"Edit", "Write"});
  if (editRules.empty()) return Undecided();
  for (const auto& rule : editRules) {
    const std::string content = permission::ParseToolSpec(rule).second;
    for (const auto& path : writes.Files) {
      if (fileDenyRuleMatches(content, path)) return deniedByFileRule(rule);
    }
  }
  if (writes.Dynamic) return deniedByFileRule(editRules.front(), kDecidedWhenRun);
  const std::string cwd = platform::Clean(session().ruleDirectory());
  for (const auto& rule : editRules) {
    for (const auto& d : deniedRulePaths({rule}, cwd)) {
      for (const auto& pattern : writes.Patterns) {
        if (patternMayReach(pattern, d)) return deniedByFileRule(rule, kGlobMayReach);
      }
      // A tree written whole writes the denied paths below it.
      for (const auto& tree : writes.Trees) {
        // The resolved comparison finds a denied path that lies below the tree under another name,
        // as in the read check.
        if (filesystem::WithinDirectory(d, tree) ||
            filesystem::WithinDirectory(resolveThroughLinks(d), resolveThroughLinks(tree))) {
          return deniedByFileRule(rule);
        }
      }
    }
  }
  // A second name of a denied file writes the file.
  const std::vector<std::string> identities = deniedRulePaths(editRules, cwd);
  if (identities.empty()) return Undecided();
  for (const auto& path : writes.Files) {
    switch (linkedToDeniedFile(path, identities)) {
      case LinkedIdentity::denied: return DenyLocally(std::string(kFilePatternDenied));
      case LinkedIdentity::unknown: return DenyLocally(std::string(kLinkedFileUnknown));
      case LinkedIdentity::distinct: break;
    }
  }
  return Undecided();
}

// The path denials run before bashDecision, because its sandbox and rule allowances do not look at
// the Read, Edit and Write rules.
LocalDecision Permissions::localBashPermissionDecision(const tool::Request& request,
                                                       const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  // Every judgement of the check reads one parse: the one made when the
  // call arrived, judged from the session's scope, or one made here.
  auto command = commandOf(request.Input);
  if (!command) return Undecided();
  // Must outlive the validator, which refers to it, and the bashDecision call, which receives its
  // address. Both end with this function.
  const bash::ParsedCommand parsed = session().shells().arrivedParses().parse(*command, bashProgramScope());
  if (auto d = bashReadDenial(parsed, lists.Deny); d.Handled) return d;
  if (auto d = bashWriteDenial(parsed, lists.Deny); d.Handled) return d;
  ShellValidator validator = [this, &parsed](std::string_view command, std::string_view mode) {
    // The parse is reused only for the very same text; any other command is parsed anew, so a
    // check cannot run on the wrong one.
    if (command == parsed.Text()) return validateBashLocalAutoAllow(parsed, mode);
    return validateBashLocalAutoAllow(bash::ParsedCommand(command, bashProgramScope()), mode);
  };
  // Trimmed here because bashDecision compares most modes exactly: " auto" would otherwise miss
  // both the sandbox allowance and the launcher filter.
  return bashDecision(*deps_.ShellSafety, request.Input, platform::TrimSpace(context.Mode),
                      session().CurrentWorkingDirectory(), session().shells().bashSandboxOptions(), validator,
                      lists.Deny, lists.Allow, lists.Command, &parsed);
}

LocalDecision Permissions::localPowerShellPermissionDecision(const tool::Request& request,
                                                             const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  ShellValidator validator = [this](std::string_view command, std::string_view mode) {
    return validatePowerShellLocalAutoAllow(command, mode);
  };
  // The mode is trimmed for the same reason as in the Bash path: the "auto" test in
  // powerShellDecision is exact.
  return powerShellDecision(*deps_.ShellSafety, request.Input, platform::TrimSpace(context.Mode), lists.Deny,
                            lists.Allow, lists.Command, validator);
}

}  // namespace quarn::executor
