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
  EXPECT_EQ(FetchRuleContent("https:///path").error().message(), "missing host");
  EXPECT_EQ(FetchRuleContent("ftp://x/").error().message(), "invalid url");
}

TEST(FetchRulesTest, Matches) {
  struct Case {
    std::string content, rule;
    bool want;
  } cases[] = {
      {"domain:a.example.com", "domain:*.example.com", true},
      {"domain:example.com", "domain:*.example.com", false},
      {"domain:a.example.com", " DOMAIN:A.Example.com ", true},
      {"domain:a.example.com", "a.example.com", true},
      {"domain:badexample.com", "*.example.com", false},
      {"domain:a.example.com", "", false},
      {"", "domain:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FetchRuleMatches(c.content, c.rule), c.want) << c.rule;
}

}  // namespace
}  // namespace quarn::webfetch
