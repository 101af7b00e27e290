#pragma once

// The effective sandbox configuration: a plain value the caller owns and
// copies freely. The defaults are the values before any settings source.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::sandboxexec {

// How rg runs when the mandatory deny-write paths are discovered.
struct SandboxRipgrepConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::string Argv0;
};

struct SandboxSeccompConfig {
  std::string BPFPath;
  std::string ApplyPath;
};

struct SandboxMITMProxyConfig {
  std::string SocketPath;
  std::vector<std::string> Domains;
};

struct NetworkConfig {
  std::vector<std::string> AllowedDomains;
  // While true, a host that matches no allowed domain is asked about or refused.
  bool AllowedDomainsConfigured = false;
  std::vector<std::string> DeniedDomains;
  std::vector<std::string> AllowUnixSockets;
  bool AllowAllUnixSockets = false;
  bool AllowLocalBinding = false;
  bool AllowManagedDomainsOnly = false;
  std::vector<std::string> AllowMachLookup;
  int HTTPProxyPort = 0;  // 0: the sandbox starts a proxy of its own
  bool HTTPProxyPortConfigured = false;
  int SocksProxyPort = 0;
  bool SocksProxyPortConfigured = false;
  std::optional<SandboxMITMProxyConfig> MITMProxy;
};

// A target the command's network runtime refused.
struct SandboxNetworkRefusal {
  std::string Host;
  int Port = 0;
};
// The refusals of one runtime so far, in order, each target once.
using SandboxNetworkRefusals = std::function<std::vector<SandboxNetworkRefusal>()>;

struct RuntimeConfig {
  std::string Platform;
  std::optional<env::Map> Environment;  // the options' map; absent when they have none
  std::vector<std::string> AllowRead;
  bool AllowManagedReadPathsOnly = false;
  bool AllowGitConfig = false;
  bool AllowUnsandboxedCommands = true;
  std::vector<std::string> AllowWrite;
  bool AutoAllowBashIfSandboxed = true;
  std::vector<std::string> DenyRead;
  std::vector<std::string> DenyWrite;
  bool Enabled = false;
  std::vector<std::string> EnabledPlatforms;
  bool EnabledPlatformsConfigured = false;
  bool EnableWeakerNestedSandbox = false;
  bool EnableWeakerNetworkIsolation = false;
  bool AllowAppleEvents = false;
  std::vector<std::string> ExcludedCommands;
  bool FailIfUnavailable = false;
  std::optional<jsonvalue::Value> IgnoreViolations;
  SandboxRipgrepConfig Ripgrep;
  int MandatoryDenySearchDepth = 3;
  bool AllowPty = false;
  SandboxSeccompConfig Seccomp;
  std::vector<std::string> SandboxWarnings;
  std::vector<std::string> BareGitScrubPaths;
  // The roots below which protected names are searched for (deeper than the
  // mandatory paths), once a command is about to run: AddDiscoveredDenyWritePaths.
  std::vector<std::string> ProtectedSearchRoots;
  std::string ViolationToolName;
  std::string ViolationToolUseID;
  NetworkConfig Network;
  SandboxNetworkRefusals NetworkRefusals;  // absent without a network runtime
};

}  // namespace quarn::sandboxexec
