// Real turns through the qrn binary: the session engine, the runtime and the
// query loop against a fake Diredizar server on 127.0.0.1.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host_env.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";

std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

jsonvalue::Object parse(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = jsonvalue::DecodeFirst(*line);
  return v && v->IsObject() ? v->AsObject() : jsonvalue::Object();
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// A qrn whose environment names only the fake server, a key and a model,
// with a home and working directory of its own.
class Qrn {
 public:
  explicit Qrn(const FakeDiredizar& fake, std::vector<std::string> extra = {}, bool withModel = true) {
    std::vector<std::string> env = HostEnvironment(home_, fake.url(), withModel);
    env.insert(env.end(), extra.begin(), extra.end());
    child_.emplace(std::vector<std::string>{QRN_BINARY}, ChildOptions{.env = env, .dir = project_.str()});
  }

  Child& child() { return *child_; }

  // Lines up to and including the next result; the others are kept in order.
  jsonvalue::Object nextResult(std::vector<jsonvalue::Object>* before = nullptr) {
    for (;;) {
      auto line = child_->ReadLine(20s);
      if (!line) return {};
      jsonvalue::Object m = parse(line);
      if (str(m.Get("type")) == "result") return m;
      if (before) before->push_back(m);
    }
  }

  int finish() {
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

 private:
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  std::optional<Child> child_;
};

std::set<std::string> keysOf(const jsonvalue::Object& o) {
  std::set<std::string> keys;
  for (const auto& m : o.Members()) keys.insert(std::string(m.key));
  return keys;
}

std::string assistantText(const jsonvalue::Object& m) {
  std::string text;
  for (const jsonvalue::Value& block : m.Get("message").AsObject().Get("content").AsList().Items()) {
    if (str(block.AsObject().Get("type")) == "text") text += str(block.AsObject().Get("text"));
  }
  return text;
}

TEST(QrnTurnTest, TwoTurnsAgainstTheServer) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"Hel", "lo there"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"Second"})));
  Qrn qrn(fake);
  qrn.child().WriteLine(kInitialize);
  qrn.child().WriteLine(userLine("say hello"));

  std::vector<jsonvalue::Object> before;
  jsonvalue::Object result = qrn.nextResult(&before);
  bool sawInit = false, sawAssistant = false;
  for (const auto& m : before) {
    if (str(m.Get("type")) == "system" && str(m.Get("subtype")) == "init") sawInit = true;
    if (str(m.Get("type")) == "assistant") {
      sawAssistant = true;
      EXPECT_EQ(assistantText(m), "Hello there");
    }
  }
  EXPECT_TRUE(sawInit);
  EXPECT_TRUE(sawAssistant);
  EXPECT_EQ(str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(str(result.Get("result")), "Hello there");
  EXPECT_EQ(jsonvalue::IntValue(result.Get("num_turns")), 1);
  EXPECT_EQ(keysOf(result),
            (std::set<std::string>{"type", "subtype", "session_id", "uuid", "duration_ms", "duration_api_ms",
                                   "is_error", "num_turns", "result", "stop_reason", "stop_hooks_ran",
                                   "continuations_checked", "total_cost_usd", "usage", "model_usage",
                                   "permission_denials"}));
  EXPECT_TRUE(str(result.Get("uuid")).starts_with("query-result-"));

  ASSERT_EQ(fake.RequestCount(), 1u);
  const auto first = fake.Requests()[0];
  EXPECT_EQ(first.http.method, "POST");
  EXPECT_EQ(first.http.path, "/v1/messages");
  EXPECT_EQ(first.http.query, "beta=true");
  EXPECT_EQ(first.http.Header("x-api-key"), "test-key");
  EXPECT_TRUE(first.body.AsObject().Get("stream").AsBool());
  EXPECT_NE(first.http.body.find("say hello"), std::string::npos);

  qrn.child().WriteLine(userLine("and again"));
  jsonvalue::Object second = qrn.nextResult();
  EXPECT_EQ(str(second.Get("result")), "Second");
  ASSERT_EQ(fake.RequestCount(), 2u);
  // The second request carries the first exchange before the new prompt.
  jsonvalue::List messages = fake.Requests()[1].body.AsObject().Get("messages").AsList();
  ASSERT_GE(messages.size(), 3u);
  std::string history = jsonvalue::Stringify(jsonvalue::Value(messages));
  size_t hello = history.find("say hello"), answer = history.find("Hello there"), again = history.find("and again");
  ASSERT_NE(hello, std::string::npos);
  ASSERT_NE(answer, std::string::npos);
  ASSERT_NE(again, std::string::npos);
  EXPECT_LT(hello, answer);
  EXPECT_LT(answer, again);

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnTurnTest, AFailedTurnIsAnErrorResultAndServingGoesOn) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::ErrorReply(401, "authentication_error", "invalid x-api-key"));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
  Qrn qrn(fake);
  qrn.child().WriteLine(userLine("first"));
  jsonvalue::Object failed = qrn.nextResult();
  EXPECT_EQ(str(failed.Get("subtype")), "error_during_execution") << jsonvalue::Stringify(failed);
  EXPECT_EQ(str(failed.Get("terminal_reason")), "authentication_failed");
  EXPECT_EQ(jsonvalue::IntValue(failed.Get("num_turns")), 1);
  EXPECT_EQ(str(failed.Get("result")), "");
  EXPECT_TRUE(str(failed.Get("uuid")).starts_with("query-error-"));

  qrn.child().WriteLine(userLine("second"));
  EXPECT_EQ(str(qrn.nextResult().Get("result")), "fine");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.child().ReadLine(10s), std::nullopt);
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnTurnTest, WithoutAModelTheTurnFailsWithoutARequest) {
  FakeDiredizar fake;
  Qrn qrn(fake, {}, /*withModel=*/false);
  qrn.child().WriteLine(userLine("hi"));
  jsonvalue::Object result = qrn.nextResult();
  EXPECT_EQ(str(result.Get("subtype")), "error_during_execution");
  EXPECT_NE(jsonvalue::Stringify(result.Get("errors")).find("query: provider model is required"),
            std::string::npos)
      << jsonvalue::Stringify(result);
  EXPECT_EQ(fake.RequestCount(), 0u);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnTurnTest, AnUnknownProviderEndsTheServerAtTheFirstTurn) {
  FakeDiredizar fake;
  Qrn qrn(fake, {"QUARN_API_PROVIDER=bogus"});
  qrn.child().WriteLine(userLine("hi"));
  EXPECT_EQ(qrn.finish(), 1);
  EXPECT_NE(qrn.child().ReadAllStderr().find(R"(qrn: client: provider mode "bogus" is not implemented)"),
            std::string::npos);
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(QrnTurnTest, SigintEndsAStalledTurnWithOneResult) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 3));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
  Qrn qrn(fake);
  // Serving first, so that the signal is taken by the server.
  qrn.child().WriteLine(kInitialize);
  ASSERT_EQ(str(parse(qrn.child().ReadLine(20s)).Get("type")), "control_response");
  qrn.child().WriteLine(userLine("stall"));
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  qrn.child().Signal(SIGINT);
  jsonvalue::Object interrupted = qrn.nextResult();
  EXPECT_EQ(str(interrupted.Get("type")), "result");
  qrn.child().WriteLine(userLine("next"));
  std::vector<jsonvalue::Object> between;
  jsonvalue::Object next = qrn.nextResult(&between);
  EXPECT_EQ(str(next.Get("result")), "after") << jsonvalue::Stringify(next);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.child().ReadLine(10s), std::nullopt);
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace
}  // namespace quarn::qrn
