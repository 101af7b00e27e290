#pragma once

// How every sandbox rule reads a variable (the call's environment map
// first, then the process environment) and the conversions between
// environment lists and maps.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::sandboxexec {

// The map's value under exactly |name| when it holds it, else the process
// environment's (empty when unset).
std::string EnvironmentValue(const std::optional<env::Map>& environment, std::string_view name);
// EnvironmentValue over the Environment map of |options|.
std::string Env(const Options& options, std::string_view name);
bool Truthy(const Options& options, std::string_view name);

// NAME=value entries cut at the first "="; entries without one or with a
// blank name are skipped, later ones win; nullopt for an empty list.
std::optional<env::Map> EnvironmentMapFromList(std::span<const std::string> entries);
// NAME=value for every non-blank name, sorted by name.
std::vector<std::string> SandboxEnvironmentListFromMap(const std::optional<env::Map>& environment);
// The trimmed path, made absolute, is an executable file.
bool SandboxExecutablePathAvailable(std::string_view path);

}  // namespace quarn::sandboxexec
