/*
 * Gives the sandbox rules one way to look up a variable, EnvironmentValue, which Env and Truthy
 * both go through, and converts between NAME=value lists and the map that lookup takes.
 */
#include "tool/builtin/bash/sandboxexec/environment.h"

#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

std::string EnvironmentValue(const std::optional<env::Map>& environment, std::string_view name) {
  // A name the map holds with an empty value returns empty here; it does not fall through to the
  // process environment.
  if (environment) {
    if (auto it = environment->find(name); it != environment->end()) return it->second;
  }
  return platform::GetenvOr(name, "");
}

std::string Env(const Options& options, std::string_view name) {
  return EnvironmentValue(options.Environment, name);
}

bool Truthy(const Options& options, std::string_view name) {
  return env::Truthy(Env(options, name));
}

std::optional<env::Map> EnvironmentMapFromList(std::span<const std::string> entries) {
  // A non-empty list whose entries are all skipped gives an empty map instead, which
  // EnvironmentValue treats like nullopt.
  if (entries.empty()) return std::nullopt;
  env::Map out;
  for (const auto& entry : entries) {
    // "A=b=c" gives A the value "b=c"; "=x" has a blank name and is dropped.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (platform::IsBlank(name)) continue;
    out[std::move(name)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> SandboxEnvironmentListFromMap(const std::optional<env::Map>& environment) {
  std::vector<std::string> out;
  if (!environment) return out;
  for (const auto& [k, v] : *environment) {  // the map keeps byte order
    if (!platform::IsBlank(k)) out.push_back(k + "=" + v);
  }
  return out;
}

bool SandboxExecutablePathAvailable(std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  // When Abs fails, the trimmed spelling is tested as it stands.
  if (auto abs = platform::Abs(trimmed); abs) trimmed = *abs;
  return !trimmed.empty() && shellenv::IsExecutableFile(trimmed);
}

}  // namespace quarn::sandboxexec
