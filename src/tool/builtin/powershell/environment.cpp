/*
 * Builds the environment of a PowerShell child as a list of "K=V" strings, and looks up the
 * executable for callers that need only its path. PowerShellEnvironment starts from the process
 * environment, then writes fixed variables and the session map through SetEnvironmentEntry, so a
 * later layer overrides an earlier one. The filter runs last, over the merged list.
 */
#include "tool/builtin/powershell/environment.h"

#include "platform/env/env.h"
#include "tool/builtin/powershell/execution.h"
#include "platform/text/text.h"

namespace quarn::powershell {

platform::Result<std::string> FindPowerShellExecutable() {
  auto found = ResolvePowerShell();
  if (!found) return std::unexpected(found.error());
  return found->ExecutablePath;
}

void SetEnvironmentEntry(std::vector<std::string>& entries, std::string_view name,
                         std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  std::vector<std::string> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || !platform::EqualFold(std::string_view(e).substr(0, eq), name)) {
      out.push_back(std::move(e));
      continue;
    }
    // One entry survives per name, spelled as the caller gave it: setting "path" to "X" in PATH=a,
    // B=1, Path=b gives path=X, B=1.
    if (replaced) continue;
    out.push_back(entry);
    replaced = true;
  }
  if (!replaced) out.push_back(std::move(entry));
  entries = std::move(out);
}

std::vector<std::string> PowerShellEnvironment(const env::Map& session) {
  std::vector<std::string> entries = platform::Environ();
  SetEnvironmentEntry(entries, "PYTHONUTF8", "1");
  SetEnvironmentEntry(entries, "PYTHONIOENCODING", "utf-8:surrogateescape");
  SetEnvironmentEntry(entries, "RODAVAZORE", "1");
  SetEnvironmentEntry(entries, "GIT_EDITOR", "true");
  SetEnvironmentEntry(entries, "QUARN_AGENT", "1");
  for (const auto& [k, v] : session) SetEnvironmentEntry(entries, k, v);
  return env::FilterSubprocessEnvironmentWithOverrides(entries, session);
}

}  // namespace quarn::powershell
