/*
 * Checks how a runtime config is repaired before use: a domain pattern predicate is tested
 * directly, then whole configs go through the normalizer, which edits them in place through a
 * pointer. Bad values are dropped or replaced and reported as text in SandboxWarnings, so the
 * tests compare both the repaired fields and the warnings.
 */
#include "tool/builtin/bash/sandboxexec/normalize.h"

#include <gtest/gtest.h>

namespace quarn::sandboxexec {
namespace {

TEST(SandboxNormalizeTest, DomainPatterns) {
  // A bare name passes only as "localhost"; "b" is refused below. The empty label in "a..b" is
  // accepted here, yet "*.a..b" is refused.
  for (std::string ok : {"localhost", "a.b", "*.a.b", "a..b", "x.y.z"}) {
    EXPECT_TRUE(sandboxDomainPatternValid(ok)) << ok;
  }
  for (std::string bad : {"*.b", "*a.b", ".a.b", "a.b.", "a.b:443", "https://a.b", "a.b/x", "*.a..b", "b",
                          "*", "*..a", "*.a.b."}) {
    EXPECT_FALSE(sandboxDomainPatternValid(bad)) << bad;
  }
}

TEST(SandboxNormalizeTest, RepairsWithWarningsInStepOrder) {
  RuntimeConfig c;
  // Blank entries vanish without a warning, and "/b " keeps its trailing space: entries are tested
  // for blankness, not trimmed.
  c.AllowWrite = {"/a", "  ", "", "/b "};
  c.DenyRead = {" "};
  c.Network.AllowedDomains = {"*.b", "ok.com", "a.b:443"};
  c.Network.DeniedDomains = {".bad"};
  c.Network.HTTPProxyPort = 70000;
  c.Network.HTTPProxyPortConfigured = true;
  c.Network.SocksProxyPort = 0;
  c.Network.SocksProxyPortConfigured = true;
  // One bad pattern yields two warnings: "*b" is dropped first, which leaves no domain, and then
  // the whole proxy is removed.
  c.Network.MITMProxy = SandboxMITMProxyConfig{"/run/mitm.sock", {"*b"}};
  c.MandatoryDenySearchDepth = 11;
  c.Ripgrep.Command = " ";
  normalizeSandboxRuntimeConfig(&c);

  EXPECT_EQ(c.AllowWrite, (std::vector<std::string>{"/a", "/b "}));
  EXPECT_TRUE(c.DenyRead.empty());
  EXPECT_EQ(c.Network.AllowedDomains, std::vector<std::string>{"ok.com"});
  EXPECT_TRUE(c.Network.DeniedDomains.empty());
  EXPECT_EQ(c.Network.HTTPProxyPort, 0);
  EXPECT_FALSE(c.Network.HTTPProxyPortConfigured);
  EXPECT_FALSE(c.Network.SocksProxyPortConfigured);
  EXPECT_FALSE(c.Network.MITMProxy.has_value());
  // An excessive depth falls back to 3; it is not clamped to the upper bound of 10.
  EXPECT_EQ(c.MandatoryDenySearchDepth, 3);
  EXPECT_EQ(c.Ripgrep.Command, "rg");
  EXPECT_EQ(c.SandboxWarnings,
            (std::vector<std::string>{
                R"(network.allowedDomains contains invalid domain pattern "*.b"; ignoring it)",
                R"(network.allowedDomains contains invalid domain pattern "a.b:443"; ignoring it)",
                R"(network.deniedDomains contains invalid domain pattern ".bad"; ignoring it)",
                "network.httpProxyPort 70000 is outside 1..65535; using a local proxy",
                "network.socksProxyPort 0 is outside 1..65535; using a local proxy",
                R"(network.mitmProxy.domains contains invalid domain pattern "*b"; ignoring it)",
                "network.mitmProxy requires a socketPath and at least one valid domain; "
                "ignoring MITM proxy",
                "mandatoryDenySearchDepth 11 is outside 1..10; using 3",
                "ripgrep.command is empty; using rg",
            }));
}

TEST(SandboxNormalizeTest, ValuesInRangeStayWithoutWarnings) {
  for (int depth : {1, 10}) {
    RuntimeConfig c;
    // A blank command would add its own warning and break the check for an empty list.
    c.Ripgrep.Command = "rg";
    c.MandatoryDenySearchDepth = depth;
    c.Network.HTTPProxyPort = 65535;
    c.Network.HTTPProxyPortConfigured = true;
    c.Network.MITMProxy = SandboxMITMProxyConfig{"/run/m.sock", {"a.b"}};
    normalizeSandboxRuntimeConfig(&c);
    EXPECT_TRUE(c.SandboxWarnings.empty()) << depth;
    EXPECT_EQ(c.MandatoryDenySearchDepth, depth);
    EXPECT_EQ(c.Network.HTTPProxyPort, 65535);
    EXPECT_TRUE(c.Network.MITMProxy.has_value());
  }
  RuntimeConfig blankSocket;
  blankSocket.Ripgrep.Command = "rg";
  blankSocket.Network.MITMProxy = SandboxMITMProxyConfig{" ", {"a.b"}};
  normalizeSandboxRuntimeConfig(&blankSocket);
  EXPECT_FALSE(blankSocket.Network.MITMProxy.has_value());
  EXPECT_EQ(blankSocket.SandboxWarnings.size(), 1u);
  // A null config must simply be tolerated; returning is the whole check.
  normalizeSandboxRuntimeConfig(nullptr);
}

}  // namespace
}  // namespace quarn::sandboxexec
