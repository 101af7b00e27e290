// WebSearch through the qrn binary against a SearXNG instance on 127.0.0.1:
// the model's search reaches the service, its results come back as the
// Markdown of the tool result, a repeated search is answered from the cache,
// and configurations that cannot be used give their errors as results.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/fake_search.h"
#include "support/net_shim.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeSearXNG;
using quarn::testing::HttpResponse;
using quarn::testing::NetShim;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;
using quarn::testing::TlsFixtures;

// Ends with stop reason tool_use, so qrn has to run the search and send its result back before the
// model's next scripted reply is used. |id| also becomes the tool use id, by which ToolResultText
// later finds the result, so ids must differ within one script.
HttpResponse searchTurn(const std::string& id, const std::string& query) {
  return quarn::testing::StreamReply(SseTurn()
                                         .Start("msg_" + id)
                                         .ToolUse(id, "WebSearch", {jsonvalue::Stringify(jsonvalue::Object{{"query", query}})})
                                         .Stop("tool_use"));
}

// Asks for no tool, so it closes the user's turn. Queue one after the searches of each turn, or
// NextResult has no final result to wait for.
HttpResponse textTurn(const std::string& id, const std::string& text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({text}).Stop());
}

// A home whose user settings carry |config| as the session's search
// configuration and allow WebSearch.
HostOptions searchHome(const std::string& config, const std::string& key = "") {
  // The configuration is a string inside the settings, not a nested object, so Stringify escapes
  // its quotes: {"enabled":true} is stored as "{\"enabled\":true}".
  auto env = jsonvalue::Object::New();
  env.Set("QUARN_WEBSEARCH_CONFIG", config);
  // Without a key the variable is left out altogether, which is how the brave case below reaches
  // its missing key error.
  if (!key.empty()) env.Set("QUARN_WEBSEARCH_API_KEY", key);
  jsonvalue::Object settings{{"env", env},
                             {"permissions", jsonvalue::Object{{"allow", jsonvalue::List{"WebSearch"}}}}};
  HostOptions options;
  // The tests never answer a permission request, so one that was asked would leave NextResult
  // waiting until its timeout.
  options.args = {"--permission-mode", "bypassPermissions"};
  options.homeFiles = {{".quarn/settings.json", jsonvalue::Stringify(settings)}};
  return options;
}

// Closes every successful result. The tests compare whole strings, so this has to match to the
// byte, with no newline after it.
const std::string kReminder =
    "REMINDER: You MUST include the sources above in your response to the user using markdown hyperlinks.";

// Both searches belong to one user turn: the model asks, gets a result, asks the same again, and
// then answers in text.
TEST(QrnWebSearchTest, SearXNGResultsAndTheCache) {
  FakeSearXNG searx;
  // The first snippet carries markup that must come out as plain text. The second is empty, so its
  // line must end after the link, without the ": " that introduces a snippet.
  searx.SetResults({{"Green tea", "https://tea.example.org/green", "All about <b>green</b> tea"},
                    {"Black tea", "https://tea.example.org/black", ""}});
  FakeDiredizar fake;
  fake.Enqueue(searchTurn("s1", "tea"));
  fake.Enqueue(searchTurn("s2", "tea"));
  fake.Enqueue(textTurn("done", "found tea"));
  // The raw string is cut around the URL: the first piece ends inside an open JSON quote and the
  // second begins by closing it. The private network flag is needed because the fake serves plain
  // http on loopback, which is refused without it, as UnusableConfigurationsAreResults shows.
  QrnHost qrn(fake, searchHome(R"({"enabled":true,"provider":"searxng","base_url":")" + searx.url() +
                               R"(","allow_private_network":true})"));
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("search for tea"));
  jsonvalue::Object result = qrn.NextResult(&lines, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);

  // Has to stop the test on failure, since the next line indexes the first request.
  ASSERT_EQ(searx.Requests().size(), 1u) << "the second identical search is answered from the cache";
  const auto request = searx.Requests()[0];
  EXPECT_EQ(request.path, "/search");
  // Compared as one string, so the order of the parameters counts as well as their values.
  EXPECT_EQ(request.query, "categories=general&format=json&pageno=1&q=tea");
  const std::string want = "Web search results for query: \"tea\"\n\nLinks:\n"
                           "  - [Green tea](https://tea.example.org/green): All about green tea\n"
                           "  - [Black tea](https://tea.example.org/black)\n\n" + kReminder;
  EXPECT_EQ(ToolResultText(fake, "s1"), want);
  // The cached answer carries the same text as the fresh one, reminder included, so the model
  // cannot tell them apart.
  EXPECT_EQ(ToolResultText(fake, "s2"), want);
  std::vector<std::string> events;
  // Progress lines are gathered from everything written before the result. Their presence is
  // checked, not their order or number.
  for (const auto& m : OfType(lines, "tool_progress")) events.push_back(Str(m.Get("data").AsObject().Get("type")));
  EXPECT_NE(std::find(events.begin(), events.end(), "provider_selected"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "search_cache_hit"), events.end());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A search service that hands back links to this machine in every spelling
// the resolver reads as one: none reaches the model.
TEST(QrnWebSearchTest, LinksToThisMachineInAnySpellingAreDropped) {
  FakeSearXNG searx;
  const std::vector<std::string> local = {"http://127.1:8080/", "http://0x7f.0.0.1/", "http://0177.0.0.1/",
                                          "http://127.000.000.001/", "http://localhost./", "http://foo.localhost/",
                                          "http://[::ffff:7f00:1]/", "http://2130706433/"};
  std::vector<quarn::testing::FakeSearchHit> results;
  // The index in the title tells which spelling got through when the comparison below fails.
  for (size_t i = 0; i < local.size(); ++i) results.push_back({"Local " + std::to_string(i), local[i], "inside"});
  // One public link comes last, to show that bad links are dropped one by one and do not spoil the
  // rest of the reply.
  results.push_back({"Tea", "https://tea.example.org/", "leaves"});
  searx.SetResults(results);
  FakeDiredizar fake;
  fake.Enqueue(searchTurn("s1", "tea"));
  fake.Enqueue(textTurn("done", "found tea"));
  // allow_private_network lets qrn reach the provider on loopback. It must not loosen the check on
  // the links that the provider returns.
  QrnHost qrn(fake, searchHome(R"({"enabled":true,"provider":"searxng","base_url":")" + searx.url() +
                               R"(","allow_private_network":true})"));
  qrn.child().WriteLine(UserLine("search for tea"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(ToolResultText(fake, "s1"), "Web search results for query: \"tea\"\n\nLinks:\n"
                                        "  - [Tea](https://tea.example.org/): leaves\n\n" + kReminder);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A public provider over HTTPS: the host name is resolved by qrn itself
// (scripted by the preloaded shim: a private answer first, then a public
// one), the connection is pinned to the public address (which the shim
// lands on the loopback service) with the name kept for TLS and Host, and a
// kept connection is reused only while the name still resolves to the same
// public address.
TEST(QrnWebSearchTest, PublicProviderIsPinnedToItsCheckedAddress) {
  // The certificate is issued for the host name, so the handshake succeeds only if qrn still
  // verifies against that name while connecting to a bare address.
  TlsFixtures fx("search.example.com");
  ASSERT_TRUE(fx.ok());
  FakeSearXNG searx({fx.ServerCert(), fx.ServerKey(), ""});
  searx.SetResults({{"Tea", "https://tea.example.org/", "leaves"}});
  const std::string port = std::to_string(searx.server().port());
  TempDir scratch("qrn-net-shim-");
  NetShim shim(QUARN_NET_SHIM, scratch.path());
  const std::string landOnFake = " 443 127.0.0.1 " + port;
  shim.Write({"resolve search.example.com 10.1.2.3 203.0.113.10", "connect 203.0.113.10" + landOnFake});

  FakeDiredizar fake;
  // The script covers three user turns: a1 to a3, b1 and b2, c1 and c2. Every query differs,
  // because a cached answer would never touch the network and so would prove nothing about
  // addresses.
  fake.Enqueue(searchTurn("a1", "tea"));
  fake.Enqueue(searchTurn("a2", "green tea"));
  fake.Enqueue(textTurn("a3", "two searches"));
  fake.Enqueue(searchTurn("b1", "black tea"));
  fake.Enqueue(textTurn("b2", "refused"));
  fake.Enqueue(searchTurn("c1", "white tea"));
  fake.Enqueue(textTurn("c2", "moved"));
  HostOptions options = searchHome(R"({"enabled":true,"provider":"searxng","base_url":"https://search.example.com"})");
  options.env = shim.Env();
  // Makes the fixture's CA the trusted one. The directory variable points at the scratch directory
  // so that the system's certificates are not picked up beside it.
  options.env.push_back("SSL_CERT_FILE=" + fx.CaCert());
  options.env.push_back("SSL_CERT_DIR=" + scratch.path().string());
  QrnHost qrn(fake, options);

  // Returns once the turn has its result, so the shim's rules can be rewritten between turns
  // without a search running. EXPECT is used because ASSERT would leave just the lambda, not the
  // test.
  auto turn = [&](const std::string& prompt) {
    qrn.child().WriteLine(UserLine(prompt));
    jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
    EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  };
  turn("search twice");
  const std::string found = "Web search results for query: \"tea\"\n\nLinks:\n"
                            "  - [Tea](https://tea.example.org/): leaves\n\n" + kReminder;
  EXPECT_EQ(ToolResultText(fake, "a1"), found);
  auto seen = searx.Requests();
  ASSERT_EQ(seen.size(), 2u) << ToolResultText(fake, "a1");
  EXPECT_EQ(seen[0].Header("Host"), "search.example.com");
  // remote_port is the client's end of the connection as the fake sees it, so equal ports mean
  // that both requests came over one connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the pinned connection is reused for the same address";

  // The private address is also routed to the fake. If qrn skipped the check, the search would
  // succeed and be counted, instead of failing for lack of a route.
  shim.Write({"resolve search.example.com 10.9.9.9", "connect 10.9.9.9" + landOnFake});
  turn("search while the name points inside");
  // The message says that the provider host resolves to a private or local address.
  EXPECT_NE(ToolResultText(fake, "b1").find("provider host 解析到私有或本机地址"), std::string::npos)
      << ToolResultText(fake, "b1");
  EXPECT_EQ(searx.Requests().size(), 2u) << "a kept connection never skips the address check";

  shim.Write({"resolve search.example.com 198.51.100.20", "connect 198.51.100.20" + landOnFake});
  turn("search after the name moved");
  EXPECT_NE(ToolResultText(fake, "c1").find("[Tea](https://tea.example.org/)"), std::string::npos)
      << ToolResultText(fake, "c1");
  seen = searx.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2].remote_port, seen[0].remote_port) << "another pinned address gets a connection of its own";
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A configuration error is handed to the model as the tool's result, so the turn itself still ends
// in success and qrn exits with 0.
TEST(QrnWebSearchTest, UnusableConfigurationsAreResults) {
  FakeSearXNG searx;
  // The wanted texts say, in order, that a public provider must use https, that WebSearch is not
  // enabled, and that brave lacks an API key. The first case has a working URL but lacks
  // allow_private_network.
  struct Case {
    std::string config, key, want;
  } cases[] = {
      {R"({"enabled":true,"provider":"searxng","base_url":")" + searx.url() + R"("})", "",
       "WebSearch failed: WebSearch provider searxng base URL 无效: 公共 provider 必须使用 https"},
      {"", "", "WebSearch failed: WebSearch 未启用"},
      {R"({"enabled":true,"provider":"brave"})", "", "WebSearch failed: WebSearch provider brave 缺少 API key"},
  };
  // Each case gets its own model script and qrn process, while the search service is shared so
  // that one check at the end covers them all.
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
  // The refusal comes before any request is sent, even in the case whose URL points at this
  // running service.
  EXPECT_TRUE(searx.Requests().empty());
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
