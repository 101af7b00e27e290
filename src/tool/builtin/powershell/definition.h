#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::powershell {

// The `PowerShell` tool, without a handler; its description and schema
// follow the environment when they are built and asked for.
tool::Definition Definition();
std::string Prompt();
tool::JSONSchema InputSchema();

// The path of PowerShell ("pwsh", else "powershell") on the PATH of
// |environment| (its own "PATH" when it has one, else the process's); an
// error when none.
platform::Result<std::string> FindPowerShellExecutableWithEnvironment(const env::Map& environment);

// "pwsh", "pwsh.exe", "powershell" or "powershell.exe", trimmed and in any case.
bool IsShellName(std::string_view name);

}  // namespace quarn::powershell
