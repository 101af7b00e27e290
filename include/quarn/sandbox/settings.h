#pragma once

// The "sandbox" settings object: how shell commands are isolated. Top-level
// keys the record does not know are kept and written back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::sandbox {

struct MITMProxyConfig {
  std::string SocketPath;                          // "socketPath", always written
  std::optional<std::vector<std::string>> Domains;  // "domains", always written (null when absent)
};

struct RipgrepConfig {
  std::string Command;            // "command", always written
  std::vector<std::string> Args;  // "args"
  std::string Argv0;              // "argv0"
};

struct SeccompConfig {
  std::string BPFPath;    // "bpfPath"
  std::string ApplyPath;  // "applyPath"
};

struct NetworkConfig {
  std::vector<std::string> AllowedDomains;     // "allowedDomains", written as [] when empty
  std::vector<std::string> DeniedDomains;      // "deniedDomains", written as [] when empty
  std::vector<std::string> AllowUnixSockets;   // "allowUnixSockets"
  std::optional<bool> AllowAllUnixSockets;     // "allowAllUnixSockets"
  std::optional<bool> AllowLocalBinding;       // "allowLocalBinding"
  std::optional<bool> AllowManagedDomainsOnly;  // "allowManagedDomainsOnly"
  std::vector<std::string> AllowMachLookup;    // "allowMachLookup"
  std::optional<int64_t> HTTPProxyPort;        // "httpProxyPort"
  std::optional<int64_t> SocksProxyPort;       // "socksProxyPort"
  std::optional<MITMProxyConfig> MITMProxy;    // "mitmProxy"
};

struct FilesystemConfig {
  std::vector<std::string> AllowRead;           // "allowRead", written as [] when empty
  std::vector<std::string> AllowWrite;          // "allowWrite", written as [] when empty
  std::vector<std::string> DenyRead;            // "denyRead", written as [] when empty
  std::vector<std::string> DenyWrite;           // "denyWrite", written as [] when empty
  std::optional<bool> AllowManagedReadPathsOnly;  // "allowManagedReadPathsOnly"
  std::optional<bool> AllowGitConfig;           // "allowGitConfig"
};

// Violations that are not reported, as named lists.
struct IgnoreViolations {
  std::vector<std::string> File;     // under "file"
  std::vector<std::string> Network;  // under "network"
  std::map<std::string, std::vector<std::string>, std::less<>> Rules;  // every other key
};

struct Settings {
  std::optional<bool> Enabled;                            // "enabled"
  std::optional<bool> AutoAllowBashIfSandboxed;           // "autoAllowBashIfSandboxed"
  std::vector<std::string> ExcludedCommands;              // "excludedCommands"
  std::optional<bool> AllowUnsandboxedCommands;           // "allowUnsandboxedCommands"
  std::optional<std::vector<std::string>> EnabledPlatforms;  // "enabledPlatforms"; present-but-empty is kept
  std::optional<FilesystemConfig> Filesystem;             // "filesystem"
  std::optional<NetworkConfig> Network;                   // "network"
  std::optional<sandbox::IgnoreViolations> IgnoreViolations;  // "ignoreViolations"
  std::optional<bool> EnableWeakerNestedSandbox;          // "enableWeakerNestedSandbox"
  std::optional<bool> EnableWeakerNetworkIsolation;       // "enableWeakerNetworkIsolation"
  std::optional<bool> AllowAppleEvents;                   // "allowAppleEvents"
  std::optional<bool> FailIfUnavailable;                  // "failIfUnavailable"
  std::optional<RipgrepConfig> Ripgrep;                   // "ripgrep"
  std::optional<int64_t> MandatoryDenySearchDepth;        // "mandatoryDenySearchDepth"
  std::optional<bool> AllowPty;                           // "allowPty"
  std::optional<SeccompConfig> Seccomp;                   // "seccomp"
  jsonvalue::Object Extra;  // every other top-level key (numbers as native doubles)
};

// Whether |key| is one of the sixteen keys Settings knows (exact spelling).
bool IsKnownSettingsKey(std::string_view key);

// Writers. Keys are sorted at every level when the object is written.
jsonvalue::Object ToMap(const MITMProxyConfig& c);
jsonvalue::Object ToMap(const RipgrepConfig& c);
jsonvalue::Object ToMap(const SeccompConfig& c);
jsonvalue::Object ToMap(const NetworkConfig& c);
jsonvalue::Object ToMap(const FilesystemConfig& c);
jsonvalue::Object ToMap(const IgnoreViolations& v);
// Fails when a value of Extra cannot be written (a NaN, say).
platform::Result<jsonvalue::Object> ToMap(const Settings& s);
platform::Result<std::string> Marshal(const Settings& s);

// Readers. Keys match exactly or else without regard to case; a known key
// with a value of the wrong JSON type fails the whole read. Unknown keys
// inside the sub-objects are dropped; unknown top-level keys go to Extra.
platform::Result<Settings> DecodeSettings(const jsonvalue::Value& v);
platform::Result<Settings> ParseSettings(std::string_view json);
// Every key's value must be a list of strings (or null).
platform::Result<IgnoreViolations> DecodeIgnoreViolations(const jsonvalue::Value& v);
platform::Result<NetworkConfig> DecodeNetworkConfig(const jsonvalue::Value& v);
platform::Result<FilesystemConfig> DecodeFilesystemConfig(const jsonvalue::Value& v);
platform::Result<MITMProxyConfig> DecodeMITMProxyConfig(const jsonvalue::Value& v);
platform::Result<RipgrepConfig> DecodeRipgrepConfig(const jsonvalue::Value& v);
platform::Result<SeccompConfig> DecodeSeccompConfig(const jsonvalue::Value& v);

}  // namespace quarn::sandbox
