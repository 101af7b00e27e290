// Control requests against the qrn binary with the fake session, on pipes,
// as a host drives them.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using jsonvalue::Object;
using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;

// Drives the qrn binary as a child process, the way a host would: Host writes one control_request
// per line to its standard input and reads control_response lines from its output. Replies are
// filed by request id, so a test may await them in a different order from the one they arrive in.
// Error and Body both go through Reply, which blocks until the wanted id turns up. Each test ends
// with Finish, which closes the input, drains the output and checks that the process and its group
// are gone.
std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// A qrn_fake process; replies are collected by request id, whatever order
// they come in.
class Host {
 public:
  explicit Host(std::vector<std::string> args = {}, std::string behaviour = "")
      : child_(command(std::move(args)), options(std::move(behaviour))) {}

  // The request is pasted in as raw JSON and the id is not escaped, so callers pass a complete
  // object and a plain id. A failed write ends only this function, not the calling test.
  void Send(std::string_view id, std::string_view request) {
    ASSERT_TRUE(child_.WriteLine(std::string(R"({"type":"control_request","request_id":")") + std::string(id) +
                                 R"(","request":)" + std::string(request) + "}"));
  }
  // The "response" object of the reply to |id|.
  Object Reply(std::string_view id) {
    // Replies to other ids met on the way are stored for later calls, and an id already stored
    // returns without reading. The ten seconds apply to each line, so the wait starts afresh
    // whenever a line arrives.
    while (!replies_.contains(std::string(id))) {
      auto line = child_.ReadLine(10s);
      if (!line) {
        ADD_FAILURE() << "no reply to " << id;
        return Object();
      }
      auto v = jsonvalue::DecodeFirst(*line);
      EXPECT_TRUE(v && v->IsObject()) << *line;
      if (!v || !v->IsObject()) continue;
      const Object response = jsonvalue::FirstMapValue(v->Get("response"));
      EXPECT_EQ(str(v->Get("type")), "control_response") << *line;
      replies_[str(response.Get("request_id"))] = response;
    }
    // The entry stays in the map, so the same id can be asked for again.
    return replies_[std::string(id)];
  }
  std::string Error(std::string_view id) { return str(Reply(id).Get("error")); }
  std::string Body(std::string_view id) {
    Object r = Reply(id);
    // The check is not fatal; the reply's error text goes into the failure message, and the body
    // is still returned for the caller to compare.
    EXPECT_EQ(str(r.Get("subtype")), "success") << id << ": " << str(r.Get("error"));
    return jsonvalue::Stringify(r.Get("response"));
  }
  // Closes standard input: every line still to come, and the exit code.
  std::vector<std::string> Finish(int& code) {
    // The input must be closed before the drain below: the child then sees end of file, and the
    // loop stops once its output ends.
    child_.CloseStdin();
    std::vector<std::string> rest;
    while (auto line = child_.ReadLine(10s)) rest.push_back(*line);
    // -2 stands for a child that did not exit within 20 seconds, so a caller's comparison with 0
    // fails.
    code = child_.Wait(20s).value_or(-2);
    EXPECT_TRUE(quarn::testing::WaitProcessGroupGone(child_.pid(), 5s));
    return rest;
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), QRN_FAKE_BINARY);
    return args;
  }
  static ChildOptions options(std::string behaviour) {
    std::vector<std::string> env = platform::Environ();
    // The behaviour reaches the child through its environment, added to a copy of this process's
    // own variables, which leaves the test's environment unchanged.
    env.push_back("QRN_FAKE_BEHAVIOUR=" + behaviour);
    return ChildOptions{.env = env};
  }
  Child child_;
  std::map<std::string, Object> replies_;
};

TEST(QrnControlProcessTest, HandshakeAndOptionRequests) {
  Host host;
  // No id, or no body: nothing comes back for these.
  host.Send("", R"({"subtype":"set_model","model":"x"})");
  host.Send("empty", "{}");
  // Sent before initialize on purpose: no capability has been agreed yet, so the request is
  // refused.
  host.Send("sa", R"({"subtype":"subagent_control","tool_use_id":"t","operation":"list"})");
  EXPECT_EQ(host.Error("sa"), "subagent_control_v1 was not negotiated");

  // The two known capabilities come back in the server's order rather than the order asked, and
  // "nope" is dropped. A hook timeout of 1e30 must not make the handshake fail.
  host.Send("init", R"({"subtype":"initialize","protocol_capabilities":["hook_response_ack_v1",)"
                    R"("subagent_control_v1","nope"],"hooks":{"PreToolUse":[{"matcher":"Bash"},)"
                    R"({"hookCallbackIds":["cb"],"timeout":1e30}]},"skills":[]})");
  Object init = jsonvalue::FirstMapValue(host.Reply("init").Get("response"));
  EXPECT_EQ(jsonvalue::Stringify(init.Get("protocol_capabilities")), R"(["subagent_control_v1","hook_response_ack_v1"])");
  EXPECT_GT(jsonvalue::IntValue(init.Get("pid")), 0);

  host.Send("upper", R"({"subtype":"SET_MODEL","model":"x"})");
  EXPECT_EQ(host.Error("upper"), "unsupported control request subtype: SET_MODEL");
  // Three variables are sent and one is counted: the empty string and the false value do not add
  // to the number.
  host.Send("env", R"({"subtype":"update_environment_variables","variables":{"A":" v ","B":"","C":false}})");
  EXPECT_EQ(host.Body("env"), R"({"updated":1})");
  host.Send("model", R"({"subtype":"set_model","model":" model-large "})");
  EXPECT_EQ(host.Body("model"), R"({"model":"model-large"})");
  // The model set just before, without its blanks, must show both as applied and as effective.
  host.Send("settings", R"({"subtype":"get_settings"})");
  EXPECT_EQ(host.Body("settings"), R"({"applied":{"effort":null,"model":"model-large"},"effective":{"model":"model-large"},)"
                                   R"("sources":[]})");
  host.Send("again", R"({"subtype":"initialize","protocol_capabilities":["auto_review_v1"]})");
  EXPECT_EQ(host.Error("again"), "Already initialized");

  int code = 0;
  // Each expected reply has been read by now, so any line still arriving here is an unwanted one.
  EXPECT_EQ(host.Finish(code), std::vector<std::string>{});
  EXPECT_EQ(code, 0);
}

TEST(QrnControlProcessTest, RefusedModelChangeLeavesTheSettingsAsTheyWere) {
  Host host({"--model", "model-medium"}, "refuse-model");
  host.Send("s1", R"({"subtype":"get_settings"})");
  const std::string before = host.Body("s1");
  // Confirms that the first snapshot holds the command-line model, so the comparison below is not
  // between two equally wrong replies.
  EXPECT_NE(before.find(R"("applied":{"effort":null,"model":"model-medium"})"), std::string::npos) << before;
  host.Send("m", R"({"subtype":"set_model","model":"model-large"})");
  EXPECT_EQ(host.Error("m"), "client: unknown model");
  host.Send("s2", R"({"subtype":"get_settings"})");
  // Compared as whole text, so a refused change that altered any other setting would show as well.
  EXPECT_EQ(host.Body("s2"), before);
  int code = 0;
  host.Finish(code);
  EXPECT_EQ(code, 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
