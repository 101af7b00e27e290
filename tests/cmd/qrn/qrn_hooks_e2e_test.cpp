// Hooks configured in the project's settings or by the host, run by the real qrn
// binary against a fake Diredizar server on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr const char* kModel = "zadivo-mezzo-4-6";

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// Gives the text as a quoted, escaped JSON string, ready to be spliced into the JSON that these
// tests write by hand.
std::string jsonText(std::string_view text) {
  return jsonvalue::Stringify(jsonvalue::Value(text));
}

std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":)" + jsonText(text) + "}}";
}

// {"hooks": {event: [{"matcher": matcher, "hooks": [{"type": "command", ...entry}]}]}}
std::string settingsWithHook(std::string_view event, std::string_view matcher,
                             std::string_view command, std::string_view moreKeys = "") {
  // Matcher and command are escaped here, but the event name and |moreKeys| go in as they are.
  // |moreKeys| therefore has to begin with a comma: `,"timeout":1` ends up as one more key behind
  // "command".
  return std::string(R"({"hooks":{")") + std::string(event) + R"(":[{"matcher":)" + jsonText(matcher) +
         R"(,"hooks":[{"type":"command","command":)" + jsonText(command) + std::string(moreKeys) +
         "}]}]}}";
}

// A qrn in a project whose .quarn/settings.json the test writes first.
class HookedQrn {
 public:
  // Starts the child as its last step, so settings and environment must be complete when they are
  // passed in. Project files that are only needed during a turn can still be written afterwards,
  // before the user line that leads to their use.
  HookedQrn(const FakeDiredizar& fake, std::string_view settings, std::vector<std::string> args = {},
            std::vector<std::string> extraEnv = {}, std::string_view userSettings = {}) {
    project_.WriteFile(".quarn/settings.json", settings);
    if (!userSettings.empty()) home_.WriteFile(".quarn/settings.json", userSettings);
    std::vector<std::string> env;
    for (const std::string& kv : platform::Environ()) {
      std::string name = kv.substr(0, kv.find('='));
      // Drops what the machine running the test may have set: keys, model choice and other
      // settings would change the run, and a proxy could catch the requests meant for 127.0.0.1.
      // Proxy variables are in use in both upper and lower case, hence the two searches.
      if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
          name == "HOME" || name == "MODEL" || name.find("PROXY") != std::string::npos ||
          name.find("proxy") != std::string::npos) {
        continue;
      }
      env.push_back(kv);
    }
    // The home directory is a fresh one, so the settings of the person running the test play no
    // part. The managed settings path names a file in it that is not created here.
    env.push_back("HOME=" + home_.str());
    env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home_.Join("managed.json").string());
    env.push_back("DIREDIZAR_BASE_URL=" + fake.url());
    env.push_back("DIREDIZAR_API_KEY=test-key");
    env.push_back(std::string("DIREDIZAR_MODEL=") + kModel);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{QRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(argv, ChildOptions{.env = env, .dir = project_.str()});
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& project() const { return project_; }

  // Lines up to and including the next one of |type| (and, when given,
  // request subtype); the others are kept in order.
  jsonvalue::Object next(std::string_view type, std::vector<jsonvalue::Object>* before = nullptr,
                         std::string_view subtype = "") {
    // Ends at the wanted line, or with an empty object when no line comes, in which case the
    // caller's checks on its fields fail. The 30 seconds apply to one line, not to the whole wait,
    // so steady output of other types can keep the loop going for longer.
    for (;;) {
      auto line = child_->ReadLine(30s);
      if (!line) return {};
      auto v = jsonvalue::DecodeFirst(*line);
      // A line that is not a JSON object is treated as an empty one: it matches no type asked for
      // here and still takes its place in |before|.
      jsonvalue::Object m = v && v->IsObject() ? v->AsObject() : jsonvalue::Object::New();
      // The subtype is looked up inside "request", where control requests carry it. For lines of
      // another shape, such as results or system lines, leave it empty.
      if (str(m.Get("type")) == type &&
          (subtype.empty() || str(m.Get("request").AsObject().Get("subtype")) == subtype)) {
        return m;
      }
      // Appends without clearing, so a test can pass the same vector to several calls and gets the
      // skipped lines of the whole run in order. The line that is returned is not among them.
      if (before) before->push_back(m);
    }
  }
  jsonvalue::Object nextResult(std::vector<jsonvalue::Object>* before = nullptr) {
    return next("result", before);
  }
  // Answers the control request |request| with |response|.
  void answer(const jsonvalue::Object& request, std::string_view response) {
    // The request's own id is copied into the reply, which is how qrn can tell which question is
    // answered. |response| goes in unescaped and must be complete JSON, "{}" at the least.
    child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                      jsonText(str(request.Get("request_id"))) + R"(,"response":)" + std::string(response) +
                      "}}");
  }

  // Ends the run, so it belongs last: no line can be sent after the input is closed. Beyond the
  // exit code it checks that the child's process group is gone, so a process a hook left running
  // in that group fails the test too. A child that does not exit in time gives -2, which no test
  // takes for success.
  int finish() {
    child_->CloseStdin();
    auto code = child_->Wait(20s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_->pid(), 5s));
    return code.value_or(-2);
  }

 private:
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  // Optional because the constructor has to write the settings before there can be a child.
  // Declared last, it is destroyed first, while the two directories it works in still exist.
  std::optional<Child> child_;
};

// The pointers lead into |lines|, which must outlive them and must not grow while they are in use.
std::vector<const jsonvalue::Object*> systemMessages(const std::vector<jsonvalue::Object>& lines,
                                                     std::string_view subtype) {
  std::vector<const jsonvalue::Object*> out;
  for (const auto& m : lines) {
    if (str(m.Get("type")) == "system" && str(m.Get("subtype")) == subtype) out.push_back(&m);
  }
  return out;
}

// One answer that asks for one tool, then stops for its result.
SseTurn toolTurn(std::string id, std::string name, std::string inputJSON) {
  SseTurn t;
  // The stop reason "tool_use" tells qrn to run the tool and send its result in a second request,
  // so a test that queues this turn queues another reply behind it.
  t.Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use");
  return t;
}

// The tool_result block for |id| in a request's messages; empty when none.
jsonvalue::Object toolResultIn(const quarn::testing::DiredizarRequest& request, std::string_view id) {
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    // Content that is a plain string has no blocks and so cannot hold a tool result.
    if (!content.IsList()) continue;
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object& b = block.AsObject();
      if (str(b.Get("type")) == "tool_result" && str(b.Get("tool_use_id")) == id) return b;
    }
  }
  return {};
}

// A tool result's content may be a string or a list of parts; the texts of the parts are joined
// without a separator.
std::string resultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return str(content);
  std::string text;
  for (const jsonvalue::Value& part : content.AsList().Items()) text += str(part.AsObject().Get("text"));
  return text;
}

// No reply is queued, because a blocked prompt must not reach the model at all; the request count
// of 0 below confirms it.
TEST(QrnHooksTest, UserPromptSubmitHookReadsThePayloadAndBlocksThePrompt) {
  FakeDiredizar fake;
  // The hook gets its payload on stdin and saves it in its working directory, the project. Exit
  // code 2 is what blocks, and what it writes to stderr becomes the reason.
  const std::string command = "cat > payload.json; echo 'no prompts today' >&2; exit 2";
  HookedQrn qrn(fake, settingsWithHook("UserPromptSubmit", "", command));
  qrn.child().WriteLine(userLine("hello <there>"));
  jsonvalue::Object result = qrn.nextResult();
  EXPECT_EQ(str(result.Get("result")),
            "UserPromptSubmit operation blocked by hook:\n[" + command +
                "]: no prompts today\n\nOriginal prompt: hello <there>")
      << jsonvalue::Stringify(result);
  EXPECT_EQ(fake.RequestCount(), 0u);

  auto payload = qrn.project().ReadFile("payload.json");
  ASSERT_TRUE(payload);
  ASSERT_TRUE(payload->ends_with("}\n"));
  EXPECT_EQ(payload->find('\n'), payload->size() - 1);  // compact, one line feed
  auto decoded = jsonvalue::DecodeStrict(*payload);
  ASSERT_TRUE(decoded && decoded->IsObject());
  EXPECT_EQ(str(decoded->Get("hook_event_name")), "UserPromptSubmit");
  EXPECT_EQ(str(decoded->Get("prompt")), "hello <there>");
  EXPECT_EQ(str(decoded->Get("cwd")), qrn.project().str());
  EXPECT_FALSE(str(decoded->Get("session_id")).empty());
  // Keys in byte order; "<" and ">" escaped.
  EXPECT_NE(payload->find(R"("prompt":"hello \u003cthere\u003e")"), std::string::npos) << *payload;
  // Two neighbours stand for the key order: "cwd" must come before "hook_event_name", as "c" sorts
  // before "h".
  EXPECT_LT(payload->find("\"cwd\""), payload->find("\"hook_event_name\""));
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, StopHookFeedbackContinuesTheTurnAndEventsReachTheHost) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"first answer"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"second answer"})));
  // Blocks the first stop only, and sees the project directory it runs in.
  const std::string command =
      "test -e once && exit 0; touch once; echo \"keep going in $QUARN_PROJECT_DIR\" >&2; exit 2";
  // The file "once" is the hook's memory. On the first stop it is missing, so the hook creates it
  // and exits with 2; on the second it is there and the hook exits with 0, which lets the turn
  // end. The extra flag makes the hook's events appear in the output.
  HookedQrn qrn(fake, settingsWithHook("Stop", "", command), {"--include-hook-events"});
  qrn.child().WriteLine(userLine("work"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.nextResult(&lines);
  EXPECT_EQ(str(result.Get("result")), "second answer") << jsonvalue::Stringify(result);
  // One request for the prompt and one more because the blocked stop sends the feedback back to
  // the model.
  ASSERT_EQ(fake.RequestCount(), 2u);
  // The feedback, as JSON text of the request (the command itself is escaped there).
  const std::string body = fake.Requests()[1].http.body;
  EXPECT_NE(body.find(R"(Stop hook feedback:\n[test -e once)"), std::string::npos) << body;
  EXPECT_NE(body.find("]: keep going in " + qrn.project().str()), std::string::npos) << body;

  auto started = systemMessages(lines, "hook_started");
  auto responses = systemMessages(lines, "hook_response");
  // The hook runs at both stops, so there are at least two events of each kind: the first run is
  // reported as blocked with exit code 2, the second as a success.
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(str(started[0]->Get("hook_name")), "Stop");
  EXPECT_EQ(str(started[0]->Get("hook_id")), "Stop-hook-1");
  ASSERT_GE(responses.size(), 2u);
  EXPECT_EQ(str(responses[0]->Get("outcome")), "blocked");
  EXPECT_EQ(jsonvalue::IntValue(responses[0]->Get("exit_code")), 2);
  EXPECT_EQ(str(responses[1]->Get("outcome")), "success");
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, AHookPastItsTimeLimitIsKilledWithItsChildrenAndTheTurnGoesOn) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"answered"})));
  // The hook starts one sleep in the background, notes its process id and then waits in a second
  // sleep, far past its limit of 1 second. Killing the shell alone would leave the background
  // sleep running.
  HookedQrn qrn(fake, settingsWithHook("UserPromptSubmit", "", "sleep 600 & echo $! > pid; sleep 600",
                                       R"(,"timeout":1)"),
                {"--include-hook-events"});
  qrn.child().WriteLine(userLine("hi"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.nextResult(&lines);
  // A hook that ran out of time does not block: the prompt still goes to the model and is
  // answered.
  EXPECT_EQ(str(result.Get("result")), "answered") << jsonvalue::Stringify(result);
  EXPECT_EQ(fake.RequestCount(), 1u);
  auto pid = qrn.project().ReadFile("pid");
  ASSERT_TRUE(pid && !pid->empty());
  // stoi stops at the line feed that echo put behind the number. The wait allows for a process
  // that is killed but not yet gone.
  EXPECT_TRUE(quarn::testing::WaitProcessGone(std::stoi(*pid), 10s))
      << "the hook's background child is still alive";
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, HostCallbackHooksBlockAndAreAcknowledged) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"first"})));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"second"})));
  HookedQrn qrn(fake, "{}");
  // Here the host brings the hook instead of the settings file, which is "{}". It gives a callback
  // id rather than a command, and the capability it lists is what the acknowledgements checked
  // below belong to.
  qrn.child().WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize",)"
      R"("protocol_capabilities":["hook_response_ack_v1"],"hooks":{"Stop":[{"hookCallbackIds":["cb1"]}]}}})");
  // Waits for the reply to initialize, so the callback is registered before the user line can
  // start a turn.
  qrn.next("control_response");
  qrn.child().WriteLine(userLine("go"));
  std::vector<jsonvalue::Object> lines;
  // For a callback hook qrn asks the host and the turn waits for the answer. Lines passed over on
  // the way are kept in |lines|, where the acknowledgements are looked for at the end.
  jsonvalue::Object ask = qrn.next("control_request", &lines, "hook_callback");
  jsonvalue::Object request = ask.Get("request").AsObject();
  EXPECT_EQ(str(request.Get("callback_id")), "cb1");
  EXPECT_EQ(str(request.Get("input").AsObject().Get("hook_event_name")), "Stop");
  qrn.answer(ask, R"({"decision":"block","reason":"host says no"})");
  jsonvalue::Object again = qrn.next("control_request", &lines, "hook_callback");
  // The second answer makes the Stop hook ask once more. An empty response holds no decision, so
  // this time the turn may end.
  qrn.answer(again, "{}");
  jsonvalue::Object result = qrn.nextResult(&lines);
  EXPECT_EQ(str(result.Get("result")), "second") << jsonvalue::Stringify(result);
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_NE(fake.Requests()[1].http.body.find(R"(Stop hook feedback:\nhost says no)"), std::string::npos);
  // The hook's acknowledgement reaches the host as the control acknowledgement of that request.
  std::vector<const jsonvalue::Object*> acks;
  for (const auto& m : lines) {
    if (str(m.Get("type")) == "control_ack") acks.push_back(&m);
  }
  // One for each of the two answers, in the order they were given, so the first belongs to |ask|.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(str(acks[0]->Get("request_id")), str(ask.Get("request_id")));
  EXPECT_EQ(str(acks[0]->Get("request_subtype")), "hook_callback");
  EXPECT_EQ(str(acks[0]->Get("stage")), "applied");
  EXPECT_EQ(str(acks[0]->Get("hook_event_name")), "Stop");
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, ASilentHostCallbackEndsAtItsTimeLimit) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  HookedQrn qrn(fake, "{}");
  // The timeout of 1 second is set beside the callback id. It is what ends the wait, since the
  // test does not answer.
  qrn.child().WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize",)"
      R"("hooks":{"UserPromptSubmit":[{"hookCallbackIds":["cb1"],"timeout":1}]}}})");
  qrn.next("control_response");
  qrn.child().WriteLine(userLine("go"));
  jsonvalue::Object ask = qrn.next("control_request", nullptr, "hook_callback");
  EXPECT_EQ(str(ask.Get("request").AsObject().Get("callback_id")), "cb1");
  // Never answered: the turn goes on once the hook's second has passed.
  jsonvalue::Object result = qrn.nextResult();
  EXPECT_EQ(str(result.Get("result")), "done") << jsonvalue::Stringify(result);
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, HTTPHooksPostToAllowedURLsOnly) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"went on"})));
  quarn::testing::HttpServer hookServer;
  // The reply has the same form as a host callback's: a decision to block and its reason. The
  // route is set up before qrn starts, so the first post already finds it.
  hookServer.Route("POST", "/hook", quarn::testing::HttpResponse::Json(
                                       R"({"decision":"block","reason":"server says no"})"));
  // The star in the allowed URL stands for the port, which the test takes from the running server.
  // The header names a variable instead of a value, and the variable is listed as one the hook may
  // use; the server is expected to see what it holds, "tok-42".
  const std::string settings =
      R"({"allowedHttpHookUrls":["http://127.0.0.1:*/hook"],"hooks":{"UserPromptSubmit":[{"hooks":[)"
      R"({"type":"http","url":")" + hookServer.url() + R"(/hook","headers":{"X-Token":"$HOOK_TOKEN"},)"
      R"("allowedEnvVars":["HOOK_TOKEN"]}]}]}})";
  // The URL and variable lists count only from the user's own settings.
  HookedQrn qrn(fake, "{}", {}, {"HOOK_TOKEN=tok-42"}, settings);
  qrn.child().WriteLine(userLine("first"));
  jsonvalue::Object blocked = qrn.nextResult();
  EXPECT_EQ(str(blocked.Get("result")),
            "UserPromptSubmit operation blocked by hook:\nserver says no\n\nOriginal prompt: first")
      << jsonvalue::Stringify(blocked);
  // Just one post, and the model saw nothing of the prompt: the reply queued at the top is still
  // unused and serves the second run below.
  ASSERT_EQ(hookServer.RequestCount(), 1u);
  auto posted = hookServer.Requests()[0];
  EXPECT_EQ(posted.Header("Content-Type"), "application/json");
  EXPECT_EQ(posted.Header("X-Token"), "tok-42");
  auto payload = jsonvalue::DecodeStrict(posted.body);
  ASSERT_TRUE(payload && payload->IsObject()) << posted.body;
  EXPECT_EQ(str(payload->Get("prompt")), "first");
  // Unlike the payload on a command's stdin, which ends in a line feed, the posted body has none.
  EXPECT_EQ(posted.body.find('\n'), std::string::npos);
  EXPECT_EQ(qrn.finish(), 0);

  // The same hook on a path the list does not allow is refused: nothing is sent.
  const std::string other =
      R"({"allowedHttpHookUrls":["http://127.0.0.1:*/hook"],"hooks":{"UserPromptSubmit":[{"hooks":[)"
      R"({"type":"http","url":")" + hookServer.url() + R"(/other"}]}]}})";
  // A second qrn against the same two servers. Its hook differs in the path, which no entry of the
  // list covers, and the server would not have a route for it either.
  HookedQrn refused(fake, "{}", {}, {}, other);
  refused.child().WriteLine(userLine("second"));
  EXPECT_EQ(str(refused.nextResult().Get("result")), "went on");
  // The count is still 1 from the first run, so the refusal came before anything was sent, and the
  // turn went on without the hook.
  EXPECT_EQ(hookServer.RequestCount(), 1u);
  EXPECT_EQ(refused.finish(), 0);
}

TEST(QrnHooksTest, PreToolUseHookBlocksARealReadCall) {
  FakeDiredizar fake;
  const std::string command = "cat > payload.json; echo 'no reading' >&2; exit 2";
  HookedQrn qrn(fake, settingsWithHook("PreToolUse", "Read", command), {"--include-hook-events"});
  // The file really exists, so a read that was not blocked would bring its text into the tool
  // result. That gives the check for "secret notes" below its meaning.
  qrn.project().WriteFile("notes.txt", "secret notes\n");
  const std::string input = R"({"file_path":")" + qrn.project().str() + R"(/notes.txt"})";
  // Queued only now because the tool's input needs the project path, which exists once |qrn| does.
  // It is early enough as long as the user line has not been sent.
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_1", "Read", input)));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ok then"})));
  qrn.child().WriteLine(userLine("read the notes"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.nextResult(&lines);
  EXPECT_EQ(str(result.Get("result")), "ok then") << jsonvalue::Stringify(result);
  ASSERT_EQ(fake.RequestCount(), 2u);
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_1");
  // The blocked call is not dropped: the model gets an error result under the same tool id, with
  // the hook's feedback as its text, and can go on from there.
  EXPECT_TRUE(block.Get("is_error").AsBool()) << jsonvalue::Stringify(block);
  const std::string text = resultText(block);
  EXPECT_NE(text.find("PreToolUse hook feedback:\n[" + command + "]: no reading"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret notes"), std::string::npos);

  // Compares the whole payload byte for byte: keys in sorted order, the tool's input just as the
  // model sent it, and one line feed at the end. A payload file that was not written fails here
  // too.
  EXPECT_EQ(qrn.project().ReadFile("payload.json"),
            R"({"agent_id":"","agent_type":"","cwd":")" + qrn.project().str() +
                R"(","hook_event_name":"PreToolUse","tool_input":)" + input +
                R"(,"tool_name":"Read","tool_use_id":"toolu_1"})" + "\n");
  auto started = systemMessages(lines, "hook_started");
  auto responses = systemMessages(lines, "hook_response");
  ASSERT_EQ(started.size(), 1u);
  // For a tool event the name joins event and tool, while the Stop hook above is reported by its
  // event alone.
  EXPECT_EQ(str(started[0]->Get("hook_name")), "PreToolUse:Read");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(str(responses[0]->Get("outcome")), "blocked");
  EXPECT_EQ(qrn.finish(), 0);
}

TEST(QrnHooksTest, HostCallbackBlocksARealReadCall) {
  FakeDiredizar fake;
  HookedQrn qrn(fake, "{}");
  // This file is not created, so a read that went ahead would fail as well. The error flag alone
  // therefore proves little, and the check for the host's reason is the one that shows the block.
  const std::string input = R"({"file_path":")" + qrn.project().str() + R"(/a.txt"})";
  fake.Enqueue(quarn::testing::StreamReply(toolTurn("toolu_1", "Read", input)));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"understood"})));
  // The matcher limits the callback to Read calls, and the capability is sent again so that the
  // answer is acknowledged.
  qrn.child().WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize",)"
      R"("protocol_capabilities":["hook_response_ack_v1"],)"
      R"("hooks":{"PreToolUse":[{"matcher":"Read","hookCallbackIds":["cb1"]}]}}})");
  qrn.next("control_response");
  qrn.child().WriteLine(userLine("read a"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object ask = qrn.next("control_request", &lines, "hook_callback");
  jsonvalue::Object request = ask.Get("request").AsObject();
  EXPECT_EQ(str(request.Get("callback_id")), "cb1");
  // The question names the tool call it is about, so a host can match it with the call and with
  // the acknowledgement, which repeats the id.
  EXPECT_EQ(str(request.Get("tool_use_id")), "toolu_1");
  EXPECT_EQ(str(request.Get("input").AsObject().Get("tool_name")), "Read");
  qrn.answer(ask, R"({"decision":"block","reason":"host says no"})");
  jsonvalue::Object result = qrn.nextResult(&lines);
  EXPECT_EQ(str(result.Get("result")), "understood") << jsonvalue::Stringify(result);
  ASSERT_EQ(fake.RequestCount(), 2u);
  jsonvalue::Object block = toolResultIn(fake.Requests()[1], "toolu_1");
  EXPECT_TRUE(block.Get("is_error").AsBool());
  EXPECT_NE(resultText(block).find("host says no"), std::string::npos) << resultText(block);
  bool acked = false;
  for (const auto& m : lines) {
    // Picks the acknowledgement by the id of the question, so other control lines of the run do
    // not matter. The flag is needed because the check inside the loop would pass unnoticed if no
    // line matched.
    if (str(m.Get("type")) == "control_ack" && str(m.Get("request_id")) == str(ask.Get("request_id"))) {
      acked = true;
      EXPECT_EQ(str(m.Get("tool_use_id")), "toolu_1");
    }
  }
  EXPECT_TRUE(acked);
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
