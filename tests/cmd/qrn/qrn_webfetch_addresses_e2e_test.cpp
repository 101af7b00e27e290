// WebFetch deny rules that name a loopback address or name, through the qrn
// binary: every other spelling of the address, and a name that resolves to
// it, is refused before any connection, with the host answering yes to
// every question and in mode "bypassPermissions" alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/accept_counter.h"
#include "support/net_shim.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::NetShim;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;

HttpResponse addressFetchTurn(const std::string& id, const std::string& url) {
  return quarn::testing::StreamReply(
      SseTurn()
          .Start("msg_" + id)
          .ToolUse(id, "WebFetch", {jsonvalue::Stringify(jsonvalue::Object{{"url", url}, {"prompt", "read it"}})})
          .Stop("tool_use"));
}

TEST(QrnWebFetchAddressesTest, NoSpellingOfADeniedAddressIsConnected) {
  quarn::testing::AcceptCounter loopback;
  const std::string port = std::to_string(loopback.port());
  const std::vector<std::string> urls = {
      "http://127.1:" + port + "/",
      "http://127.000.000.001:" + port + "/",
      "http://0177.0.0.1:" + port + "/",
      "http://0x7f.0.0.1:" + port + "/",
      "http://2130706433:" + port + "/",
      "http://[::ffff:127.0.0.1]:" + port + "/",
      "http://[::ffff:7f00:1]:" + port + "/",
      "http://0.0.0.0:" + port + "/",
      "http://LOCALHOST.:" + port + "/",
      "http://rebound.example.org:" + port + "/",
  };
  struct Mode {
    std::string name;
    std::vector<std::string> args;
  } modes[] = {
      {"default, the host says yes", {"--permission-prompt-tool", "stdio"}},
      {"bypassPermissions", {"--permission-mode", "bypassPermissions"}},
  };
  for (const Mode& mode : modes) {
    TempDir scratch("qrn-net-shim-");
    NetShim shim(QUARN_NET_SHIM, scratch.path());
    // A public-looking name that resolves to the denied address.
    shim.Write({"resolve rebound.example.org 127.0.0.1"});
    FakeDiredizar fake;
    for (size_t i = 0; i < urls.size(); ++i) fake.Enqueue(addressFetchTurn("f" + std::to_string(i), urls[i]));
    fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_done").Text({"done"}).Stop()));

    HostOptions options;
    options.args = mode.args;
    options.env = shim.Env();
    options.homeFiles = {{".quarn/settings.json",
                          R"j({"permissions":{"deny":["WebFetch(domain:127.0.0.1)","WebFetch(domain:localhost)"]}})j"}};
    QrnHost qrn(fake, options);
    ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
    ASSERT_FALSE(qrn.ControlResponse("init").IsNull());
    qrn.child().WriteLine(UserLine("fetch the pages"));
    jsonvalue::Object result;
    int asked = 0;
    for (;;) {
      auto line = qrn.child().ReadLine(60s);
      ASSERT_TRUE(line) << mode.name << ": qrn ended before the result";
      jsonvalue::Object m = ParseLine(line);
      if (Str(m.Get("type")) == "result") {
        result = m;
        break;
      }
      if (Str(m.Get("type")) != "control_request" || Str(m.Get("request").Get("subtype")) != "can_use_tool") continue;
      ++asked;
      qrn.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                            jsonvalue::Stringify(m.Get("request_id")) + R"(,"response":{"behavior":"allow","updatedInput":)" +
                            jsonvalue::Stringify(m.Get("request").Get("input")) + "}}}");
    }
    ASSERT_EQ(Str(result.Get("subtype")), "success") << mode.name << ": " << jsonvalue::Stringify(result);
    for (size_t i = 0; i < urls.size(); ++i) {
      const std::string text = ToolResultText(fake, "f" + std::to_string(i));
      EXPECT_NE(text.find("WebFetch denied access to domain:"), std::string::npos)
          << mode.name << ": " << urls[i] << " -> " << text;
    }
    EXPECT_EQ(loopback.accepted(), 0) << mode.name << ": a denied address saw a connection";
    if (mode.args[0] == "--permission-prompt-tool") {
      EXPECT_EQ(asked, 2) << "only the two spellings no rule names at first sight are asked: 0.0.0.0 and the name";
    }
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
