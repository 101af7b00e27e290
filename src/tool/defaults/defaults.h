#pragma once

// The fixed table of the tools every session has built in, their default
// visibility and the gates of the two shell tools.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "tool/tool.h"

namespace quarn::defaults {

// What the host offers for running shell commands.
struct ShellCapabilities {
  std::string GOOS;
  bool BashAvailable = false;
  std::optional<env::Map> Environment;  // the session's overrides
  bool PowerShellAvailable = false;

  // Always on outside Windows; there, only with Bash.
  bool BashToolEnabled() const;
  // PowerShell stands in on Windows when Bash is missing.
  bool PowerShellFallbackEnabled() const;
  // A located PowerShell, used as the fallback or switched on by
  // "QUARN_USE_POWERSHELL_TOOL" (a key of the session map decides even blank).
  bool PowerShellToolEnabled() const;
};

inline constexpr std::string_view kUsePowerShellToolEnv = "QUARN_USE_POWERSHELL_TOOL";
// How many tools have a default-visible rank.
inline constexpr int kDefaultVisibleCount = 17;

// Fresh definitions of the 40 built-in tools, in table order.
std::vector<tool::Definition> DefaultBuiltinDefinitions();

// This host: Linux, Bash present, PowerShell when "pwsh" is on the PATH that
// |environment| gives.
ShellCapabilities CurrentShellCapabilities(const std::optional<env::Map>& environment);

// |definitions| less those whose name has a gate that |capabilities| reject;
// gates are keyed by name, so a foreign "Bash" is gated too.
std::vector<tool::Definition> FilterBuiltinDefinitions(std::vector<tool::Definition> definitions,
                                                       const ShellCapabilities& capabilities);

// The rank of the exactly named default-visible tool, kDefaultVisibleCount
// for every other name.
int DefaultVisibleRank(std::string_view name);
bool DefaultVisible(std::string_view name);

}  // namespace quarn::defaults
