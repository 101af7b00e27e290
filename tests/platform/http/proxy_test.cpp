#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::platform::http {
namespace {

std::string ProxyOf(const ProxyConfig& c, const std::string& url) {
  Result<URL> u = ParseURL(url);
  EXPECT_TRUE(u.has_value()) << url;
  Result<std::string> p = c.ProxyFor(*u);
  EXPECT_TRUE(p.has_value()) << url << ": " << p.error().message();
  return p.value_or("<error>");
}

TEST(ProxyConfigTest, ChoosesByScheme) {
  ProxyConfig c{"http://p1:3128", "p2:8080", ""};
  EXPECT_EQ(ProxyOf(c, "http://example.com/x"), "http://p1:3128");
  EXPECT_EQ(ProxyOf(c, "https://example.com/x"), "http://p2:8080");  // scheme added
}

TEST(ProxyConfigTest, LoopbackAndNoProxyBypass) {
  ProxyConfig c{"http://proxy:1", "http://proxy:1",
                "internal.test, .sub.test,*.star.test, 10.0.0.0/8, 192.168.1.5, port.test:8443"};
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:9/", false},
      {"http://127.9.9.9/", false},
      {"http://localhost:80/", false},
      {"http://[::1]:80/", false},
      {"http://internal.test/", false},
      {"http://a.internal.test/", false},
      {"http://sub.test/", true},  // ".sub.test" only matches subdomains
      {"http://x.sub.test/", false},
      {"http://x.star.test/", false},
      {"http://10.2.3.4/", false},
      {"http://11.2.3.4/", true},
      {"http://192.168.1.5/", false},
      {"https://port.test:8443/", false},
      {"https://port.test/", true},
      {"http://model.invalid/", true},
      {"http://notinternal.test/", true},
  };
  for (const auto& [url, proxied] : cases) {
    EXPECT_EQ(ProxyOf(c, url), proxied ? "http://proxy:1" : "") << url;
  }
  ProxyConfig all{"http://proxy:1", "", "*"};
  EXPECT_EQ(ProxyOf(all, "http://example.com/"), "");
}

TEST(ProxyConfigTest, BadProxyFailsWithoutItsSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://proxy:1", "http: invalid proxy URL \"ftp://proxy:1\""},
      {"ftp://user:pa55@proxy:1/?token=t0k", "http: invalid proxy URL \"ftp://***@proxy:1/?***\""},
      {"socks4://user:pa55@proxy:1080", "http: invalid proxy URL \"socks4://***@proxy:1080\""},
  };
  for (const auto& [proxy, want] : cases) {
    ProxyConfig c{proxy, "", ""};
    Result<std::string> p = c.ProxyFor(ParseURL("http://example.com/").value());
    ASSERT_FALSE(p.has_value()) << proxy;
    EXPECT_EQ(p.error().message(), want);
  }
}

TEST(ProxyConfigTest, FromEnvironmentPrefersUpperCase) {
  testing::ScopedEnv a("HTTP_PROXY", "http://upper:1");
  testing::ScopedEnv b("http_proxy", "http://lower:1");
  testing::ScopedEnv c("HTTPS_PROXY", "");
  testing::ScopedEnv d("https_proxy", "http://lower:2");
  testing::ScopedEnv e("NO_PROXY", std::nullopt);
  testing::ScopedEnv f("no_proxy", "x.test");
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.HTTPProxy, "http://upper:1");
  EXPECT_EQ(cfg.HTTPSProxy, "http://lower:2");
  EXPECT_EQ(cfg.NoProxy, "x.test");
}

}  // namespace
}  // namespace quarn::platform::http
