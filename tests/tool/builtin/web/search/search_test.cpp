// The WebSearch configuration, guard, providers, service and tool against
// search services on 127.0.0.1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/fake_search.h"
#include "support/http_server.h"
#include "tool/builtin/web/search/internal.h"
#include "tool/builtin/web/search/run.h"
#include "tool/builtin/web/search/service.h"

namespace quarn::websearch {
namespace {

using quarn::testing::FakeSearchHit;
using quarn::testing::FakeSearXNG;
using quarn::testing::HttpRequest;
using quarn::testing::HttpResponse;
using quarn::testing::HttpServer;

// Gives an empty string for a result without content, so a failed check prints a mismatch instead
// of indexing an empty vector.
std::string text(const tool::Result& r) { return r.Content.empty() ? std::string() : r.Content[0].Text; }

std::string configFor(const std::string& provider, const std::string& base, const std::string& extra = "") {
  return R"({"enabled":true,"provider":")" + provider + R"(","base_url":")" + base +
         R"(","allow_private_network":true)" + extra + "}";
}

tool::Request searchCall(jsonvalue::Object input) {
  tool::Request r;
  r.Name = "WebSearch";
  // Returned in the structured output, where InputChecksAndResults looks for it.
  r.ToolUseID = "toolu_s";
  r.Input = std::move(input);
  return r;
}

TEST(SearchConfigTest, ReadsAndChecksTheConfiguration) {
  // With no configuration variable the defaults apply and search is off. The API key is a separate
  // variable and is still read, with its spaces trimmed.
  auto none = searchServiceConfigFromEnvironment({{"QUARN_WEBSEARCH_API_KEY", " k "}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Config.Enabled);
  EXPECT_EQ(none->Config.DefaultCount, 5);
  EXPECT_EQ(none->Config.TimeoutSeconds, 20);
  EXPECT_EQ(none->Config.CacheTTLSeconds, 900);
  EXPECT_EQ(none->Config.SearchDepth, "basic");
  EXPECT_EQ(none->APIKey, "k");
  // A JSON null counts as no configuration and gives the same defaults.
  EXPECT_EQ(searchServiceConfigFromEnvironment({{"QUARN_WEBSEARCH_CONFIG", "null"}})->Config.CacheTTLSeconds, 900);

  // Leaves out the enabled key, so search stays off and brave passes without an API key. The
  // values are still cleaned up, which the checks below follow one by one.
  auto tuned = searchServiceConfigFromEnvironment(
      {{"QUARN_WEBSEARCH_CONFIG",
        R"({"provider":" Brave ","default_count":50,"timeout_seconds":0,"cache_ttl_seconds":0,"search_depth":"ADVANCED",)"
        R"("extract_depth":"deep","freshness":" Week ","anysearch":{"content_types":[" News ","news","","Blog"],"params":{"any":1}}})"}});
  ASSERT_TRUE(tuned) << tuned.error().message();
  EXPECT_EQ(tuned->Config.Provider, "brave");
  // The requested 50 is capped at 20.
  EXPECT_EQ(tuned->Config.DefaultCount, 20);
  // A timeout of 0 falls back to the default of 20 seconds, unlike the cache lifetime below, where
  // 0 is a value of its own.
  EXPECT_EQ(tuned->Config.TimeoutSeconds, 20);
  EXPECT_EQ(tuned->Config.CacheTTLSeconds, 0) << "an explicit 0 keeps the cache off";
  EXPECT_EQ(tuned->Config.SearchDepth, "advanced");
  // The unknown value "deep" is replaced by "basic" and not reported as an error.
  EXPECT_EQ(tuned->Config.ExtractDepth, "basic");
  EXPECT_EQ(tuned->Config.Freshness, "week");
  // The entries are trimmed and put in lower case before duplicates and empty ones are dropped, so
  // " News " and "news" become one.
  EXPECT_EQ(tuned->Config.AnySearch.ContentTypes, (std::vector<std::string>{"news", "blog"}));

  // Unknown keys are refused at the top level and inside anysearch. A second object after the
  // first has its own message, while other trailing text is a plain format error. The provider
  // checks at the end apply because these rows turn search on.
  struct Case {
    std::string config, key, error;
  } cases[] = {
      {R"({"enabled":true,"bogus":1})", "", "WebSearch 配置格式无效: "},
      {R"({"anysearch":{"x":1}})", "", "WebSearch 配置格式无效: "},
      {R"({"enabled":"yes"})", "", "WebSearch 配置格式无效: "},
      {R"({"enabled":false} {"enabled":true})", "", "WebSearch 配置只能包含一个 JSON 对象"},
      {R"({"enabled":false} x)", "", "WebSearch 配置格式无效: "},
      {R"({"enabled":true,"provider":"nope"})", "", "WebSearch provider 不支持: nope"},
      {R"({"enabled":true})", "", "WebSearch 已启用但未选择 provider"},
      {R"({"enabled":true,"provider":"brave"})", "", "WebSearch provider brave 缺少 API key"},
      {R"({"enabled":true,"provider":"searxng"})", "", "WebSearch provider searxng 缺少 base URL"},
      {R"({"enabled":true,"provider":"searxng","base_url":"http://127.0.0.1:9"})", "",
       "WebSearch provider searxng base URL 无效: 公共 provider 必须使用 https"},
      {R"({"enabled":true,"provider":"brave","use_provider_extract":true})", "k",
       "WebSearch provider brave 不支持内容提取"},
  };
  for (const auto& c : cases) {
    auto r = searchServiceConfigFromEnvironment({{"QUARN_WEBSEARCH_CONFIG", c.config}, {"QUARN_WEBSEARCH_API_KEY", c.key}});
    ASSERT_FALSE(r) << c.config;
    // Only the start is compared, because the format errors go on with details from the JSON
    // parser.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.config << ": " << r.error().message();
  }
  EXPECT_TRUE(searchServiceConfigFromEnvironment({{"QUARN_WEBSEARCH_CONFIG", R"({"provider":"nope","base_url":"x"})"}}))
      << "nothing is checked while search is off";
}

TEST(SearchGuardTest, BaseURLsAndAddresses) {
  // The flag permits plain http and local hosts but nothing else: user information, a query or
  // another scheme is refused even when it is set. Without it, a name without a dot such as
  // intranet is treated as local.
  struct Case {
    std::string url;
    bool allowPrivate;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://search.example.com/api/", false, ""},
      {"http://search.example.com", false, "公共 provider 必须使用 https"},
      {"http://127.0.0.1:8080", true, ""},
      {"https://localhost", false, "公共 provider 不允许指向本机或私有网络"},
      {"https://intranet", false, "公共 provider 不允许指向本机或私有网络"},
      {"https://[2001:db8::1]", false, "公共 provider 不允许指向本机或私有网络"},
      {"https://192.168.1.1", false, "公共 provider 不允许指向本机或私有网络"},
      {"https://a.example.com/?q=1", true, "不能包含用户信息、查询参数或 fragment"},
      {"https://u@a.example.com/", true, "不能包含用户信息、查询参数或 fragment"},
      {"ftp://a.example.com/", true, "只支持 http 或 https"},
      {"/relative", true, "必须是包含 host 的绝对 URL"},
  };
  for (const auto& c : cases) {
    auto r = validateProviderBaseURL(c.url, c.allowPrivate);
    // An accepted URL is turned into an empty string, so both outcomes are compared in one line.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.url;
  }
  // Text that is no address, including the empty string, counts as private, so a failed parse
  // leads to a refusal. IPv4-mapped addresses are judged by the IPv4 address inside them.
  for (std::string ip : {"10.1.2.3", "172.31.0.1", "192.168.0.1", "127.0.0.2", "169.254.1.1", "224.0.0.5",
                         "239.1.1.1", "0.0.0.0", "100.64.0.1", "100.127.255.255", "::1", "::", "fc00::1",
                         "fe80::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "", "garbage"}) {
    EXPECT_TRUE(isPrivateOrLocalIP(ip)) << ip;
  }
  for (std::string ip : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.32.0.1", "2001:4860::8888", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(isPrivateOrLocalIP(ip)) << ip;
  }
  EXPECT_TRUE(isCarrierGradeNAT("100.64.0.1"));
  EXPECT_FALSE(isCarrierGradeNAT("100.128.0.1"));
  // Secrets are trimmed before the search, so " sk-1 " matches both places. The empty entry is
  // skipped; an empty string would otherwise match everywhere.
  EXPECT_EQ(sanitizeProviderText("key=sk-1 again sk-1", {" sk-1 ", ""}), "key=[REDACTED] again [REDACTED]");
}

TEST(SearchGuardTest, PublicOnlyConnectionsRefusePrivateAnswers) {
  // Public-looking names that resolve to private addresses. The URL check cannot see this, so the
  // refusal has to come after the lookup.
  const HostResolver scripted = [](const platform::Context&, std::string_view host)
      -> platform::Result<std::vector<std::string>> {
    if (host == "unresolvable.example.com") return platform::Fail("no such host");
    return std::vector<std::string>{"10.0.0.7", "127.0.0.1"};
  };
  auto base = validateProviderBaseURL("https://search.example.com", false);
  ASSERT_TRUE(base);
  // The false keeps private addresses forbidden, and the scripted resolver replaces DNS, so the
  // test needs no network.
  SearchHTTPClient client(*base, std::chrono::seconds(5), false, scripted);
  jsonvalue::Value reply;
  auto refused = client.DoJSON(platform::Context::Background(), "GET", "https://search.example.com/search", {}, nullptr,
                               &reply, {});
  ASSERT_FALSE(refused);
  // A refused address and a failed lookup both carry the prefix of a failed request, but the text
  // after it tells them apart.
  EXPECT_EQ(refused.error().message(), "请求失败: provider host 解析到私有或本机地址");
  auto unresolved = client.DoJSON(platform::Context::Background(), "GET", "https://unresolvable.example.com/", {},
                                  nullptr, &reply, {});
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().message().starts_with("请求失败: 解析 provider host 失败: ")) << unresolved.error().message();
  // A page to extract gets the same lookup check as a provider, with its own message.
  auto extract =
      validateProviderExtractURL(platform::Context::Background(), "https://docs.example.com/page#x", scripted);
  ASSERT_FALSE(extract);
  EXPECT_EQ(extract.error().message(), "内容提取 host 解析到私有或本机地址");
  // A literal address needs no lookup, so an empty resolver is enough. The message differs from
  // the one for a name that resolves to such an address.
  EXPECT_EQ(validateProviderExtractURL(platform::Context::Background(), "http://127.0.0.1/x", {}).error().message(),
            "内容提取不允许访问本机或私有网络 URL");
  EXPECT_EQ(validateProviderExtractURL(platform::Context::Background(), "ftp://x.org/", {}).error().message(),
            "内容提取 URL 无效");
}

TEST(SearchGuardTest, ExchangeLimitsRedirectsAndRedaction) {
  HttpServer server;
  auto base = validateProviderBaseURL(server.url(), true);
  ASSERT_TRUE(base);
  SearchHTTPClient client(*base, std::chrono::seconds(10), true);
  // Folds success and failure into one string, so each case below is a single comparison. Every
  // call passes "sekrit" as the text to hide.
  auto call = [&](const std::string& path) {
    jsonvalue::Value reply;
    auto r = client.DoJSON(platform::Context::Background(), "GET", server.url() + path, {{"x-custom-name", "v"}, {"Blank", " "}},
                           nullptr, &reply, {"sekrit"});
    return r ? std::string("ok:") + jsonvalue::Stringify(reply) : r.error().message();
  };
  // 4194302 letters and two quotes make 4194304 bytes, exactly the limit. The /over route adds one
  // space, which leaves the JSON valid, so only its size can make it fail.
  const std::string exact = "\"" + std::string(4194302, 'a') + "\"";
  server.Route("GET", "/exact", HttpResponse::Json(exact));
  server.Route("GET", "/over", HttpResponse::Json(exact + " "));
  // The padding pushes the body past 2000 bytes, so the message has to be cut, while the secret
  // sits near the front, where its replacement stays visible.
  server.Route("GET", "/echo", HttpResponse::Json("{\"error\":\"bad key sekrit\"," + std::string(2500, ' ') + "\"x\":1}", 401));
  server.Route("GET", "/notjson", HttpResponse::Text("hello"));
  // The chain runs from /r1 over /r2 to /r3, two redirects. Starting at /r0 adds a third, and that
  // call is refused.
  server.Route("GET", "/r1", HttpResponse::Json("{}", 302).WithHeader("Location", "/r2"));
  server.Route("GET", "/r2", HttpResponse::Json("{}", 302).WithHeader("Location", "/r3"));
  server.Route("GET", "/r3", HttpResponse::Json("{\"at\":3}"));
  server.Route("GET", "/r0", HttpResponse::Json("{}", 302).WithHeader("Location", "/r1"));
  // Another host name and port than the configured base. The redirect is refused for its host, so
  // nothing needs to listen there.
  server.Route("GET", "/away", HttpResponse::Json("{}", 302).WithHeader("Location", "http://localhost:1/x"));

  EXPECT_TRUE(call("/exact").starts_with("ok:")) << "exactly 4 MiB is read";
  EXPECT_EQ(call("/over"), "provider 响应超过 4194304 字节");
  const std::string echoed = call("/echo");
  EXPECT_TRUE(echoed.starts_with("provider 返回 401 Unauthorized: {\"error\":\"bad key [REDACTED]\",")) << echoed;
  EXPECT_TRUE(echoed.ends_with("...")) << "the body is cut at 2000 bytes";
  EXPECT_TRUE(call("/notjson").starts_with("解析 provider JSON 失败: "));
  EXPECT_EQ(call("/r1"), "ok:{\"at\":3}") << "two redirects on the host are followed";
  EXPECT_TRUE(call("/r0").ends_with("provider 重定向次数超过 3")) << call("/r0");
  EXPECT_TRUE(call("/away").ends_with("provider 重定向到未配置的 host")) << call("/away");
  const auto sent = server.Requests()[0];
  EXPECT_EQ(sent.Header("X-Custom-Name"), "v");
  // A header whose value is only spaces is left out of the request.
  EXPECT_FALSE(sent.HasHeader("Blank"));
}

TEST(SearchProvidersTest, RequestsAndReplies) {
  HttpServer server;
  // Builds each provider from configuration text, so the reader is tested along with it. The base
  // URL ends in a slash, and the routes below show that it is joined without doubling it.
  auto providerFor = [&](const std::string& id, const std::string& extra = "") {
    auto read = searchServiceConfigFromEnvironment(
        {{"QUARN_WEBSEARCH_CONFIG", configFor(id, server.url() + "/api/", extra)}, {"QUARN_WEBSEARCH_API_KEY", "key1"}});
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    auto built = buildSearchProvider(read->APIKey, read->Config);
    EXPECT_TRUE(built);
    return built->Provider;
  };
  protocol::WebSearchRequest request;
  request.Query = "tea cups";
  request.Count = 3;
  // The spaces and the full name are deliberate input: brave passes the value on unchanged, as
  // +China+, while AnySearch receives the zone "cn".
  request.Country = " China ";
  request.SearchLanguage = "de";

  server.Route("GET", "/api/search",
               HttpResponse::Json(R"({"results":[{"title":"T","url":"https://a.org/","content":"C","engine":"e",)"
                                  R"("score":0.5,"publishedDate":"2026"},{"title":"U","url":"https://b.org/"}],"x":1})"));
  auto searx = providerFor("searxng")->Search(platform::Context::Background(), request, {});
  ASSERT_TRUE(searx) << searx.error().message();
  ASSERT_EQ(searx->size(), 2u);
  EXPECT_EQ((*searx)[0].Snippet, "C");
  EXPECT_EQ((*searx)[0].PublishedAt, "2026");
  // Ranks count from 1 in the order of the reply.
  EXPECT_EQ((*searx)[1].Rank, 2);
  EXPECT_EQ(jsonvalue::Stringify((*searx)[0].Metadata), R"({"engine":"e","score":0.5})");
  // The whole query is compared, so this also shows that the count, country and language of the
  // request are not sent to SearXNG.
  EXPECT_EQ(server.Requests().back().query, "categories=general&format=json&pageno=1&q=tea+cups");

  server.Route("GET", "/api/res/v1/web/search",
               HttpResponse::Json(R"({"web":{"results":[{"title":"B","url":"https://c.org/","description":"d",)"
                                  R"("page_age":"p","profile":{"long_name":"Site"}}]}})"));
  auto brave = providerFor("brave")->Search(platform::Context::Background(), request, {});
  ASSERT_TRUE(brave) << brave.error().message();
  EXPECT_EQ((*brave)[0].SiteName, "Site");
  EXPECT_EQ(server.Requests().back().query, "count=3&country=+China+&q=tea+cups&search_lang=de");
  EXPECT_EQ(server.Requests().back().Header("X-Subscription-Token"), "key1");

  // Two queued replies for two searches by the same provider. The second arrives with a normal
  // HTTP status and reports its error through a nonzero code in the body.
  server.Enqueue("POST", "/api/v1/search",
                 HttpResponse::Json(R"({"code":0,"data":{"results":[{"title":"A","url":"https://d.org/","snippet":" ",)"
                                    R"("content":" body "}],"metadata":{"request_id":"r","total_results":9}}})"));
  server.Enqueue("POST", "/api/v1/search", HttpResponse::Json(R"({"code":7,"message":" "})"));
  auto anysearch = providerFor("anysearch");
  auto any = anysearch->Search(platform::Context::Background(), request, {});
  ASSERT_TRUE(any) << any.error().message();
  // The snippet in the reply is only a space, so the content field is used, trimmed.
  EXPECT_EQ((*any)[0].Snippet, "body");
  EXPECT_EQ(jsonvalue::Stringify((*any)[0].Metadata), R"({"request_id":"r","total_results":9})");
  EXPECT_EQ(server.Requests().back().body, R"({"language":"de","max_results":3,"query":"tea cups","zone":"cn"})");
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer key1");
  // The message of the second reply is blank, so a fixed text takes its place after the code.
  EXPECT_EQ(anysearch->Search(platform::Context::Background(), request, {}).error().message(),
            "AnySearch API error 7: unknown error");

  server.Route("POST", "/api/extract",
               HttpResponse::Json(R"({"results":[{"raw_content":"# Page","url":""}],"failed_results":[]})"));
  auto tavily = providerFor("tavily", R"(,"use_provider_extract":true,"extract_depth":"advanced")");
  auto page = tavily->Extract(platform::Context::Background(), {.Prompt = "p", .URL = "https://e.org/x"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Content, "# Page");
  EXPECT_EQ(page->ContentType, "text/markdown");
  // The reply leaves the URL empty, so the requested one is filled in.
  EXPECT_EQ(page->URL, "https://e.org/x");
  // This provider gets its key in the request body and not in a header.
  EXPECT_EQ(server.Requests().back().body,
            R"({"api_key":"key1","extract_depth":"advanced","urls":["https://e.org/x"]})");
  // Takes the place of the earlier reply on the same route. With no results, the error of the
  // first failed entry becomes the error of the whole call.
  server.Route("POST", "/api/extract",
               HttpResponse::Json(R"({"results":[],"failed_results":[{"url":"u","error":"blocked by site"}]})"));
  EXPECT_EQ(tavily->Extract(platform::Context::Background(), {.Prompt = "", .URL = "https://e.org/x"}).error().message(),
            "blocked by site");

  // Valid JSON of the wrong shape: data is an object where a list is needed. It has to give a
  // parse error and not an empty list of results.
  server.Route("POST", "/api/v1/search", HttpResponse::Json(R"({"data":{"not":"a list"}})"));
  auto firecrawl = providerFor("firecrawl");
  EXPECT_TRUE(firecrawl->Search(platform::Context::Background(), request, {}).error().message().starts_with(
      "解析 firecrawl 搜索结果失败: "));

  // Same path as the SearXNG route above but for POST, so the two do not collide.
  server.Route("POST", "/api/search",
               HttpResponse::Json(R"({"results":[{"title":"E","url":"https://f.org/","summary":"",)"
                                  R"("highlights":["one","two"],"author":"a","score":1}]})"));
  auto exa = providerFor("exa")->Search(platform::Context::Background(), request, {});
  ASSERT_TRUE(exa) << exa.error().message();
  // The summary is empty, so the highlights are joined with a space to form the snippet.
  EXPECT_EQ((*exa)[0].Snippet, "one two");
  EXPECT_EQ(server.Requests().back().Header("X-Api-Key"), "key1");
}

TEST(SearchResultsTest, CleaningFilteringAndText) {
  // Three of the eight survive: 0, 5 and 6. Entry 1 equals entry 0 once the fragment is gone and
  // case is ignored, 2 has no title left without its tags, 3 and 4 point to local addresses, and 7
  // is not a web link.
  std::vector<protocol::WebSearchResult> in(8);
  in[0] = {.Snippet = "<p>s</p>", .Title = "<b>First</b>", .URL = "https://Example.com/a#frag"};
  in[1] = {.Title = "Dup", .URL = "https://example.com/A"};
  in[2] = {.Title = "<i></i>", .URL = "https://x.org/"};
  in[3] = {.Title = "Local", .URL = "http://localhost/"};
  in[4] = {.Title = "Private", .URL = "https://10.0.0.1/"};
  in[5] = {.Title = std::string(600, 't'), .URL = "https://docs.sub.example.com/p"};
  in[6] = {.Title = "Other", .URL = "https://notexample.com/"};
  in[7] = {.Title = "Ftp", .URL = "ftp://example.com/"};
  auto out = normalizeServiceResults(in, "searxng");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Title, "First");
  // The fragment is removed but the host keeps its capital letter. Only the site name below is put
  // in lower case.
  EXPECT_EQ(out[0].URL, "https://Example.com/a");
  EXPECT_EQ(out[0].SiteName, "example.com");
  EXPECT_EQ(out[0].Provider, "searxng");
  // The entry was at index 5 of the input, which makes its rank 6.
  EXPECT_EQ(out[1].Rank, 6) << "dropped results still count for the positions";
  // The 600-character title is cut to 512, and the dots are added on top of that.
  EXPECT_EQ(out[1].Title, std::string(512, 't') + "...");
  auto kept = filterTypedSearchResults(out, {"example.com"}, {});
  // The domain covers itself and its subdomains but matches whole labels only, so notexample.com
  // is dropped although it ends in the same letters.
  EXPECT_EQ(kept.size(), 2u);
  // Blocking works the same way: docs.sub.example.com falls under sub.example.com and goes, the
  // other two stay.
  EXPECT_EQ(filterTypedSearchResults(out, {}, {"sub.example.com"}).size(), 2u);

  // The reminder about sources is printed even when there are none.
  EXPECT_EQ(formatWebSearchText("q", {}),
            "Web search results for query: \"q\"\n\nNo search results found.\n\nREMINDER: You MUST include the sources "
            "above in your response to the user using markdown hyperlinks.");
  // The snippet is trimmed and follows the link after a colon. The second result has none, so its
  // line ends with the link.
  EXPECT_EQ(formatWebSearchText("q", normalizeAdapterSearchResults({{.Snippet = " s ", .Title = "A]", .URL = "https://a/)"},
                                                                     {.Title = "B", .URL = "https://b/"}})),
            "Web search results for query: \"q\"\n\nLinks:\n  - [A]](https://a/)): s\n  - [B](https://b/)\n\nREMINDER: "
            "You MUST include the sources above in your response to the user using markdown hyperlinks.");
  EXPECT_EQ(normalizeSearchDomains({" WWW.Example.com", "example.com", "", "www."}),
            (std::vector<std::string>{"example.com"}));
}

TEST(SearchResultsTest, LinksToThisMachineInAnySpellingAreDropped) {
  for (std::string url : {"http://127.1:8080/", "http://0x7f.0.0.1/", "http://0177.0.0.1/", "http://127.000.000.001/",
                          "http://2130706433/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/",
                          "http://localhost./", "http://LOCALHOST/", "http://foo.localhost/", "http://0.0.0.0/",
                          "http://0xa.1/", "http://[::ffff:a9fe:a9fe]/latest"}) {
    EXPECT_EQ(normalizeSearchResultURL(url), "") << url;
  }
  // The name localhost only counts as the last label, so localhost.example.com is an ordinary
  // public host. Accepted links come back unchanged.
  for (std::string url : {"https://example.com/a", "https://localhost.example.com/", "https://8.8.8.8/"}) {
    EXPECT_EQ(normalizeSearchResultURL(url), url) << url;
  }
}

TEST(SearchServiceTest, DisabledSearchLeavesPagesToWebFetch) {
  // An empty environment still yields a service object. Search reports that it is off, while Fetch
  // succeeds with an empty optional, which tells WebFetch to get the page itself.
  auto service = NewSearchServiceFromEnv({});
  auto fetched = service->Fetch(platform::Context::Background(), {.Prompt = "p", .URL = "https://example.com/"});
  ASSERT_TRUE(fetched) << "search off is no failed fetch";
  EXPECT_FALSE(fetched->has_value());
  EXPECT_EQ(service->Search(platform::Context::Background(), {.Query = "q"}).error().message(),
            "WebSearch 未启用");
  // A broken configuration does not stop the service from being built. The error is kept for the
  // next search, and pages are still left to WebFetch.
  auto broken = NewSearchServiceFromEnv({{"QUARN_WEBSEARCH_CONFIG", "{"}});
  EXPECT_TRUE(broken->Search(platform::Context::Background(), {.Query = "q"}).error().message().starts_with(
      "WebSearch 配置格式无效: "));
  EXPECT_FALSE(broken->Fetch(platform::Context::Background(), {.Prompt = "", .URL = "https://e.com/"})->has_value());
}

TEST(SearchServiceTest, CachesProgressAndEnvironmentUpdates) {
  FakeSearXNG searx;
  searx.SetResults({{"Tea", "https://tea.example.org/", "all about tea"}});
  auto service = NewSearchServiceFromEnv({{"QUARN_WEBSEARCH_CONFIG", configFor("searxng", searx.url())}});
  std::vector<std::string> events;
  web::ProgressEvent progress = [&](const jsonvalue::Object& e) { events.push_back(jsonvalue::StringValue(e.Get("type"))); };
  // No domain filter here, so this result is stored separately from the two filtered searches that
  // follow.
  auto first = service->SearchWithProgress(platform::Context::Background(), {.Query = " tea "}, progress);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  // The allowed domain makes this a different search, so the server is asked again. The third call
  // has another spelling of the domain and spaces after the query, and both are normalized before
  // the lookup, so it hits this entry.
  auto second = service->SearchWithProgress(platform::Context::Background(),
                                            {.AllowedDomains = {"WWW.Tea.Example.org"}, .Query = "tea"},
                                            progress);
  ASSERT_TRUE(second);
  ASSERT_TRUE(service->SearchWithProgress(platform::Context::Background(),
                                          {.AllowedDomains = {"tea.example.org"}, .Query = "tea  "},
                                          progress));
  // A cache hit sends its own event in place of provider_selected, so three searches give three
  // events but only two requests.
  EXPECT_EQ(events, (std::vector<std::string>{"provider_selected", "provider_selected", "search_cache_hit"}));
  EXPECT_EQ(searx.Requests().size(), 2u);

  // Brave is enabled without an API key, so the update has to fail.
  EXPECT_FALSE(service->UpdateEnvironment({{"QUARN_WEBSEARCH_CONFIG", R"({"enabled":true,"provider":"brave"})"}}));
  // The same query as the first call without a filter, so it is answered from the entry that call
  // stored.
  ASSERT_TRUE(service->Search(platform::Context::Background(), {.Query = "tea"}))
      << "a refused update keeps the old provider";
  EXPECT_EQ(searx.Requests().size(), 2u) << "and its cache";
  // The new map lacks the search configuration, yet the next search still reaches the SearXNG
  // server. Leaving the variable out of an update therefore does not switch search off, but it
  // does clear the cache.
  ASSERT_TRUE(service->UpdateEnvironment({{"OTHER", "1"}}));
  ASSERT_TRUE(service->Search(platform::Context::Background(), {.Query = "tea"}));
  EXPECT_EQ(searx.Requests().size(), 3u) << "a good update empties the cache";
}

TEST(SearchServiceTest, ProviderExtractionForWebFetch) {
  HttpServer tavily;
  tavily.Route("POST", "/extract", HttpResponse::Json(R"({"results":[{"raw_content":"page text","url":""}]})"));
  // Gives a public address for any name, so the page URL passes the check on extraction targets
  // without real DNS.
  const HostResolver scripted = [](const platform::Context&, std::string_view)
      -> platform::Result<std::vector<std::string>> { return std::vector<std::string>{"93.184.216.34"}; };
  // The internal constructor is used because it accepts the resolver. The provider itself runs on
  // loopback, which the text from configFor allows.
  auto service = newSearchService({{"QUARN_WEBSEARCH_CONFIG", configFor("tavily", tavily.url(), R"(,"use_provider_extract":true)")},
                                   {"QUARN_WEBSEARCH_API_KEY", "tk"}},
                                  scripted);
  auto fetched =
      service->Fetch(platform::Context::Background(), {.Prompt = "p", .URL = "https://news.example.org/a#top"});
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(fetched->has_value());
  // The first star opens the platform result, the second the optional inside it. Both were
  // asserted just above.
  const protocol::WebFetchResponse page = **fetched;
  EXPECT_EQ(page.Content, "page text");
  EXPECT_EQ(page.Provider, "tavily");
  // The fragment is gone, and since the provider returned an empty URL, this is the address that
  // was requested.
  EXPECT_EQ(page.URL, "https://news.example.org/a");
}

TEST(WebSearchToolTest, InputChecksAndResults) {
  // The last row has valid input and so reaches the service, which is switched off. The rows
  // before it must fail earlier. A list holding only an empty string still counts as given when
  // both domain lists are present, and a null list is refused where a missing one is fine.
  struct Case {
    jsonvalue::Object input;
    std::string want;
  } cases[] = {
      {jsonvalue::Object{{"query", "tea"}, {"x", 1}}, "unrecognized input field \"x\""},
      {jsonvalue::Object{{"count", 1}}, "missing required query"},
      {jsonvalue::Object{{"query", 5}}, "query must be a string"},
      {jsonvalue::Object{{"query", "t"}}, "query must contain at least 2 characters"},
      {jsonvalue::Object{{"query", "tea"}, {"count", 5.5}}, "count must be an integer"},
      {jsonvalue::Object{{"query", "tea"}, {"count", "5"}}, "count must be an integer"},
      {jsonvalue::Object{{"query", "tea"}, {"blocked_domains", jsonvalue::List{"a.com", 3}}},
       "blocked_domains[1] must be a string"},
      {jsonvalue::Object{{"query", "tea"}, {"allowed_domains", jsonvalue::Value()}},
       "allowed_domains must be an array of strings"},
      {jsonvalue::Object{{"query", "tea"}, {"allowed_domains", jsonvalue::List{""}}, {"blocked_domains", jsonvalue::List{"b"}}},
       "Error: Cannot specify both allowed_domains and blocked_domains in the same request"},
      {jsonvalue::Object{{"query", "tea"}, {"country", 1}}, "country must be a string"},
      {jsonvalue::Object{{"query", "tea"}}, "WebSearch failed: WebSearch 未启用"},
  };
  auto disabled = NewSearchServiceFromEnv({});
  for (const auto& c : cases) {
    auto r = RunSearch(platform::Context::Background(), {}, {}, disabled, searchCall(c.input));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << c.want;
    EXPECT_EQ(text(*r), c.want);
  }
  // 1e300 is a whole number but fits no 64-bit integer. It passes the integer check, so the call
  // has to get as far as the disabled service.
  auto huge = RunSearch(platform::Context::Background(), {}, {}, disabled,
                        searchCall(jsonvalue::Object{{"query", "tea"}, {"count", 1e300}}));
  EXPECT_EQ(text(*huge), "WebSearch failed: WebSearch 未启用") << "a huge integral count is read safely";

  std::vector<tool::ProgressUpdate> updates;
  // Answers in place of the service, which is disabled here. The query is two spaces: long enough
  // for the minimum of 2 characters, and handed over untrimmed.
  WebSearchAdapter adapter = [](const platform::Context&, const protocol::WebSearchRequest& r,
                                const tool::ProgressCallback&) -> platform::Result<std::vector<protocol::WebSearchResult>> {
    EXPECT_EQ(r.Query, "  ");
    return std::vector<protocol::WebSearchResult>{{.Snippet = "s", .Title = " T ", .URL = "https://t.org/"},
                                                  {.Title = "", .URL = "https://dropped.org/"}};
  };
  auto found = RunSearch(platform::Context::Background(), [&](const tool::ProgressUpdate& u) { updates.push_back(u); },
                         adapter, disabled, searchCall(jsonvalue::Object{{"query", "  "}}));
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->IsError) << text(*found);
  EXPECT_EQ(text(*found), "Web search results for query: \"  \"\n\nLinks:\n  - [T](https://t.org/): s\n\nREMINDER: You "
                          "MUST include the sources above in your response to the user using markdown hyperlinks.");
  const jsonvalue::Object out = found->StructuredOutput;
  EXPECT_EQ(jsonvalue::StringValue(out.Get("query")), "  ");
  // The first entry of results is a record that holds the tool use ID and the list of links under
  // content.
  const jsonvalue::Object first = out.Get("results").AsList()[0].AsObject();
  EXPECT_EQ(jsonvalue::StringValue(first.Get("tool_use_id")), "toolu_s");
  EXPECT_EQ(jsonvalue::IntValueLenient(first.Get("content").AsList()[0].AsObject().Get("rank")), 1);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(updates[0].Data.Get("type")), "query_update");
  // The adapter returned two results, but the one without a title was dropped before counting.
  EXPECT_EQ(jsonvalue::IntValueLenient(updates[1].Data.Get("result_count")), 1);
  EXPECT_TRUE(updates[0].ToolUseID.starts_with("search-progress-"));
  // Both updates of one search share a generated ID, so a listener can match the result count to
  // its query.
  EXPECT_EQ(updates[0].ToolUseID, updates[1].ToolUseID);
}

}  // namespace
}  // namespace quarn::websearch
