/*
 * Decides whether a shell command runs confined and builds the execution the caller starts. One
 * decision function merges the configuration, environment variables and the call's input; the
 * permission check and the run's preparation both go through it, so they apply the same rules. The
 * permission check loads the configuration and hands it on, and the preparation that follows takes
 * it over. Because the outcome can still differ by then, the preparation refuses a call that was
 * approved only for the sandbox. The remaining helpers match exclusion rules, build the child's
 * environment and label violations.
 */
#include "tool/builtin/bash/sandboxexec/decision.h"

#include <sys/stat.h>

#include <set>

#include <fmt/core.h>

#include "environment/filesystem/filesystem.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/rule_helpers.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/execution_plan.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/sandboxexec/platform.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::sandboxexec {

namespace {

constexpr std::string_view kFailIfUnavailableEnv = "QUARN_BASH_FAIL_IF_UNAVAILABLE";
constexpr std::string_view kAllowUnsandboxedEnv = "QUARN_BASH_ALLOW_UNSANDBOXED";
constexpr std::string_view kExcludedCommandsEnv = "QUARN_BASH_SANDBOX_EXCLUDED_COMMANDS";
constexpr std::string_view kExcludedSubstringsEnv = "QUARN_BASH_SANDBOX_EXCLUDED_SUBSTRINGS";

// Step 2 of the decision: the variables that switch the sandbox on, make it
// fail closed or let the input's opt-out take effect.
void applySandboxVariables(RuntimeConfig* config, const Options& options) {
  // The variables work in one direction: one that is not truthy leaves the configured value as it
  // is, so none of them can switch a setting off.
  if (Truthy(options, kSandboxEnv)) config->Enabled = true;
  if (Truthy(options, kFailIfUnavailableEnv)) config->FailIfUnavailable = true;
  if (Truthy(options, kAllowUnsandboxedEnv)) config->AllowUnsandboxedCommands = true;
}

std::optional<std::string> commandOf(const jsonvalue::Object& input) { return tool::StringInput(input, "command"); }

}  // namespace

// The order of the tests is the policy. UseSandbox starts false, so an early return means running
// outside unless the caller refuses on Required or on the reason. Required and AutoAllow are set
// before the first return, so that later exits carry them too.
SandboxDecision sandboxDecisionFor(const jsonvalue::Object& input, std::string_view workingDirectory,
                                   const Options& options, ConfigLoad load,
                                   const bash::ParsedCommand* parsed) {
  SandboxDecision d;
  switch (load) {
    case ConfigLoad::Fresh: d.Config = LoadRuntimeConfig(workingDirectory, options); break;
    case ConfigLoad::HandOn: d.Config = LoadRuntimeConfigToHandOn(workingDirectory, options); break;
    case ConfigLoad::TakeHandedOn: d.Config = TakeHandedOnRuntimeConfig(workingDirectory, options); break;
    case ConfigLoad::FreshWhenOn:
      // When no configuration comes back, a default one stands in, and the variables below are
      // still applied to it.
      d.Config = LoadRuntimeConfigWhenOn(workingDirectory, options).value_or(RuntimeConfig{});
      break;
  }
  // Must come before Enabled is read, since a variable alone can switch the sandbox on.
  applySandboxVariables(&d.Config, options);
  if (d.Config.Enabled) d.Config.Network.AllowedDomainsConfigured = true;
  // Rules from the variable are added to the configured ones and do not replace them.
  for (auto& rule : SplitList(Env(options, kExcludedCommandsEnv))) d.Config.ExcludedCommands.push_back(rule);
  d.Required = Truthy(options, kSandboxEnv) || d.Config.FailIfUnavailable;
  d.AutoAllow = d.Config.AutoAllowBashIfSandboxed;
  if (!d.Config.Enabled) return d;
  if (options.ForceUnsandboxed) {
    // Forcing a run outside also drops the requirement, which would otherwise contradict it.
    d.Required = false;
    return d;
  }
  if (!PlatformAllowedWithOptions(options, d.Config)) {
    d.UnavailableReason = std::string(kPlatformNotEnabled);
    return d;
  }
  // The input's opt-out counts only when the settings allow unsandboxed commands; otherwise it is
  // ignored and the tests go on.
  if (auto off = tool::OptionalBoolInput(input, "dangerouslyDisableSandbox");
      off && *off && d.Config.AllowUnsandboxedCommands) {
    return d;
  }
  auto command = commandOf(input);
  if (!command || platform::IsBlank(*command)) return d;
  const std::optional<env::Map>& environment = options.Environment;
  // A parse made earlier is used only if its text equals the input's command. Otherwise the split
  // could belong to another command, so the input's own text is parsed instead.
  const bool excluded =
      parsed != nullptr && parsed->Text() == *command
          ? containsSandboxExcludedCommandWithEnvironment(*parsed, d.Config.ExcludedCommands, environment)
          : containsSandboxExcludedCommandWithEnvironment(*command, d.Config.ExcludedCommands, environment);
  // Tested before availability, so an excluded command runs outside without reporting that the
  // sandbox is missing.
  if (excluded) return d;
  if (std::string reason = UnavailableReasonWithEnvironment(environment, d.Config); !reason.empty()) {
    d.UnavailableReason = std::move(reason);
    // With Required set, the decision still says sandbox and the preparation then fails with the
    // reason. Without it, the command runs outside and the reason is passed along.
    d.UseSandbox = d.Required;
    return d;
  }
  d.UseSandbox = true;
  return d;
}

bool containsSandboxExcludedCommandWithEnvironment(std::string_view command, const std::vector<std::string>& rules,
                                                   const std::optional<env::Map>& environment) {
  return containsSandboxExcludedCommandWithEnvironment(bash::ParsedCommand(command), rules, environment);
}

bool containsSandboxExcludedCommandWithEnvironment(const bash::ParsedCommand& parsed,
                                                   const std::vector<std::string>& rules,
                                                   const std::optional<env::Map>& environment) {
  const std::string& command = parsed.Text();
  // Substrings are looked for in the whole command text, while the rules below are matched segment
  // by segment. An empty entry is skipped because find would locate it at position 0 of any
  // command.
  for (const auto& s : SplitList(EnvironmentValue(environment, kExcludedSubstringsEnv))) {
    if (!s.empty() && command.find(s) != std::string_view::npos) return true;
  }
  std::vector<std::string> effective = rules;
  // The variable is a fallback for callers that pass no rules; passed rules hide it.
  if (effective.empty()) effective = SplitList(EnvironmentValue(environment, kExcludedCommandsEnv));
  if (effective.empty()) return false;
  // One matching candidate of one segment is enough to exclude the whole command.
  for (const auto& segment : parsed.Segments()) {
    for (const auto& candidate : sandboxExclusionCandidates(segment)) {
      for (const auto& rule : effective) {
        if (sandboxExcludedRuleMatches(candidate, rule)) return true;
      }
    }
  }
  return false;
}

std::vector<std::string> sandboxExclusionCandidates(std::string_view segment) {
  std::vector<std::string> out;
  std::string first = platform::TrimSpace(segment);
  if (first.empty()) return out;
  std::set<std::string, std::less<>> seen{first};
  out.push_back(std::move(first));
  // The list grows while it is walked, so variables and wrappers nested in any order are peeled in
  // turn. It ends because a spelling already in the set is not added again. The current entry is
  // copied since push_back may move the vector's storage and leave a reference dangling.
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string current = out[i];
    for (std::string next : {platform::TrimSpace(stripSandboxExcludedEnvVars(current)),
                             platform::TrimSpace(bash::stripSafeWrappers(current))}) {
      if (!next.empty() && seen.insert(next).second) out.push_back(std::move(next));
    }
  }
  return out;
}

std::string stripSandboxExcludedEnvVars(std::string_view text) {
  // Assignments to these names can change which program or library is loaded, so they stay part of
  // the text. "A=1 PATH=/x make" becomes "PATH=/x make", which an exact rule "make" does not
  // match. PATH must be the full name, while the other two are prefixes.
  static const platform::Regex kept = platform::Regex::MustCompile("^(?:LD_|DYLD_|PATH$)");
  std::string t = platform::TrimSpace(text);
  for (;;) {
    const size_t n = bash::leadingEnvAssignmentPrefixLength(t);
    if (n == 0) return t;
    std::string assignment = platform::TrimSpace(std::string_view(t).substr(0, n));
    std::string name = assignment.substr(0, assignment.find('='));
    // An appending assignment such as "PATH+=/x" leaves "PATH+" before the equals sign; without
    // this step it would slip past the pattern.
    if (name.ends_with('+')) name.pop_back();
    if (kept.Match(name)) return t;
    t = platform::TrimSpace(std::string_view(t).substr(n));
  }
}

bool sandboxExcludedRuleMatches(std::string_view rawCandidate, std::string_view rawRule) {
  const std::string candidate = platform::TrimSpace(rawCandidate);
  const std::string rule = platform::TrimSpace(rawRule);
  if (candidate.empty() || rule.empty()) return false;
  if (rule.ends_with(":*")) {
    // The added space makes the prefix end at a word: with prefix "npm", both "npm" and "npm test"
    // match but "npmx" does not. An empty prefix falls through to the wildcard test, as the rule
    // still contains a star.
    if (std::string prefix = bash::permissionRuleExtractPrefix(rule); !prefix.empty()) {
      return candidate == prefix || candidate.starts_with(prefix + " ");
    }
  }
  if (rule.find('*') != std::string::npos) return bash::wildcardMatch(rule, candidate);
  return candidate == rule;
}

std::vector<std::string> sandboxEnvironmentWithBase(std::span<const std::string> base, const Options& options) {
  std::vector<std::string> out(base.begin(), base.end());
  // Gives the reference below something to bind to when no environment was set; it has to outlive
  // the filter call at the end.
  const env::Map none;
  const env::Map& overrides = options.Environment ? *options.Environment : none;
  for (const auto& [k, v] : overrides) {
    if (!platform::IsBlank(k)) out = shellenv::WithEnvVar(out, k, v);
  }
  // Filtering comes last so that it sees the overrides merged in as well as the base entries.
  return env::FilterSubprocessEnvironmentWithOverrides(out, overrides);
}

Options LabelledForRequest(Options options, const tool::Request& request, std::string_view fallbackName) {
  std::string name = platform::TrimSpace(request.Name);
  options.ViolationToolName = name.empty() ? std::string(fallbackName) : std::move(name);
  options.ViolationToolUseID = request.ToolUseID;
  return options;
}

std::pair<std::string, std::string> sandboxViolationIdentity(const Options& options) {
  std::string name = platform::TrimSpace(options.ViolationToolName);
  // The ID is returned unchanged even when the name falls back to "Bash", so a violation can still
  // be tied to its call.
  if (name.empty() && platform::IsBlank(options.ViolationToolUseID)) return {"Bash", ""};
  return {name.empty() ? std::string("Bash") : name, options.ViolationToolUseID};
}

platform::Result<ShellExecution> PrepareCommandExecutionWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view,
    std::string_view workingDirectory, const jsonvalue::Object& input,
    std::span<const std::string> baseEnvironment, const Options& options,
    const bash::ParsedCommand* parsed) {
  if (platform::IsBlank(executable)) return platform::Fail("sandbox command executable is empty");
  std::vector<std::string> cmdArgs(args.begin(), args.end());
  std::vector<std::string> env = sandboxEnvironmentWithBase(baseEnvironment, options);
  SandboxDecision d = sandboxDecisionFor(input, workingDirectory, options, ConfigLoad::TakeHandedOn, parsed);
  // Stands ahead of the returns that hand out the plain execution. A decision against the sandbox
  // and a sandbox that cannot be used both refuse the call, whether or not Required is set.
  if (tool::ReadCallContext(input).RequireSandbox && (!d.UseSandbox || !d.UnavailableReason.empty())) {
    return platform::Fail(std::string(kSandboxApprovedOnlyInside));
  }
  ShellExecution plain;
  plain.Shell = std::string(executable);
  plain.Args = cmdArgs;
  plain.Env = env;
  if (!d.UnavailableReason.empty()) {
    if (d.Required) return platform::Fail("Bash sandbox requested but " + d.UnavailableReason);
    plain.SandboxUnavailableReason = d.UnavailableReason;
    return plain;
  }
  if (!d.UseSandbox) return plain;

  auto [name, id] = sandboxViolationIdentity(options);
  // Set before the request is built, because the request takes its own copy of the configuration.
  d.Config.ViolationToolName = name;
  d.Config.ViolationToolUseID = id;
  ExecutionRequest request{std::string(workingDirectory), d.Config, options, d.Required};
  auto plan = PrepareExecution(std::string(executable), cmdArgs, env, request);
  if (!plan) return std::unexpected(plan.error());
  plan->Sandboxed = true;
  // The refusals live inside the configuration that the next line overwrites, so they are moved
  // out first and put back afterwards. The warnings are likewise copied in after the overwrite, or
  // they would be lost.
  SandboxNetworkRefusals refusals = std::move(plan->SandboxConfig.NetworkRefusals);
  plan->SandboxConfig = d.Config;
  plan->SandboxConfig.NetworkRefusals = std::move(refusals);
  plan->ViolationToolName = name;
  plan->ViolationToolUseID = id;
  plan->SandboxConfig.SandboxWarnings = plan->SandboxWarnings;
  return plan;
}

std::optional<std::string> canonicalAbsoluteDirectory(std::string_view path) {
  auto canonical = shellenv::CanonicalAbsolutePath(path);
  if (!canonical) return std::nullopt;
  if (!filesystem::IsDirectory(*canonical)) return std::nullopt;
  return canonical;
}

bool gitAutoAllowWorkingDirectoryMatches(std::string_view workingDirectory, const Options& options) {
  auto a = canonicalAbsoluteDirectory(workingDirectory);
  auto b = canonicalAbsoluteDirectory(platform::IsBlank(options.OriginalWorkingDirectory)
                                          ? std::string_view()
                                          : std::string_view(options.OriginalWorkingDirectory));
  // Both paths must resolve to existing directories; two that fail to resolve do not count as
  // equal, and a blank original directory is passed on as an empty path.
  return a && b && shellenv::CanonicalPathsEqual(*a, *b);
}

bool AutoAllowBashIfSandboxed(const jsonvalue::Object& input, std::string_view workingDirectory,
                              const Options& options, const bash::ParsedCommand* parsed) {
  const SandboxDecision d = sandboxDecisionFor(input, workingDirectory, options, ConfigLoad::HandOn, parsed);
  // The setting alone is not enough: the prompt is skipped only for a command the decision would
  // confine, so excluded and opted-out commands still go through it.
  if (!d.UseSandbox || !d.AutoAllow) return false;
  auto command = commandOf(input);
  if (!command || platform::IsBlank(*command)) return false;
  const bool git = parsed != nullptr && parsed->Text() == *command ? bash::commandHasNormalizedGit(*parsed)
                                                                   : bash::commandHasNormalizedGit(*command);
  return !git || gitAutoAllowWorkingDirectoryMatches(workingDirectory, options);
}

std::array<bool, 4> SandboxPolicyForPlatform(std::string_view platformName, std::string_view workingDirectory,
                                             const Options& options) {
  // Loads and applies the variables as the decision does, but looks at the named platform and at
  // no particular command. Callers read the four answers by position, so their order is part of
  // the contract.
  RuntimeConfig c = LoadRuntimeConfig(workingDirectory, options);
  applySandboxVariables(&c, options);
  return {c.Enabled, PlatformAllowedFor(c.EnabledPlatforms, c.EnabledPlatformsConfigured, platformName),
          c.AllowUnsandboxedCommands, c.FailIfUnavailable};
}

}  // namespace quarn::sandboxexec
