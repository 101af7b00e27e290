#include "tool/builtin/web/fetch/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::webfetch {
namespace {

TEST(FetchRulesTest, RuleContent) {
  auto ok = FetchRuleContent(" https://Docs.Example.COM:8443/a?b ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Content, "domain:docs.example.com");
  EXPECT_FALSE(ok->Preapproved);
  for (std::string bad : std::vector<std::string>{"ftp://x.org/", "https://u@x.org/", "https://u:p@x.org/", "not a url",
                          "https:///path", "https://x.org/" + std::string(2000, 'a')}) {
    EXPECT_FALSE(FetchRuleContent(bad)) << bad;
  }
  // A URL without a host is refused by the validation itself.
  EXPECT_EQ(FetchRuleContent("https:///path").error().message(), "invalid url");
  EXPECT_EQ(FetchRuleContent("ftp://x/").error().message(), "invalid url");
  auto docs = FetchRuleContent("https://docs.python.org/3/library/re.html");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->Preapproved);
}

TEST(FetchRulesTest, Matches) {
  struct Case {
    std::string content, rule;
    bool want;
  } cases[] = {
      {"domain:a.example.com", "domain:*.example.com", true},
      {"domain:x.y.a.example.com", "*.example.com", true},
      {"domain:example.com", "domain:*.example.com", false},
      {"domain:a.example.com", " DOMAIN:A.Example.com ", true},
      {"domain:a.example.com", "a.example.com", true},
      {"domain:badexample.com", "*.example.com", false},
      {"domain:b.example.com", "domain:a.example.com", false},
      {"domain:a.example.com", "", false},
      {"", "domain:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FetchRuleMatches(c.content, c.rule), c.want) << c.content << " / " << c.rule;
}

TEST(FetchRulesTest, RulesMeetEverySpellingOfTheirHost) {
  struct Case {
    std::string url, content;
  } cases[] = {
      {"http://127.1:8080/", "domain:127.0.0.1"},
      {"http://127.000.000.001:8080/", "domain:127.0.0.1"},
      {"http://0177.0.0.1/", "domain:127.0.0.1"},
      {"http://0x7f.0.0.1/", "domain:127.0.0.1"},
      {"http://2130706433/", "domain:127.0.0.1"},
      {"http://[::ffff:127.0.0.1]:80/", "domain:127.0.0.1"},
      {"http://[::ffff:7f00:1]/", "domain:127.0.0.1"},
      {"http://LOCALHOST./", "domain:localhost"},
      {"https://Docs.Example.com./a", "domain:docs.example.com"},
      {"https://b\xC3\xBC" "cher.example/", "domain:xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto rule = FetchRuleContent(c.url);
    ASSERT_TRUE(rule) << c.url;
    EXPECT_EQ(rule->Content, c.content) << c.url;
  }
  // A rule in any spelling meets a target in any other.
  struct Match {
    std::string content, rule;
    bool want;
  } matches[] = {
      {"domain:127.0.0.1", "domain:127.1", true},
      {"domain:0x7f.0.0.1", "domain:[::ffff:7f00:1]", true},
      {"domain:localhost.", "domain:LocalHost", true},
      {"domain:a.example.com.", "*.Example.COM.", true},
      {"domain:127.0.0.2", "domain:127.0.0.1", false},
      {"domain:0.0.0.0", "domain:127.0.0.1", false},
  };
  for (const auto& m : matches) EXPECT_EQ(FetchRuleMatches(m.content, m.rule), m.want) << m.content << " / " << m.rule;
}

TEST(FetchRulesTest, ValidateFetchURL) {
  const std::string base = "https://example.com/";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {base + std::string(2000 - base.size(), 'a'), true},
      {base + std::string(2001 - base.size(), 'a'), false},
      {"  \t" + base + std::string(2000 - base.size(), 'a') + " \n", true},
      {"HTTPS://Example.com/x", true},
      {"HtTp://example.com", true},
      {"ftp://example.com/", false},
      {"example.com/page", false},
      {"https://user:pass@example.com/", false},
      {"https://user@example.com/", false},
      {"https://intranet/", false},
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/", true},
      {"http://127.0.0.1:9/", true},
      {"http://[::1]:80/", true},
      {"http://[2001:db8::1]/", true},
      {"http://10.1.2.3/", true},
      {"http://169.254.169.254/latest", true},
      {"", false},
      {"   ", false},
      {"https://", false},
      // A zone id or an escaped byte in the host names another host than
      // the one judged.
      {"http://[::1%25lo]:9/", false},
      {"http://[::1%251]/", false},
      {"http://[::ffff:7f00:1%25lo]/", false},
      {"HTTPS://[::1%25lo]", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://127.0.0.%31/", false},
      {"http://ex%61mple.com/", false},
      // Every spelling of an address is one.
      {"http://0x0000000007f.0.0.1/", true},
      {"http://00000000000000177.0.0.1/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateFetchURL(c.url).has_value(), c.ok) << c.url;
  auto parsed = ValidateFetchURL("HTTP://Example.com/a%20b?q=1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "http");
  EXPECT_EQ(parsed->Hostname(), "Example.com");
}

TEST(FetchRulesTest, LocalHosts) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"localhost", true},  {"LOCALHOST", true},       {"::1", true},        {"[::1]", true},
      {"127.0.0.1", true},  {"127.8.9.10", true},      {"0.0.0.0", false},   {"localhost.example.com", false},
      {"mylocalhost", false}, {"10.0.0.1", false},     {"", false},       {"127.1", true},
      {"0x7f.0.0.1", true}, {"[::ffff:127.0.0.1]", true}, {"localhost.", true},
      {"0x0000000007f.0.0.1", true}, {"00000000000000177.0.0.1", true}, {"[::1%25lo]", true},
      {"::ffff:7f00:1%lo", true}, {"localhost..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalFetchHost(c.host), c.local) << c.host;
}

TEST(FetchRulesTest, PreapprovedHostsAndPaths) {
  struct Case {
    std::string host, path;
    bool want;
  } cases[] = {
      {"docs.python.org", "/3/", true},
      {" Docs.Python.ORG ", "", true},
      {"python.org", "/", false},
      {"github.com", "/", false},
      {"github.com", "/other/repo", false},
      {"github.com", "/diredizars", true},
      {"github.com", "/diredizars/sdk/blob/main/README.md", true},
      {"github.com", "//diredizars/sdk", true},
      {"github.com", "/diredizarsx", false},
      {"github.com", "/x/diredizars", false},
      {"vercel.com", "/docs", true},
      {"vercel.com", "///docs/functions", true},
      {"vercel.com", "/docsearch", false},
      {"vercel.com", "/pricing", false},
      // Dot segments never climb out of a prefix.
      {"github.com", "/diredizars/../secret/repo", false},
      {"github.com", "/diredizars/%2e%2e/secret", false},
      {"github.com", "/diredizars/%2E%2e/secret", false},
      {"vercel.com", "/docs/./../admin", false},
      {"github.com", "/diredizars/./sdk", true},
      {"github.com", "/other/../diredizars/sdk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPreapprovedFetchHost(c.host, c.path), c.want) << c.host << c.path;
}

TEST(FetchRulesTest, PermittedRedirects) {
  struct Case {
    std::string from, to;
    bool want;
  } cases[] = {
      {"https://example.com/a", "https://www.example.com/b", true},
      {"https://www.example.com/a", "https://EXAMPLE.com/b", true},
      {"https://example.com/a", "https://example.com/b?c#d", true},
      {"https://example.com/a", "http://example.com/a", false},
      {"https://example.com/a", "https://example.com:8443/a", false},
      {"https://example.com:443/a", "https://example.com/a", false},
      {"https://example.com/a", "https://other.com/a", false},
      {"https://example.com/a", "https://u:p@example.com/a", false},
      {"https://example.com/a", "https://sub.example.com/a", false},
      {"http://127.0.0.1:80/a", "http://127.0.0.1:80/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermittedFetchRedirect(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

TEST(FetchRulesTest, RedirectCheckLimitAndStatuses) {
  const std::string a = "https://example.com/a";
  const std::string b = "https://example.com/b";
  EXPECT_EQ(*CheckFetchRedirect(302, a, b, 10), RedirectVerdict::kFollow) << "the tenth redirect is followed";
  auto eleventh = CheckFetchRedirect(302, a, b, 11);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(), "Too many redirects (exceeded 10)");
  for (int code : {301, 302, 307, 308}) EXPECT_EQ(*CheckFetchRedirect(code, a, b, 1), RedirectVerdict::kFollow);
  for (int code : {300, 303, 304, 305}) EXPECT_EQ(*CheckFetchRedirect(code, a, b, 1), RedirectVerdict::kStop);
  EXPECT_EQ(*CheckFetchRedirect(301, a, "https://other.org/", 1), RedirectVerdict::kStop);
}

TEST(FetchRulesTest, CrossHostRedirectsAndRefusals) {
  auto head = [](int code, std::string location, std::string url) {
    FetchResponseHead h{code, {}, std::move(url)};
    if (!location.empty()) h.Header.Set("Location", std::move(location));
    return h;
  };
  EXPECT_EQ(CrossHostRedirectURL(head(301, " https://other.org/x ", "https://example.com/a")), "https://other.org/x");
  EXPECT_EQ(CrossHostRedirectURL(head(302, "//other.org/y", "https://example.com/a")), "https://other.org/y");
  EXPECT_FALSE(CrossHostRedirectURL(head(302, "/b", "https://example.com/a")));
  EXPECT_FALSE(CrossHostRedirectURL(head(301, "", "https://example.com/a"))) << "no Location, no redirect";
  EXPECT_FALSE(CrossHostRedirectURL(head(303, "https://other.org/", "https://example.com/a")));
  EXPECT_FALSE(CrossHostRedirectURL(head(301, "https://other.org/", ""))) << "the request URL must be known";
  EXPECT_EQ(CrossHostRedirectURL(head(308, "http://example.com/a", "https://example.com/a")), "http://example.com/a")
      << "a downgrade to http is handed back";

  EXPECT_EQ(FetchUnsupportedRedirectMessage(303), "Request failed with status code 303");
  EXPECT_EQ(FetchUnsupportedRedirectMessage(304), "Request failed with status code 304");
  EXPECT_EQ(FetchUnsupportedRedirectMessage(301), "");
  EXPECT_EQ(FetchUnsupportedRedirectMessage(200), "");
  EXPECT_EQ(FetchUnsupportedRedirectMessage(404), "");

  FetchResponseHead blocked = head(403, "", "https://blocked.example.com:8443/page");
  blocked.Header.Set("X-Proxy-Error", "blocked-by-allowlist");
  EXPECT_EQ(FetchEgressBlockedMessage(blocked),
            R"({"domain":"blocked.example.com","error_type":"EGRESS_BLOCKED","message":"Access to blocked.example.com is blocked by the network egress proxy."})");
  FetchResponseHead plain403 = head(403, "", "https://example.com/");
  EXPECT_EQ(FetchEgressBlockedMessage(plain403), "");
  plain403.Header.Set("X-Proxy-Error", "other");
  EXPECT_EQ(FetchEgressBlockedMessage(plain403), "");
  FetchResponseHead wrongStatus = head(401, "", "https://example.com/");
  wrongStatus.Header.Set("X-Proxy-Error", "blocked-by-allowlist");
  EXPECT_EQ(FetchEgressBlockedMessage(wrongStatus), "");
}

TEST(FetchRulesTest, ResolvesLocations) {
  auto base = platform::ParseURL("https://example.com/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string location, want;
  } cases[] = {
      {"d", "https://example.com/a/b/d"},
      {"../d", "https://example.com/a/d"},
      {"../../../../d", "https://example.com/d"},
      {"/x/./y/../z", "https://example.com/x/z"},
      {"?r=2", "https://example.com/a/b/c?r=2"},
      {"//cdn.example.org/p", "https://cdn.example.org/p"},
      {"http://other.org/./p/../q", "http://other.org/q"},
  };
  for (const auto& c : cases) {
    auto got = ResolveFetchLocation(*base, c.location);
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(got->String(), c.want) << c.location;
  }
}

TEST(FetchRulesTest, RedirectMessage) {
  EXPECT_EQ(FormatFetchRedirectMessage("https://a.com/", "https://b.com/x", 301, ""),
            "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: https://a.com/\nRedirect URL: "
            "https://b.com/x\nStatus: 301 Moved Permanently\n\nTo complete your request, I need to fetch content from "
            "the redirected URL. Please use WebFetch again with these parameters:");
  const std::string withPrompt = FormatFetchRedirectMessage("https://a.com/", "https://b.com/x", 302, "say \"hi\"\n");
  EXPECT_TRUE(withPrompt.ends_with("parameters:\n- url: \"https://b.com/x\"\n- prompt: \"say \\\"hi\\\"\\n\""))
      << withPrompt;
  EXPECT_NE(withPrompt.find("Status: 302 Found\n"), std::string::npos);
  EXPECT_NE(FormatFetchRedirectMessage("a", "b", 399, "").find("Status: 399 \n"), std::string::npos)
      << "a code without a phrase leaves it empty";
}

TEST(FetchRulesTest, StripsHTML) {
  EXPECT_EQ(StripFetchHTML("<p>Hello <b>big</b>\n world</p><script>var x = '<p>';</script><STYLE>p{}</style>"
                           " &amp;lt;tag&gt; a&nbsp;b "),
            "Hello big world <tag> a b");
  EXPECT_EQ(StripFetchHTML("   "), "");
}

}  // namespace
}  // namespace quarn::webfetch
