// WebFetch through the qrn binary: the model's calls fetch pages from a
// loopback web site, the session's small model summarizes them through the
// fake Diredizar server, bad input and refusals come back as tool results,
// and a deny rule keeps the site from being asked at all.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/fake_pages.h"
#include "support/http_server.h"
#include "support/net_shim.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakePageServer;
using quarn::testing::HttpResponse;
using quarn::testing::HttpServer;
using quarn::testing::NetShim;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;

constexpr const char* kArticle =
    "<html><head><title>t</title><style>body{}</style></head><body>"
    "<h1>Loopback News</h1><p>Read the <a href=\"https://example.org/full\">full story</a> today.</p>"
    "<script>var secret = 'script text';</script></body></html>";

HttpResponse fetchTurn(const std::string& id, const std::string& inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, "WebFetch", {inputJSON}).Stop("tool_use"));
}

HttpResponse textTurn(const std::string& id, const std::string& text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({text}).Stop());
}

std::string input(const std::string& url, const std::string& prompt) {
  return jsonvalue::Stringify(jsonvalue::Object{{"url", url}, {"prompt", prompt}});
}

bool isSummaryRequest(const DiredizarRequest& r) {
  return Str(r.body.AsObject().Get("metadata").AsObject().Get("source")) == "web_fetch_apply";
}

// The model's scripted turns in order; the WebFetch summaries are answered
// apart, whenever they come, with |summary|.
class ScriptedModel {
 public:
  ScriptedModel(FakeDiredizar& fake, std::string summary) : summary_(std::move(summary)) {
    fake.SetHandler([this](const DiredizarRequest& r) { return serve(r); });
  }
  void Add(HttpResponse turn) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(turn));
  }

 private:
  HttpResponse serve(const DiredizarRequest& r) {
    if (isSummaryRequest(r)) {
      if (r.body.AsObject().Get("stream").AsBool()) return textTurn("sum", summary_);
      jsonvalue::Object reply{{"id", "msg_sum"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "m"},
                              {"content", jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", summary_}}}},
                              {"stop_reason", "end_turn"},
                              {"usage", jsonvalue::Object{{"input_tokens", 5}, {"output_tokens", 3}}}};
      return HttpResponse::Json(jsonvalue::Stringify(reply));
    }
    std::lock_guard lock(mu_);
    if (turns_.empty()) return quarn::testing::ErrorReply(500, "api_error", "no turn scripted");
    HttpResponse next = std::move(turns_.front());
    turns_.pop_front();
    return next;
  }

  std::mutex mu_;
  std::deque<HttpResponse> turns_;
  std::string summary_;
};

std::vector<DiredizarRequest> summaryRequests(const FakeDiredizar& fake) {
  std::vector<DiredizarRequest> out;
  for (const auto& r : fake.Requests()) {
    if (isSummaryRequest(r)) out.push_back(r);
  }
  return out;
}

std::string userText(const DiredizarRequest& r) {
  const jsonvalue::Value& content = r.body.AsObject().Get("messages").AsList()[0].AsObject().Get("content");
  if (content.IsString()) return Str(content);
  std::string text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += Str(part.AsObject().Get("text"));
  return text;
}

HostOptions allowLoopback() {
  HostOptions options;
  options.homeFiles = {{".quarn/settings.json", R"j({"permissions":{"allow":["WebFetch(domain:127.0.0.1)"]}})j"}};
  return options;
}

TEST(QrnWebFetchTest, PageIsSummarizedAsMarkdownAndCached) {
  FakePageServer site;
  site.Page("/article", kArticle);
  FakeDiredizar fake;
  ScriptedModel model(fake, "The headline is Loopback News.");
  model.Add(fetchTurn("f1", input(site.URL("/article"), "What is the headline?")));
  model.Add(fetchTurn("f2", input(site.URL("/article"), "And the link?")));
  model.Add(textTurn("done", "Read it."));

  QrnHost qrn(fake, allowLoopback());
  qrn.child().WriteLine(UserLine("read the loopback page"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(Str(result.Get("result")), "Read it.");

  ASSERT_EQ(site.RequestsFor("/article"), 1u) << "the second call within 15 minutes is served from the cache";
  const auto page = site.Requests()[0];
  EXPECT_EQ(page.Header("User-Agent"), "Quarn-User (quarn-agent-sdk-core)");

  EXPECT_EQ(ToolResultText(fake, "f1"), "The headline is Loopback News.");
  EXPECT_EQ(ToolResultText(fake, "f2"), "The headline is Loopback News.");
  const auto summaries = summaryRequests(fake);
  ASSERT_EQ(summaries.size(), 2u);
  const std::string prompt = userText(summaries[0]);
  EXPECT_NE(prompt.find("# Loopback News"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("[full story](https://example.org/full)"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("script text"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("body{}"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("What is the headline?"), std::string::npos);
  EXPECT_NE(userText(summaries[1]).find("And the link?"), std::string::npos) << "a cache hit runs the new prompt";
  const jsonvalue::Object body = summaries[0].body.AsObject();
  EXPECT_EQ(Str(body.Get("model")), "zadivo-brevo-4-5-20251001") << "the small model";
  EXPECT_EQ(jsonvalue::IntValueLenient(body.Get("max_tokens")), 4096);
  EXPECT_EQ(Str(body.Get("metadata").AsObject().Get("client")), "quarn-agent-sdk-core");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnWebFetchTest, BadInputAndRefusalsComeBackAsResults) {
  FakePageServer site;
  site.Page("/missing", "<p>gone</p>", "text/html", 404);
  site.Redirect("/moved", 302, "http://localhost:" + std::to_string(site.port()) + "/elsewhere");
  site.Oversized("/huge", 10485761);
  FakeDiredizar fake;
  ScriptedModel model(fake, "Nothing here.");
  model.Add(fetchTurn("ftp", input("ftp://127.0.0.1/file", "p")));
  model.Add(fetchTurn("extra", R"({"url":"http://127.0.0.1/","prompt":"p","x":1})"));
  model.Add(fetchTurn("nf1", input(site.URL("/missing"), "p")));
  model.Add(fetchTurn("nf2", input(site.URL("/missing"), "p")));
  model.Add(fetchTurn("redir", input(site.URL("/moved"), "where?")));
  model.Add(fetchTurn("huge", input(site.URL("/huge"), "p")));
  model.Add(textTurn("done", "done"));

  // A URL that cannot be read has no rule content: the call is allowed by
  // the mode, not asked of the host.
  HostOptions options = allowLoopback();
  options.args = {"--permission-mode", "bypassPermissions"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("try the pages"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);

  EXPECT_NE(ToolResultText(fake, "ftp").find(
                "Error: Invalid URL \"ftp://127.0.0.1/file\". The URL provided could not be parsed."),
            std::string::npos)
      << ToolResultText(fake, "ftp");
  EXPECT_NE(ToolResultText(fake, "extra").find("unrecognized input field \"x\""), std::string::npos)
      << ToolResultText(fake, "extra");
  EXPECT_EQ(site.RequestsFor("/missing"), 2u) << "an error page is fetched again next time";
  EXPECT_EQ(ToolResultText(fake, "nf1"), ToolResultText(fake, "nf2"));
  EXPECT_TRUE(ToolResultText(fake, "redir").starts_with("REDIRECT DETECTED")) << ToolResultText(fake, "redir");
  EXPECT_EQ(site.RequestsFor("/elsewhere"), 0u);
  EXPECT_NE(ToolResultText(fake, "huge").find("failed to fetch " + site.URL("/huge") +
                                                  ": response exceeded 10485760 byte limit"),
            std::string::npos)
      << ToolResultText(fake, "huge");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnWebFetchTest, DenyRuleKeepsTheSiteUnasked) {
  FakePageServer site;
  site.Page("/page", "<p>secret</p>");
  FakeDiredizar fake;
  ScriptedModel model(fake, "unused");
  model.Add(fetchTurn("denied", input(site.URL("/page"), "p")));
  model.Add(textTurn("done", "ok"));

  HostOptions options;
  options.homeFiles = {{".quarn/settings.json", R"j({"permissions":{"deny":["WebFetch(domain:127.0.0.1)"]}})j"}};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("fetch it"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_NE(ToolResultText(fake, "denied").find("WebFetch denied access to domain:127.0.0.1."), std::string::npos)
      << ToolResultText(fake, "denied");
  EXPECT_EQ(site.Requests().size(), 0u);
  EXPECT_TRUE(summaryRequests(fake).empty());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// The Markdown between the markers of the summary request's page content.
std::string pageMarkdown(const DiredizarRequest& r) {
  const std::string text = userText(r);
  const size_t begin = text.find("---\n");
  const size_t end = text.find("\n---\n", begin + 4);
  if (begin == std::string::npos || end == std::string::npos) return text;
  return text.substr(begin + 4, end - begin - 4);
}

// A generated manual's markup: upper-case names, each tag's '>' on the next
// line; |lower| writes the tag and attribute names in lower case.
std::string manualMarkup(bool lower) {
  std::string page =
      "<HTML\n><BODY\n><H1\nCLASS=\"TITLE\"\n><A\nNAME=\"TOP\"\n>Users and Groups</A\n></H1\n>"
      "<DL\n><DT\n>1. <A\nHREF=\"#INTRO\"\n>Introduction</A\n></DT\n><DT\n>2. <A\nHREF=\"#LIST\"\n>"
      "Entries</A\n></DT\n></DL\n><H2\n><A\nNAME=\"INTRO\"\n></A\n>Chapter 1. Introduction</H2\n>"
      "<P\n>Mail <A\nHREF=\"mailto:list@example.org\"\n>the list</A\n>.</P\n>"
      "<UL\n><LI\n><P\n>root</P\n></LI\n><LI\n><P\n>daemon</P\n></LI\n></UL\n></BODY\n></HTML\n>";
  if (!lower) return page;
  bool inTag = false;
  bool quoted = false;
  for (char& c : page) {
    if (c == '<') inTag = true;
    if (c == '"') quoted = !quoted;
    if (c == '>' && !quoted) inTag = false;
    if (inTag && !quoted && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return page;
}

// Pages as real sites write them: upper-case manuals read like lower-case
// ones, text escaped in the page stays text in and out of code, and no
// script text reaches the summary, whatever shape its element has.
TEST(QrnWebFetchTest, RealPagesReachTheSummaryAsTheyRead) {
  FakePageServer site;
  site.Page("/upper", manualMarkup(false));
  site.Page("/lower", manualMarkup(true));
  site.Page("/code",
            "<h1>Example</h1><p>Start with #include &lt;stdio.h&gt; at the top.</p>"
            "<pre class=\"example\">#include &lt;stdio.h&gt;\nint main(void) { return 1 &lt; 2; }</pre>");
  site.Page("/scripts",
            "<p>one</p><script>var a = 'SECRET-A';</script ><p>two</p>"
            "<script>var b = 'SECRET-B';<!--</script><p>three</p>-->"
            "<script data-x=\"a>b\">var c = 'SECRET-C';</script><p>four</p>"
            "<script>var d = 'SECRET-D'; document.write('<p>fake</p>');");
  FakeDiredizar fake;
  ScriptedModel model(fake, "Read.");
  for (std::string path : {"/upper", "/lower", "/code", "/scripts"}) {
    model.Add(fetchTurn(path.substr(1), input(site.URL(path), "What does it say?")));
  }
  model.Add(textTurn("done", "Read them."));

  QrnHost qrn(fake, allowLoopback());
  qrn.child().WriteLine(UserLine("read the pages"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  const auto summaries = summaryRequests(fake);
  ASSERT_EQ(summaries.size(), 4u);

  const std::string upper = pageMarkdown(summaries[0]);
  EXPECT_EQ(upper, pageMarkdown(summaries[1])) << "the same headings, links and lists in any case";
  for (std::string part : {"# Users and Groups", "1. [Introduction](#INTRO)", "2. [Entries](#LIST)",
                           "## Chapter 1. Introduction", "[the list](mailto:list@example.org)", "- root",
                           "- daemon"}) {
    EXPECT_NE(upper.find(part), std::string::npos) << part << " in\n" << upper;
  }

  const std::string code = pageMarkdown(summaries[2]);
  EXPECT_NE(code.find("Start with #include <stdio.h> at the top."), std::string::npos) << code;
  EXPECT_NE(code.find("```\n#include <stdio.h>\nint main(void) { return 1 < 2; }\n```"), std::string::npos) << code;

  const std::string scripts = pageMarkdown(summaries[3]);
  EXPECT_EQ(scripts.find("SECRET"), std::string::npos) << scripts;
  EXPECT_EQ(scripts.find("fake"), std::string::npos) << scripts;
  for (std::string word : {"one", "two", "three", "four"}) {
    EXPECT_NE(scripts.find(word), std::string::npos) << word << " in\n" << scripts;
  }
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// With "use_provider_extract" the session's search service reads the page
// through the provider's extraction (its host resolved by qrn, scripted by
// the preloaded shim to a public address): the page itself is never asked,
// the summary is made of the provider's text and the result names it.
TEST(QrnWebFetchTest, ProviderExtractionReadsThePage) {
  HttpServer tavily;
  tavily.Route("POST", "/extract",
               HttpResponse::Json(R"({"results":[{"raw_content":"Extracted page text about kites.","url":""}]})"));
  TempDir scratch("qrn-net-shim-");
  NetShim shim(QUARN_NET_SHIM, scratch.path());
  shim.Write({"resolve news.example.org 203.0.113.50"});
  FakeDiredizar fake;
  ScriptedModel model(fake, "It is about kites.");
  model.Add(fetchTurn("f1", input("https://news.example.org/a#top", "What is it about?")));
  model.Add(textTurn("done", "kites"));

  auto env = jsonvalue::Object::New();
  env.Set("QUARN_WEBSEARCH_CONFIG", R"({"enabled":true,"provider":"tavily","base_url":")" + tavily.url() +
                                        R"(","allow_private_network":true,"use_provider_extract":true})");
  env.Set("QUARN_WEBSEARCH_API_KEY", "tvly-key");
  HostOptions options;
  options.args = {"--permission-mode", "bypassPermissions"};
  options.homeFiles = {{".quarn/settings.json", jsonvalue::Stringify(jsonvalue::Object{{"env", env}})}};
  options.env = shim.Env();
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("read the article"));
  jsonvalue::Object result = qrn.NextResult(&lines, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);

  EXPECT_EQ(ToolResultText(fake, "f1"), "It is about kites.");
  ASSERT_EQ(tavily.RequestCount(), 1u);
  const auto extract = tavily.Requests()[0];
  EXPECT_EQ(extract.path, "/extract");
  const jsonvalue::Object sent = jsonvalue::DecodeStrict(extract.body).value().AsObject();
  EXPECT_EQ(jsonvalue::Stringify(sent.Get("urls")), R"(["https://news.example.org/a"])");
  EXPECT_EQ(Str(sent.Get("api_key")), "tvly-key");
  const auto summaries = summaryRequests(fake);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_NE(userText(summaries[0]).find("Extracted page text about kites."), std::string::npos)
      << userText(summaries[0]);
  std::string provider;
  for (const auto& m : OfType(lines, "user")) {
    const jsonvalue::Value& extra = m.Get("tool_use_result");
    if (extra.IsObject() && extra.AsObject().Has("provider")) provider = Str(extra.AsObject().Get("provider"));
  }
  EXPECT_EQ(provider, "tavily");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
