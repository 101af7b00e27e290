// Real turns through the qrn binary: the session engine, the runtime and the
// query loop against a fake Diredizar server on 127.0.0.1.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr const char* kModel = "zadivo-mezzo-4-6";
constexpr const char* kInitialize =
    R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})";

// The text goes between JSON quotes unescaped, so prompts given here must hold no quote, backslash
// or newline.
std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("}})";
}

// A missing line, bad JSON and a value that is not an object all give an empty object, so a test
// fails on the field it compares and not on a bad access.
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
  // |projectFiles| (relative path, content) are written before qrn starts.
  explicit Qrn(const FakeDiredizar& fake, std::vector<std::string> extra = {}, bool withModel = true,
               std::vector<std::string> args = {},
               const std::vector<std::pair<std::string, std::string>>& projectFiles = {}) {
    for (const auto& [path, content] : projectFiles) project_.WriteFile(path, content);
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name == "HOME" || name == "MODEL" || name.find("PROXY") != std::string::npos ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.str());
    // Points the managed settings into the temporary home, not at a file of the machine.
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    // Inherited DIREDIZAR_ variables were dropped above, so with |withModel| false no model name
    // is left in the environment unless |extra| brings one.
    if (withModel) env.push_back(std::string("DIREDIZAR_MODEL=") + kModel);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv{QRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(std::move(argv), ChildOptions{.env = env, .dir = project_.str()});
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& home() const { return home_; }
  const quarn::testing::TempDir& project() const { return project_; }

  // Lines up to and including the next result; the others are kept in order.
  jsonvalue::Object nextResult(std::vector<jsonvalue::Object>* before = nullptr) {
    for (;;) {
      auto line = child_->ReadLine(20s);
      // No line within 20 seconds, or the end of the output, gives an empty object, so the
      // caller's comparison fails and the test does not hang.
      if (!line) return {};
      jsonvalue::Object m = parse(line);
      if (str(m.Get("type")) == "result") return m;
      if (before) before->push_back(m);
    }
  }

  // Does not close stdin itself: a test closes it first, unless qrn is expected to end on its own.
  // -2 means that no exit was seen in time, and the group check catches processes that qrn started
  // and left behind.
  int finish() {
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

 private:
  // Both directories are declared before child_, and members are destroyed in reverse order, so
  // the process object goes away before the directories it works in.
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  std::optional<Child> child_;
};

// A set, so the order of the keys does not matter, but comparing it for equality catches an added
// key as well as a missing one.
std::set<std::string> keysOf(const jsonvalue::Object& o) {
  std::set<std::string> keys;
  for (const auto& m : o.Members()) keys.insert(std::string(m.key));
  return keys;
}

std::string assistantText(const jsonvalue::Object& m) {
  std::string text;
  // Joins the text blocks in order and passes over other kinds, such as tool uses.
  for (const jsonvalue::Value& block : m.Get("message").AsObject().Get("content").AsList().Items()) {
    if (str(block.AsObject().Get("type")) == "text") text += str(block.AsObject().Get("text"));
  }
  return text;
}

TEST(QrnTurnTest, TwoTurnsAgainstTheServer) {
  FakeDiredizar fake;
  // The answer arrives in two pieces, so the test also shows that they are joined: "Hel" and "lo
  // there" must come out as "Hello there" in both the assistant line and the result.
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
  // The whole key set is fixed here, so adding or removing a field of a successful result needs a
  // change to this list too.
  EXPECT_EQ(keysOf(result),
            (std::set<std::string>{"type", "subtype", "session_id", "uuid", "duration_ms", "duration_api_ms",
                                   "is_error", "num_turns", "result", "stop_reason", "stop_hooks_ran",
                                   "continuations_checked", "total_cost_usd", "usage", "model_usage",
                                   "permission_denials"}));
  EXPECT_TRUE(str(result.Get("uuid")).starts_with("query-result-"));

  // An assertion and not an expectation, because the next line indexes the first request.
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
  // At least three messages: the first prompt, its answer and the new prompt. The lower bound
  // leaves room for further messages in the history.
  ASSERT_GE(messages.size(), 3u);
  std::string history = jsonvalue::Stringify(jsonvalue::Value(messages));
  size_t hello = history.find("say hello"), answer = history.find("Hello there"), again = history.find("and again");
  // The three searches are asserted before their order is compared. npos is the largest size_t, so
  // a missing new prompt would otherwise pass as coming last.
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
  // The first reply refuses the key and the second is a normal answer, so the same process has to
  // survive the failure to reach "fine". No initialize is sent here; a prompt is served without
  // it.
  fake.Enqueue(quarn::testing::ErrorReply(401, "authentication_error", "invalid x-api-key"));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"fine"})));
  Qrn qrn(fake);
  qrn.child().WriteLine(userLine("first"));
  jsonvalue::Object failed = qrn.nextResult();
  EXPECT_EQ(str(failed.Get("subtype")), "error_during_execution") << jsonvalue::Stringify(failed);
  EXPECT_EQ(str(failed.Get("terminal_reason")), "authentication_failed");
  // The failed turn still counts as one, while its result text stays empty and terminal_reason
  // carries the cause.
  EXPECT_EQ(jsonvalue::IntValue(failed.Get("num_turns")), 1);
  EXPECT_EQ(str(failed.Get("result")), "");
  EXPECT_TRUE(str(failed.Get("uuid")).starts_with("query-error-"));

  qrn.child().WriteLine(userLine("second"));
  EXPECT_EQ(str(qrn.nextResult().Get("result")), "fine");
  qrn.child().CloseStdin();
  // After stdin closes no further line may come. A second result for the failed turn, sent late,
  // would show up here.
  EXPECT_EQ(qrn.child().ReadLine(10s), std::nullopt);
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnTurnTest, WithoutAModelTheTurnFailsWithoutARequest) {
  FakeDiredizar fake;
  // No reply is queued, since the turn has to fail before anything is sent; the request count of 0
  // below checks that.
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
  // Stdin is left open on purpose: qrn has to end by itself with status 1 when the first prompt
  // makes it choose a provider. Had it gone on serving, finish() would run out of time and return
  // -2.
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
  // Waits until the server has stalled inside the reply, so the signal lands in the middle of a
  // running turn and not before the request went out.
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  qrn.child().Signal(SIGINT);
  jsonvalue::Object interrupted = qrn.nextResult();
  EXPECT_EQ(str(interrupted.Get("type")), "result");
  qrn.child().WriteLine(userLine("next"));
  std::vector<jsonvalue::Object> between;
  // Returns the first result after the second prompt. If the interrupted turn reported twice, its
  // extra result would be returned here and the text would not be "after".
  jsonvalue::Object next = qrn.nextResult(&between);
  EXPECT_EQ(str(next.Get("result")), "after") << jsonvalue::Stringify(next);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.child().ReadLine(10s), std::nullopt);
  EXPECT_EQ(qrn.finish(), 0);
}


// ---------------------------------------------------------------------------
// Tool calls: the model's tool uses run the executor's road, and the host is
// asked for the permission of those that need one.

constexpr const char* kStdioPrompt = "--permission-prompt-tool";

// One answer that asks for one tool, then stops for its result.
SseTurn toolTurn(std::string id, std::string name, std::string inputJSON) {
  // The stop reason "tool_use" makes qrn run the tool and send its result in another request, so a
  // test that queues this turn needs a further reply queued behind it, unless the turn is to end
  // before that.
  SseTurn t;
  t.Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use");
  return t;
}

// The tool_result block for |id| in a request's messages; empty when none.
jsonvalue::Object toolResultIn(const quarn::testing::DiredizarRequest& request, std::string_view id) {
  // A message whose content is plain text, not a list of blocks, cannot hold a tool result and is
  // passed over. The first block with the id is returned, and an empty object makes the caller's
  // comparisons fail when there is none.
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    if (!content.IsList()) continue;
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object& b = block.AsObject();
      if (str(b.Get("type")) == "tool_result" && str(b.Get("tool_use_id")) == id) return b;
    }
  }
  return {};
}

// The text of a tool_result block's content, a string or text blocks.
std::string resultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return str(content);
  std::string text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += str(part.AsObject().Get("text"));
  return text;
}

// The host's side of one session: reads qrn's lines and answers its control
// requests.
class Host {
 public:
  // Keeps a reference, so the Qrn must outlive the Host.
  explicit Host(Qrn& qrn) : qrn_(qrn) {}

  void initialize() {
    qrn_.child().WriteLine(kInitialize);
    jsonvalue::Object response = nextOfType("control_response");
    // A failed ASSERT leaves only this method, not the test that called it, so the test runs on
    // after the failure is recorded.
    ASSERT_EQ(str(response.Get("response").AsObject().Get("subtype")), "success") << jsonvalue::Stringify(response);
  }

  // The next line of |type|; the lines before it are kept.
  jsonvalue::Object nextOfType(std::string_view type) {
    // Nothing is answered here. A permission question met on the way lands in seen_ and stays
    // open, and so does a result when another type is sought; result() will not find that one
    // again.
    for (;;) {
      auto line = qrn_.child().ReadLine(20s);
      if (!line) return {};
      jsonvalue::Object m = parse(line);
      if (str(m.Get("type")) == type) return m;
      seen_.push_back(m);
    }
  }

  // The next "can_use_tool" request; empty when a result came first.
  jsonvalue::Object nextPermissionRequest() {
    // Ends at whichever comes first, a question or the turn's result. The result is stored for
    // result(), since the line has been consumed and waiting for another would time out. The whole
    // message is returned, not just its "request", because answer() needs the request_id on the
    // outer level.
    for (;;) {
      auto line = qrn_.child().ReadLine(20s);
      if (!line) return {};
      jsonvalue::Object m = parse(line);
      if (str(m.Get("type")) == "control_request" &&
          str(m.Get("request").AsObject().Get("subtype")) == "can_use_tool") {
        return m;
      }
      if (str(m.Get("type")) == "result") {
        result_ = m;
        return {};
      }
      seen_.push_back(m);
    }
  }

  void answer(const jsonvalue::Object& request, std::string_view responseJSON) {
    // "success" says only that the host replied; whether the tool may run is decided by the
    // "behavior" inside |responseJSON|. So a denial is sent this way too, while answerError()
    // reports that the host could not answer at all.
    qrn_.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                           str(request.Get("request_id")) + R"(","response":)" + std::string(responseJSON) + "}}");
  }
  void answerError(const jsonvalue::Object& request, std::string_view error) {
    qrn_.child().WriteLine(R"({"type":"control_response","response":{"subtype":"error","request_id":")" +
                           str(request.Get("request_id")) + R"(","error":")" + std::string(error) + R"("}})");
  }

  // Answers every permission question with |responseJSON| until the turn's
  // result, which it returns.
  jsonvalue::Object resultAnswering(std::string_view responseJSON) {
    for (;;) {
      jsonvalue::Object ask = nextPermissionRequest();
      // An empty question means that the result was met and stored, so result() returns it at
      // once. After a timeout nothing is stored, and result() waits one more time before it gives
      // up.
      if (ask.empty()) return result();
      answer(ask, responseJSON);
    }
  }

  // The next result, or the one a search for a request met.
  jsonvalue::Object result() {
    // The stored result is taken out as it is returned, so the next call reads the result of the
    // next turn and not the same one again.
    if (result_) return *std::exchange(result_, std::nullopt);
    return nextOfType("result");
  }
  const std::vector<jsonvalue::Object>& seen() const { return seen_; }

 private:
  Qrn& qrn_;
  std::vector<jsonvalue::Object> seen_;
  std::optional<jsonvalue::Object> result_;
};

// The denied tool names of a result's "permission_denials", in order.
std::vector<std::string> deniedTools(const jsonvalue::Object& result) {
  std::vector<std::string> names;
  for (const jsonvalue::Value& d : result.Get("permission_denials").AsList().Items()) {
    names.push_back(str(d.AsObject().Get("tool_name")));
  }
  return names;
}

// One turn through a qrn that asks the host for permissions: the model's
// |turn|, then a text answer "after"; the host has initialised the session
// and sent the prompt.
struct AskingTurn {
  explicit AskingTurn(const SseTurn& turn, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    fake.Enqueue(quarn::testing::StreamReply(turn));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
    // The stdio flag goes in front of the caller's arguments, so that each flag keeps its own
    // value next to it.
    args.insert(args.begin(), {kStdioPrompt, "stdio"});
    qrn.emplace(fake, std::move(env), true, std::move(args));
    host.emplace(*qrn);
    host->initialize();
    qrn->child().WriteLine(userLine("go"));
  }

  // The tool_result of |id| in the request after the tool round.
  jsonvalue::Object toolResult(std::string_view id) {
    // Waits on the server's side, so it works whether or not the host has read the turn's result.
    // The first request carries the prompt and the second the tool's result. With fewer than two
    // the expectation has failed already, and the return avoids an index out of range.
    EXPECT_TRUE(fake.WaitForRequests(2, 20s));
    if (fake.RequestCount() < 2) return {};
    return toolResultIn(fake.Requests()[1], id);
  }

  int finish() {
    qrn->child().CloseStdin();
    return qrn->finish();
  }

  // The order matters: members are destroyed from the last to the first, so the host goes before
  // the qrn it refers to, and the qrn before the server it talks to.
  FakeDiredizar fake;
  std::optional<Qrn> qrn;
  std::optional<Host> host;
};

TEST(QrnToolTest, TodoWriteRunsAndItsResultReachesTheNextRequest) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(toolTurn(
      "toolu_1", "TodoWrite", R"({"todos":[{"content":"Write tests","status":"in_progress","activeForm":"Writing tests"}]})")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  Qrn qrn(fake);
  Host host(qrn);
  qrn.child().WriteLine(userLine("plan it"));
  jsonvalue::Object result = host.result();
  EXPECT_EQ(str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  EXPECT_TRUE(deniedTools(result).empty());
  ASSERT_EQ(fake.RequestCount(), 2u);
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_1");
  EXPECT_EQ(resultText(block),
            "Todos have been modified successfully. Ensure that you continue to use the todo list to track your "
            "progress. Please proceed with the current tasks if applicable")
      << jsonvalue::Stringify(block);
  // A successful block may leave "is_error" out, so only a boolean true counts as a failure.
  EXPECT_FALSE(block.Get("is_error").IsBool() && block.Get("is_error").AsBool());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnToolTest, AnUnknownToolIsAnsweredWithItsOwnText) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_x", "NoSuchTool", R"({"a":1})")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok"})));
  Qrn qrn(fake);
  Host host(qrn);
  qrn.child().WriteLine(userLine("call it"));
  // A call to an unknown tool does not fail the turn. The error text goes back to the model as the
  // tool's result, and the model's next answer, "ok", ends the turn normally.
  EXPECT_EQ(str(host.result().Get("result")), "ok");
  ASSERT_EQ(fake.RequestCount(), 2u);
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_x");
  EXPECT_EQ(resultText(block), "<tool_use_error>Error: No such tool available: NoSuchTool</tool_use_error>");
  EXPECT_TRUE(block.Get("is_error").AsBool());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnToolTest, TheHostIsAskedAndItsAllowRunsTheTool) {
  AskingTurn turn(toolTurn("toolu_p", "EnterPlanMode", "{}"));
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  ASSERT_FALSE(ask.empty());
  const jsonvalue::Object request = ask.Get("request").AsObject();
  // The key set of the question is fixed in full, because hosts read these fields; a renamed or
  // added one shows up here.
  EXPECT_EQ(keysOf(request), (std::set<std::string>{"subtype", "tool_name", "input", "permission_suggestions",
                                                     "blocked_path", "decision_reason", "title", "display_name",
                                                     "description", "tool_use_id", "agent_id"}));
  EXPECT_EQ(str(request.Get("tool_name")), "EnterPlanMode");
  EXPECT_EQ(str(request.Get("tool_use_id")), "toolu_p");
  EXPECT_TRUE(str(ask.Get("request_id")).starts_with("core-runtime-"));
  turn.host->answer(ask, R"({"behavior":"allow"})");
  jsonvalue::Object result = turn.host->result();
  EXPECT_EQ(str(result.Get("result")), "after") << jsonvalue::Stringify(result);
  EXPECT_TRUE(deniedTools(result).empty());
  // The tool's own opening words show that it really ran, and not merely that the host's allow was
  // accepted.
  EXPECT_TRUE(resultText(turn.toolResult("toolu_p")).starts_with("Entered plan mode."));
  EXPECT_EQ(turn.finish(), 0);
}

TEST(QrnToolTest, DenialsAndMalformedAnswersDenyAndAreRecorded) {
  // Each case gives one answer of the host and the text that the model must then see. Anything
  // other than a well-formed grant has to end in a denial: the behavior "yes" is no near match for
  // "allow" but an unsupported value, and null counts as a denial without a message.
  struct Case {
    const char* name;
    std::string answer;  // a success response object, or "error:<text>"
    std::string text;    // of the tool result
  } cases[] = {
      {"deny with a message", R"({"behavior":"deny","message":"not now"})", "not now"},
      {"deny without a message", R"({"behavior":"deny"})", "Permission denied"},
      {"a misspelt grant", R"({"behavior":"yes"})",
       R"(tool permission request failed: unsupported permission behavior "yes")"},
      {"no answer object", R"(null)", "Permission denied"},
      {"an error answer", "error:denied by policy", "tool permission request failed: denied by policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskingTurn turn(toolTurn("toolu_d", "EnterPlanMode", "{}"));
    jsonvalue::Object ask = turn.host->nextPermissionRequest();
    ASSERT_FALSE(ask.empty());
    if (c.answer.starts_with("error:")) {
      // The marker "error:" is six characters long, so "error:denied by policy" is sent as "denied
      // by policy" and comes back to the model behind "tool permission request failed: ".
      turn.host->answerError(ask, c.answer.substr(6));
    } else {
      turn.host->answer(ask, c.answer);
    }
    jsonvalue::Object result = turn.host->result();
    EXPECT_EQ(str(result.Get("result")), "after") << jsonvalue::Stringify(result);
    // The denial must appear in two places: in the turn's result for the host, with the tool's
    // name and use id, and as an error block for the model, checked below.
    EXPECT_EQ(deniedTools(result), std::vector<std::string>{"EnterPlanMode"}) << jsonvalue::Stringify(result);
    EXPECT_EQ(str(result.Get("permission_denials").AsList().At(0).AsObject().Get("tool_use_id")), "toolu_d");
    jsonvalue::Object block = turn.toolResult("toolu_d");
    EXPECT_EQ(resultText(block), c.text) << jsonvalue::Stringify(block);
    EXPECT_TRUE(block.Get("is_error").AsBool());
    EXPECT_EQ(turn.finish(), 0);
  }
}

// The interrupt control request ends a stalled turn; only an interrupt
// without the reason "interrupt" (a newly submitted prompt) tells the model
// that the user interrupted.
TEST(QrnTurnTest, OnlyAPlainInterruptLeavesTheInterruptionMessage) {
  for (const char* reason : {"", "interrupt"}) {
    SCOPED_TRACE(std::string("reason: ") + reason);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 3));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
    Qrn qrn(fake);
    Host host(qrn);
    host.initialize();
    qrn.child().WriteLine(userLine("stall"));
    ASSERT_TRUE(fake.WaitForStalls(1, 20s));
    std::string interrupt = R"({"type":"control_request","request_id":"int-1","request":{"subtype":"interrupt")";
    // For the empty reason the field is left out altogether and not sent as an empty string. The
    // request text is kept open until the closing braces are added at the write below.
    if (*reason) interrupt += std::string(R"(,"reason":")") + reason + "\"";
    qrn.child().WriteLine(interrupt + "}}");
    jsonvalue::Object interrupted = host.result();
    EXPECT_EQ(str(interrupted.Get("type")), "result");
    qrn.child().WriteLine(userLine("next"));
    EXPECT_EQ(str(host.result().Get("result")), "after");
    ASSERT_EQ(fake.RequestCount(), 2u);
    const std::string history = fake.Requests()[1].http.body;
    // Compares two truths: the message must be present when no reason was given and absent for the
    // reason "interrupt". The history is read from the request of the following prompt, as the
    // interrupted turn sends no further request itself.
    EXPECT_EQ(history.find("[Request interrupted by user]") != std::string::npos, *reason == '\0') << history;
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.finish(), 0);
  }
}

TEST(QrnToolTest, AnInterruptEndsAnOpenQuestionAndItsTurn) {
  AskingTurn turn(toolTurn("toolu_i", "EnterPlanMode", "{}"));
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  ASSERT_FALSE(ask.empty());
  turn.qrn->child().WriteLine(R"({"type":"control_request","request_id":"int-1","request":{"subtype":"interrupt"}})");
  // The open question is withdrawn by its own request_id, so that the host knows which of its
  // prompts to take down.
  jsonvalue::Object cancel = turn.host->nextOfType("control_cancel_request");
  EXPECT_EQ(str(cancel.Get("request_id")), str(ask.Get("request_id")));
  jsonvalue::Object result = turn.host->result();
  EXPECT_EQ(str(result.Get("type")), "result") << jsonvalue::Stringify(result);
  // A late allow changes nothing.
  turn.host->answer(ask, R"({"behavior":"allow"})");
  // Still only the request with the prompt: the interrupted turn did not go back to the model with
  // a tool result.
  EXPECT_EQ(turn.fake.RequestCount(), 1u);
  EXPECT_EQ(turn.finish(), 0);
}

// The end of the host's input never grants an open question, nor leaves the
// turn waiting for an answer that cannot come.
TEST(QrnToolTest, TheEndOfTheHostsInputNeverGrantsAnOpenQuestion) {
  AskingTurn turn(toolTurn("toolu_e", "EnterPlanMode", "{}"));
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  ASSERT_FALSE(ask.empty());
  // Closes the input while the question is open, where a reader that took the missing answer for
  // consent would run the tool.
  turn.qrn->child().CloseStdin();
  jsonvalue::Object result = turn.host->result();
  EXPECT_EQ(str(result.Get("type")), "result") << jsonvalue::Stringify(result);
  // Calls the Qrn's finish and not that of AskingTurn, because stdin is closed already.
  EXPECT_EQ(turn.qrn->finish(), 0);
  // Whether the model is called once more after the input ends is left open. If it is, the tool's
  // block must be an error that does not carry the text of a tool that ran.
  if (turn.fake.RequestCount() >= 2) {
    jsonvalue::Object block = toolResultIn(turn.fake.Requests()[1], "toolu_e");
    EXPECT_TRUE(block.Get("is_error").AsBool()) << jsonvalue::Stringify(block);
    EXPECT_FALSE(resultText(block).starts_with("Entered plan mode.")) << jsonvalue::Stringify(block);
  }
}

// The names of the tools a model request offers.
std::set<std::string> offeredTools(const quarn::testing::DiredizarRequest& request) {
  std::set<std::string> names;
  for (const jsonvalue::Value& t : request.body.AsObject().Get("tools").AsList().Items()) {
    names.insert(str(t.AsObject().Get("name")));
  }
  return names;
}

TEST(QrnToolTest, ADenyRuleOfTheProjectSettingsWinsOverAnAllowOfTheFlags) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(
      toolTurn("toolu_w", "Write", R"({"file_path":"notes.txt","content":"secret"})")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
  // The flags allow every Write while the project settings deny this one file, and a host is there
  // to ask. The deny has to win without a question.
  Qrn qrn(fake, {}, true, {kStdioPrompt, "stdio", "--allowed-tools", "Write"},
          {{".quarn/settings.json", R"j({"permissions":{"deny":["Write(notes.txt)"]}})j"}});
  Host host(qrn);
  host.initialize();
  qrn.child().WriteLine(userLine("write it"));
  jsonvalue::Object ask = host.nextPermissionRequest();
  // An empty answer here means that the turn ran to its result with no question. That result is
  // stored, so host.result() below returns it without waiting.
  EXPECT_TRUE(ask.empty()) << "the host was asked: " << jsonvalue::Stringify(ask);
  jsonvalue::Object result = host.result();
  EXPECT_EQ(deniedTools(result), std::vector<std::string>{"Write"}) << jsonvalue::Stringify(result);
  ASSERT_TRUE(fake.WaitForRequests(2, 20s));
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_w");
  EXPECT_EQ(resultText(block), "File is in a directory that is denied by your permission settings.");
  // Checks the disk as well as the reported denial, since a refusal reported after the write would
  // be of no use.
  EXPECT_FALSE(qrn.project().Exists("notes.txt"));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnToolTest, DontAskModeDeniesWhatNoRuleSettles) {
  // The same call makes qrn ask the host in the default mode, as the tests above show. In this
  // mode it is refused straight away although the host is attached.
  AskingTurn turn(toolTurn("toolu_n", "EnterPlanMode", "{}"), {"--permission-mode", "dontAsk"});
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  EXPECT_TRUE(ask.empty()) << jsonvalue::Stringify(ask);
  EXPECT_EQ(resultText(turn.toolResult("toolu_n")), "Permission denied because the runtime is in don't ask mode.");
  EXPECT_EQ(turn.finish(), 0);
}

TEST(QrnToolTest, AWriteOutsideTheWorkingDirectoryAsksTheHost) {
  // A second temporary directory, so the absolute path is valid and writable but lies outside the
  // project that qrn works in. What stops the write is then the permission check and not the file
  // system.
  quarn::testing::TempDir outside("qrn-outside-");
  const std::string path = outside.Join("out.txt").string();
  AskingTurn turn(toolTurn("toolu_o", "Write", R"({"file_path":")" + path + R"(","content":"x"})"));
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  ASSERT_FALSE(ask.empty());
  const jsonvalue::Object request = ask.Get("request").AsObject();
  EXPECT_EQ(str(request.Get("tool_name")), "Write");
  EXPECT_EQ(str(request.Get("input").AsObject().Get("file_path")), path);
  EXPECT_EQ(str(request.Get("input").AsObject().Get("content")), "x");
  turn.host->answer(ask, R"({"behavior":"deny","message":"stay inside"})");
  // The host's own message reaches the model word for word as the tool's result.
  EXPECT_EQ(resultText(turn.toolResult("toolu_o")), "stay inside");
  EXPECT_FALSE(outside.Exists("out.txt"));
  EXPECT_EQ(turn.finish(), 0);
}

TEST(QrnToolTest, TheToolsFlagNarrowsThePool) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_t", "EnterPlanMode", "{}")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
  Qrn qrn(fake, {}, true, {"--tools", "TodoWrite,Read"});
  Host host(qrn);
  qrn.child().WriteLine(userLine("go"));
  // Called for its wait: once the result is there, both requests have reached the server and can
  // be counted.
  host.result();
  ASSERT_EQ(fake.RequestCount(), 2u);
  // The flag names the tools in another order than the set, which does not matter; the point is
  // that nothing else is offered to the model.
  EXPECT_EQ(offeredTools(fake.Requests()[0]), (std::set<std::string>{"Read", "TodoWrite"}));
  // A tool outside the pool is not run.
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_t");
  EXPECT_TRUE(block.Get("is_error").AsBool()) << jsonvalue::Stringify(block);
  EXPECT_FALSE(resultText(block).starts_with("Entered plan mode.")) << jsonvalue::Stringify(block);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

// Read calls under every mode, with rules from the user and local settings
// and from the flags, on existing files inside and outside the working
// directory. The host refuses every question it gets, so each call comes out
// "ran" (not denied), "asked" (the host was asked) or "denied" (a rule or the
// mode refused it without asking).
TEST(QrnToolTest, ModesRulesAndPathsDecideRealCalls) {
  quarn::testing::TempDir outside("qrn-outside-");
  const std::string out = outside.str();
  for (const char* name : {"escape.txt", "abs-outside.txt", "symlink.txt", "allowed.txt"}) outside.WriteFile(name, "x");
  struct Mode {
    std::vector<std::string> flags;
    std::vector<std::string> want;  // per call, in the order of |ids|
  };
  // |ids|, the |want| lists and |paths| below are matched by position, so a new call needs an
  // entry at the same place in each of them.
  const std::vector<std::string> ids = {"inside", "escape", "abs-inside", "abs-outside", "symlink",
                                        "user-deny", "local-ask", "flag-deny", "flag-allow"};
  // In the default row inside.txt runs, the paths outside are asked about, secret.txt and
  // flag-deny.txt are denied and ask.txt is asked about. Skipping permissions turns the outside
  // paths into "ran" but leaves the deny and ask rules in force. In the last row even ask.txt is
  // denied without a question, because it is not the one allowed path.
  const std::vector<Mode> modes = {
      {{}, {"ran", "asked", "ran", "asked", "asked", "denied", "asked", "denied", "asked"}},
      {{"--permission-mode", "acceptEdits"},
       {"asked", "asked", "asked", "asked", "asked", "denied", "asked", "denied", "asked"}},
      {{"--permission-mode", "plan"},
       {"asked", "asked", "asked", "asked", "asked", "denied", "asked", "denied", "asked"}},
      {{"--dangerously-skip-permissions"},
       {"ran", "ran", "ran", "ran", "ran", "denied", "asked", "denied", "ran"}},
      // An allow rule with a path makes the allowed paths the only ones.
      {{"--allowed-tools", "Read(" + out + "/allowed.txt)"},
       {"denied", "denied", "denied", "denied", "denied", "denied", "denied", "denied", "ran"}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.flags.empty() ? std::string("default") : mode.flags.front() + " " + mode.flags.back());
    FakeDiredizar fake;
    std::vector<std::string> args = {kStdioPrompt, "stdio", "--disallowed-tools", "Read(flag-deny.txt)"};
    args.insert(args.end(), mode.flags.begin(), mode.flags.end());
    Qrn qrn(fake, {}, true, args,
            {{".quarn/settings.local.json", R"j({"permissions":{"ask":["Read(ask.txt)"]}})j"},
             {"inside.txt", "x"},
             {"abs-inside.txt", "x"},
             {"secret.txt", "x"},
             {"ask.txt", "x"},
             {"flag-deny.txt", "x"}});
    // The constructor writes project files only, so the user's settings and the link are added
    // here, before initialize is sent and before any Read call.
    qrn.home().WriteFile(".quarn/settings.json", R"j({"permissions":{"deny":["Read(secret.txt)"]}})j");
    // link/symlink.txt looks like a path inside the project but resolves to the outside directory.
    // It must therefore be judged as abs-outside.txt is, and the two have the same outcome in
    // every row.
    std::filesystem::create_symlink(outside.path(), qrn.project().Join("link"));
    // The second path climbs out of the project and into its sibling. This relies on both
    // temporary directories having the same parent.
    const std::vector<std::string> paths = {"inside.txt",
                                            "../" + outside.path().filename().string() + "/escape.txt",
                                            qrn.project().str() + "/abs-inside.txt",
                                            out + "/abs-outside.txt",
                                            "link/symlink.txt",
                                            "secret.txt",
                                            "ask.txt",
                                            "flag-deny.txt",
                                            out + "/allowed.txt"};
    // All calls of a mode go into one model answer, so one process and one tool round cover the
    // whole row.
    SseTurn turn;
    turn.Start();
    for (size_t i = 0; i < ids.size(); ++i) {
      turn.ToolUse(ids[i], "Read", {R"({"file_path":")" + paths[i] + R"("})"});
    }
    turn.Stop("tool_use");
    fake.Enqueue(quarn::testing::StreamReply(turn));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
    Host host(qrn);
    host.initialize();
    qrn.child().WriteLine(userLine("read them"));
    // The refusal message doubles as a marker: a call whose result text is exactly "asked" is one
    // that the host was asked about.
    jsonvalue::Object result = host.resultAnswering(R"({"behavior":"deny","message":"asked"})");
    std::set<std::string> denied;
    for (const jsonvalue::Value& d : result.Get("permission_denials").AsList().Items()) {
      denied.insert(str(d.AsObject().Get("tool_use_id")));
    }
    ASSERT_TRUE(fake.WaitForRequests(2, 20s));
    std::vector<std::string> got;
    for (const std::string& id : ids) {
      const std::string text = resultText(toolResultIn(fake.Requests()[1], id));
      // Tested before the denials, because a call refused by the host is recorded there as well.
      // Only a denied id whose text is not the marker was refused by a rule or by the mode.
      if (text == "asked") {
        got.push_back("asked");
      } else {
        got.push_back(denied.contains(id) ? "denied" : "ran");
      }
    }
    EXPECT_EQ(got, mode.want);
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.finish(), 0);
  }
}

// A session launched without the bypass may not switch to it; its calls
// still ask.
TEST(QrnToolTest, TheBypassNeedsItsLaunchPermission) {
  AskingTurn turn(toolTurn("toolu_b", "EnterPlanMode", "{}"));
  jsonvalue::Object ask = turn.host->nextPermissionRequest();
  ASSERT_FALSE(ask.empty());
  turn.host->answer(ask, R"({"behavior":"deny"})");
  // Reads the turn to its end first, so the mode change is sent between turns.
  turn.host->result();
  turn.qrn->child().WriteLine(
      R"({"type":"control_request","request_id":"mode-1","request":{"subtype":"set_permission_mode","mode":"bypassPermissions"}})");
  // The only control_response still to come is the one for the mode change, as the reply to
  // initialize was read when the turn was set up.
  jsonvalue::Object response = turn.host->nextOfType("control_response").Get("response").AsObject();
  EXPECT_EQ(str(response.Get("subtype")), "error");
  EXPECT_EQ(str(response.Get("error")),
            "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch");
  EXPECT_EQ(turn.finish(), 0);
}

TEST(QrnToolTest, AnAllowedExitPlanModeWritesThePlanTheHostGave) {
  FakeDiredizar fake;
  // Entering and leaving plan mode take one model answer each and the closing text a third, so
  // exactly three requests are expected, the last with the result of ExitPlanMode.
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_e", "EnterPlanMode", "{}")));
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_x", "ExitPlanMode", R"({"plan":"# Plan\n1. Write the tests"})")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"after"})));
  Qrn qrn(fake, {}, true, {kStdioPrompt, "stdio"});
  Host host(qrn);
  host.initialize();
  qrn.child().WriteLine(userLine("plan, then go"));
  jsonvalue::Object enter = host.nextPermissionRequest();
  ASSERT_FALSE(enter.empty());
  host.answer(enter, R"({"behavior":"allow"})");
  jsonvalue::Object exit = host.nextPermissionRequest();
  ASSERT_FALSE(exit.empty());
  // The host is shown the model's plan unchanged. The answer then replaces it with a text ending
  // in "first", so the file found below tells which of the two the tool used.
  EXPECT_EQ(str(exit.Get("request").AsObject().Get("input").AsObject().Get("plan")), "# Plan\n1. Write the tests");
  // The host's edit of the input is what the tool runs with.
  host.answer(exit, R"({"behavior":"allow","updatedInput":{"plan":"# Plan\n1. Write the tests first"}})");
  EXPECT_EQ(str(host.result().Get("result")), "after");
  ASSERT_EQ(fake.RequestCount(), 3u);
  jsonvalue::Object exited = toolResultIn(fake.Requests()[2], "toolu_x");
  EXPECT_FALSE(exited.Get("is_error").IsBool() && exited.Get("is_error").AsBool()) << jsonvalue::Stringify(exited);
  std::vector<std::string> plans;
  const auto dir = qrn.home().Join(".quarn/plans");
  // The name of the plan file is not known in advance, so the directory is listed. The check
  // avoids the exception for a missing directory and leaves the failure to the count below.
  if (std::filesystem::is_directory(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) plans.push_back(entry.path().string());
  }
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].ends_with(".md")) << plans[0];
  // The listing gives full paths, so the path is made relative to the home before it is read
  // through the home's own reader.
  std::optional<std::string> text =
      qrn.home().ReadFile(std::filesystem::relative(plans[0], qrn.home().path()).string());
  EXPECT_EQ(text.value_or(""), "# Plan\n1. Write the tests first");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnToolTest, StructuredOutputChecksTheAnswerAgainstTheSessionSchema) {
  FakeDiredizar fake;
  // The first call lacks the required "answer" and must be refused, the second satisfies the
  // schema. Each result is looked up in the request that follows its call: the refusal in the
  // second request, the acceptance in the third.
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_s1", "StructuredOutput", "{}")));
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_s2", "StructuredOutput", R"({"answer":"42"})")));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  fake.SetHandler([](const quarn::testing::DiredizarRequest&) {
    return quarn::testing::StreamReply(SseTurn::TextTurn({"more"}));
  });
  Qrn qrn(fake);
  Host host(qrn);
  // The schema travels in the initialize request, so it holds for the session; Host::initialize()
  // sends none, which is why the request is written out here.
  qrn.child().WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize","jsonSchema":)"
      R"({"type":"object","required":["answer"],"properties":{"answer":{"type":"string"}}}}})");
  ASSERT_EQ(str(host.nextOfType("control_response").Get("response").AsObject().Get("subtype")), "success");
  qrn.child().WriteLine(userLine("answer"));
  jsonvalue::Object result = host.result();
  // Only a lower bound, here and below, so further model calls after the accepted output do not
  // fail the test.
  ASSERT_GE(fake.RequestCount(), 2u);
  // The offered tool carries the session's schema.
  bool offered = false;
  for (const jsonvalue::Value& t : fake.Requests()[0].body.AsObject().Get("tools").AsList().Items()) {
    if (str(t.AsObject().Get("name")) != "StructuredOutput") continue;
    offered = true;
    // Compares serialized text, so it depends on "required" being passed on with the same value
    // and no added spaces.
    EXPECT_NE(jsonvalue::Stringify(t.AsObject().Get("input_schema")).find(R"("required":["answer"])"), std::string::npos);
  }
  EXPECT_TRUE(offered);
  jsonvalue::Object refused = toolResultIn(fake.Requests()[1], "toolu_s1");
  EXPECT_EQ(resultText(refused), R"(Output does not match required schema: root: missing required property "answer")");
  EXPECT_TRUE(refused.Get("is_error").AsBool());
  ASSERT_GE(fake.RequestCount(), 3u);
  EXPECT_EQ(resultText(toolResultIn(fake.Requests()[2], "toolu_s2")), "Structured output provided successfully");
  // Only the accepted call reaches the result. The value stays the string "42", as the schema
  // asks, and does not become a number.
  EXPECT_EQ(jsonvalue::Stringify(result.Get("structured_output")), R"({"answer":"42"})") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
