// One WebFetch call from input to result, against a loopback web site.

#include "tool/builtin/web/fetch/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/accept_counter.h"
#include "support/fake_pages.h"
#include "support/temp_dir.h"
#include "tool/builtin/web/fetch/address_guard.h"
#include "tool/builtin/web/fetch/definition.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {
namespace {

using quarn::testing::FakePageServer;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// Passed as the limit to every run here. The small pages come back whole under it, while the
// 10485760-byte page in BodyLimitRefusalsAndBinaryPages is far longer and is reported as
// truncated.
constexpr int64_t kLimit = 100000;
// The setting is a negative one, so false turns the domain check on. Tests that leave the settings
// empty get no check, even when they pass a checker.
constexpr const char* kPreflightOn = R"({"skipWebFetchPreflight":false})";

// Takes the first content block only. An empty result gives an empty string, so a comparison fails
// with a readable message instead of reading past the end of the vector.
std::string runText(const tool::Result& r) { return r.Content.empty() ? std::string() : r.Content[0].Text; }

// The tool use ID is fixed because it shows up in a result: a binary page is saved under a file
// name made from it, which BodyLimitRefusalsAndBinaryPages reads back.
tool::Request fetchRequest(jsonvalue::Object input) {
  tool::Request r;
  r.Name = "WebFetch";
  r.ToolUseID = "toolu_fetch";
  r.Input = std::move(input);
  return r;
}

// For well-formed calls. The prompt key is set even when the prompt is empty, since a call without
// the key is refused with "missing required prompt". An empty prompt adds no "Prompt:" line to the
// result.
tool::Request fetchRequest(std::string url, std::string prompt = "") {
  return fetchRequest(jsonvalue::Object{{"url", std::move(url)}, {"prompt", std::move(prompt)}});
}

// A web provider that hands back what it was told to.
class ScriptedProvider : public web::Provider {
 public:
  // The request is recorded before anything else, so declined and failing calls count too. An
  // error wins over the handled flag, and an empty optional means the provider leaves this page to
  // the caller.
  platform::Result<std::optional<protocol::WebFetchResponse>> Fetch(const platform::Context&,
                                                                    const protocol::WebFetchRequest& request) override {
    requests.push_back(request);
    if (!error.empty()) return platform::Fail(error);
    if (!handled) return std::nullopt;
    return page;
  }
  platform::Result<std::vector<protocol::WebSearchResult>> Search(const platform::Context&,
                                                                  const protocol::WebSearchRequest&) override {
    return std::vector<protocol::WebSearchResult>{};
  }
  platform::Result<void> UpdateEnvironment(const env::Map&) override { return {}; }

  // Starts as false, so a fresh provider declines each page until a test fills in the page and
  // turns this on.
  bool handled = false;
  std::string error;
  protocol::WebFetchResponse page;
  // Grows over the life of the provider. A test that reuses one instance has to expect running
  // totals, not counts per call.
  std::vector<protocol::WebFetchRequest> requests;
};

// Gives each test its own web site and working directory, and a run helper that sends a request
// through the public entry point. The caches are not members, so they have to be cleared by hand.
class WebFetchRunTest : public ::testing::Test {
 protected:
  // The caches outlive a single test object. Clearing them before and after keeps pages fetched by
  // other tests out of this one, and pages fetched here out of later ones.
  void SetUp() override { resetWebFetchCachesForTest(); }
  void TearDown() override { resetWebFetchCachesForTest(); }

  // The parameters are ordered by how often tests need them, which is not the order
  // RunFetchWithService takes. A refused or failed fetch is still a successful platform result
  // whose IsError is set, so an error at the outer level fails the test. The empty result then
  // returned lets the remaining checks run without dereferencing a failure.
  tool::Result run(const tool::Request& request, const std::string& settings = "",
                   const WebFetchDomainChecker& checker = {}, const WebFetchAdapter& adapter = {},
                   const std::shared_ptr<web::Provider>& service = nullptr,
                   const WebFetchSummarizer& summarizer = {}) {
    auto r = RunFetchWithService(platform::Context::Background(), kLimit, adapter, service, checker, summarizer,
                                 request, dir_.str(), settings);
    EXPECT_TRUE(r) << "the run never fails: " << (r ? "" : r.error().message());
    return r ? *r : tool::Result{};
  }

  // Unset for the life of the fixture, as is the next variable, so an endpoint configured on the
  // developer's machine cannot take part in a test. The results then depend only on the arguments
  // given to run.
  ScopedEnv noSummarizer_{"QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", std::nullopt};
  ScopedEnv noCheck_{"QUARN_WEBFETCH_DOMAIN_CHECK_ENDPOINT", std::nullopt};
  TempDir dir_;
  FakePageServer site_;
};

TEST_F(WebFetchRunTest, DefinitionAndSchema) {
  tool::Definition d = FetchDefinition();
  EXPECT_EQ(d.Name, "WebFetch");
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_TRUE(d.RequiresPermission);
  EXPECT_EQ(jsonvalue::StringValue(d.Annotations.Get("diredizar/searchHint")), "fetch and extract content from a URL");
  EXPECT_NE(d.Description.find("15-minute cache"), std::string::npos);
  const jsonvalue::Object schema = d.ModelInputSchema().Map();
  // The properties print in alphabetical order, prompt before url, while the required list below
  // keeps its own order, url first. Both are compared as exact text.
  EXPECT_EQ(jsonvalue::Stringify(schema.Get("properties")),
            R"({"prompt":{"description":"The prompt to run on the fetched content","type":"string"},)"
            R"("url":{"description":"The URL to fetch content from","format":"uri","type":"string"}})");
  EXPECT_EQ(jsonvalue::Stringify(schema.Get("required")), R"(["url","prompt"])");
  EXPECT_FALSE(schema.Get("additionalProperties").AsBool());
  // Shows that the false read above is an explicit entry in the schema and not merely a key that
  // is absent.
  EXPECT_TRUE(schema.Has("additionalProperties"));
}

TEST_F(WebFetchRunTest, BadInput) {
  // Each row has exactly one fault, so the table does not fix which check comes first. Field
  // errors are bare messages, while a bad URL gets an "Error: " prefix. The name intranet is
  // refused for having no dot, although localhost is accepted in other tests.
  struct Case {
    jsonvalue::Object input;
    std::string want;
  } cases[] = {
      {jsonvalue::Object{{"url", "https://example.com"}, {"prompt", "p"}, {"x", 1}}, "unrecognized input field \"x\""},
      {jsonvalue::Object{{"prompt", "p"}}, "missing required url"},
      {jsonvalue::Object{{"url", 7}, {"prompt", "p"}}, "url must be a string"},
      {jsonvalue::Object{{"url", "https://example.com"}}, "missing required prompt"},
      {jsonvalue::Object{{"url", "https://example.com"}, {"prompt", false}}, "prompt must be a string"},
      {jsonvalue::Object{{"url", "ftp://example.com/f"}, {"prompt", "p"}},
       "Error: Invalid URL \"ftp://example.com/f\". The URL provided could not be parsed."},
      {jsonvalue::Object{{"url", "https://intranet/x"}, {"prompt", "p"}},
       "Error: Invalid URL \"https://intranet/x\". The URL provided could not be parsed."},
  };
  for (const auto& c : cases) {
    tool::Result r = run(fetchRequest(c.input));
    EXPECT_TRUE(r.IsError) << c.want;
    EXPECT_EQ(runText(r), c.want);
    EXPECT_TRUE(r.StructuredOutput.IsNull() || r.StructuredOutput.empty());
  }
}

TEST_F(WebFetchRunTest, FetchesOverHTTPAndServesTheCache) {
  // Covers the conversion to Markdown in one page: the heading gets a "#", the relative link keeps
  // its target as written, and the script leaves no text behind.
  site_.Page("/article", "<html><body><h1>News</h1><p>See <a href=\"/more\">more</a></p><script>x()</script>");
  const std::string url = site_.URL("/article");
  tool::Result first = run(fetchRequest(url));
  EXPECT_FALSE(first.IsError) << runText(first);
  EXPECT_EQ(runText(first), "# News\n\nSee [more](/more)");
  ASSERT_EQ(site_.RequestsFor("/article"), 1u) << "a local host stays on http";
  const auto request = site_.Requests()[0];
  EXPECT_EQ(request.Header("Accept"), "text/markdown, text/html, */*");
  EXPECT_EQ(request.Header("User-Agent"), "Quarn-User (quarn-agent-sdk-core)");
  const jsonvalue::Object out = first.StructuredOutput;
  EXPECT_EQ(jsonvalue::IntValueLenient(out.Get("code")), 200);
  EXPECT_EQ(jsonvalue::StringValue(out.Get("codeText")), "OK");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("contentType")), "text/html; charset=utf-8");
  EXPECT_EQ(jsonvalue::StringValue(out.Get("url")), url);
  // Only its presence is checked, because the value changes from run to run.
  EXPECT_TRUE(out.Has("durationMs"));

  // Same URL, other prompt. The prompt is put in front after the lookup and is no part of what is
  // cached, so the page is reused and the request count stays at 1.
  tool::Result second = run(fetchRequest(url, "Only the title?"));
  EXPECT_EQ(runText(second), "Prompt: Only the title?\n\n# News\n\nSee [more](/more)") << "the cache holds pages";
  EXPECT_EQ(site_.RequestsFor("/article"), 1u) << "a cached page makes no request";
}

TEST_F(WebFetchRunTest, ErrorPagesAreReturnedAndNeverCached) {
  site_.Page("/missing", "<p>No such page</p>", "text/html", 404);
  // The first pass expects one request and the second expects two, which shows that the 404 page
  // was fetched again. The page's own text is returned, with the error flag set.
  for (int i = 1; i <= 2; ++i) {
    tool::Result r = run(fetchRequest(site_.URL("/missing")));
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(runText(r), "No such page");
    EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("codeText")), "Not Found");
    EXPECT_EQ(site_.RequestsFor("/missing"), static_cast<size_t>(i));
  }
}

TEST_F(WebFetchRunTest, Redirects) {
  // The chain starts at /ten/0 and each step adds one, so ten redirects end at /ten/10, which
  // holds the page.
  site_.RedirectChain("/ten/", 10, "<p>arrived</p>");
  tool::Result ten = run(fetchRequest(site_.URL("/ten/0")));
  EXPECT_EQ(runText(ten), "arrived") << "ten redirects on one host are followed";
  EXPECT_FALSE(ten.IsError);

  // One step longer than the chain above. The eleventh redirect is not followed, so /eleven/11
  // must see no request.
  site_.RedirectChain("/eleven/", 11, "<p>never</p>");
  tool::Result eleven = run(fetchRequest(site_.URL("/eleven/0")));
  EXPECT_TRUE(eleven.IsError);
  EXPECT_EQ(runText(eleven), "failed to fetch " + site_.URL("/eleven/0") + ": Too many redirects (exceeded 10)");
  EXPECT_EQ(site_.RequestsFor("/eleven/11"), 0u);

  const std::string elsewhere = "http://localhost:" + std::to_string(site_.port()) + "/landing";
  // Two steps: /hop to /away stays on the host and is followed, then /away points elsewhere and
  // stops the fetch. The message therefore names /away as the original URL, while the structured
  // output keeps /hop, the URL that was asked for.
  site_.Redirect("/hop", 302, "/away");
  site_.Redirect("/away", 301, elsewhere);
  tool::Result cross = run(fetchRequest(site_.URL("/hop"), "the title"));
  // A redirect to another host is no error. The text tells the model how to call the tool again,
  // with the new URL and the same prompt.
  EXPECT_FALSE(cross.IsError);
  EXPECT_EQ(runText(cross), "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: " +
                             site_.URL("/away") + "\nRedirect URL: " + elsewhere +
                             "\nStatus: 301 Moved Permanently\n\nTo complete your request, I need to fetch content "
                             "from the redirected URL. Please use WebFetch again with these parameters:\n- url: \"" +
                             elsewhere + "\"\n- prompt: \"the title\"");
  EXPECT_EQ(jsonvalue::StringValue(cross.StructuredOutput.Get("url")), site_.URL("/hop"));
  EXPECT_FALSE(cross.StructuredOutput.Has("contentType"));
  EXPECT_EQ(site_.RequestsFor("/landing"), 0u);

  // A 303 is not treated as a redirect to follow, even on the same host. It ends as a failed
  // status, so /article needs no page here.
  site_.Redirect("/see-other", 303, "/article");
  tool::Result other = run(fetchRequest(site_.URL("/see-other")));
  EXPECT_TRUE(other.IsError);
  EXPECT_EQ(runText(other), "failed to fetch " + site_.URL("/see-other") + ": Request failed with status code 303");
}

TEST_F(WebFetchRunTest, BodyLimitRefusalsAndBinaryPages) {
  // 10 * 1024 * 1024 = 10485760 bytes is the largest body accepted. One byte more fails the whole
  // fetch instead of giving a shortened page.
  site_.Oversized("/exact", 10485760);
  site_.Oversized("/over", 10485761);
  tool::Result exact = run(fetchRequest(site_.URL("/exact")));
  EXPECT_FALSE(exact.IsError);
  // The body is within the byte limit but its text is longer than kLimit. The byte count still
  // reports the full body.
  EXPECT_TRUE(exact.StructuredOutput.Get("truncated").AsBool());
  EXPECT_EQ(jsonvalue::IntValueLenient(exact.StructuredOutput.Get("bytes")), 10485760);
  tool::Result over = run(fetchRequest(site_.URL("/over")));
  EXPECT_TRUE(over.IsError);
  EXPECT_EQ(runText(over), "failed to fetch " + site_.URL("/over") + ": response exceeded 10485760 byte limit");

  // A refusal by the proxy comes back as a JSON object without the usual "failed to fetch" prefix.
  // Its domain field holds the host alone, without the port.
  site_.EgressRefusal("/blocked");
  tool::Result blocked = run(fetchRequest(site_.URL("/blocked")));
  EXPECT_TRUE(blocked.IsError);
  EXPECT_EQ(runText(blocked),
            R"({"domain":"127.0.0.1","error_type":"EGRESS_BLOCKED","message":"Access to 127.0.0.1 is blocked by the network egress proxy."})");

  // The length is given because the data ends in two NUL bytes. Built from the literal alone, the
  // string would stop after 8 of the 10 bytes.
  site_.Page("/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png");
  tool::Result image = run(fetchRequest(site_.URL("/logo.png")));
  // The path is relative to the working directory passed to the run. The name is the tool use ID
  // and the extension matches the image/png content type.
  EXPECT_EQ(dir_.ReadFile(".quarn/webfetch/toolu_fetch.png"), std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_NE(runText(image).find("[Binary content (image/png, 10 bytes) also saved to "), std::string::npos);
}

TEST_F(WebFetchRunTest, AdapterTakesTheWholeCall) {
  std::vector<std::string> urls;
  bool fail = false;
  // Captures by reference, so setting fail later changes what this same adapter answers.
  WebFetchAdapter adapter = [&](const platform::Context&, const protocol::WebFetchRequest& r)
      -> platform::Result<protocol::WebFetchResponse> {
    urls.push_back(r.URL);
    if (fail) return platform::Fail("host said no");
    protocol::WebFetchResponse response;
    response.Code = 200;
    response.Result = "from the host";
    return response;
  };
  std::atomic<int> checks{0};
  WebFetchDomainChecker checker = [&](const platform::Context&, const protocol::WebFetchDomainCheckRequest&)
      -> platform::Result<protocol::WebFetchDomainCheckResult> {
    ++checks;
    // Would refuse each call if it were consulted, so a preflight that ran by mistake would show
    // in the result text as well as in the count.
    return protocol::WebFetchDomainCheckResult{.Error = "", .Status = "blocked"};
  };
  EXPECT_EQ(runText(run(fetchRequest("http://example.com/a?b=1"), kPreflightOn, checker, adapter)), "from the host");
  // Repeats the URL of the call above. Both appear in urls, which shows that an adapter's answer
  // is not served from the cache.
  run(fetchRequest("http://example.com/a?b=1"), kPreflightOn, checker, adapter);
  run(fetchRequest("http://localhost:9/x"), kPreflightOn, checker, adapter);
  // The scheme reaches the adapter in lower case, and the loopback address keeps it on http.
  run(fetchRequest("HTTP://127.0.0.1:9/y"), kPreflightOn, checker, adapter);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.com/a?b=1", "https://example.com/a?b=1",
                                            "http://localhost:9/x", "http://127.0.0.1:9/y"}))
      << "public hosts are upgraded to https, local ones stay; the adapter is asked every time";
  EXPECT_EQ(checks, 0) << "an adapter runs no preflight";
  fail = true;
  // The message names the URL after the upgrade to https, not the one in the input.
  EXPECT_EQ(runText(run(fetchRequest("http://example.com/a"), "", {}, adapter)),
            "failed to fetch https://example.com/a: host said no");
}

TEST_F(WebFetchRunTest, WebProviderPages) {
  auto provider = std::make_shared<ScriptedProvider>();
  site_.Page("/own", "<p>own request</p>");
  // The provider is asked first, with the URL and the prompt. Since it declines, the page comes
  // from the site as if there were no provider.
  tool::Result own = run(fetchRequest(site_.URL("/own"), "q"), "", {}, {}, provider);
  EXPECT_EQ(runText(own), "Prompt: q\n\nown request") << "a page the provider does not handle is fetched here";
  ASSERT_EQ(provider->requests.size(), 1u);
  EXPECT_EQ(provider->requests[0].URL, site_.URL("/own"));
  EXPECT_EQ(provider->requests[0].Prompt, "q");

  provider->handled = true;
  provider->page.Code = 200;
  provider->page.Content = "<h2>Extracted</h2>";
  provider->page.ContentType = "text/html";
  provider->page.Provider = "searxng";
  // Entries of the metadata end up beside the provider name in the structured output, as the check
  // on engine shows.
  provider->page.Metadata = jsonvalue::Object{{"engine", "e"}, {"", "dropped"}};
  // The site has no page at this path, so the text can only come from the provider. Its HTML goes
  // through the same conversion, which turns the h2 into "##".
  tool::Result extracted = run(fetchRequest(site_.URL("/extracted")), "", {}, {}, provider);
  EXPECT_EQ(runText(extracted), "## Extracted");
  EXPECT_EQ(jsonvalue::StringValue(extracted.StructuredOutput.Get("provider")), "searxng");
  EXPECT_EQ(jsonvalue::StringValue(extracted.StructuredOutput.Get("engine")), "e");
  EXPECT_EQ(site_.RequestsFor("/extracted"), 0u);
  // The third request overall: one for /own and two for /extracted.
  run(fetchRequest(site_.URL("/extracted")), "", {}, {}, provider);
  EXPECT_EQ(provider->requests.size(), 3u) << "a provider's page is not cached";

  // The handled flag is still true, but the provider looks at the error first. Its failure ends
  // the call and does not fall back to fetching the page here.
  provider->error = "extraction failed";
  tool::Result failed = run(fetchRequest(site_.URL("/x")), "", {}, {}, provider);
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(runText(failed), "failed to fetch " + site_.URL("/x") + ": extraction failed");
}

TEST_F(WebFetchRunTest, PreflightBeforeEveryRoadButTheAdapter) {
  site_.Page("/page", "<p>hello</p>");
  std::string status = "blocked";
  std::atomic<int> checks{0};
  // Reads status by reference, so the test changes the verdict between calls while keeping one
  // checker. The domain it receives carries no port.
  WebFetchDomainChecker checker = [&](const platform::Context&, const protocol::WebFetchDomainCheckRequest& r)
      -> platform::Result<protocol::WebFetchDomainCheckResult> {
    ++checks;
    EXPECT_EQ(r.Domain, "127.0.0.1");
    return protocol::WebFetchDomainCheckResult{.Error = "", .Status = status};
  };
  EXPECT_EQ(runText(run(fetchRequest(site_.URL("/page")), "", checker)), "hello") << "off without the setting";
  EXPECT_EQ(checks, 0);

  // The page is cached now, fetched with the preflight off; a session that
  // runs it is still refused.
  tool::Result refused = run(fetchRequest(site_.URL("/page")), kPreflightOn, checker);
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(runText(refused), "Quarn is unable to fetch from 127.0.0.1");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(site_.RequestsFor("/page"), 1u);

  status = "allowed";
  site_.Page("/fresh", "<p>fresh</p>");
  // The same host was blocked a moment ago, yet the checker is asked again and the count goes from
  // 1 to 2. A refusal is therefore not remembered, while the allowed verdict is, and the next call
  // leaves the count at 2.
  EXPECT_EQ(runText(run(fetchRequest(site_.URL("/fresh")), kPreflightOn, checker)), "fresh");
  EXPECT_EQ(runText(run(fetchRequest(site_.URL("/page")), kPreflightOn, checker)), "hello");
  EXPECT_EQ(checks, 2) << "an allowed host is remembered for this checker";
}

TEST_F(WebFetchRunTest, AddressCheckRefusesBeforeAnyConnection) {
  // Listens on loopback and counts connections. The URLs below all use its port, so an attempt to
  // connect to loopback before the address check would be counted.
  quarn::testing::AcceptCounter loopback;
  const std::string port = std::to_string(loopback.port());
  // Replaces DNS for the names used below. For localhost the first address passes the check and
  // only the second is refused, so judging just the first would let the call through.
  const HostResolver scripted = [](const platform::Context&, std::string_view host)
      -> platform::Result<std::vector<std::string>> {
    if (host == "rebound.example") return std::vector<std::string>{"127.0.0.1"};
    if (host == "localhost") return std::vector<std::string>{"10.1.1.1", "127.0.0.1"};
    return platform::Fail("lookup " + std::string(host) + ": no such host");
  };
  // A returned text refuses the address and becomes the reason in the message. An empty optional
  // allows it.
  const FetchAddressCheck denyLoopback = [](std::string_view address) -> std::optional<std::string> {
    if (address == "127.0.0.1" || address == "::1") return "refused " + std::string(address);
    return std::nullopt;
  };
  struct Case {
    std::string url;
    std::string fetched;  // the URL the message names
    std::string address;  // the address refused
  } cases[] = {
      {"http://0.0.0.0:" + port + "/", "https://0.0.0.0:" + port + "/", "127.0.0.1"},
      {"http://[::]:" + port + "/", "https://[::]:" + port + "/", "::1"},
      {"http://rebound.example:" + port + "/", "https://rebound.example:" + port + "/", "127.0.0.1"},
      // every address of a name is judged, not only the first
      {"http://localhost:" + port + "/", "http://localhost:" + port + "/", "127.0.0.1"},
      {"http://127.1:" + port + "/", "http://127.1:" + port + "/", "127.0.0.1"},
      {"http://[::ffff:7f00:1]:" + port + "/", "http://[::ffff:7f00:1]:" + port + "/", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Calls the inner function because the address check and the resolver are passed in its last
    // argument, which the fixture's helper does not offer.
    auto r = runFetchThrough(platform::Context::Background(), kLimit, {}, nullptr, {}, {}, fetchRequest(c.url),
                             dir_.str(), "", {.AddressCheck = denyLoopback, .Resolver = scripted});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << c.url;
    EXPECT_EQ(runText(*r), "failed to fetch " + c.fetched + ": refused " + c.address) << c.url;
  }
  EXPECT_EQ(loopback.accepted(), 0) << "no denied address sees a connection";

  // An address the check allows is fetched, pinned to what the guard resolved.
  site_.Page("/page", "<p>hello</p>");
  const FetchAddressCheck denyOther = [](std::string_view address) -> std::optional<std::string> {
    if (address == "10.9.9.9") return "denied";
    return std::nullopt;
  };
  const HostResolver loopbackOnly = [](const platform::Context&, std::string_view)
      -> platform::Result<std::vector<std::string>> { return std::vector<std::string>{"127.0.0.1"}; };
  const std::string local = "http://localhost:" + std::to_string(site_.port()) + "/page";
  auto allowed = runFetchThrough(platform::Context::Background(), kLimit, {}, nullptr, {}, {}, fetchRequest(local),
                                 dir_.str(), "", {.AddressCheck = denyOther, .Resolver = loopbackOnly});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(runText(*allowed), "hello");
}

TEST_F(WebFetchRunTest, CancelledCallsFail) {
  site_.Page("/page", "<p>hello</p>");
  // Cancelled before the run starts, so the outcome does not depend on timing.
  auto cancelled = platform::WithCancel(platform::Context::Background());
  cancelled.cancel();
  auto r = RunFetchWithService(cancelled.ctx, kLimit, {}, nullptr, {}, {}, fetchRequest(site_.URL("/page")),
                               dir_.str(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  // Only the start is compared, since the rest is the text of the underlying cancellation error.
  EXPECT_TRUE(runText(*r).starts_with("failed to fetch " + site_.URL("/page") + ": ")) << runText(*r);
}

}  // namespace
}  // namespace quarn::webfetch
