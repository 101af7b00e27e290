// What the PowerShell handlers consult before a command runs: the sandbox
// options a call passes on, the constrained-language statement, the
// explicit background start and the rules of the two hand-offs.

#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/run_shared.h"
#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

constexpr auto kDefaultAssistantBudget = std::chrono::seconds(15);

bool optionsEmpty(const sandboxexec::Options& o) {
  return o.AdditionalDirectories.empty() && o.AllowedSettingSources.empty() && o.ConfigDir.empty() &&
         (!o.Environment || o.Environment->empty()) && o.Settings.empty() && !o.Sandbox &&
         o.PolicySettings.IsNull() && !o.NetworkAsk && !o.ViolationHandler &&
         platform::IsBlank(o.ViolationToolName) && platform::IsBlank(o.ViolationToolUseID) &&
         platform::IsBlank(o.OriginalWorkingDirectory) && !o.ForceUnsandboxed;
}

bool isWindows(std::string_view platform) { return platform::EqualFold(platform::TrimSpaceView(platform), "windows"); }

// The value of |name| in the session map when the key is there, else in
// the process environment.
std::string sessionFirst(const std::optional<env::Map>& environment, std::string_view name) {
  if (environment) {
    if (auto it = environment->find(name); it != environment->end()) return it->second;
  }
  return platform::GetenvOr(name, "");
}

tool::Result textResult(std::string text) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return r;
}

}  // namespace

sandboxexec::Options powerShellSandboxOptionsForPlatform(std::string_view platform, const PowerShellOptions& record) {
  sandboxexec::Options o = record.SandboxOptions;
  if (isWindows(platform)) o.ForceUnsandboxed = true;
  if (optionsEmpty(o)) return {};
  return o;
}

sandboxexec::Options powerShellSandboxOptionsForRequest(const PowerShellOptions& record, const tool::Request& request) {
  sandboxexec::Options o = powerShellSandboxOptionsForPlatform("linux", record);
  if (optionsEmpty(o)) return o;
  return sandboxexec::LabelledForRequest(std::move(o), request, "PowerShell");
}

bool powerShellConstrainedLanguageModeEnabledWithEnvironment(const std::optional<env::Map>& environment) {
  for (std::string_view name :
       {"QUARN_POWERSHELL_CONSTRAINED_LANGUAGE", "ZUDOZA_ZUZO_POWERSHELL_CONSTRAINED_LANGUAGE"}) {
    const std::string value = platform::ToLower(platform::TrimSpace(sessionFirst(environment, name)));
    if (value == "1" || value == "true" || value == "yes") return true;
  }
  return false;
}

ExecutionScript powerShellExecutionCommandWithEnvironment(std::string_view command, const jsonvalue::Object& input,
                                                          const std::optional<env::Map>& environment,
                                                          std::string_view workingDirectory,
                                                          const sandboxexec::Options& options) {
  if (!powerShellConstrainedLanguageModeEnabledWithEnvironment(environment)) return {std::string(command), false};
  if (powerShellOptionalBoolInput(input, "dangerouslyDisableSandbox").value_or(false)) {
    // The model's flag lifts the operator's statement only together with
    // the sandbox, and only where the policy lets the sandbox be lifted.
    const auto [enabled, platformAllowed, unsandboxedAllowed, failIfUnavailable] =
        sandboxexec::SandboxPolicyForPlatform("linux", workingDirectory, options);
    (void)failIfUnavailable;
    if (enabled && platformAllowed && unsandboxedAllowed) return {std::string(command), false};
  }
  return {std::string(kConstrainedLanguageStatement) + std::string(command), true};
}

bool isPowerShellAutoBackgroundingAllowed(std::string_view command) {
  const std::string_view trimmed = platform::TrimSpaceView(command);
  if (trimmed.empty()) return true;
  const std::string first = platform::ToLower(trimmed.substr(0, trimmed.find_first_of(" \t\r\n\v\f")));
  return first != "sleep" && first != "start-sleep";
}

bool shouldPowerShellTimeoutAutoBackground(std::string_view command, const tool::Request& request) {
  return !powerShellBackgroundTasksDisabled() &&
         !powerShellOptionalBoolInput(request.Input, "run_in_background").value_or(false) &&
         isPowerShellAutoBackgroundingAllowed(command);
}

bool shouldPowerShellAssistantAutoBackground(std::string_view command, const tool::Request& request) {
  const bool assistant = powerShellEnvTruthy("QUARN_ASSISTANT_MODE") ||
                         powerShellEnvTruthy("ZUDOZA_ZUZO_ASSISTANT_MODE") || powerShellEnvTruthy("RUREDI_ACTIVE");
  return !powerShellBackgroundTasksDisabled() &&
         !powerShellOptionalBoolInput(request.Input, "run_in_background").value_or(false) &&
         platform::IsBlank(request.AssistantUUID) && assistant && isPowerShellAutoBackgroundingAllowed(command);
}

std::chrono::nanoseconds powerShellAssistantBlockingBudgetDuration() {
  for (std::string_view name : {"QUARN_POWERSHELL_ASSISTANT_BLOCKING_BUDGET_MS",
                                "QUARN_BASH_ASSISTANT_BLOCKING_BUDGET_MS", "ZUDOZA_ZUZO_ASSISTANT_BLOCKING_BUDGET_MS"}) {
    const auto parsed = platform::ParseInt(platform::TrimSpaceView(platform::GetenvOr(name, "")));
    if (parsed.ok() && parsed.value > 0) return std::chrono::milliseconds(parsed.value);
  }
  return kDefaultAssistantBudget;
}

std::string formatPowerShellDuration(std::chrono::nanoseconds d) { return bash::formatBashDuration(d); }

tool::Result startBackgroundPowerShellCommand(const platform::Context& ctx, const std::string& script,
                                              const std::string& command, const std::string& workingDirectory,
                                              std::chrono::nanoseconds timeout, const tool::Request& request,
                                              const PowerShellOptions& record) {
  if (!record.StartBackground) return tool::ErrorResult("PowerShell background tasks are not configured in this runtime");
  auto task = record.StartBackground(ctx, request, BackgroundCommand{script, command}, workingDirectory, timeout);
  if (!task) return tool::ErrorResult("failed to start background PowerShell task: " + task.error().message());
  tool::Result r = textResult(fmt::format("Command running in background with ID: {}. Output is being written to: {}",
                                          task->ID, task->OutputPath));
  bash::setBackgroundKeys(r, command, workingDirectory, task->ID, task->OutputPath);
  return r;
}

}  // namespace quarn::powershell
