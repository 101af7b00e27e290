#pragma once

// Where PowerShell lives and the environment a PowerShell process gets.

#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"

namespace quarn::powershell {

inline constexpr std::string_view kPowerShellNotFound = "PowerShell executable not found";

// "pwsh" on the process PATH (one that leads into "/snap/" gives way to an
// installation at "/opt/microsoft/powershell/7/pwsh" or "/usr/bin/pwsh" that
// does not), then "powershell"; "PowerShell executable not found" when
// neither is there.
platform::Result<std::string> FindPowerShellExecutable();

// Sets |name| in "K=V" |entries|: the first entry whose name equals it in any
// letter case is replaced in place, later ones of that name are dropped, and
// the entry is appended when none matched. Entries without "=" stay.
void SetEnvironmentEntry(std::vector<std::string>& entries, std::string_view name,
                         std::string_view value);

// The process environment with the variables every PowerShell child gets,
// then |session| in ascending order of names, then the credential scrub
// (switched by |session|).
std::vector<std::string> PowerShellEnvironment(const env::Map& session);

}  // namespace quarn::powershell
