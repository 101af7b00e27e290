/*
 * Checks HTTP hooks at two levels: the helpers for URL patterns, variable interpolation and body
 * parsing are called directly, and whole hook entries are run through an executor against a test
 * server on 127.0.0.1. The fixture turns JSON text into a PreToolUse run; the tests then compare
 * what the server recorded with the CommandResult. An answer has to be enqueued before the run
 * that fetches it. The request count keeps growing within one test, so later count checks depend
 * on the runs before them.
 */
#include "tool/executor/hooks/http_hook.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/http/client.h"
#include "support/http_server.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/hooks/executor.h"

namespace quarn::hooks {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpResponse;
using quarn::testing::HttpServer;
using quarn::testing::Obj;
using quarn::testing::ScopedEnv;

std::string str(const jsonvalue::Object& o, std::string_view key) {
  return jsonvalue::StringValue(o.Get(key));
}

TEST(HTTPHookPatternTest, AllowListPatterns) {
  struct Case {
    const char* url;
    const char* pattern;
    bool want;
  } cases[] = {
      {"https://a.example.com/x", "*", true},
      {"https://a.example.com/x", "https://*", true},
      {"https://a.example.com/x/y", "https://*.example.com/*", true},
      {"https://evil.net/.example.com/", "https://*.example.com/*", false},
      {"https://user@evil.net?.example.com/", "https://*.example.com/*", false},
      {"https://h.com/a/b", "https://h.com/*", true},
      {"https://h.com", "https://h.com/*", false},
      {"https://H.com/a", "https://h.com/*", false},
      {"https://h.com/a?b", "https://h.com/a?b", true},
      {"https://h.com/axb", "https://h.com/a?b", false},
      {"http://127.0.0.1:8080/hook", "http://127.0.0.1:*/hook", true},
      {"http://127.0.0.1:8080/other", "http://127.0.0.1:*/hook", false},
      {"https://h.com/a", "  ", false},
      {"https://h.com/anything/at/all", "h*", true},  // no "://": the plain rule
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPURLMatchesPattern(c.url, c.pattern), c.want) << c.url << " ~ " << c.pattern;
  }
}

// A name ends at the first character that is not a capital, digit or underscore, so `$HOOK_TOKENx`
// reads HOOK_TOKEN and keeps the x. Lower-case names and an unclosed brace stay as written, a
// variable outside the allowed set becomes empty text, and an invalid UTF-8 byte becomes U+FFFD.
TEST(HTTPHookHeadersTest, InterpolationAndSanitising) {
  ScopedEnv token("HOOK_TOKEN", "t0k");
  ScopedEnv other("OTHER_VAR", "o");
  const std::set<std::string> allowed{"HOOK_TOKEN", "OTHER_VAR"};
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"Bearer $HOOK_TOKEN", "Bearer t0k"},
      {"${HOOK_TOKEN}${OTHER_VAR}", "t0ko"},
      {"$HOOK_TOKENx", "t0kx"},
      {"$lower ${Lower} ${HOOK_TOKEN", "$lower ${Lower} ${HOOK_TOKEN"},
      {"$NOT_ALLOWED!", "!"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InterpolateHTTPEnvVars(c.value, allowed), c.want) << c.value;
  }
  // The length 6 is given because a string built from the bare literal would end at the NUL. CR,
  // LF and NUL are all dropped, which leaves three of the six characters.
  EXPECT_EQ(InterpolateHTTPEnvVars(std::string("a\r\nb\0c", 6), allowed), "abc");
}

TEST(HTTPHookBodyTest, ParseHTTPJSONOutput) {
  // A blank body is no error, as a hook may answer with nothing.
  EXPECT_TRUE(ParseHTTPJSONOutput("  ").Error.empty());
  EXPECT_EQ(ParseHTTPJSONOutput(R"({"decision":"block"})").Output.Get("decision").AsString(), "block");
  // Text after a complete object gets the parsing message, while a body that is not an object,
  // even the valid JSON `[1]`, gets the non-JSON message.
  EXPECT_TRUE(ParseHTTPJSONOutput(R"({"a":1} x)").Error.starts_with(
      "HTTP hook must return valid JSON, but parsing failed: "));
  // One character over the 200 that are quoted, so the text is cut and gets the dots.
  std::string long201(201, 'x');
  EXPECT_EQ(ParseHTTPJSONOutput(long201).Error,
            "HTTP hook must return JSON, but got non-JSON response body: " + std::string(200, 'x') + "...");
  EXPECT_EQ(ParseHTTPJSONOutput("[1]").Error,
            "HTTP hook must return JSON, but got non-JSON response body: [1]");
}

class HTTPHookTest : public ::testing::Test {
 protected:
  // The config is taken by value, so setting the client here does not change the caller's copy,
  // which some tests use for several runs.
  CommandResult execute(const std::string& entry, ExecutorConfig config = {}) {
    config.HTTPClient = client_;
    CommandRun run;
    run.Event = "PreToolUse";
    run.Match = "Read";
    run.Command.Command = Obj(entry);
    // Keys out of alphabetical order and a value with angle brackets make sorting and escaping
    // visible in the posted body.
    run.Payload = jsonvalue::Object{{"tool_name", "Read"}, {"b", "<x>"}, {"a", 1}};
    run.Request.ToolUseID = "toolu_1";
    return NewExecutor(config).Execute(platform::Context::Background(), run);
  }
  // The extra text is spliced in raw after the URL's closing quote, so it must begin with a comma
  // and be valid JSON members.
  std::string entry(std::string_view path, std::string_view more = "") {
    return R"({"type":"http","url":")" + server_.url() + std::string(path) + "\"" + std::string(more) + "}";
  }
  // EXPECT does not end the test, so the empty case is handled again to avoid indexing an empty
  // vector.
  jsonvalue::Object attachment(const CommandResult& r) {
    EXPECT_FALSE(r.Messages.empty());
    return r.Messages.empty() ? jsonvalue::Object() : r.Messages[0].Get("attachment").AsObject();
  }

  HttpServer server_;
  std::shared_ptr<platform::http::Client> client_ = std::make_shared<platform::http::Client>();
};

TEST_F(HTTPHookTest, PostsThePayloadAndReadsTheAnswer) {
  ScopedEnv token("HOOK_TOKEN", "secret-1");
  server_.Enqueue("POST", "/hook", HttpResponse::Json(
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"server says no"}})"));
  ExecutorConfig config;
  // The flag tells a configured list from none at all. With the flag set and the list empty, as at
  // the end of this test, every URL is refused.
  config.HTTPAllowedURLsSet = true;
  config.HTTPAllowedURLs = {"http://127.0.0.1:*/hook"};
  auto r = execute(entry("/hook", R"(,"headers":{"X-Token":"$HOOK_TOKEN","x-num":1},"allowedEnvVars":["HOOK_TOKEN"])"),
                   config);
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto req = server_.Requests()[0];
  EXPECT_EQ(req.body, R"({"a":1,"b":"\u003cx\u003e","tool_name":"Read"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Token"), "secret-1");
  // The header value 1 is a number, not a string, so that header is left out of the request.
  EXPECT_FALSE(req.HasHeader("X-Num"));
  EXPECT_EQ(r.BlockingError, "server says no");
  ASSERT_TRUE(r.PermissionDecision);
  EXPECT_EQ(r.PermissionDecision->Behavior, "deny");
  EXPECT_TRUE(r.Succeeded);
  ASSERT_EQ(r.Outputs.size(), 1u);
  // For an answered request the exit code field carries the HTTP status.
  EXPECT_EQ(r.Outputs[0].ExitCode, 200);
  EXPECT_EQ(jsonvalue::IntValue(attachment(r).Get("exit_code")), 200);

  // Not on the list: refused, nothing sent.
  auto refused = execute(entry("/other"), config);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(str(attachment(refused), "stderr"),
            "HTTP hook blocked: " + server_.url() + "/other does not match any pattern in allowedHttpHookUrls");
  // No response was received, so there is no status to report and the code stays 0.
  EXPECT_EQ(jsonvalue::IntValue(attachment(refused).Get("exit_code")), 0);
  ExecutorConfig empty;
  empty.HTTPAllowedURLsSet = true;
  EXPECT_EQ(jsonvalue::IntValue(attachment(execute(entry("/hook"), empty)).Get("exit_code")), 0);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(HTTPHookTest, Outcomes) {
  server_.Enqueue("POST", "/r", [](const quarn::testing::HttpRequest&) {
    HttpResponse res = HttpResponse::Text("", 302);
    res.headers.push_back({"Location", "/elsewhere"});
    return res;
  });
  auto redirect = execute(entry("/r"));
  EXPECT_EQ(str(attachment(redirect), "stderr"), "HTTP 302 from " + server_.url() + "/r");
  EXPECT_EQ(jsonvalue::IntValue(attachment(redirect).Get("exit_code")), 302);
  EXPECT_EQ(server_.RequestCount(), 1u);  // not followed

  server_.Enqueue("POST", "/text", HttpResponse::Text(std::string(201, 'y')));
  auto text = execute(entry("/text"));
  EXPECT_EQ(str(attachment(text), "stderr"),
            "JSON validation failed: HTTP hook must return JSON, but got non-JSON response body: " +
                std::string(200, 'y') + "...");

  server_.Enqueue("POST", "/empty", HttpResponse::Text("", 204));
  auto empty = execute(entry("/empty"));
  EXPECT_TRUE(empty.Succeeded);
  EXPECT_TRUE(empty.Messages.empty());

  // On an error status the body is kept in Outputs but left out of the attachment.
  server_.Enqueue("POST", "/err", HttpResponse::Json(R"({"x":1})", 500));
  auto failed = execute(entry("/err"));
  EXPECT_EQ(str(attachment(failed), "stdout"), "");
  EXPECT_EQ(failed.Outputs[0].Stdout, R"({"x":1})");

  // 5 MiB is 5242880 bytes, above the limit of 4194304.
  server_.Enqueue("POST", "/big", HttpResponse::Text(std::string(5 * 1024 * 1024, 'z')));
  auto big = execute(entry("/big"));
  EXPECT_EQ(str(attachment(big), "stderr"),
            "Failed to read HTTP hook response: response body exceeds 4194304 bytes");

  // The response head is held until the hook has given up.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  // The handler holds its own shared pointers, so the mutex and flag outlive this scope if it is
  // still running. The 30s bound keeps it from waiting forever.
  server_.Enqueue("POST", "/slow", [gate, released](const quarn::testing::HttpRequest&) {
    std::unique_lock lock(gate->first);
    gate->second.wait_for(lock, 30s, [&] { return *released; });
    return HttpResponse::Json("{}");
  });
  auto slow = execute(entry("/slow", R"(,"timeout":0.5)"));
  {
    // The flag changes under the mutex, so the handler cannot miss the wake-up between testing it
    // and going to sleep.
    std::lock_guard lock(gate->first);
    *released = true;
  }
  gate->second.notify_all();
  EXPECT_EQ(str(attachment(slow), "stderr"), "Failed to run: context deadline exceeded");

  // Capitals in the scheme are accepted; other schemes, no host or no URL do nothing.
  server_.Enqueue("POST", "/up", HttpResponse::Json("{}"));
  std::string upper = server_.url();
  upper.replace(0, 4, "HTTP");
  auto shouted = execute(R"({"type":"http","url":")" + upper + "/up\"}");
  EXPECT_TRUE(shouted.Succeeded);
  // The reported command has the scheme in lower case again.
  EXPECT_EQ(shouted.Outputs[0].Command, server_.url() + "/up");
  for (const char* none : {R"({"type":"http","url":"ftp://h/x"})", R"({"type":"http","url":"http:///x"})",
                           R"({"type":"http"})"}) {
    auto r = execute(none);
    EXPECT_TRUE(r.Messages.empty() && r.Outputs.empty()) << none;
  }
}

TEST_F(HTTPHookTest, PasswordsStayOutOfTexts) {
  server_.Enqueue("POST", "/p", HttpResponse::Text("", 403));
  std::string url = server_.url();
  url.insert(7, "me:pw@");
  auto r = execute(R"({"type":"http","url":")" + url + "/p\"}");
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The credentials still reach the server as a header; only the shown text has xxxxx in place of
  // the password.
  EXPECT_NE(server_.Requests()[0].Header("Authorization"), "");
  std::string shown = str(attachment(r), "stderr");
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  EXPECT_NE(shown.find("xxxxx"), std::string::npos) << shown;
}

TEST(HTTPHookEnvTest, ScrubbedCredentialsNeedTheSettingsList) {
  ScopedEnv scrub("QUARN_SUBPROCESS_ENV_SCRUB", "1");
  ExecutorConfig config;
  auto own = Obj(R"({"allowedEnvVars":["DIREDIZAR_API_KEY","HOOK_TOKEN"]})");
  // With scrubbing on, the hook's own list cannot bring in the API key, so only HOOK_TOKEN is
  // left.
  auto names = NewExecutor(config).effectiveHTTPHookAllowedEnvVars(own);
  EXPECT_EQ(names, (std::set<std::string>{"HOOK_TOKEN"}));
  config.HTTPAllowedEnvVarsSet = true;
  // The settings list is trimmed and then intersected with the hook's list: the API key is now in
  // both and passes, while HOOK_TOKEN is missing here and drops out.
  config.HTTPAllowedEnvVars = {" DIREDIZAR_API_KEY "};
  EXPECT_EQ(NewExecutor(config).effectiveHTTPHookAllowedEnvVars(own),
            (std::set<std::string>{"DIREDIZAR_API_KEY"}));
}

}  // namespace
}  // namespace quarn::hooks
