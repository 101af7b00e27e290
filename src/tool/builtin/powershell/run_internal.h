#pragma once

// What the PowerShell handlers share: the input and its timeout, the
// policies consulted before a command runs, the result of a finished run,
// progress updates, the explicit background start and the hand-off run.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/violations.h"
#include "tool/builtin/powershell/execution.h"
#include "tool/builtin/powershell/run.h"
#include "tool/tool.h"

namespace quarn::powershell {

inline constexpr std::string_view kUnavailableText = "PowerShell is not available on this system.";
inline constexpr std::string_view kConstrainedLanguageStatement =
    "$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'; ";

// ---- input and options

bool powerShellEnvTruthy(std::string_view name);
bool powerShellBackgroundTasksDisabled();
bool powerShellMonitorToolEnabled();
// A JSON boolean, or the trimmed string "true" or "false" exactly.
std::optional<bool> powerShellSemanticBooleanValue(const jsonvalue::Value& v);
// Present and boolean-like.
std::optional<bool> powerShellOptionalBoolInput(const jsonvalue::Object& input, std::string_view key);
std::chrono::nanoseconds powerShellMaxTimeoutDuration(std::chrono::nanoseconds fallback);
std::chrono::nanoseconds powerShellTimeoutDuration(const jsonvalue::Object& input, std::chrono::nanoseconds fallback);

struct PowerShellRequest {
  std::string Command;
  std::chrono::nanoseconds Timeout{0};
};
platform::Result<PowerShellRequest> parsePowerShellRequest(const jsonvalue::Object& input,
                                                           std::chrono::nanoseconds defaultTimeout);
// "standalone Start-Sleep 3", "sleep 5 followed by: Get-Date"; empty when none.
std::string detectBlockedPowerShellSleepPattern(std::string_view command);
// Not an error: the sentence, "errorCode" "powershell_unavailable".
tool::Result powerShellUnavailableResult(std::string_view command, std::string_view workingDirectory);

// ---- policies

// The record's sandbox options, forced unsandboxed on Windows; options that
// set nothing give a default record.
sandboxexec::Options powerShellSandboxOptionsForPlatform(std::string_view platform, const PowerShellOptions& record);
// Those of "linux", labelled with the request's tool name ("PowerShell" when
// blank) and tool-use id unless they are a default record.
sandboxexec::Options powerShellSandboxOptionsForRequest(const PowerShellOptions& record, const tool::Request& request);
bool powerShellConstrainedLanguageModeEnabledWithEnvironment(const std::optional<env::Map>& environment);
struct ExecutionScript {
  std::string Script;
  bool Constrained = false;
};
// The command behind the constrained-language statement when the switch is
// on; "dangerouslyDisableSandbox" drops it only when the sandbox policy
// for |workingDirectory| and |options| actually grants an unsandboxed run.
ExecutionScript powerShellExecutionCommandWithEnvironment(std::string_view command, const jsonvalue::Object& input,
                                                          const std::optional<env::Map>& environment,
                                                          std::string_view workingDirectory,
                                                          const sandboxexec::Options& options);
bool isPowerShellAutoBackgroundingAllowed(std::string_view command);
bool shouldPowerShellAssistantAutoBackground(std::string_view command, const tool::Request& request);
bool shouldPowerShellTimeoutAutoBackground(std::string_view command, const tool::Request& request);
std::chrono::nanoseconds powerShellAssistantBlockingBudgetDuration();
// "15s" for whole seconds, else "1500ms".
std::string formatPowerShellDuration(std::chrono::nanoseconds d);

tool::Result startBackgroundPowerShellCommand(const platform::Context& ctx, const std::string& script,
                                              const std::string& command, const std::string& workingDirectory,
                                              std::chrono::nanoseconds timeout, const tool::Request& request,
                                              const PowerShellOptions& record);

// ---- results

struct CompletedPowerShellRun {
  const tool::Request* Request = nullptr;
  std::string Command;
  std::string WorkingDirectory;
  std::chrono::nanoseconds Timeout{0};
  std::string Stdout;
  std::string Stderr;
  std::optional<platform::Error> WaitError;
  std::optional<platform::Error> ContextError;
  std::optional<CommandStatus> Status;
  std::string Edition;
  bool ConstrainedLanguage = false;
  file::ImageProcessor ImageProcessor;
  std::optional<sandboxexec::ViolationOptions> ViolationOptions;
};
tool::Result buildCompletedPowerShellResult(const platform::Context& ctx, const CompletedPowerShellRun& run);

// ---- progress

std::chrono::milliseconds powerShellProgressDuration(std::string_view primary, std::string_view fallback,
                                                     std::chrono::milliseconds defaultValue);
std::chrono::milliseconds powerShellProgressThreshold();
std::chrono::milliseconds powerShellProgressInterval();

// Sends "powershell_progress" updates of the two buffers it reads under
// |mu|: not before the threshold, not more often than the interval, and
// only when the text's length changed.
class PowerShellProgressEmitter {
 public:
  PowerShellProgressEmitter(std::mutex* mu, tool::ProgressCallback callback, platform::TimePoint start,
                            const std::string* stdoutText, const std::string* stderrText,
                            std::chrono::nanoseconds timeout, std::chrono::milliseconds threshold);
  void maybeEmit();

 private:
  std::mutex emitMu_;
  int64_t counter_ = 0;
  size_t lastBytes_ = 0;
  std::optional<platform::TimePoint> lastEmitted_;
  std::mutex* mu_;
  tool::ProgressCallback onProgress_;
  platform::TimePoint start_;
  const std::string* stdout_;
  const std::string* stderr_;
  std::chrono::nanoseconds timeout_;
  std::chrono::milliseconds threshold_;
};

// ---- the hand-off run

// Runs the command into a reserved task's output file and hands it over
// when |budget| passes; nullopt when not taken (no budget, no preparer).
std::optional<tool::Result> runAutoBackgroundPowerShell(const platform::Context& ctx, const std::string& script,
                                                        const std::string& command,
                                                        const std::string& workingDirectory,
                                                        std::chrono::nanoseconds timeout,
                                                        const tool::Request& request, std::chrono::nanoseconds budget,
                                                        std::string_view reason,
                                                        const tool::ProgressCallback* progress,
                                                        const PowerShellOptions& record);

}  // namespace quarn::powershell
