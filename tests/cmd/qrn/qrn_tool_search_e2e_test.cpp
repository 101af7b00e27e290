// Tool search and structured output through the qrn binary against the fake
// Diredizar: ToolSearch is offered with tool search on, a selection loads a
// deferred built-in tool into the next request, a keyword search finds a
// deferred tool of a loopback MCP server, bad input is refused with the
// tool's own messages, and a session schema decides what StructuredOutput
// accepts and how many tries a turn gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/accessors.h"
#include "qrn_host.h"
#include "support/fake_mcp.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;

// Checks which tools qrn offers the model and how it answers search and structured output calls,
// by scripting the model's side and reading the recorded requests. A request's tool list tells
// whether a tool is absent, offered with a deferred schema, or loaded. The tool_result blocks,
// found by call id, tell what each call returned. Replies are served in queue order, so in the
// search tests requests[0] shows the state before the first search and requests[1] the state after
// it. The structured output tests pass a schema on the command line and also read the turn's final
// result message.
struct SearchCall {
  std::string id;
  std::string name;
  std::string input;
};

// One answer per call, each with a message id of its own, then a text.
void enqueueSearchCalls(FakeDiredizar& fake, const std::vector<SearchCall>& calls) {
  for (const SearchCall& c : calls) {
    fake.Enqueue(quarn::testing::StreamReply(
        SseTurn().Start("msg_" + c.id).ToolUse(c.id, c.name, {c.input}).Stop("tool_use")));
  }
  // Every script ends with this text reply, so a turn that gets through all its calls can finish.
  // The list must not be empty, because calls.back() is read.
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_end_" + calls.back().id).Text({"done"}).Stop()));
}

// The names of the tools a request offered, each with whether its schema
// was deferred.
std::vector<std::pair<std::string, bool>> offeredTools(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::pair<std::string, bool>> out;
  for (const jsonvalue::Value& tool : jsonvalue::SliceValue(request.body.AsObject().Get("tools"))) {
    const jsonvalue::Object t = jsonvalue::MapValue(tool);
    // A tool counts as deferred only when defer_loading reads as true.
    out.emplace_back(Str(t.Get("name")), t.Get("defer_loading").AsBool());
  }
  return out;
}

// Whether |name| is offered with its full schema.
bool loaded(const quarn::testing::DiredizarRequest& request, std::string_view name) {
  for (const auto& [offered, deferred] : offeredTools(request)) {
    // The first entry with the name decides. A name that is not offered also gives false, so a
    // false result does not tell a deferred tool from an absent one; offered() does.
    if (offered == name) return !deferred;
  }
  return false;
}

// Ignores the deferred flag, so a tool listed without its full schema counts as offered.
bool offered(const quarn::testing::DiredizarRequest& request, std::string_view name) {
  for (const auto& [tool, deferred] : offeredTools(request)) {
    if (tool == name) return true;
  }
  return false;
}

// The tool_result block for |id| in the last request that holds it.
jsonvalue::Object searchResultBlock(const FakeDiredizar& fake, std::string_view id) {
  jsonvalue::Object found;
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      for (const jsonvalue::Value& block : jsonvalue::SliceValue(message.AsObject().Get("content"))) {
        const jsonvalue::Object b = jsonvalue::MapValue(block);
        // Each request repeats the earlier conversation, so a later match simply replaces the one
        // before it.
        if (Str(b.Get("type")) == "tool_result" && Str(b.Get("tool_use_id")) == id) found = b;
      }
    }
  }
  return found;
}

// The tools a search result named: its reference blocks, or the lines of
// its loaded-tools list.
std::vector<std::string> namedTools(const FakeDiredizar& fake, std::string_view id) {
  // Both forms are collected into one list. A result that carried both would name its tools twice,
  // and the exact comparisons in the tests would then fail.
  std::vector<std::string> out;
  const jsonvalue::Object block = searchResultBlock(fake, id);
  for (const jsonvalue::Value& part : jsonvalue::SliceValue(block.Get("content"))) {
    const jsonvalue::Object p = jsonvalue::MapValue(part);
    if (Str(p.Get("type")) == "tool_reference") out.push_back(Str(p.Get("tool_name")));
  }
  const std::string text = ToolResultText(fake, id);
  const size_t open = text.find("<loaded-deferred-tools>\n");
  const size_t close = text.find("</loaded-deferred-tools>");
  if (open != std::string::npos && close != std::string::npos) {
    // 24 is the length of the opening tag with its newline. With the tag at 0 and "TaskList\n"
    // after it, the closing tag is at 33, so substr(24, 9) gives just that line.
    std::string list = text.substr(open + 24, close - open - 24);
    for (size_t at = 0; at < list.size();) {
      size_t nl = list.find('\n', at);
      // On a last line without a newline, nl is npos and the oversized count makes substr stop at
      // the end of the list. With "TaskList\n", nl is 8 and at becomes 9, the size, so the
      // trailing newline adds no empty name.
      out.push_back(list.substr(at, nl - at));
      at = nl == std::string::npos ? list.size() : nl + 1;
    }
  }
  return out;
}

TEST(QrnToolSearchE2ETest, ASelectionLoadsADeferredToolAndBadInputIsRefused) {
  FakeDiredizar fake;
  enqueueSearchCalls(fake, {
                               {"s1", "ToolSearch", R"({"query":"select:TaskList"})"},
                               {"t1", "TaskList", "{}"},
                               {"b1", "ToolSearch", R"({"query":5})"},
                               {"b2", "ToolSearch", R"({"query":"x","max_results":null})"},
                               {"b3", "ToolSearch", R"({"query":"x","limit":1})"},
                               {"n1", "ToolSearch", R"({"query":"zebra quantum"})"},
                           });
  HostOptions options;
  // Tool search is turned on for the child through its environment.
  options.env = {"ENABLE_TOOL_SEARCH=true"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(kInitialize);
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("find the task list"));
  jsonvalue::Object result = qrn.NextResult();
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(result));

  const auto requests = fake.Requests();
  // An ASSERT, because the checks below index the requests and must not run past the end.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_TRUE(loaded(requests[0], "ToolSearch"));
  // Deferred: its schema is not in the first request.
  EXPECT_FALSE(loaded(requests[0], "TaskList"));

  EXPECT_FALSE(searchResultBlock(fake, "s1").Get("is_error").AsBool()) << ToolResultText(fake, "s1");
  EXPECT_EQ(namedTools(fake, "s1"), std::vector<std::string>{"TaskList"}) << ToolResultText(fake, "s1");
  // The next request carries the tool, and its call runs.
  EXPECT_TRUE(offered(requests[1], "TaskList"));
  // The tool was only deferred in the first request, so a call without an error shows that the
  // selection made it usable.
  EXPECT_FALSE(searchResultBlock(fake, "t1").Get("is_error").AsBool()) << ToolResultText(fake, "t1");

  // Each text is looked for inside the result, so wording around it may differ. The b2 case shows
  // that an explicit null is refused and not treated as a missing max_results.
  struct Refusal {
    const char* id;
    const char* text;
  } refusals[] = {
      {"b1", "query must be a string"},
      {"b2", "max_results must be a number"},
      {"b3", R"(unrecognized input field "limit")"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_TRUE(searchResultBlock(fake, r.id).Get("is_error").AsBool()) << r.id;
    EXPECT_NE(ToolResultText(fake, r.id).find(r.text), std::string::npos) << r.id << ": " << ToolResultText(fake, r.id);
  }
  // A search without a match is an ordinary answer, not a tool error.
  EXPECT_FALSE(searchResultBlock(fake, "n1").Get("is_error").AsBool());
  EXPECT_EQ(ToolResultText(fake, "n1"), "No matching deferred tools found");

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnToolSearchE2ETest, KeywordsFindADeferredMCPTool) {
  // Declared before the host and so destroyed after it, which keeps the server up for as long as
  // the child may call it.
  FakeMCPServer mcp;
  // Both tools share this schema, so the channel property cannot tell them apart. Only
  // post_message has "channel" in its description and "post" in its name.
  jsonvalue::Object schema{{"type", "object"},
                           {"properties", jsonvalue::Object{{"channel", jsonvalue::Object{{"type", "string"}}}}}};
  mcp.AddTool({"post_message", "Posts a message to a chat channel", schema, FakeMCPServer::Text("posted")});
  mcp.AddTool({"list_issues", "Lists the open issues of a repository", schema, FakeMCPServer::Text("none")});

  FakeDiredizar fake;
  enqueueSearchCalls(fake, {
                               {"k1", "ToolSearch", R"({"query":"+channel post","max_results":1})"},
                               {"m1", "mcp__chat__post_message", R"({"channel":"general"})"},
                           });
  HostOptions options;
  options.env = {"ENABLE_TOOL_SEARCH=true"};
  // The key "chat" becomes the middle part of the tool's name: mcp__chat__post_message.
  options.projectFiles = {{"mcp.json", R"({"mcpServers":{"chat":{"type":"http","url":")" + mcp.url() + R"("}}})"}};
  // The allowed entry mcp__chat names the server without a tool, and the call m1 runs under it.
  options.args = {"--mcp-config", "mcp.json", "--allowed-tools", "mcp__chat"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(kInitialize);
  qrn.ControlResponse("init");
  qrn.child().WriteLine(UserLine("post hello"));
  qrn.NextResult();

  const auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 2u);
  // This holds for an absent tool too; the search result below is what shows that the tool was
  // there to be found.
  EXPECT_FALSE(loaded(requests[0], "mcp__chat__post_message"));
  EXPECT_EQ(namedTools(fake, "k1"), std::vector<std::string>{"mcp__chat__post_message"}) << ToolResultText(fake, "k1");
  EXPECT_TRUE(offered(requests[1], "mcp__chat__post_message"));
  EXPECT_EQ(ToolResultText(fake, "m1"), "posted");

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// One required string gives the tests three cases: {} fails on the missing property, {"answer":1}
// on the type, and {"answer":"x"} passes.
constexpr const char* kAnswerSchema =
    R"({"type":"object","required":["answer"],"properties":{"answer":{"type":"string"}}})";

TEST(QrnToolSearchE2ETest, StructuredOutputIsCheckedAgainstTheSessionSchema) {
  FakeDiredizar fake;
  // The refused o1 must leave the turn running, so that the model can try again with o2.
  enqueueSearchCalls(fake, {
                               {"o1", "StructuredOutput", "{}"},
                               {"o2", "StructuredOutput", R"({"answer":"x"})"},
                           });
  HostOptions options;
  options.args = {"--json-schema", kAnswerSchema};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("answer in JSON"));
  jsonvalue::Object result = qrn.NextResult();

  EXPECT_TRUE(searchResultBlock(fake, "o1").Get("is_error").AsBool());
  EXPECT_EQ(ToolResultText(fake, "o1"),
            "Output does not match required schema: root: missing required property \"answer\"");
  EXPECT_EQ(ToolResultText(fake, "o2"), "Structured output provided successfully");
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(result));
  // The result carries the accepted input of o2, not the refused one.
  EXPECT_EQ(jsonvalue::Stringify(result.Get("structured_output")), R"({"answer":"x"})");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnToolSearchE2ETest, FailedStructuredOutputUnderEitherNameEndsTheTurnAtTheLimit) {
  FakeDiredizar fake;
  // Both names feed one failure count: f1 makes it 1 and f2 makes it 2, the limit set below.
  enqueueSearchCalls(fake, {
                               {"f1", "StructuredOutput", R"({"answer":1})"},
                               {"f2", "SyntheticOutput", "{}"},
                           });
  HostOptions options;
  options.args = {"--json-schema", kAnswerSchema};
  // The value limits the failed attempts in total, not the extra tries after a first one: with 2,
  // the second failure ends the turn.
  options.env = {"MAX_STRUCTURED_OUTPUT_RETRIES=2"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("answer in JSON"));
  jsonvalue::Object result = qrn.NextResult();
  // Only f1 is read back. A block reaches the fake with a later request, and the turn ends at f2.
  EXPECT_TRUE(searchResultBlock(fake, "f1").Get("is_error").AsBool());
  EXPECT_EQ(ToolResultText(fake, "f1"), "Output does not match required schema: root.answer: expected string");
  EXPECT_EQ(Str(result.Get("subtype")), "error_max_structured_output_retries")
      << jsonvalue::Stringify(jsonvalue::Value(result));
  EXPECT_TRUE(result.Get("is_error").AsBool());
  EXPECT_EQ(jsonvalue::Stringify(result.Get("errors")),
            R"(["Failed to provide valid structured output after 2 attempts"])");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
