#pragma once

// What the Bash tool's files share beyond its public headers.

#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/bash/shell_pipe.h"
#include "tool/builtin/bash/shell_snapshot.h"
#include "tool/builtin/bash/validation.h"

namespace quarn::bash {

// The record's sandbox options labelled with the request's tool name
// ("Bash" when blank) and tool-use id; options that set nothing give a
// default record, unlabelled.
sandboxexec::Options backgroundSandboxOptionsForRequest(const BashRunEnv& runEnv, const tool::Request& request);

std::string promptWithSandbox(std::string_view workingDirectory, const sandboxexec::Options& options);
// Whether the options show a sign of sandbox configuration.
bool sandboxPromptNeedsResolution(std::string_view workingDirectory, const sandboxexec::Options& options);

// A new "quarn-bash-output-*.txt" in TMPDIR (else /tmp), exclusive, 0600.
platform::Result<std::shared_ptr<BashOutputFile>> newBashOutputFile();
// The first |limit| bytes plus the truncation notice, or all when the limit
// is not positive or not below the size.
platform::Result<OutputRead> readBashOutputHeadHandle(int fd, int64_t limit);
// The exit code an outcome carries: the status of a process that exited, else -1.
int exitCodeOf(const std::optional<platform::Error>& waitError);

// The snapshot file for |shell| and |environment| (may be null), created on
// first use; empty when snapshots are off, the shell is blank or creation
// failed (a failure is cached until shutdown).
std::string shellSnapshotPathWithEnvironment(std::string_view shell, const env::Map* environment);
// Whether a command for |shell| and |environment| would wait for its
// snapshot: none is made yet, or it is still being made.
bool shellSnapshotPendingWithEnvironment(std::string_view shell, const env::Map* environment);
// Begins that snapshot on a thread of its own when none is made or being
// made, so the first command waits only for what is left of it.
void startShellSnapshotWithEnvironment(std::string_view shell, const env::Map* environment);
// Exposed for tests: the snapshot script for a shell, file and environment.
std::string shellSnapshotScriptWithEnvironment(std::string_view shell, std::string_view snapshotPath,
                                               const std::vector<std::string>& snapshotEnv,
                                               const env::Map* environment);

// The preview and whether it was cut (at a late line feed when there is one).
platform::TruncatedText bashOutputPreview(std::string_view text, size_t limit);
// The status from the wait error and the state of the run's timeout context.
CompletionStatus completionStatusOf(const std::optional<platform::Error>& waitError,
                                    const std::optional<platform::Error>& timeoutContextError);
tool::Result buildCompletedBashResult(const platform::Context& ctx, const CompletedRun& run,
                                      const std::optional<platform::Error>& waitError,
                                      const std::optional<platform::Error>& timeoutContextError);
tool::Result buildCompletedBashResultWithStatus(const platform::Context& ctx,
                                                const CompletedRun& run, CompletionStatus status);

// QUARN_DISABLE_BACKGROUND_TASKS, read on every call.
bool backgroundTasksDisabled();
// MONITOR_TOOL, else QUARN_MONITOR_TOOL.
bool monitorToolEnabled();
platform::Result<void> validateInputShape(const jsonvalue::Object& input);
// A positive "timeout" in milliseconds (no upper bound; a count beyond the
// largest duration saturates), else |fallback|.
platform::Result<TimeoutInput> timeoutDuration(const jsonvalue::Object& input,
                                               std::chrono::nanoseconds fallback);

// The call's map (trimmed-key match), else the process environment.
std::string environmentValue(const env::Map* environment, std::string_view name);
std::string shellCommandForEval(std::string_view command);
// Redirections to the Windows null device, outside quotes, go to /dev/null.
std::string rewriteWindowsNullRedirect(std::string_view command);
// Inserts "< /dev/null" before the first plain pipe; none when the command
// has no plain pipe the syntax parser finds.
std::optional<std::string> rearrangeShellPipeline(std::string_view command);
// Backquotes, line feeds, substitutions, expansions, compound keywords or
// line continuations: the redirection then goes after the whole eval.
bool shellPipeNeedsEvalFallback(std::string_view command);
std::string formatShellPrefixCommand(std::string_view prefix, std::string_view script);
// The first value of ZUDOZA_ZUZO_SHELL / QUARN_SHELL / SHELL naming bash or
// zsh, else bash or zsh found by discovery; empty when none.
std::string preferredUserShellWithEnvironment(const env::Map* environment);

}  // namespace quarn::bash
