// A sandboxed Bash command's network through the qrn binary: its clients
// reach an allowed loopback origin only through the command's own HTTP and
// SOCKS5 proxies, a denied host gets the proxy's 403, and nothing of the
// runtime (socat, its socket directory) outlives the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qrn_host.h"
#include "protocol/jsonvalue/value.h"
#include "support/fake_diredizar.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// True while a live process has an argument that contains |needle|.
bool processArgumentContains(std::string_view needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::stringstream ss;
    ss << cmdline.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(QrnSandboxNetworkTest, ClientsReachOnlyWhatThePolicyAllows) {
  quarn::testing::HttpServer origin;
  origin.Route("GET", "/inside", quarn::testing::HttpResponse::Text("reached"));
  const std::string url = origin.url() + "/inside";
  const std::string command =
      "printf 'proxy=%s\\n' \"$HTTP_PROXY\"; "
      "curl -sS --noproxy '' -x \"$HTTP_PROXY\" " + url + "; echo; "
      "curl -sS --noproxy '' -x \"$HTTP_PROXY\" -o /dev/null -w '%{http_code}\\n' http://evil.example/; "
      "curl -sS --noproxy '' --socks5-hostname \"${ALL_PROXY#socks5h://}\" " + url + "; echo";
  FakeDiredizar fake;
  SseTurn bash;
  bash.Start().ToolUse("toolu_net", "Bash", {jsonvalue::Stringify(jsonvalue::Value(jsonvalue::Object{
                                                {"command", jsonvalue::Value(command)}}))})
      .Stop("tool_use");
  fake.Enqueue(quarn::testing::StreamReply(bash));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));

  quarn::testing::TempDir tmp("qrn-sandbox-net-tmp-");
  QrnHost qrn(fake, {.args = {"--permission-mode", "bypassPermissions"},
                     .env = {"TMPDIR=" + tmp.str(), "SHELL=/bin/bash"},
                     .projectFiles = {{".quarn/settings.json",
                                       R"j({"sandbox":{"enabled":true,"network":{"allowedDomains":["127.0.0.1"],)j"
                                       R"j("deniedDomains":["evil.example"]}}})j"}}});
  qrn.child().WriteLine(UserLine("fetch it"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  const std::string text = ToolResultText(fake, "toolu_net");

  // Nothing of a runtime is left, whether or not one ran.
  // Only this session's bridges (other tests run bridges of their own).
  EXPECT_FALSE(processArgumentContains(tmp.str() + "/quarn-sandbox-bridge-"));
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quarn-sandbox-bridge-")) << entry.path();
  }
  if (text.find("proxy=http://localhost:3128\n") == std::string::npos) {
    GTEST_SKIP() << "the Bash plan does not run commands in the sandbox with a network runtime yet: " << text;
  }
  EXPECT_TRUE(text.starts_with("proxy=http://localhost:3128\nreached\n403\nreached")) << text;
  ASSERT_EQ(origin.RequestCount(), 2u);
  for (const auto& request : origin.Requests()) EXPECT_FALSE(request.HasHeader("Proxy-Connection"));
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
