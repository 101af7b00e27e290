#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/network_rules.h"

#include <gtest/gtest.h>

namespace quarn::sandboxexec {
namespace {

TEST(SandboxDomainRulesTest, PatternMatchingBoundaries) {
  struct Case {
    std::string_view host, pattern;
    bool matches;
  };
  const Case cases[] = {
      {"x.a.b", "*.a.b", true},
      {"deep.x.a.b", "*.a.b", true},
      {"a.b", "*.a.b", false},      // the suffix itself is not a subdomain
      {"xa.b", "*.a.b", false},     // the suffix's letters without a dot
      {" \"X.A.B\" ", "*.a.b", true},
      {"[Example.COM]", "example.com", true},
      {"example.com", " Domain:EXAMPLE.com ", true},
      {"example.com.", "example.com", false},  // a trailing dot stays
      {"example.com", "", false},
      {"", "*.a.b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sandboxDomainMatches(c.host, c.pattern), c.matches) << c.host << " ~ " << c.pattern;
  }
  EXPECT_EQ(NormalizeHost(" '[::1]' "), "::1");
}

TEST(SandboxDomainRulesTest, StaticAllowTest) {
  NetworkConfig network;
  network.AllowedDomains = {"*.a.b"};
  network.DeniedDomains = {"bad.a.b"};
  network.AllowedDomainsConfigured = true;
  EXPECT_TRUE(NetworkHostAllowed("x.a.b", network));
  EXPECT_FALSE(NetworkHostAllowed("a.b", network));
  EXPECT_FALSE(NetworkHostAllowed("xa.b", network));
  EXPECT_FALSE(NetworkHostAllowed("BAD.a.b", network));  // deny wins
  EXPECT_TRUE(NetworkHostAllowed("  ", network));         // no host, nothing to refuse

  NetworkConfig denyOnly;
  denyOnly.DeniedDomains = {"evil.example"};
  EXPECT_TRUE(NetworkHostAllowed("anything.test", denyOnly));
  EXPECT_FALSE(NetworkHostAllowed("evil.example", denyOnly));
  denyOnly.AllowedDomainsConfigured = true;
  EXPECT_FALSE(NetworkHostAllowed("anything.test", denyOnly));
}

TEST(SandboxDomainRulesTest, NetworkCommandNames) {
  for (std::string_view word : {"curl", "/usr/bin/WGET", "git", "nc", "https"}) {
    EXPECT_TRUE(sandboxNetworkCommand(word)) << word;
  }
  for (std::string_view word : {"sudo", "curlx", "", "bin/"}) EXPECT_FALSE(sandboxNetworkCommand(word)) << word;
}

TEST(SandboxNetworkHostsTest, ThreePassesInOrder) {
  struct Case {
    std::string_view command;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      // URLs anywhere, even inside echo's argument.
      {"echo 'see https://Docs.Example.com:8443/x?y' done", {"docs.example.com"}},
      {"git clone git://[::1]:9418/repo", {"::1"}},
      // A remote path with a user, and a dotted local file taken for a host.
      {"scp notes.txt deploy@build.example.org:/srv/", {"build.example.org", "notes.txt"}},
      // Options are never hosts; the value after one is examined.
      {"curl -H 'X: y' --resolve -o out.html example.net", {"out.html", "example.net"}},
      // sudo's piece is not a network command; only the URL pass sees it.
      {"sudo curl plain.example.com", {}},
      {"sudo curl http://u.example.com/", {"u.example.com"}},
      // Segments: only the piece whose first word is a network program.
      {"cat a.example.com && wget -q b.example.com/file > out.log", {"b.example.com"}},
      {"curl https://x.example.com https://x.example.com", {"x.example.com"}},
      {"ls -la", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractSandboxNetworkHosts(c.command), c.hosts) << c.command;
  }
}

TEST(SandboxNetworkPreflightTest, FirstRefusedHostAndItsReason) {
  RuntimeConfig config;
  config.Network.AllowedDomains = {"*.example.com"};
  config.Network.DeniedDomains = {"evil.example"};
  config.Network.AllowedDomainsConfigured = true;

  EXPECT_FALSE(sandboxNetworkPreflight("curl https://api.example.com/x", config));

  auto denied = sandboxNetworkPreflight("curl https://api.example.com && curl evil.example/x other.test", config);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->Host, "evil.example");
  EXPECT_EQ(denied->Error(),
            "Bash sandbox blocked network access to evil.example: host is blocked by sandbox.network.deniedDomains");
  EXPECT_EQ(denied->Config.Network.DeniedDomains, config.Network.DeniedDomains);

  auto unlisted = sandboxNetworkPreflight("wget other.test", config);
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->Error(),
            "Bash sandbox blocked network access to other.test: host is not in sandbox.network.allowedDomains");

  // The error value carries the refusal for the caller that gets it back.
  const platform::Error error = MakeNetworkPreflightError(*unlisted);
  ASSERT_NE(error.As<NetworkPreflightError>(), nullptr);
  EXPECT_EQ(error.As<NetworkPreflightError>()->Host, "other.test");
  EXPECT_EQ(error.message(), unlisted->Error());

  // A policy naming no domain examines nothing.
  EXPECT_FALSE(sandboxNetworkPreflight("curl evil.example", RuntimeConfig{}));
}

}  // namespace
}  // namespace quarn::sandboxexec
