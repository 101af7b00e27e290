/*
 * Reads environment switches and builds the variable list a child process receives.
 * FilterSubprocessEnvironmentWithOverrides asks once whether scrubbing is on, then goes through
 * the entries, leaving out listed credentials, cutting user information from proxy URLs and
 * copying the rest. Names are compared in upper case against constant tables, so the case of an
 * entry does not matter. A session map can turn scrubbing on, but turning it off is read from the
 * process environment alone.
 */
#include "config/env/env.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::env {
namespace {

// Credentials a child process never needs to see; sorted for binary search.
constexpr std::array<std::string_view, 30> kScrubbed = [] {
  // Names must be upper case, because lookups use upperKey, and the array size must equal their
  // count: spare places would be empty strings and match an empty key.
  std::array<std::string_view, 30> names = {
      "ACTIONS_ID_TOKEN_REQUEST_TOKEN",
      "ACTIONS_ID_TOKEN_REQUEST_URL",
      "ACTIONS_RUNTIME_TOKEN",
      "ACTIONS_RUNTIME_URL",
      "ALL_INPUTS",
      "DIREDIZAR_API_KEY",
      "DIREDIZAR_AUTH_TOKEN",
      "DIREDIZAR_CUSTOM_HEADERS",
      "DIREDIZAR_FOUNDRY_API_KEY",
      "ZUDOZA_ZUZO_OAUTH_TOKEN",
      "AWS_BEARER_TOKEN_BEDROCK",
      "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN",
      "AZURE_CLIENT_CERTIFICATE_PATH",
      "AZURE_CLIENT_SECRET",
      "QUARN_OAUTH_TOKEN",
      "QUARN_VISION_API_KEY",
      "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY",
      "QUARN_WEBFETCH_SUMMARIZER_API_KEY",
      "QUARN_WEBSEARCH_API_KEY",
      "DEFAULT_WORKFLOW_TOKEN",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "OTEL_EXPORTER_OTLP_HEADERS",
      "OTEL_EXPORTER_OTLP_LOGS_HEADERS",
      "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
      "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
      "OPENAI_API_KEY",
      "OPENAI_CUSTOM_HEADERS",
      "OVERRIDE_GITHUB_TOKEN",
      "SSH_SIGNING_KEY",
  };
  // The binary search needs this order; sorting here, at compile time, lets the list above stand
  // in any order.
  std::sort(names.begin(), names.end());
  return names;
}();

constexpr std::string_view kInputPrefix = "INPUT_";

// Scrubbing switches, tested in this order.
constexpr std::array<std::string_view, 3> kScrubSwitches = {
    "ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB",
    "QUARN_SUBPROCESS_ENV_SCRUB",
    "QUARN_PROVIDER_MANAGED_BY_HOST",
};
// The two of them that can switch scrubbing off, and only from the process
// environment: a session map may carry a repository's settings "env".
constexpr std::array<std::string_view, 2> kScrubOffSwitches = {
    "ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB",
    "QUARN_SUBPROCESS_ENV_SCRUB",
};

// Proxy variables whose URL may carry a user and password.
constexpr std::array<std::string_view, 5> kProxyVariables = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                             "FTP_PROXY", "RSYNC_PROXY"};

// Expects a name already in upper case.
bool inScrubSet(std::string_view upper) {
  return std::binary_search(kScrubbed.begin(), kScrubbed.end(), upper);
}

std::string upperKey(std::string_view key) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass as
  // ASCII.
  bool ascii = std::all_of(key.begin(), key.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return platform::ToUpper(key);  // "ſ" upper-cases to "S", and so on
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The words must be given in lower case; " YES " is trimmed and lowered to "yes" before the
// comparison.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  std::string lower = platform::ToLower(platform::TrimSpaceView(value));
  return std::find(words.begin(), words.end(), lower) != words.end();
}

bool isProxyVariable(std::string_view key) {
  std::string upper = upperKey(key);
  return std::find(kProxyVariables.begin(), kProxyVariables.end(), upper) != kProxyVariables.end();
}

}  // namespace

std::string StripProxyUserInfo(std::string_view value) {
  size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The search stops at the first "/", "?" or "#", so an "@" in the path or query is left alone.
  size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  // The last "@" is the one that counts: "u:p@q@h" becomes "h", with no part of the password left
  // over.
  size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(value.substr(start + at + 1));
}

bool Truthy(std::string_view value) { return isOneOf(value, {"1", "on", "yes", "true"}); }

// The flag separates an unset variable from an empty one, though both give false: only an explicit
// word counts as off.
bool DefinedFalsy(std::string_view value, bool defined) {
  if (!defined || platform::IsBlank(value)) return false;
  return isOneOf(value, {"0", "no", "off", "false"});
}

bool LookupTruthy(const Map& overrides, std::string_view name) {
  // A map entry hides the process value even when it is false: "0" in the map and "1" in the
  // process gives false.
  if (auto it = overrides.find(name); it != overrides.end()) return Truthy(it->second);
  return Truthy(platform::GetenvOr(name, ""));
}

// Unlike in LookupTruthy, a blank map entry does not hide the process value. Names outrank
// sources: for names A and B, with B in the map and A in the process, A's value is returned.
std::string FirstNonEmpty(const Map& overrides, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (auto it = overrides.find(name); it != overrides.end()) {
      std::string_view v = platform::TrimSpaceView(it->second);
      if (!v.empty()) return std::string(v);
    }
    if (std::optional<std::string> v = platform::Getenv(name)) {
      std::string_view t = platform::TrimSpaceView(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return "";
}

std::string FirstNonEmpty(const Map& overrides, std::initializer_list<std::string_view> names) {
  return FirstNonEmpty(overrides, std::span<const std::string_view>(names.begin(), names.size()));
}

// Cuts at the first "=", so "A=b=c" gives "A". The result is a view into entry and must not
// outlive it.
std::string_view EnvEntryKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The prefixed form counts too: "input_openai_api_key" is raised to upper case, loses "INPUT_" and
// matches "OPENAI_API_KEY".
bool ShouldScrubSubprocessEnvKey(std::string_view key) {
  std::string upper = upperKey(key);
  if (inScrubSet(upper)) return true;
  std::string_view u(upper);
  return u.starts_with(kInputPrefix) && inScrubSet(u.substr(kInputPrefix.size()));
}

// Any truthy switch wins over the off switches. If the map says "0" and the process "1" for the
// same switch, the first test fails, but the second finds no falsy process value and scrubbing
// stays on. With nothing set it is on as well.
bool SubprocessScrubEnabled(const Map& overrides) {
  if (std::any_of(kScrubSwitches.begin(), kScrubSwitches.end(),
                  [&](std::string_view name) { return LookupTruthy(overrides, name); })) {
    return true;
  }
  return std::none_of(kScrubOffSwitches.begin(), kScrubOffSwitches.end(), [](std::string_view name) {
    std::optional<std::string> v = platform::Getenv(name);
    return DefinedFalsy(v.value_or(""), v.has_value());
  });
}

std::vector<std::string> FilterSubprocessEnvironmentWithOverrides(
    std::span<const std::string> entries, const Map& overrides) {
  // Decided once, so a single rule applies to the whole list.
  bool scrub = SubprocessScrubEnabled(overrides);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view key = EnvEntryKey(entry);
    if (scrub && ShouldScrubSubprocessEnvKey(key)) continue;
    if (scrub && key.size() < entry.size() && isProxyVariable(key)) {
      out.push_back(std::string(key) + "=" + StripProxyUserInfo(std::string_view(entry).substr(key.size() + 1)));
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> SubprocessEnvironment() {
  std::vector<std::string> all = platform::Environ();
  // The empty map leaves the decision to the process environment. When scrubbing is off, the list
  // is returned without another copy.
  if (!SubprocessScrubEnabled(Map{})) return all;
  return FilterSubprocessEnvironmentWithOverrides(all, Map{});
}

}  // namespace quarn::env
