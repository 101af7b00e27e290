// The PowerShell tool's input: known keys and value kinds, the timeout and
// its maximum, the blocked-sleep rule, and the switches of the process
// environment.

#include <cmath>

#include "config/env/env.h"
#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bash/validation.h"
#include "tool/builtin/powershell/lexer.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

constexpr std::string_view kRunInBackground = "run_in_background";
constexpr int64_t kMaxTimeoutFloorMs = 600000;

platform::Result<void> validatePowerShellInputShape(const jsonvalue::Object& input) {
  const bool background = !powerShellBackgroundTasksDisabled();
  for (const auto& member : input) {
    const bool known = member.key == "command" || member.key == "timeout" || member.key == "description" ||
                       member.key == "dangerouslyDisableSandbox" || (background && member.key == kRunInBackground);
    if (!known) return platform::Fail("unrecognized input field " + platform::Quote(member.key));
  }
  for (std::string_view key : {"command", "description"}) {
    const jsonvalue::Value& v = input.Get(key);
    if (v.IsPresent() && !v.IsString()) return platform::Fail(std::string(key) + " must be a string");
  }
  for (std::string_view key : {kRunInBackground, std::string_view("dangerouslyDisableSandbox")}) {
    const jsonvalue::Value& v = input.Get(key);
    if (v.IsPresent() && !powerShellSemanticBooleanValue(v)) {
      return platform::Fail(std::string(key) + " must be a boolean");
    }
  }
  const jsonvalue::Value& timeout = input.Get("timeout");
  if (timeout.IsPresent() && !bash::semanticNumberValue(timeout)) return platform::Fail("timeout must be a number");
  return {};
}

}  // namespace

bool powerShellEnvTruthy(std::string_view name) { return env::Truthy(platform::GetenvOr(name, "")); }

bool powerShellBackgroundTasksDisabled() {
  return powerShellEnvTruthy("QUARN_DISABLE_BACKGROUND_TASKS") ||
         powerShellEnvTruthy("ZUDOZA_ZUZO_DISABLE_BACKGROUND_TASKS");
}

bool powerShellMonitorToolEnabled() {
  return powerShellEnvTruthy("MONITOR_TOOL") || powerShellEnvTruthy("QUARN_MONITOR_TOOL");
}

std::optional<bool> powerShellSemanticBooleanValue(const jsonvalue::Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (!v.IsString()) return std::nullopt;
  const std::string_view text = platform::TrimSpaceView(v.AsString());
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<bool> powerShellOptionalBoolInput(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value& v = input.Get(key);
  if (!v.IsPresent()) return std::nullopt;
  return powerShellSemanticBooleanValue(v);
}

std::chrono::nanoseconds powerShellMaxTimeoutDuration(std::chrono::nanoseconds fallback) {
  int64_t ms = bash::positiveEnvInt("BASH_MAX_TIMEOUT_MS");
  if (ms == 0) ms = bash::positiveEnvInt("QUARN_BASH_MAX_TIMEOUT_MS");
  if (ms == 0) ms = kMaxTimeoutFloorMs;
  return std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(ms), fallback);
}

std::chrono::nanoseconds powerShellTimeoutDuration(const jsonvalue::Object& input, std::chrono::nanoseconds fallback) {
  const jsonvalue::Value& v = input.Get("timeout");
  const auto ms = v.IsPresent() ? bash::semanticNumberValue(v) : std::nullopt;
  if (!ms || *ms <= 0) return fallback;
  const auto maximum = powerShellMaxTimeoutDuration(fallback);
  // Compared as doubles first: a huge request never overflows a count.
  const double ns = *ms * 1e6;
  if (ns >= static_cast<double>(maximum.count())) return maximum;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::string detectBlockedPowerShellSleepPattern(std::string_view command) {
  const auto segments = SplitPowerShellSegments(command);
  if (segments.empty()) return "";
  static const auto sleep =
      platform::Regex::MustCompile(R"((?i)^\s*(?:Start-Sleep|sleep)\b(?:\s+-(?:Seconds|s)\s+|\s+)([0-9]+)\b)");
  const auto groups = sleep.FindStringSubmatch(segments.front());
  if (groups.size() < 2) return "";
  const auto seconds = platform::ParseInt(groups[1]);
  if (!seconds.ok() || seconds.value < 2) return "";
  const std::string_view first = segments.front();
  const std::string word(first.substr(0, first.find_first_of(" \t\r\n")));
  std::string rest;
  for (size_t i = 1; i < segments.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += segments[i];
  }
  rest = platform::TrimSpace(rest);
  if (!rest.empty()) return fmt::format("{} {} followed by: {}", word, seconds.value, rest);
  return fmt::format("standalone {} {}", word, seconds.value);
}

platform::Result<PowerShellRequest> parsePowerShellRequest(const jsonvalue::Object& input,
                                                           std::chrono::nanoseconds defaultTimeout) {
  if (auto shape = validatePowerShellInputShape(input); !shape) return std::unexpected(shape.error());
  const jsonvalue::Value& command = input.Get("command");
  if (!command.IsPresent()) return platform::Fail("missing required command");
  PowerShellRequest r;
  r.Command = command.AsString();
  const bool background = powerShellOptionalBoolInput(input, kRunInBackground).value_or(false);
  if (powerShellMonitorToolEnabled() && !powerShellBackgroundTasksDisabled() && !background) {
    if (std::string blocked = detectBlockedPowerShellSleepPattern(r.Command); !blocked.empty()) {
      return platform::Fail(
          "Blocked: " + blocked +
          ". Run blocking commands in the background with run_in_background: true; you will get a completion "
          "notification when done. For streaming events, use the Monitor tool. If you genuinely need a delay, "
          "keep it under 2 seconds");
    }
  }
  r.Timeout = powerShellTimeoutDuration(input, defaultTimeout);
  return r;
}

tool::Result powerShellUnavailableResult(std::string_view command, std::string_view workingDirectory) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::string(kUnavailableText), .Type = "text"});
  r.StructuredOutput = jsonvalue::Object::New();
  r.StructuredOutput.Set("stdout", "");
  r.StructuredOutput.Set("stderr", kUnavailableText);
  r.StructuredOutput.Set("interrupted", false);
  r.StructuredOutput.Set("exitCode", 0);
  r.StructuredOutput.Set("errorCode", "powershell_unavailable");
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("command", command);
  r.Metadata.Set("cwd", workingDirectory);
  r.Metadata.Set("error_code", "powershell_unavailable");
  r.Metadata.Set("exit_code", 0);
  r.Metadata.Set("stderr", kUnavailableText);
  r.Metadata.Set("stdout", "");
  return r;
}

}  // namespace quarn::powershell
