// Skills as slash commands, the skill listing, and the services the skill
// module asks of the session: its hooks, model aliases and the shell
// commands a skill embeds, each under the session's permission rules.

#include <set>

#include "platform/text/text.h"
#include "skill/names.h"
#include "tool/builtin/powershell/definition.h"
#include "tool/executor/internal.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/command_hooks.h"
#include "tool/executor/runtime.h"
#include "tool/executor/skills.h"

namespace quarn::executor {

namespace {

// Every shell command a skill embeds carries this one id, in the tool request and in the
// permission request alike, so the id does not tell two such commands apart.
constexpr std::string_view kSkillShellToolUseID = "skill-shell";
constexpr std::string_view kPowerShellUnavailable =
    "PowerShell is unavailable or disabled for this runtime; enable the PowerShell tool before using "
    "shell: powershell in a skill.";
constexpr std::string_view kForkedNeedsLocal = "forked Skill requires local Slash execution";
constexpr std::string_view kSkillFailed = "Skill execution failed";

// Content stays empty here, because discovery gives the skill and not its rendered text;
// ResolveSlashSkill fills it in after a run. The text fields are trimmed, while the tool names are
// copied as they are.
SlashSkill slashSkillFromLocal(const skill::LocalSkill& s) {
  SlashSkill out;
  out.AllowedTools = s.AllowedTools;
  out.ArgumentHint = platform::TrimSpace(s.ArgumentHint);
  out.Context = platform::TrimSpace(s.Context);
  out.Description = platform::TrimSpace(s.Description);
  out.Effort = platform::TrimSpace(s.Effort);
  out.LoadedFrom = platform::TrimSpace(s.LoadedFrom);
  out.Model = platform::TrimSpace(s.Model);
  out.Name = platform::TrimSpace(s.Name);
  out.Path = platform::TrimSpace(s.Path);
  out.Source = platform::TrimSpace(s.Source);
  out.UserInvocable = s.UserInvocable;
  return out;
}

// A value that is not a string gives an empty string, so callers cannot tell it from a blank one
// and treat both as absent.
std::string trimmedString(const jsonvalue::Object& o, std::string_view key) {
  const auto& v = o.Get(key);
  return v.IsString() ? platform::TrimSpace(v.AsString()) : std::string();
}

// A refusal travels as a successful result with PermissionDenied set. The error side of
// runSkillCommand is kept for a permission handler or a tool run that itself failed.
skill::ShellCommandResult denied(std::string message) {
  skill::ShellCommandResult o;
  o.PermissionDenied = true;
  o.PermissionMessage = std::move(message);
  return o;
}

bool allows(const permission::Decision& d) { return d.Behavior == permission::kBehaviorAllow; }

}  // namespace

std::string permissionMessage(std::string_view message) {
  std::string trimmed = platform::TrimSpace(message);
  return trimmed.empty() ? std::string(kPermissionDenied) : trimmed;
}

std::string slashSkillResultText(const tool::Result& result) {
  // The first non-blank field wins, "result" before "content"; the content blocks are read only
  // when both are blank.
  for (std::string_view key : {"result", "content"}) {
    std::string text = trimmedString(result.StructuredOutput, key);
    if (!text.empty()) return text;
  }
  std::string out;
  for (const auto& block : result.Content) {
    std::string text = platform::TrimSpace(block.Text);
    if (text.empty()) continue;
    // The separator goes in only once there is text before it, so blocks "a", " " and "b" give "a"
    // and "b" with a single empty line between them and none at either end.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

Skills::Skills(SkillConfig config, Dependencies deps) : config_(std::move(config)), d_(std::move(deps)) {}

bool Skills::skillsDisabled() const { return platform::TrimSpace(config_.Options.Mode) == "none"; }

// Only these two modes count as explicit; a blank mode or any other value does not.
bool Skills::skillToolsExplicitlyEnabled() const {
  std::string mode = platform::TrimSpace(config_.Options.Mode);
  return mode == "all" || mode == "only";
}

// An empty list can mean a mode other than "only", or "only" with no names given, so a caller that
// needs the difference must look at the mode too.
std::vector<std::string> Skills::allowedSkillNameList() const {
  if (platform::TrimSpace(config_.Options.Mode) != "only") return {};
  return config_.Options.Names;
}

std::vector<SlashSkill> Skills::SlashSkills() {
  std::vector<SlashSkill> out;
  std::set<std::string> seen;
  for (const auto& s : d_.discovery->ExplicitSkills(skillDiscoverConfig())) {
    std::string name = platform::TrimSpace(s.Name);
    // Names are compared without regard to case and the first one discovered wins: "Review"
    // followed by "review" lists only "Review". Blank names are dropped before they reach the set.
    if (name.empty() || !seen.insert(platform::ToLower(name)).second) continue;
    out.push_back(slashSkillFromLocal(s));
  }
  return out;
}

std::tuple<SlashSkillRun, bool, platform::Result<void>> Skills::RunSlashSkill(const platform::Context& ctx,
                                                                              std::string_view name,
                                                                              std::string_view args,
                                                                              std::string_view sessionID) {
  Runtime& rt = *d_.runtime;
  auto resolved = d_.discovery->ResolveExplicitInvocation(name, skillDiscoverConfig());
  // An unknown name is not a failure: the flag is false and the result is success, which lets the
  // caller treat the text as something other than a skill.
  if (!resolved) return {SlashSkillRun{}, false, {}};
  SlashSkillRun run;
  run.Skill = slashSkillFromLocal(resolved->Skill);
  // The skill exists but users may not invoke it, so it is returned without being run and without
  // an error. Callers must check UserInvocable before they read the empty Content and Status as a
  // run's outcome.
  if (!run.Skill.UserInvocable) return {std::move(run), true, {}};

  skilltool::ResolvedRun request;
  request.Environment = rt.skillEnvironment();
  if (std::string id = platform::TrimSpace(sessionID); !id.empty()) {
    // The id is captured by value because the callback may be called after the caller's string
    // view is gone. With a blank session id the environment keeps its own callback.
    request.Environment.SessionID = [id] { return id; };
  }
  // Uses the name discovery resolved, not the one the user typed.
  request.Request.Input = jsonvalue::Object{{"args", platform::TrimSpace(args)}, {"skill", resolved->Name}};
  request.Resolved = *resolved;
  auto ran = d_.tools->RunResolvedSkill(ctx, rt.CurrentWorkingDirectory(), skilltool::kUserSlashSource, request);
  // Done before the failure check, so a failed run also reports the resolved model.
  run.Skill.Model = rt.resolveModelAlias(run.Skill.Model);
  if (!ran) return {std::move(run), true, std::unexpected(ran.error())};
  run.Content = trimmedString(ran->StructuredOutput, "content");
  run.Status = trimmedString(ran->StructuredOutput, "status");
  run.Text = slashSkillResultText(*ran);
  if (ran->IsError) {
    // The text is taken out first because run is moved into the returned tuple.
    std::string text = run.Text.empty() ? std::string(kSkillFailed) : run.Text;
    return {std::move(run), true, std::unexpected(platform::Error(text))};
  }
  return {std::move(run), true, {}};
}

std::tuple<SlashSkill, bool, platform::Result<void>> Skills::ResolveSlashSkill(const platform::Context& ctx,
                                                                               std::string_view name,
                                                                               std::string_view args,
                                                                               std::string_view sessionID) {
  // Resolving is done by a full run, so the skill's text comes back rendered with its arguments. A
  // missing skill, one users may not invoke and a failed run pass through with the flag and error
  // RunSlashSkill gave them.
  auto [run, found, ok] = RunSlashSkill(ctx, name, args, sessionID);
  if (ok && found && run.Skill.UserInvocable) {
    if (run.Status == "inline") {
      SlashSkill s = std::move(run.Skill);
      s.Content = std::move(run.Content);
      return {std::move(s), true, {}};
    }
    // Reached for any status but "inline", a blank one included. The skill is reported as found,
    // but the record returned is empty.
    return {SlashSkill{}, true, std::unexpected(platform::Error(std::string(kForkedNeedsLocal)))};
  }
  return {std::move(run.Skill), found, std::move(ok)};
}

std::vector<skill::ListingEntry> Skills::SkillListingEntries() {
  return d_.discovery->ListingEntries(skillDiscoverConfig());
}

void Skills::recordFileSkillPath(std::string_view path) {
  d_.discovery->RecordFilePath(path, skillDiscoverConfig());
}

void Skills::registerSkillHooks(const platform::Context&, const skilltool::Invocation& invocation) {
  auto matchers = skill::HookMatchers(invocation.Resolved);
  if (matchers.empty()) return;
  hooks::CommandMatcherMap added;
  for (auto& [event, list] : matchers) {
    // Matchers for one event are appended in the order they come, and the whole map is handed over
    // in a single call below.
    auto& slot = added[event];
    for (auto& m : list) {
      slot.push_back(hooks::CommandMatcher{std::move(m.Matcher), std::move(m.Hooks), std::move(m.SourceName),
                                           std::move(m.SourceRoot)});
    }
  }
  d_.commandHooks->addSessionCommandHooks(std::move(added));
}

// Picks the shell, settles permission, then runs the command through the matching tool. No path
// reaches the tool unless the final decision is to allow.
platform::Result<skill::ShellCommandResult> Skills::runSkillCommand(const platform::Context& ctx,
                                                                    const std::vector<std::string>& allowedTools,
                                                                    const std::string& command,
                                                                    const std::string& shellName,
                                                                    const std::string&) {
  Runtime& rt = *d_.runtime;
  std::string shell = platform::TrimSpace(shellName);
  if (shell.empty()) shell = rt.DefaultShell();
  std::string toolName = "Bash";
  if (powershell::IsShellName(shell)) {
    // Checked ahead of the permission steps, so nobody is asked to approve a command that could
    // not run.
    if (!rt.shells().runner().dependencies().powerShellToolEnabled) return denied(std::string(kPowerShellUnavailable));
    toolName = "PowerShell";
  }

  tool::Request request;
  request.Name = toolName;
  request.ToolUseID = std::string(kSkillShellToolUseID);
  request.Input = jsonvalue::Object{{"command", command}};
  tool::Definition definition;
  definition.Name = toolName;
  definition.RequiresPermission = true;
  PermissionContext context;
  context.AllowedTools = allowedTools;
  context.Mode = rt.permissions().permissionRulesSnapshot().Mode;

  LocalDecision local = rt.permissions().localPermissionDecision(definition, request, context);
  const bool askRule = rt.permissions().matchesAskRule(definition, request, context);
  permission::Decision decision = local.Decision;
  // True when a rule settled the matter or, below, when the handler was consulted. It goes to the
  // shell's environment and does not by itself permit the run; the decision does that.
  bool approved = local.Handled && local.ByRule;
  // The handler is asked when the local steps reach no decision, or when they allow but an ask
  // rule also matches. A local allow without an ask rule skips it, and a local refusal skips it
  // too and is returned as denied below.
  if (!local.Handled || (allows(local.Decision) && askRule)) {
    approved = true;
    permission::Handler handler = rt.permissions().handlerForMode(context.Mode);
    if (!handler) return denied(std::string(kPermissionDenied));
    permission::Request ask;
    ask.RequiresHuman = askRule;
    ask.ToolName = toolName;
    ask.Input = jsonvalue::CloneMap(request.Input);
    ask.ToolUseID = std::string(kSkillShellToolUseID);
    auto answer = handler(ctx, ask);
    // A handler that fails gives an error, which is distinct from a handler that answers no.
    if (!answer) return std::unexpected(answer.error());
    decision = std::move(*answer);
  }
  if (!allows(decision)) return denied(permissionMessage(decision.Message));
  // The answer may replace the input, and then the replacement is what runs, not the command the
  // skill wrote. An empty replacement leaves the input alone.
  if (!decision.UpdatedInput.empty()) request.Input = jsonvalue::CloneMap(decision.UpdatedInput);

  const std::string cwd = rt.CurrentWorkingDirectory();
  platform::Result<tool::Result> ran =
      toolName == "PowerShell"
          ? d_.tools->RunPowerShell(ctx, cwd, rt.BashTimeout(), request, {rt.shells().runner().powerShellEnv(approved)})
          : d_.tools->BashRun(ctx, cwd, rt.BashTimeout(), request, {rt.shells().runner().bashEnv(approved)});
  if (!ran) return std::unexpected(ran.error());
  skill::ShellCommandResult outcome;
  outcome.IsError = ran->IsError;
  const auto& out = ran->StructuredOutput;
  outcome.Interrupted = out.Get("interrupted").AsBool();
  // Output is copied untrimmed, unlike the text fields of a slash skill, and a stream that is not
  // a string stays empty.
  if (out.Get("stderr").IsString()) outcome.Stderr = std::string(out.Get("stderr").AsString());
  if (out.Get("stdout").IsString()) outcome.Stdout = std::string(out.Get("stdout").AsString());
  return outcome;
}

}  // namespace quarn::executor
