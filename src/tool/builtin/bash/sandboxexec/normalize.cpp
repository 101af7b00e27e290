/*
 * Repairs a runtime configuration in place, in a single pass over paths, domain lists, proxy
 * ports, the MITM proxy, search depth and the ripgrep command. Repairs append to the
 * configuration's own warning list, except that blank paths vanish silently. Domain lists share
 * one filter and one pattern check, and the MITM proxy is judged only after its domains have been
 * filtered. A second pass over a repaired configuration changes nothing and adds no warnings.
 */
#include "tool/builtin/bash/sandboxexec/normalize.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace quarn::sandboxexec {

namespace {

constexpr int kDefaultSearchDepth = 3;

void dropEmptySandboxPaths(std::vector<std::string>& paths) {
  std::erase_if(paths, [](const std::string& p) { return platform::IsBlank(p); });
}

// A port marked as configured must be at least 1, while an unmarked one may also be 0, meaning not
// set. So 0 passes quietly when unmarked but warns when marked, and 70000 warns either way.
void normalizeSandboxProxyPort(std::string_view label, int& port, bool& marked,
                               std::vector<std::string>& warnings) {
  int low = marked ? 1 : 0;
  if (port >= low && port <= 65535) return;
  warnings.push_back(fmt::format("{} {} is outside 1..65535; using a local proxy", label, port));
  // Port and mark are cleared together; a mark left beside port 0 would bring the warning back on
  // the next pass.
  port = 0;
  marked = false;
}

}  // namespace

bool sandboxDomainPatternValid(std::string_view p) {
  if (p.find("://") != std::string_view::npos || p.find('/') != std::string_view::npos ||
      p.find(':') != std::string_view::npos) {
    return false;
  }
  if (p == "localhost") return true;
  if (p.starts_with("*.")) {
    std::string_view rest = p.substr(2);
    // The part after "*." needs a dot of its own, so "*.com" is refused and "*.example.com" is
    // accepted.
    if (rest.find('.') == std::string_view::npos || rest.starts_with(".") || rest.ends_with("."))
      return false;
    return rest.find("..") == std::string_view::npos;
  }
  if (p.find('*') != std::string_view::npos) return false;
  return p.find('.') != std::string_view::npos && !p.starts_with(".") && !p.ends_with(".");
}

std::vector<std::string> normalizeSandboxDomainList(const std::vector<std::string>& list,
                                                    std::string_view label,
                                                    std::vector<std::string>* warnings) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    if (sandboxDomainPatternValid(entry)) {
      out.push_back(entry);
    } else if (warnings != nullptr) {
      warnings->push_back(
          fmt::format("{} contains invalid domain pattern {}; ignoring it", label, platform::Quote(entry)));
    }
  }
  return out;
}

void normalizeSandboxRuntimeConfig(RuntimeConfig* config) {
  if (config == nullptr) return;
  RuntimeConfig& c = *config;
  std::vector<std::string>& warnings = c.SandboxWarnings;
  for (auto* paths : {&c.AllowRead, &c.AllowWrite, &c.DenyRead, &c.DenyWrite}) dropEmptySandboxPaths(*paths);

  NetworkConfig& n = c.Network;
  // Only the list changes, not AllowedDomainsConfigured: an allow-list that loses all its entries
  // still counts as configured.
  n.AllowedDomains = normalizeSandboxDomainList(n.AllowedDomains, "network.allowedDomains", &warnings);
  n.DeniedDomains = normalizeSandboxDomainList(n.DeniedDomains, "network.deniedDomains", &warnings);
  normalizeSandboxProxyPort("network.httpProxyPort", n.HTTPProxyPort, n.HTTPProxyPortConfigured, warnings);
  normalizeSandboxProxyPort("network.socksProxyPort", n.SocksProxyPort, n.SocksProxyPortConfigured, warnings);
  if (n.MITMProxy) {
    n.MITMProxy->Domains =
        normalizeSandboxDomainList(n.MITMProxy->Domains, "network.mitmProxy.domains", &warnings);
    // Testing the filtered list also drops a proxy whose patterns were all invalid.
    if (platform::IsBlank(n.MITMProxy->SocketPath) || n.MITMProxy->Domains.empty()) {
      warnings.emplace_back(
          "network.mitmProxy requires a socketPath and at least one valid domain; ignoring MITM proxy");
      n.MITMProxy.reset();
    }
  }
  if (c.MandatoryDenySearchDepth < 1 || c.MandatoryDenySearchDepth > 10) {
    warnings.push_back(
        fmt::format("mandatoryDenySearchDepth {} is outside 1..10; using 3", c.MandatoryDenySearchDepth));
    // An outside value is replaced, not clamped: 50 becomes 3, not 10.
    c.MandatoryDenySearchDepth = kDefaultSearchDepth;
  }
  if (platform::IsBlank(c.Ripgrep.Command)) {
    warnings.emplace_back("ripgrep.command is empty; using rg");
    c.Ripgrep.Command = "rg";
  }
}

}  // namespace quarn::sandboxexec
