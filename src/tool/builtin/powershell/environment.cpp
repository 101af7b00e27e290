#include "tool/builtin/powershell/environment.h"

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace quarn::powershell {

namespace {

constexpr std::string_view kSnapPrefix = "/snap/";

bool leadsIntoSnap(const std::string& path) {
  if (path.starts_with(kSnapPrefix)) return true;
  auto resolved = platform::EvalSymlinks(path);
  return resolved && resolved->starts_with(kSnapPrefix);
}

bool isExecutable(const std::string& path) {
  auto found = platform::LookPath(path);
  return found.has_value();
}

}  // namespace

platform::Result<std::string> FindPowerShellExecutable() {
  if (auto pwsh = platform::LookPath("pwsh")) {
    if (!leadsIntoSnap(*pwsh)) return pwsh;
    // A snap launcher is slow to start; a regular installation is preferred.
    for (const std::string candidate : {"/opt/microsoft/powershell/7/pwsh", "/usr/bin/pwsh"}) {
      if (isExecutable(candidate) && !leadsIntoSnap(candidate)) return candidate;
    }
    return pwsh;
  }
  if (auto legacy = platform::LookPath("powershell")) return legacy;
  return std::unexpected(platform::Error(std::string(kPowerShellNotFound)));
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
