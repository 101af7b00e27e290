// MCP tool calls through the qrn binary: a loopback MCP server's tools are
// offered to the model, called with the tool-use id, pass the host's and the
// project's PreToolUse hooks, and a large answer is stored behind a notice;
// refusals, a stopped server, a declined URL and an interrupt end the calls
// the way the model must see them.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_e2e_env.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/fake_mcp.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;

// The message goes to stderr and the status is 2, which makes the hook refuse the call. The
// refusal quotes the command text back to the model, so the first test builds its expected prefix
// from this same constant.
constexpr const char* kDenyCommand = "echo 'denied by policy' >&2; exit 2";

std::string mcpStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// The result includes the surrounding quotes, so callers splice it straight into a JSON literal as
// a complete string value. The hook command and the URLs go through here so that their characters
// are escaped properly.
std::string jsonQuoted(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(text)); }

// The stop reason "tool_use" makes qrn run the tool and send one more model request carrying the
// result under |id|. The input is streamed as a single piece of JSON.
SseTurn mcpToolTurn(std::string id, std::string name, std::string inputJSON) {
  SseTurn t;
  t.Start().ToolUse(std::move(id), std::move(name), {std::move(inputJSON)}).Stop("tool_use");
  return t;
}

// The tool_result block for |id| in a model request; null when none.
jsonvalue::Object mcpToolResult(const quarn::testing::DiredizarRequest& request, std::string_view id) {
  // Messages are searched oldest first and the first match wins, so each scripted turn needs a
  // tool-use id of its own.
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    // A message whose content is a plain string has no blocks to search.
    if (!content.IsList()) continue;
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      jsonvalue::Object b = jsonvalue::MapValue(block);
      if (mcpStr(b.Get("type")) == "tool_result" && mcpStr(b.Get("tool_use_id")) == id) return b;
    }
  }
  return {};
}

// A tool result holds either a plain string or a list of blocks. The blocks' texts are joined
// without a separator, so an expected text may run across two blocks.
std::string resultText(const jsonvalue::Object& block) {
  const jsonvalue::Value& content = block.Get("content");
  if (content.IsString()) return std::string(content.AsString());
  std::string out;
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(content)) out += mcpStr(jsonvalue::MapValue(item).Get("text"));
  return out;
}

// qrn with the loopback server "fake" configured, the project's deny hook
// and the host's callback hook on echo.
class MCPHost {
 public:
  // The settings and the MCP configuration must be on disk before the child starts, so the files
  // are written first and the process is launched after them. |mcp| is used just for its URL here
  // and no reference is kept, which lets a test destroy the server while this host lives on.
  MCPHost(const FakeDiredizar& diredizar, const FakeMCPServer& mcp) {
    // The project hook matches deny_me by its full name, while the host's hook below matches echo.
    // No tool has both, so each refusal can be traced to one source.
    project_.WriteFile(".quarn/settings.json",
                       std::string(R"({"hooks":{"PreToolUse":[{"matcher":"mcp__fake__deny_me","hooks":[{"type":"command","command":)") +
                           jsonQuoted(kDenyCommand) + "}]}]}}");
    project_.WriteFile("mcp.json", R"({"mcpServers":{"fake":{"type":"http","url":)" + jsonQuoted(mcp.url()) + "}}}");
    std::vector<std::string> env = QrnE2EEnvironment(home_, diredizar.url());
    // The first test looks for the full definition of mcp__fake__echo in the very first model
    // request, so the tools have to be listed there directly.
    env.push_back("ENABLE_TOOL_SEARCH=false");
    // Naming the server in --allowed-tools covers its tools as a group. The tests answer hook
    // callbacks and an elicitation but no permission request, so a call that needed one would
    // stall.
    child_.emplace(std::vector<std::string>{QRN_BINARY, "--mcp-config", project_.Join("mcp.json").string(),
                                            "--allowed-tools", "mcp__fake"},
                   ChildOptions{.env = env, .dir = project_.str()});
    // The handshake registers callback id "cb1" for echo and declares the acknowledgement
    // capability. The first test then expects a control_ack for the answer it gives to the hook.
    child_->WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize",)"
                      R"("protocol_capabilities":["hook_response_ack_v1"],)"
                      R"("hooks":{"PreToolUse":[{"matcher":"mcp__fake__echo","hookCallbackIds":["cb1"]}]}}})");
    // Waiting for the reply keeps a test's first user line behind the finished handshake. Lines
    // that arrive before the reply are dropped.
    next("control_response");
  }

  Child& child() { return *child_; }
  const quarn::testing::TempDir& home() const { return home_; }
  const quarn::testing::TempDir& project() const { return project_; }

  // Reads lines until one has |type| and, when given, the request subtype |subtype|. Lines passed
  // over are appended to |before| or lost when it is null, and the match itself is not appended.
  // Callers must therefore ask for messages in the order qrn writes them: waiting for "result"
  // first would swallow a hook callback.
  jsonvalue::Object next(std::string_view type, std::vector<jsonvalue::Object>* before = nullptr,
                         std::string_view subtype = "") {
    for (;;) {
      // The limit applies to each line, not to the whole wait, so a child that keeps writing other
      // lines can hold the loop for longer than 60 seconds.
      auto line = child_->ReadLine(60s);
      if (!line) {
        // The failure is recorded but does not stop the test. The caller goes on with a null
        // object, and its own checks then fail as well.
        ADD_FAILURE() << "no " << type << " " << subtype;
        return {};
      }
      auto v = jsonvalue::DecodeFirst(*line);
      // A line that is not a JSON object is treated as an empty one. It matches no type and still
      // ends up in |before|, without breaking the loop.
      jsonvalue::Object m = v && v->IsObject() ? v->AsObject() : jsonvalue::Object::New();
      if (mcpStr(m.Get("type")) == type &&
          (subtype.empty() || mcpStr(jsonvalue::MapValue(m.Get("request")).Get("subtype")) == subtype)) {
        return m;
      }
      if (before) before->push_back(m);
    }
  }
  // Echoes the request's id so that qrn can pair the answer with its question. |response| is
  // spliced in as raw JSON and must be valid by itself: "{}" lets a hooked call go on, while a
  // "block" decision stops it.
  void answer(const jsonvalue::Object& request, std::string_view response) {
    child_->WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                      jsonQuoted(mcpStr(request.Get("request_id"))) + R"(,"response":)" + std::string(response) +
                      "}}");
  }
  void user(std::string_view text) {
    child_->WriteLine(R"({"type":"user","message":{"role":"user","content":)" + jsonQuoted(text) + "}}");
  }
  // End of input tells qrn to leave. If it has not exited after 30 seconds the result is -2, which
  // cannot pass for the 0 that the tests expect.
  int finish() {
    child_->CloseStdin();
    auto code = child_->Wait(30s);
    EXPECT_TRUE(code.has_value()) << "qrn did not exit";
    return code.value_or(-2);
  }

 private:
  quarn::testing::TempDir home_;
  quarn::testing::TempDir project_;
  // Declared after the directories so that it is destroyed before them: the child goes away first,
  // and then the home and project it works in. It is optional because it can start only once the
  // constructor body has written the files.
  std::optional<Child> child_;
};

void addFakeTools(FakeMCPServer& mcp) {
  jsonvalue::Object textSchema{{"type", "object"},
                               {"properties", jsonvalue::Object{{"text", jsonvalue::Object{{"type", "string"}}}}}};
  mcp.AddTool({"echo", "Echoes the text back", textSchema, FakeMCPServer::Echo()});
  // At 20000 characters the answer is large enough to be stored and replaced by a notice.
  mcp.AddTool({"big", "Returns a lot", {}, FakeMCPServer::Text(std::string(20000, 'b'))});
  // The hook refuses this tool before the server is asked, so its text should not turn up in a
  // result.
  mcp.AddTool({"deny_me", "Never allowed", {}, FakeMCPServer::Text("should not run")});
}

// Four tool turns and a closing text make five model requests. Each request after the first
// carries the result of the turn before it: requests[1] has tu_echo, requests[2] tu_deny,
// requests[3] tu_big and requests[4] tu_read.
TEST(QrnMCPToolsE2ETest, ToolsAreOfferedCalledHookedAndStored) {
  FakeDiredizar diredizar;
  FakeMCPServer mcp;
  addFakeTools(mcp);
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_echo", "mcp__fake__echo", R"({"text":"hi"})")));
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_deny", "mcp__fake__deny_me", "{}")));
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_big", "mcp__fake__big", "{}")));
  // The model reads the stored result back by the reference its notice names.
  diredizar.Enqueue([](const quarn::testing::DiredizarRequest& request) {
    std::string notice = resultText(mcpToolResult(request, "tu_big"));
    size_t at = notice.find("Result reference: ");
    // "Result reference: " is 18 characters long, and the reference is 43: the 11 of "mcp_result_"
    // and 32 more. Without a notice the word "missing" is sent, so the script still runs to its
    // end and the checks below report the cause.
    std::string ref = at == std::string::npos ? std::string("missing") : notice.substr(at + 18, 43);
    // The selector picks the text of the first content item, and the limit of 10 gives the ten
    // letters that the page check expects.
    return quarn::testing::StreamReply(mcpToolTurn(
        "tu_read", "read_result", R"({"result_ref":")" + ref + R"(","selector":"/0/text","limit":10})"));
  });
  diredizar.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"done"})));
  MCPHost qrn(diredizar, mcp);
  qrn.user("use the tools");
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object ask = qrn.next("control_request", &lines, "hook_callback");
  EXPECT_EQ(mcpStr(jsonvalue::MapValue(ask.Get("request")).Get("callback_id")), "cb1");
  qrn.answer(ask, "{}");
  // The acknowledgement comes after the answer, so this second wait has to collect into |lines|
  // too.
  jsonvalue::Object result = qrn.next("result", &lines);
  EXPECT_EQ(mcpStr(result.Get("result")), "done") << jsonvalue::Stringify(result);

  // The host's hook was acknowledged.
  bool acked = false;
  for (const auto& m : lines) {
    if (mcpStr(m.Get("type")) == "control_ack" && mcpStr(m.Get("request_id")) == mcpStr(ask.Get("request_id"))) {
      acked = true;
    }
  }
  EXPECT_TRUE(acked);

  auto requests = diredizar.Requests();
  // Asserted, because the checks below index up to requests[4].
  ASSERT_EQ(requests.size(), 5u);
  // The first model request offers the server's tool with its description and schema.
  bool offered = false;
  for (const jsonvalue::Value& t : requests[0].body.AsObject().Get("tools").AsList().Items()) {
    jsonvalue::Object tool = jsonvalue::MapValue(t);
    if (mcpStr(tool.Get("name")) != "mcp__fake__echo") continue;
    offered = true;
    EXPECT_EQ(mcpStr(tool.Get("description")), "Echoes the text back");
    // The keys come out sorted: the schema was declared with "type" first, yet "properties" leads
    // here.
    EXPECT_EQ(jsonvalue::Stringify(tool.Get("input_schema")),
              R"({"properties":{"text":{"type":"string"}},"type":"object"})");
  }
  EXPECT_TRUE(offered) << requests[0].http.body.substr(0, 2000);

  // The server got the call with the tool-use id, in its session.
  auto calls = mcp.Messages("tools/call");
  ASSERT_EQ(calls.size(), 2u);  // echo and big; deny_me never arrives
  // The server sees its own name for the tool, "echo", without the "mcp__fake__" prefix that the
  // model uses.
  EXPECT_EQ(jsonvalue::Stringify(calls[0].Get("params")),
            R"({"_meta":{"rodavazore/toolUseId":"tu_echo"},"arguments":{"text":"hi"},"name":"echo"})");
  for (const auto& http : mcp.Requests()) {
    if (http.body.find("tools/call") != std::string::npos) {
      EXPECT_EQ(http.Header("Mcp-Session-Id"), quarn::testing::kFakeMCPSessionID);
    }
  }
  EXPECT_EQ(resultText(mcpToolResult(requests[1], "tu_echo")), "hi");
  // The request pipeline folds the hook's reminder into the result after
  // the tool's own text.
  EXPECT_TRUE(resultText(mcpToolResult(requests[2], "tu_deny"))
                  .starts_with(std::string("PreToolUse hook feedback:\n[") + kDenyCommand + "]: denied by policy"))
      << resultText(mcpToolResult(requests[2], "tu_deny"));

  // The large answer is a notice; its files are private.
  std::string notice = resultText(mcpToolResult(requests[3], "tu_big"));
  // The search text is longer than the label, but |at| still marks the start of the label, so the
  // same offset of 18 applies.
  size_t at = notice.find("Result reference: mcp_result_");
  ASSERT_NE(at, std::string::npos) << notice.substr(0, 500);
  std::string ref = notice.substr(at + 18, 43);
  namespace fs = std::filesystem;
  fs::path dir = qrn.home().path() / ".quarn" / "mcp-results";
  struct stat st{};
  // Asserted, because |st| means nothing when the call fails.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each stored result is a pair of files named after its reference.
  for (const char* ext : {".data", ".json"}) {
    ASSERT_EQ(::stat((dir / (ref + ext)).c_str(), &st), 0) << ref << ext;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // read_result serves the first page of the selected text.
  std::string page = resultText(mcpToolResult(requests[4], "tu_read"));
  // Ten of the 20000 letters are returned, so more remain and a cursor for the next page must come
  // along.
  EXPECT_NE(page.find(R"("data":"bbbbbbbbbb")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("has_more":true)"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("next_cursor":"mcp_cursor_)"), std::string::npos) << page;
  EXPECT_EQ(qrn.finish(), 0);
}

// One session takes four calls that end badly. requests[1] holds the blocked result and
// requests[2] the declined one. The interrupted call ends the first query, so requests[3] opens
// the second and requests[4] holds the result of the call to the stopped server.
TEST(QrnMCPToolsE2ETest, RefusedFailedDeclinedAndInterruptedCalls) {
  FakeDiredizar diredizar;
  // Held by pointer so that the server can be destroyed in the middle of the test.
  auto mcp = std::make_unique<FakeMCPServer>();
  addFakeTools(*mcp);
  mcp->AddTool({"open_page", "Needs a URL opened", {}, FakeMCPServer::URLElicitation("https://auth.example/x", "el1")});
  // The last field of the reply holds the call open without an answer, and WaitForStalls below
  // counts it.
  mcp->AddTool({"slow", "Takes long", {}, [](const jsonvalue::Object&) {
                  return quarn::testing::FakeMCPToolReply{{}, std::nullopt, true};
                }});
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_1", "mcp__fake__echo", R"({"text":"no"})")));
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_2", "mcp__fake__open_page", "{}")));
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_3", "mcp__fake__slow", "{}")));
  diredizar.Enqueue(quarn::testing::StreamReply(mcpToolTurn("tu_4", "mcp__fake__echo", R"({"text":"gone"})")));
  diredizar.Enqueue(quarn::testing::StreamReply(SseTurn::TextTurn({"ended"})));
  MCPHost qrn(diredizar, *mcp);
  qrn.user("first");
  // The host blocks the echo call: the model hears why and the server nothing.
  jsonvalue::Object ask = qrn.next("control_request", nullptr, "hook_callback");
  qrn.answer(ask, R"({"decision":"block","reason":"host says no"})");
  // The URL the server asks for is declined by the host.
  jsonvalue::Object elicit = qrn.next("control_request", nullptr, "elicitation");
  EXPECT_EQ(mcpStr(jsonvalue::MapValue(elicit.Get("request")).Get("url")), "https://auth.example/x");
  qrn.answer(elicit, R"({"action":"decline"})");
  // The slow call is interrupted at once.
  ASSERT_TRUE(mcp->http().WaitForStalls(1, 60s));
  auto interruptedAt = std::chrono::steady_clock::now();
  qrn.child().WriteLine(R"({"type":"control_request","request_id":"int","request":{"subtype":"interrupt"}})");
  // The reply to the interrupt request itself is passed over here, since its type is not "result".
  jsonvalue::Object interrupted = qrn.next("result");
  // The bound is well below the 60 seconds that a read may take, so an interrupt that merely waits
  // for a timeout fails.
  EXPECT_LT(std::chrono::steady_clock::now() - interruptedAt, 20s);
  EXPECT_EQ(mcpStr(interrupted.Get("type")), "result");

  // This has to come before the reset below, because the recorded messages go away with the
  // server.
  for (const auto& m : mcp->Messages("tools/call")) {
    EXPECT_NE(mcpStr(jsonvalue::MapValue(m.Get("params")).Get("name")), "echo") << "a blocked call reached the server";
  }
  // With the server gone, the call fails and the turn still ends normally.
  mcp.reset();
  qrn.user("second");
  // The hook is asked before the call is sent, so the host still hears of it although the server
  // is gone.
  jsonvalue::Object again = qrn.next("control_request", nullptr, "hook_callback");
  qrn.answer(again, "{}");
  jsonvalue::Object ended = qrn.next("result");
  EXPECT_EQ(mcpStr(ended.Get("result")), "ended") << jsonvalue::Stringify(ended);

  auto requests = diredizar.Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::string blocked = resultText(mcpToolResult(requests[1], "tu_1"));
  EXPECT_NE(blocked.find("host says no"), std::string::npos) << blocked;
  EXPECT_TRUE(resultText(mcpToolResult(requests[2], "tu_2"))
                  .starts_with("URL elicitation was declined by the user. The tool \"mcp__fake__open_page\" could "
                               "not complete because it requires the user to open a URL."))
      << resultText(mcpToolResult(requests[2], "tu_2"));
  std::string failed = resultText(mcpToolResult(requests[4], "tu_4"));
  // Just the fixed prefix is compared, since the transport's own error text follows it.
  EXPECT_TRUE(failed.starts_with(
      "mcp: call tool \"mcp__fake__echo\" on \"fake\" failed: mcp: remote request failed: "))
      << failed;
  EXPECT_EQ(qrn.finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
