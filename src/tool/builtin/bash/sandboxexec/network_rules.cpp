/*
 * Decides which hosts the sandbox's network policy lets through and finds the hosts that a Bash
 * command text names. sandboxNetworkPreflight drives this: it collects hosts from the text, tests
 * them in order against the policy, and returns the first refusal as a value. Hosts and patterns
 * are lower-cased and trimmed before each comparison, so matching ignores case. The work is purely
 * textual, without name lookups or connections, and the only state kept is the compiled
 * expressions, built on first use.
 */
#include "tool/builtin/bash/sandboxexec/network_rules.h"

#include <fmt/format.h>

#include <array>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

bool hostEdgeCharacter(char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; }

std::string_view trimQuoteCharacters(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// Lower-casing comes before the prefix test, so "Domain:Example.com" also becomes "example.com".
std::string normalizedDomainPattern(std::string_view pattern) {
  std::string normalized = platform::ToLower(platform::TrimSpaceView(pattern));
  constexpr std::string_view kDomainPrefix = "domain:";
  if (std::string_view(normalized).starts_with(kDomainPrefix)) normalized.erase(0, kDomainPrefix.size());
  return normalized;
}

bool anyDomainMatches(std::string_view host, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (sandboxDomainMatches(host, pattern)) return true;
  }
  return false;
}

// The host part of |text| as a URL (no port, no brackets), normalised;
// empty when it does not parse or names no host.
std::string urlHost(std::string_view text) {
  auto parsed = platform::ParseURL(text);
  if (!parsed) return "";
  return NormalizeHost(parsed->Hostname());
}

// The local static is compiled once, on the first call, and its initialisation is thread-safe. A
// match stops at blanks, quotes and angle brackets, so a quoted URL ends before its closing quote.
const platform::Regex& urlPattern() {
  static const platform::Regex kPattern =
      platform::Regex::MustCompile(R"re((?i)\b(?:https?|ftp|ssh|git)://[^\s"'<>]+)re");
  return kPattern;
}

const platform::Regex& remotePathPattern() {
  static const platform::Regex kPattern = platform::Regex::MustCompile(
      R"re((?i)(?:^|\s)(?:[a-z0-9._%+-]+@)?([a-z0-9][a-z0-9.-]*\.[a-z]{2,}):[^\s]+)re");
  return kPattern;
}

// Requires at least two labels of 1 to 63 characters, so a bare word such as "origin" is not taken
// for a host.
const platform::Regex& dnsNamePattern() {
  static const platform::Regex kPattern = platform::Regex::MustCompile(
      R"re((?i)^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\.?$)re");
  return kPattern;
}

// The host a network program's argument names, or empty.
std::string networkArgumentHost(std::string_view field) {
  field = trimQuoteCharacters(field);
  if (field.empty() || field.front() == '-') return "";
  auto parsed = platform::ParseURL(field);
  if (parsed && !parsed->host.empty()) return NormalizeHost(parsed->Hostname());
  if (size_t at = field.rfind('@'); at != std::string_view::npos) field = field.substr(at + 1);
  if (size_t slash = field.find('/'); slash != std::string_view::npos) field = field.substr(0, slash);
  if (size_t colon = field.find(':'); colon != std::string_view::npos) field = field.substr(0, colon);
  if (!dnsNamePattern().Match(field)) return "";
  return NormalizeHost(field);
}

// The returned views point into |text| and are valid only as long as it is.
std::vector<std::string_view> whitespaceFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string NetworkPreflightError::Error() const {
  return fmt::format("Bash sandbox blocked network access to {}: {}", Host, Reason);
}

platform::Error MakeNetworkPreflightError(NetworkPreflightError refusal) {
  // The message is built before the refusal is moved into the error, since Error() reads its
  // fields.
  std::string message = refusal.Error();
  return platform::Error::WithDetail(std::move(message), std::move(refusal));
}

std::string NormalizeHost(std::string_view host) {
  std::string lowered = platform::ToLower(platform::TrimSpaceView(host));
  std::string_view view = lowered;
  while (!view.empty() && hostEdgeCharacter(view.front())) view.remove_prefix(1);
  while (!view.empty() && hostEdgeCharacter(view.back())) view.remove_suffix(1);
  return std::string(view);
}

// Without "*." the names must be equal. "*.example.com" has an 11-character suffix:
// "api.example.com" (15) is longer than 12 and has a dot at index 3, so it matches. "example.com"
// is too short, and "badexample.com" has a "d" where the dot should be.
bool sandboxDomainMatches(std::string_view host, std::string_view pattern) {
  const std::string normalizedHost = NormalizeHost(host);
  const std::string normalizedPattern = normalizedDomainPattern(pattern);
  if (normalizedHost.empty() || normalizedPattern.empty()) return false;
  std::string_view patternView = normalizedPattern;
  if (!patternView.starts_with("*.")) return normalizedHost == normalizedPattern;
  std::string_view suffix = patternView.substr(2);
  std::string_view hostView = normalizedHost;
  return hostView.size() > suffix.size() + 1 && hostView.ends_with(suffix) &&
         hostView[hostView.size() - suffix.size() - 1] == '.';
}

bool NetworkHostAllowed(std::string_view host, const NetworkConfig& network) {
  const std::string normalized = NormalizeHost(host);
  if (normalized.empty()) return true;
  if (anyDomainMatches(normalized, network.DeniedDomains)) return false;
  // A list that is marked as configured but empty does not pass here; it falls through to the
  // match below and refuses every named host.
  if (!network.AllowedDomainsConfigured && network.AllowedDomains.empty()) return true;
  return anyDomainMatches(normalized, network.AllowedDomains);
}

bool sandboxNetworkCommand(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kNetworkCommands = {
      "nc", "git", "scp", "ssh", "curl", "http", "sftp", "wget", "https", "rsync", "netcat", "telnet"};
  // Only the last path component counts, so "/usr/bin/curl" is recognised as "curl".
  if (size_t slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
  const std::string lowered = platform::ToLower(word);
  for (std::string_view name : kNetworkCommands) {
    if (lowered == name) return true;
  }
  return false;
}

// Joins three scans: URLs anywhere in the text, scp-style remotes anywhere, and bare host names
// among the arguments of known network programs. One host can be found by several of them, hence
// the final deduplication.
std::vector<std::string> extractSandboxNetworkHosts(std::string_view command) {
  std::vector<std::string> hosts;
  for (const std::string& match : urlPattern().FindAllString(command)) {
    std::string host = urlHost(trimQuoteCharacters(match));
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  for (const std::vector<std::string>& groups : remotePathPattern().FindAllStringSubmatch(command)) {
    std::string host = NormalizeHost(groups[1]);
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  for (const std::string& segment : bash::splitCommandSegments(command)) {
    if (!sandboxNetworkCommand(platform::TrimSpaceView(bash::firstShellWord(segment)))) continue;
    std::vector<std::string_view> fields = whitespaceFields(segment);
    // Starts at 1 because field 0 stands for the program itself.
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string host = networkArgumentHost(fields[i]);
      if (!host.empty()) hosts.push_back(std::move(host));
    }
  }
  return shellenv::DedupeStrings(hosts);
}

std::optional<NetworkPreflightError> sandboxNetworkPreflight(std::string_view command,
                                                             const RuntimeConfig& config) {
  const NetworkConfig& network = config.Network;
  if (!network.AllowedDomainsConfigured && network.AllowedDomains.empty() && network.DeniedDomains.empty()) {
    return std::nullopt;
  }
  for (const std::string& host : extractSandboxNetworkHosts(command)) {
    if (NetworkHostAllowed(host, network)) continue;
    // Denied patterns are tested again to choose the reason; a host on both lists is reported as
    // denied, matching the order in NetworkHostAllowed.
    std::string reason(anyDomainMatches(host, network.DeniedDomains) ? kPreflightReasonDenied
                                                                      : kPreflightReasonNotAllowed);
    return NetworkPreflightError{config, host, std::move(reason)};
  }
  return std::nullopt;
}

}  // namespace quarn::sandboxexec
