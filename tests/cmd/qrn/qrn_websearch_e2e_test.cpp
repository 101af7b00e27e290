// WebSearch through the qrn binary against a SearXNG instance on 127.0.0.1:
// the model's search reaches the service, its results come back as the
// Markdown of the tool result, a repeated search is answered from the cache,
// and configurations that cannot be used give their errors as results.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/fake_search.h"

namespace quarn::qrn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeSearXNG;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;

HttpResponse searchTurn(const std::string& id, const std::string& query) {
  return quarn::testing::StreamReply(SseTurn()
                                         .Start("msg_" + id)
                                         .ToolUse(id, "WebSearch", {jsonvalue::Stringify(jsonvalue::Object{{"query", query}})})
                                         .Stop("tool_use"));
}

HttpResponse textTurn(const std::string& id, const std::string& text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({text}).Stop());
}

// A home whose user settings carry |config| as the session's search
// configuration and allow WebSearch.
HostOptions searchHome(const std::string& config, const std::string& key = "") {
  auto env = jsonvalue::Object::New();
  env.Set("QUARN_WEBSEARCH_CONFIG", config);
  if (!key.empty()) env.Set("QUARN_WEBSEARCH_API_KEY", key);
  jsonvalue::Object settings{{"env", env},
                             {"permissions", jsonvalue::Object{{"allow", jsonvalue::List{"WebSearch"}}}}};
  HostOptions options;
  options.args = {"--permission-mode", "bypassPermissions"};
  options.homeFiles = {{".quarn/settings.json", jsonvalue::Stringify(settings)}};
  return options;
}

const std::string kReminder =
    "REMINDER: You MUST include the sources above in your response to the user using markdown hyperlinks.";

TEST(QrnWebSearchTest, SearXNGResultsAndTheCache) {
  FakeSearXNG searx;
  searx.SetResults({{"Green tea", "https://tea.example.org/green", "All about <b>green</b> tea"},
                    {"Black tea", "https://tea.example.org/black", ""}});
  FakeDiredizar fake;
  fake.Enqueue(searchTurn("s1", "tea"));
  fake.Enqueue(searchTurn("s2", "tea"));
  fake.Enqueue(textTurn("done", "found tea"));
  QrnHost qrn(fake, searchHome(R"({"enabled":true,"provider":"searxng","base_url":")" + searx.url() +
                               R"(","allow_private_network":true})"));
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("search for tea"));
  jsonvalue::Object result = qrn.NextResult(&lines, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);

  ASSERT_EQ(searx.Requests().size(), 1u) << "the second identical search is answered from the cache";
  const auto request = searx.Requests()[0];
  EXPECT_EQ(request.path, "/search");
  EXPECT_EQ(request.query, "categories=general&format=json&pageno=1&q=tea");
  const std::string want = "Web search results for query: \"tea\"\n\nLinks:\n"
                           "  - [Green tea](https://tea.example.org/green): All about green tea\n"
                           "  - [Black tea](https://tea.example.org/black)\n\n" + kReminder;
  EXPECT_EQ(ToolResultText(fake, "s1"), want);
  EXPECT_EQ(ToolResultText(fake, "s2"), want);
  std::vector<std::string> events;
  for (const auto& m : OfType(lines, "tool_progress")) events.push_back(Str(m.Get("data").AsObject().Get("type")));
  EXPECT_NE(std::find(events.begin(), events.end(), "provider_selected"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "search_cache_hit"), events.end());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnWebSearchTest, UnusableConfigurationsAreResults) {
  FakeSearXNG searx;
  struct Case {
    std::string config, key, want;
  } cases[] = {
      {R"({"enabled":true,"provider":"searxng","base_url":")" + searx.url() + R"("})", "",
       "WebSearch failed: WebSearch provider searxng base URL 无效: 公共 provider 必须使用 https"},
      {"", "", "WebSearch failed: WebSearch 未启用"},
      {R"({"enabled":true,"provider":"brave"})", "", "WebSearch failed: WebSearch provider brave 缺少 API key"},
  };
  for (const auto& c : cases) {
    FakeDiredizar fake;
    fake.Enqueue(searchTurn("s", "tea"));
    fake.Enqueue(textTurn("done", "ok"));
    QrnHost qrn(fake, searchHome(c.config, c.key));
    qrn.child().WriteLine(UserLine("search"));
    jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
    ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
    EXPECT_NE(ToolResultText(fake, "s").find(c.want), std::string::npos) << ToolResultText(fake, "s");
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
  }
  EXPECT_TRUE(searx.Requests().empty());
}

}  // namespace
}  // namespace quarn::qrn::e2e
