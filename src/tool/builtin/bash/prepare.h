#pragma once

// The process plan of one shell command: the user's shell and script, the
// child environment, and the sandbox decision for the call's input.

#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::bash {

class ParsedCommand;

// The user's shell and script handed to the sandbox decision, which gives
// a plain or a sandboxed plan. |command| is already extended with the final
// working-directory lines. |parsed|, when given, is the split of the
// input's command made where the call started.
platform::Result<sandboxexec::ShellExecution> PrepareShellExecution(
    std::string_view command, std::string_view workingDirectory, const jsonvalue::Object& input,
    const sandboxexec::Options& options, const ParsedCommand* parsed = nullptr);

// Begins the shell snapshot that a command prepared with |options| will use.
void PrewarmShellSnapshot(const sandboxexec::Options& options);

}  // namespace quarn::bash
