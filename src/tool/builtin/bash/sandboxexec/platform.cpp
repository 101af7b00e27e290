/*
 * Works out whether the process runs on plain Linux or under WSL, and derives from that the
 * platform name, whether it is supported and allowed, and why the sandbox cannot start. The
 * answers rest on detectWSLVersion, where an empty string means not WSL and "1" is the version
 * that gets refused. The version is detected anew on each call, and the compiled pattern is the
 * only thing kept between calls. Platform names are brought to one spelling before they are
 * compared. Two text helpers, for comma lists and for shortening a command, stand apart from this.
 */
#include "tool/builtin/bash/sandboxexec/platform.h"

#include <fstream>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/search_ahead.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

constexpr std::string_view kWSL = "wsl";
constexpr std::string_view kLinux = "linux";

const platform::Regex& wslPattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"((?i)WSL(\d+))");
  return re;
}

bool found(std::string_view program, const std::optional<env::Map>& environment) {
  return shellenv::LookPathWithEnvironment(program, environment ? &*environment : nullptr).has_value();
}

}  // namespace

// The environment variable wins over the file, and a blank value there ends the search with an
// empty result. Otherwise only the first line of the file counts, and an unreadable file means not
// WSL.
std::string detectWSLVersion(const std::optional<env::Map>& environment, std::string_view procVersion) {
  if (auto v = shellenv::EnvironmentMapValue(environment ? &*environment : nullptr, kWSLVersionEnv)) {
    return platform::TrimSpace(*v);
  }
  std::ifstream in{std::string(procVersion)};
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  auto m = wslPattern().FindStringSubmatch(line);
  // The number is tried before the plain "microsoft" test because a WSL2 line can contain both:
  // "microsoft-standard-WSL2" must give "2". A line with "Microsoft" and no number is taken as
  // version 1.
  if (m.size() > 1) return m[1];
  if (platform::ToLower(line).find("microsoft") != std::string::npos) return "1";
  return {};
}

// Version 1 is also named "wsl"; refusing it is left to PlatformSupportedWithOptions and
// UnavailableReasonWithEnvironment.
std::string sandboxPlatformWithEnvironment(const std::optional<env::Map>& environment) {
  return std::string(detectWSLVersion(environment).empty() ? kLinux : kWSL);
}

std::string currentSandboxPlatformWithEnvironment(const Options& options) {
  return sandboxPlatformWithEnvironment(options.Environment);
}

bool runtimeGOOSIsLinuxWithEnvironment(const std::optional<env::Map>&) { return true; }

// Aliases are mapped before repeats are removed, so " WSL2" and "wsl" end up as one "wsl". Unknown
// names are kept, in lower case.
std::vector<std::string> normalizePlatformList(std::span<const std::string> list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string p = platform::ToLower(platform::TrimSpace(entry));
    if (p == "darwin") p = "macos";
    if (p == "wsl2") p = std::string(kWSL);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return shellenv::DedupeStrings(out);
}

std::string normalizeSandboxPlatform(std::string_view name) {
  std::string one(name);
  auto list = normalizePlatformList(std::span<const std::string>(&one, 1));
  return list.empty() ? platform::ToLower(platform::TrimSpace(name)) : list.front();
}

bool PlatformSupportedWithOptions(const Options& options) {
  std::string version = detectWSLVersion(options.Environment);
  return !(!version.empty() && version == "1");
}

// Only the platform argument is normalized here. The entries are compared as they stand, so they
// must already be in the form normalizePlatformList gives: an entry "WSL2" would not match "wsl".
bool PlatformAllowedFor(const std::vector<std::string>& enabled, bool configured, std::string_view platform) {
  if (!configured) return true;
  std::string p = normalizeSandboxPlatform(platform);
  for (const auto& e : enabled) {
    if (e == p) return true;
  }
  return false;
}

bool PlatformAllowedWithOptions(const Options& options, const RuntimeConfig& config) {
  return PlatformAllowedFor(config.EnabledPlatforms, config.EnabledPlatformsConfigured,
                            currentSandboxPlatformWithEnvironment(options));
}

std::string UnavailableReasonWithEnvironment(const std::optional<env::Map>& environment,
                                             const RuntimeConfig& config) {
  if (detectWSLVersion(environment) == "1") return "WSL1 is not supported (requires WSL2)";
  std::string rg = platform::TrimSpace(config.Ripgrep.Command);
  // Repeats the default of normalizeSandboxRuntimeConfig, so a configuration that has not been
  // through it still gets a usable lookup.
  if (rg.empty()) rg = "rg";
  if (!found(rg, environment)) return "ripgrep (" + rg + ") is not available";
  if (!found("bwrap", environment)) return "bubblewrap (bwrap) is not available";
  if (!found("socat", environment)) return "socat is not available for the Linux sandbox";
  return {};
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    size_t j = text.find(',', i);
    std::string piece =
        platform::TrimSpace(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (j == std::string_view::npos) break;
    // After a trailing comma this equals the text's size, which substr still accepts, giving an
    // empty piece that is dropped. "a, ,b" gives "a" and "b".
    i = j + 1;
  }
  return out;
}

// The limit counts UTF-16 units, not bytes, so a character above U+FFFF costs two. The loop copies
// whole characters until the next one would not fit.
std::string truncateMacSandboxCommand(std::string_view text, int limit) {
  if (limit < 1) return {};
  if (platform::UTF16Length(text) <= static_cast<size_t>(limit)) return std::string(text);
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(text, i, &size);
    size_t units = r > 0xFFFF ? 2 : 1;
    if (used + units > static_cast<size_t>(limit)) {
      // A two-unit character with one unit left is replaced by U+FFFD, which takes exactly one.
      // With limit 3, "ab" followed by an emoji becomes "ab" and U+FFFD.
      if (units == 2 && used + 1 == static_cast<size_t>(limit)) platform::AppendRune(out, U'\uFFFD');
      break;
    }
    platform::AppendRune(out, r);
    used += units;
    i += size;
  }
  return out;
}

void ShutdownSandboxObservers() { WaitForProtectedPathSearches(); }

}  // namespace quarn::sandboxexec
