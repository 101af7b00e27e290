/*
 * Tests who decides whether a host may be fetched and what becomes of the answer: run() returns
 * nothing when the fetch may go on, and otherwise the text that refuses it. The answer comes from
 * a checker function, from an endpoint named in the environment, or from the built-in service,
 * whose place the local server builtin_ takes. Allowed hosts are remembered across calls while
 * refusals and failures are not, so the order of the calls within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {
namespace {

using quarn::testing::HttpRequest;
using quarn::testing::HttpResponse;
using quarn::testing::HttpServer;
using quarn::testing::ScopedEnv;

// The setting is named for skipping, so false is the value that turns the check on.
constexpr const char* kOn = R"({"skipWebFetchPreflight":false})";
// The text names example.com, so the tests that expect it must ask for that host.
const std::string kUnverified =
    "Unable to verify if domain example.com is safe to fetch. This may be due to network restrictions or enterprise "
    "security policies blocking the Quarn web fetch safety check.";

// A host checker that answers |status| and counts its calls.
struct CountingChecker {
  // A test may change status or fail between calls; the function reads them anew each time.
  std::string status = "allowed";
  bool fail = false;
  std::atomic<int> calls{0};
  std::string lastDomain, lastURL;
  WebFetchDomainChecker fn() {
    // The function holds a pointer to this object, so the checker must outlive every copy of it.
    return [this](const platform::Context&, const protocol::WebFetchDomainCheckRequest& r)
               -> platform::Result<protocol::WebFetchDomainCheckResult> {
      // The call is counted and recorded before fail is looked at, so failed checks count too.
      ++calls;
      lastDomain = r.Domain;
      lastURL = r.URL;
      if (fail) return platform::Fail("checker down");
      return protocol::WebFetchDomainCheckResult{.Error = "", .Status = status};
    };
  }
};

class PreflightTest : public ::testing::Test {
 protected:
  // A host allowed in one test would otherwise be let through unasked in the next.
  void SetUp() override { resetWebFetchCachesForTest(); }
  void TearDown() override { resetWebFetchCachesForTest(); }
  // Passes the address of the local server as that of the built-in service, so requests that would
  // go there can be counted and answered by the test.
  std::optional<std::string> run(std::string_view url, std::string_view host, const WebFetchDomainChecker& checker,
                                 std::string_view settings = kOn) {
    return runWebFetchDomainPreflight(platform::Context::Background(), url, host, checker, settings, builtin_.url());
  }

  // Unsets the three variables, because values inherited from the environment would send the check
  // to an operator endpoint instead of the path under test.
  ScopedEnv noEndpoint_{"QUARN_WEBFETCH_DOMAIN_CHECK_ENDPOINT", std::nullopt};
  ScopedEnv noMethod_{"QUARN_WEBFETCH_DOMAIN_CHECK_METHOD", std::nullopt};
  ScopedEnv noKey_{"QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY", std::nullopt};
  HttpServer builtin_;
};

TEST_F(PreflightTest, OnlyAnExplicitFalseSwitchesItOn) {
  // The rows show what does not count as false: no settings, a path instead of JSON, null, the
  // string "false", and a false that is not under the key. Blanks around the JSON and other keys
  // do no harm.
  struct Case {
    std::string settings;
    bool on;
  } cases[] = {
      {"", false},
      {"/home/u/.quarn/settings.json", false},
      {"{}", false},
      {R"({"skipWebFetchPreflight":true})", false},
      {R"({"skipWebFetchPreflight":null})", false},
      {R"({"skipWebFetchPreflight":"false"})", false},
      {"[false]", false},
      {R"(  {"skipWebFetchPreflight":false, "model":"m"} )", true},
  };
  CountingChecker checker;
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRunWebFetchDomainPreflight(c.settings), c.on) << c.settings;
    // With a blocking checker a message appears just when the check ran, so has_value() must equal
    // the switch.
    checker.status = "blocked";
    EXPECT_EQ(run("https://example.com/", "example.com", checker.fn(), c.settings).has_value(), c.on) << c.settings;
  }
  // Only the last row is on, so the other rows must not have reached the checker at all.
  EXPECT_EQ(checker.calls, 1);
}

TEST_F(PreflightTest, HostCheckerAnswers) {
  CountingChecker checker;
  // One function object serves the whole test because allowed hosts are remembered per checker.
  auto fn = checker.fn();
  EXPECT_FALSE(run("https://Example.com/a", " Example.COM ", fn));
  // The host is trimmed and lowered before the checker sees it, while the URL is handed on
  // unchanged.
  EXPECT_EQ(checker.lastDomain, "example.com");
  EXPECT_EQ(checker.lastURL, "https://Example.com/a");
  EXPECT_FALSE(run("https://example.com/b", "example.com", fn));
  EXPECT_EQ(checker.calls, 1) << "an allowed host is remembered";

  checker.status = "blocked";
  EXPECT_EQ(run("https://blocked.org/", "blocked.org", fn), "Quarn is unable to fetch from blocked.org");
  EXPECT_EQ(run("https://blocked.org/", "blocked.org", fn), "Quarn is unable to fetch from blocked.org");
  // One call for the allowed host and two for the blocked one make 3.
  EXPECT_EQ(checker.calls, 3) << "a refusal is asked again";

  // example.com was allowed above and would be answered from memory, so the cache is emptied
  // before the failing answers are tried.
  resetWebFetchCachesForTest();
  // A status from a checker function is taken literally: "Allowed" with a capital is not accepted
  // here, although the same word from an operator endpoint is.
  for (std::string status : {"Allowed", "check_failed", "", "maybe"}) {
    checker.status = status;
    EXPECT_EQ(run("https://example.com/", "example.com", fn), kUnverified) << status;
  }
  checker.fail = true;
  EXPECT_EQ(run("https://example.com/", "example.com", fn), kUnverified);

  checker.fail = false;
  checker.status = "blocked";
  EXPECT_EQ(run("http://localhost:1/", "localhost", fn), "Quarn is unable to fetch from localhost")
      << "a host checker checks local hosts too";
  // With a checker function given, the built-in service is never asked.
  EXPECT_EQ(builtin_.RequestCount(), 0u);
}

TEST_F(PreflightTest, AllowedHostsAreKeptPerChecker) {
  CountingChecker first;
  CountingChecker second;
  second.status = "blocked";
  // Both functions come from the same lambda, so the cache has to tell two function objects apart
  // and not just their types.
  auto a = first.fn();
  auto b = second.fn();
  EXPECT_FALSE(run("https://example.com/", "example.com", a));
  EXPECT_EQ(run("https://example.com/", "example.com", b), "Quarn is unable to fetch from example.com")
      << "another checker's answer does not stand for this one";
  EXPECT_EQ(second.calls, 1);
}

TEST_F(PreflightTest, BuiltinCheckerForPublicHostsOnly) {
  // The replies are used in the order they are queued. Local and remembered hosts must not use one
  // up, or each later expectation would meet the wrong reply.
  builtin_.Enqueue("GET", "/api/web/domain_info", HttpResponse::Json(R"({"can_fetch":true})"));
  builtin_.Enqueue("GET", "/api/web/domain_info", HttpResponse::Json(R"({"can_fetch":false})"));
  builtin_.Enqueue("GET", "/api/web/domain_info", HttpResponse::Json(R"({})"));
  builtin_.Enqueue("GET", "/api/web/domain_info", HttpResponse::Json(R"({"can_fetch":true})", 500));
  builtin_.Enqueue("GET", "/api/web/domain_info", HttpResponse::Text("not json"));

  // The empty braces pass no checker function, which leaves the choice to the built-in service as
  // no endpoint is set.
  EXPECT_FALSE(run("http://127.0.0.1:9/", "127.0.0.1", {}));
  EXPECT_FALSE(run("http://localhost/", "LOCALHOST", {}));
  EXPECT_EQ(builtin_.RequestCount(), 0u) << "local hosts skip the built-in check";

  EXPECT_FALSE(run("https://docs.python.org/3/", "docs.python.org", {}));
  ASSERT_EQ(builtin_.RequestCount(), 1u);
  EXPECT_EQ(builtin_.Requests()[0].query, "domain=docs.python.org") << "preapproved hosts are checked too";
  EXPECT_FALSE(run("https://docs.python.org/3/", "docs.python.org", {}));
  // The second request for the same host is answered from memory, so the count stays at 1.
  EXPECT_EQ(builtin_.RequestCount(), 1u);

  EXPECT_EQ(run("https://a b.org/", "a b.org", {}), "Quarn is unable to fetch from a b.org");
  // The host is encoded as a form value in the query, which turns the blank into a plus sign.
  EXPECT_EQ(builtin_.Requests()[1].query, "domain=a+b.org");
  EXPECT_EQ(run("https://c.org/", "c.org", {}), "Quarn is unable to fetch from c.org") << "an absent can_fetch blocks";
  // The body says can_fetch is true, but the status of 500 makes the reply a failure.
  EXPECT_EQ(run("https://example.com/", "example.com", {}), kUnverified) << "status 500";
  EXPECT_EQ(run("https://example.com/", "example.com", {}), kUnverified) << "a reply that is not JSON";
}

TEST_F(PreflightTest, OperatorEndpoint) {
  HttpServer endpoint;
  // The address already has a query. Its domain is replaced by the host being checked, keep is
  // carried over and url is added.
  ScopedEnv url("QUARN_WEBFETCH_DOMAIN_CHECK_ENDPOINT", endpoint.url() + "/check?domain=old&keep=1");
  // The blanks around the key are trimmed before it goes into the Authorization header.
  ScopedEnv key("QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY", " secret ");
  // Plain words are accepted in any case, so "OK" allows and "Denied" blocks, while "perhaps"
  // cannot be read as an answer.
  endpoint.Enqueue("GET", "/check", HttpResponse::Text("OK"));
  endpoint.Enqueue("GET", "/check", HttpResponse::Text("Denied"));
  endpoint.Enqueue("GET", "/check", HttpResponse::Text("perhaps"));
  endpoint.Enqueue("GET", "/check", HttpResponse::Text("ok", 503));

  EXPECT_FALSE(run("https://example.com/p?q=1", "example.com", {}));
  ASSERT_EQ(endpoint.RequestCount(), 1u);
  const HttpRequest first = endpoint.Requests()[0];
  EXPECT_EQ(first.query, "domain=example.com&keep=1&url=https%3A%2F%2Fexample.com%2Fp%3Fq%3D1");
  EXPECT_EQ(first.Header("Accept"), "application/json, text/plain");
  EXPECT_EQ(first.Header("Authorization"), "Bearer secret");
  EXPECT_EQ(run("https://b.org/", "b.org", {}), "Quarn is unable to fetch from b.org");
  EXPECT_EQ(run("https://c.org/", "c.org", {}),
            "Unable to verify if domain c.org is safe to fetch. This may be due to network restrictions or "
            "enterprise security policies blocking the Quarn web fetch safety check.");
  // The body "ok" does not help when the status is 503.
  EXPECT_TRUE(run("http://localhost/", "localhost", {})) << "an operator endpoint checks local hosts; 503 fails";

  // The method name is read in any case, so "post" sends a POST.
  ScopedEnv post("QUARN_WEBFETCH_DOMAIN_CHECK_METHOD", "post");
  // The two fields disagree on purpose: status is looked at first and allows the host.
  endpoint.Enqueue("POST", "/check", HttpResponse::Json(R"({"status":"allow","can_fetch":false})"));
  EXPECT_FALSE(run("https://d.org/x", "d.org", {}));
  const HttpRequest posted = endpoint.Requests().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, R"({"domain":"d.org","url":"https://d.org/x"})");
  EXPECT_EQ(posted.Header("Content-Type"), "application/json");
  EXPECT_EQ(posted.query, "domain=old&keep=1") << "a POST leaves the endpoint URL as it is";

  // A method other than POST falls back to GET.
  ScopedEnv put("QUARN_WEBFETCH_DOMAIN_CHECK_METHOD", "PUT");
  endpoint.Enqueue("GET", "/check", HttpResponse::Text("allow"));
  EXPECT_FALSE(run("https://e.org/", "e.org", {}));
  EXPECT_EQ(endpoint.Requests().back().method, "GET");
}

TEST_F(PreflightTest, ReadsOperatorReplies) {
  // A status field wins over can_fetch, and an empty error gives way to the message. A JSON reply
  // without a usable verdict fails and returns its whole body as the error, as does a can_fetch
  // that is not a boolean. Text that is not JSON is trimmed and read as a single word. An unknown
  // word becomes the error, but "failed" is known and leaves it empty.
  struct Case {
    std::string body, status, error;
  } cases[] = {
      {R"({"can_fetch":false})", "blocked", ""},
      {R"({"can_fetch":true,"message":"fine"})", "allowed", "fine"},
      {R"({"status":"allow","can_fetch":false})", "allowed", ""},
      {R"({"status":" BLOCK ","error":"","message":"policy"})", "blocked", "policy"},
      {R"({"error":"only an error"})", "check_failed", R"({"error":"only an error"})"},
      {R"({"can_fetch":"yes"})", "check_failed", R"({"can_fetch":"yes"})"},
      {" ok ", "allowed", ""},
      {"FALSE", "blocked", ""},
      {"failed", "check_failed", ""},
      {"  who knows  ", "check_failed", "who knows"},
  };
  for (const auto& c : cases) {
    auto r = parseWebFetchDomainCheckEndpointResponse(c.body);
    EXPECT_EQ(r.Status, c.status) << c.body;
    EXPECT_EQ(r.Error, c.error) << c.body;
  }
  for (std::string word : {"ok", "TRUE", "Allow", "allowed"}) EXPECT_EQ(normalizeWebFetchDomainCheckStatus(word), "allowed");
  for (std::string word : {"deny", "false", "block", "Denied", "blocked"}) {
    EXPECT_EQ(normalizeWebFetchDomainCheckStatus(word), "blocked");
  }
  // An unknown word gives an empty status, which sets it apart from a word that means blocked.
  EXPECT_EQ(normalizeWebFetchDomainCheckStatus("nope"), "");
}

}  // namespace
}  // namespace quarn::webfetch
