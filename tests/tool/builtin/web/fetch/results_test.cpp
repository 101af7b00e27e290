#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/temp_dir.h"
#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

std::string resultText(const tool::Result& r) { return r.Content.empty() ? std::string() : r.Content[0].Text; }

// A summarizer that records what it was asked and answers |answer|.
struct RecordingSummarizer {
  protocol::WebFetchSummarizeResponse answer{.Metadata = {}, .Result = "summary"};
  std::vector<protocol::WebFetchSummarizeRequest> seen;
  bool fail = false;
  WebFetchSummarizer fn() {
    return [this](const platform::Context&, const protocol::WebFetchSummarizeRequest& r)
               -> platform::Result<protocol::WebFetchSummarizeResponse> {
      seen.push_back(r);
      if (fail) return platform::Fail("boom");
      return answer;
    };
  }
};

class WebFetchResultsTest : public ::testing::Test {
 protected:
  RawWebFetchPage page(std::string body, std::string contentType, int64_t limit = 100) {
    RawWebFetchPage p;
    p.Request.ToolUseID = "toolu_1";
    p.Limit = limit;
    p.WorkingDirectory = dir_.str();
    p.Code = 200;
    p.CodeText = "OK";
    p.ContentType = std::move(contentType);
    p.Body = std::move(body);
    return p;
  }
  tool::Result format(const RawWebFetchPage& p, std::string_view url = "https://example.com/page",
                      std::string_view prompt = "") {
    auto r = formatRawWebFetchResult(platform::Context::Background(), platform::Now(), url, prompt, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : tool::Result{};
  }

  ScopedEnv noEndpoint_{"QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", std::nullopt};
  TempDir dir_;
};

TEST_F(WebFetchResultsTest, SmallHelpers) {
  struct Binary {
    std::string type, body;
    bool binary;
  } binaries[] = {
      {"text/html; charset=utf-8", std::string("a\0b", 3), false},
      {"application/json", "{}", false},
      {"application/rss+xml", "<x/>", false},
      {"text/markdown", "#", false},
      {"application/x-markdown", "#", false},
      {"image/png", "png", true},
      {"application/octet-stream", "x", true},
      {"", "plain", false},
      {"", std::string("a\0b", 3), true},
      {" ; charset=x", std::string("\0", 1), true},
  };
  for (const auto& b : binaries) EXPECT_EQ(isBinaryWebFetchContent(b.type, b.body), b.binary) << b.type;

  for (auto [type, ext] : std::vector<std::pair<std::string, std::string>>{
           {"image/gif", ".gif"}, {"IMAGE/PNG; x=1", ".png"}, {"image/jpeg", ".jpg"}, {"image/webp", ".webp"},
           {"application/pdf", ".pdf"}, {"application/zip", ".zip"}, {"video/mp4", ".bin"}, {"", ".bin"}}) {
    EXPECT_EQ(webFetchExtension(type), ext) << type;
  }
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0 bytes"},
                                                                      {1023, "1023 bytes"},
                                                                      {1024, "1KB"},
                                                                      {1536, "1.5KB"},
                                                                      {2048, "2KB"},
                                                                      {1048575, "1024KB"},
                                                                      {5 * 1048576, "5MB"},
                                                                      {3LL * 1073741824, "3GB"}}) {
    EXPECT_EQ(webFetchFormatFileSize(n), want) << n;
  }
}

TEST_F(WebFetchResultsTest, PreapprovedMarkdownVerbatimUnderTheLimit) {
  RecordingSummarizer summarizer;
  RawWebFetchPage p = page("# Title\n\nBody  text\n", "text/markdown; charset=utf-8", 100);
  p.Summarizer = summarizer.fn();
  tool::Result r = format(p, "https://docs.python.org/3/x.md", "ignored prompt");
  EXPECT_EQ(resultText(r), "# Title\n\nBody  text\n");
  EXPECT_FALSE(r.IsError);
  EXPECT_FALSE(r.StructuredOutput.Get("truncated").AsBool());
  EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("url")), "https://docs.python.org/3/x.md");
  EXPECT_TRUE(summarizer.seen.empty());

  format(p, "https://example.com/x.md");
  EXPECT_EQ(summarizer.seen.size(), 1u) << "another host is summarized";
  p.Limit = static_cast<int64_t>(p.Body.size());
  format(p, "https://docs.python.org/3/x.md");
  EXPECT_EQ(summarizer.seen.size(), 2u) << "content as long as the limit is summarized";
  p.Limit = 100;
  format(p, "https://github.com/diredizars/../secret/x.md");
  EXPECT_EQ(summarizer.seen.size(), 3u) << "a path that climbs out of the prefix is no preapproved page";
}

TEST_F(WebFetchResultsTest, PlainTextUnderThePromptCutAtTheLimit) {
  tool::Result exact = format(page("abcdef", "text/plain", 6));
  EXPECT_EQ(resultText(exact), "abcdef");
  EXPECT_FALSE(exact.StructuredOutput.Get("truncated").AsBool());
  tool::Result cut = format(page("abcdef", "text/plain", 5), "https://example.com/page", "P?");
  EXPECT_EQ(resultText(cut), "Prompt: P?\n\nabcde\n\n[truncated]");
  EXPECT_TRUE(cut.StructuredOutput.Get("truncated").AsBool());
  EXPECT_EQ(jsonvalue::IntValueLenient(cut.StructuredOutput.Get("bytes")), 6);
  EXPECT_EQ(jsonvalue::StringValue(cut.StructuredOutput.Get("result")), resultText(cut));
  EXPECT_FALSE(cut.StructuredOutput.Has("persistedPath"));

  EXPECT_EQ(resultText(format(page("<p> </p>", "text/html"))), "<p> </p>") << "HTML that converts to nothing stays raw";
  EXPECT_EQ(resultText(format(page("<h1>T</h1><p>x</p>", "TEXT/HTML"))), "# T\n\nx");

  RawWebFetchPage missing = page("gone", "text/plain");
  missing.Code = 404;
  missing.CodeText = "Not Found";
  tool::Result notFound = format(missing);
  EXPECT_TRUE(notFound.IsError);
  EXPECT_EQ(resultText(notFound), "gone");
  EXPECT_EQ(jsonvalue::IntValueLenient(notFound.StructuredOutput.Get("code")), 404);
}

TEST_F(WebFetchResultsTest, BinaryBodiesAreSaved) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  RawWebFetchPage p = page(png, "image/png");
  p.Request.ToolUseID = " toolu/a b ";
  tool::Result r = format(p);
  const std::string path = dir_.Join(".quarn/webfetch/toolu-a-b.png").string();
  EXPECT_EQ(dir_.ReadFile(".quarn/webfetch/toolu-a-b.png"), png);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("persistedPath")), path);
  EXPECT_EQ(jsonvalue::IntValueLenient(r.StructuredOutput.Get("persistedSize")), 16);
  EXPECT_TRUE(resultText(r).starts_with(png.substr(0, 4)));
  EXPECT_TRUE(resultText(r).ends_with("\n\n[Binary content (image/png, 16 bytes) also saved to " + path + "]")) << resultText(r);

  RawWebFetchPage untyped = page(std::string("a\0b", 3), "");
  untyped.Request.ToolUseID = "";
  tool::Result saved = format(untyped);
  const std::string savedPath = jsonvalue::StringValue(saved.StructuredOutput.Get("persistedPath"));
  EXPECT_TRUE(savedPath.find("/.quarn/webfetch/webfetch-") != std::string::npos) << savedPath;
  EXPECT_TRUE(savedPath.ends_with(".bin"));
  EXPECT_NE(resultText(saved).find("(application/octet-stream, 3 bytes)"), std::string::npos) << resultText(saved);

  RawWebFetchPage nowhere = page(png, "image/png");
  nowhere.WorkingDirectory = dir_.WriteFile("a-file", "x").string();
  auto failed = formatRawWebFetchResult(platform::Context::Background(), platform::Now(), "https://e.com/", "", nowhere);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to persist binary response: ")) << failed.error().message();
}

TEST_F(WebFetchResultsTest, SummarizedPages) {
  RecordingSummarizer summarizer;
  summarizer.answer.Result = "  the answer  ";
  summarizer.answer.Metadata = jsonvalue::Object{{"url", "https://canonical/"}, {" ", "blank"}, {"model", "m"}};
  RawWebFetchPage p = page("<h1>Head</h1>" + std::string(50, 'x'), "text/html", 20);
  p.Summarizer = summarizer.fn();
  tool::Result r = format(p, "https://example.com/page", "What is it?");
  EXPECT_EQ(resultText(r), "the answer");
  ASSERT_EQ(summarizer.seen.size(), 1u);
  const auto& asked = summarizer.seen[0];
  EXPECT_EQ(asked.Content, "# Head\n\nxxxxxxxxxxxx\n\n[Content truncated due to length...]");
  EXPECT_TRUE(asked.Truncated);
  EXPECT_FALSE(asked.IsPreapproved);
  EXPECT_EQ(asked.Bytes, static_cast<int64_t>(p.Body.size()));
  EXPECT_EQ(asked.Prompt, "What is it?");
  EXPECT_EQ(asked.URL, "https://example.com/page");
  EXPECT_TRUE(asked.ModelPrompt.starts_with("\nWeb page content:\n---\n" + asked.Content + "\n---\n\nWhat is it?\n\n"))
      << asked.ModelPrompt;
  EXPECT_NE(asked.ModelPrompt.find("125 characters"), std::string::npos);
  EXPECT_TRUE(asked.ModelPrompt.ends_with("\n"));
  EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("url")), "https://canonical/") << "metadata wins";
  EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("model")), "m");
  EXPECT_FALSE(r.StructuredOutput.Has(" "));
  EXPECT_TRUE(r.StructuredOutput.Get("truncated").AsBool());

  summarizer.answer = {.Metadata = {}, .Result = " \n\t "};
  EXPECT_EQ(resultText(format(p)), "No response from model");
  format(p, "https://docs.python.org/3/");
  EXPECT_TRUE(summarizer.seen.back().IsPreapproved);
  EXPECT_EQ(summarizer.seen.back().ModelPrompt.find("125 characters"), std::string::npos);

  summarizer.fail = true;
  auto failed = formatRawWebFetchResult(platform::Context::Background(), platform::Now(), "https://e.com/", "", p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to summarize fetched content: boom");
}

TEST_F(WebFetchResultsTest, AdapterAnswers) {
  const platform::Time start = platform::Now();
  protocol::WebFetchResponse redirect;
  redirect.Code = 301;
  redirect.Content = "ignored";
  redirect.RedirectURL = " https://other.org/ ";
  tool::Result r = formatAdapterWebFetchResult(start, "http://a.com/x", "p", redirect);
  EXPECT_TRUE(resultText(r).starts_with("REDIRECT DETECTED"));
  EXPECT_NE(resultText(r).find("Original URL: http://a.com/x\nRedirect URL: https://other.org/\nStatus: 301 Moved "
                         "Permanently"),
            std::string::npos)
      << resultText(r);
  EXPECT_EQ(jsonvalue::StringValue(r.StructuredOutput.Get("codeText")), "Moved Permanently");
  EXPECT_FALSE(r.StructuredOutput.Has("contentType"));

  protocol::WebFetchResponse empty;
  empty.Code = 200;
  EXPECT_EQ(resultText(formatAdapterWebFetchResult(start, "https://a.com/", "", empty)), "");

  protocol::WebFetchResponse full;
  full.Code = 502;
  full.Content = "<p>Bad <b>gateway</b></p>";
  full.ContentType = "text/html";
  full.Provider = "host";
  full.URL = " https://final/ ";
  full.PersistedPath = "/tmp/x.bin";
  full.PersistedSize = 0;
  full.Bytes = 2048;
  full.Truncated = true;
  full.Metadata = jsonvalue::Object{{"provider", "meta"}, {"extra", 1}};
  tool::Result f = formatAdapterWebFetchResult(start, "https://a.com/", "", full);
  EXPECT_TRUE(f.IsError);
  EXPECT_EQ(resultText(f), "Bad gateway\n\n[Binary content (text/html, 2KB) also saved to /tmp/x.bin]");
  EXPECT_EQ(jsonvalue::StringValue(f.StructuredOutput.Get("url")), "https://final/");
  EXPECT_EQ(jsonvalue::StringValue(f.StructuredOutput.Get("codeText")), "Bad Gateway");
  EXPECT_EQ(jsonvalue::StringValue(f.StructuredOutput.Get("provider")), "meta");
  EXPECT_EQ(jsonvalue::IntValueLenient(f.StructuredOutput.Get("persistedSize")), 0);
  EXPECT_TRUE(f.StructuredOutput.Get("truncated").AsBool());
  protocol::WebFetchResponse answered;
  answered.Result = "  ready  ";
  tool::Result a = formatAdapterWebFetchResult(start, "https://a.com/", "", answered);
  EXPECT_EQ(resultText(a), "ready");
  EXPECT_EQ(jsonvalue::IntValueLenient(a.StructuredOutput.Get("bytes")), 5);
  EXPECT_FALSE(a.StructuredOutput.Has("truncated"));
}

}  // namespace
}  // namespace quarn::webfetch
