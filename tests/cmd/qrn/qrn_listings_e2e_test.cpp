// The MCP instructions reminder through the qrn binary: a remote server over
// streamable HTTP with instructions is announced to the model once, in the
// first turn's request, and the next turn adds no second announcement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "qrn_host.h"
#include "support/fake_mcp.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::FakeMCPServer;
using quarn::testing::SseTurn;

// The meta user texts of a request that announce MCP instructions.
std::vector<std::string> mcpInstructionTexts(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    // A message's content may be one plain string or a list of blocks, and both forms are gathered
    // here so that the search below does not depend on which one qrn sends.
    std::vector<std::string> texts;
    if (content.IsString()) texts.push_back(Str(content));
    if (content.IsList()) {
      for (const jsonvalue::Value& block : content.AsList().Items()) texts.push_back(Str(block.AsObject().Get("text")));
    }
    // Each matching text counts once, however often the heading occurs inside it. Moving it out is
    // fine because texts is local to this message.
    for (auto& text : texts) {
      if (text.find("# MCP Server Instructions") != std::string::npos) out.push_back(std::move(text));
    }
  }
  return out;
}

TEST(QrnListingsTest, MCPInstructionsAreAnnouncedOnce) {
  FakeDiredizar fake;
  // Both answers are queued before qrn starts, one for each turn.
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_t1").Text({"first"}).Stop()));
  fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_t2").Text({"second"}).Stop()));
  FakeMCPServer docs;
  docs.SetInstructions("Search the docs before answering.");
  docs.AddTool({"lookup", "Looks a page up", jsonvalue::Object{{"type", "object"}}, FakeMCPServer::Echo()});
  HostOptions options;
  // fmt turns each doubled brace into a single one, so only the lone {} takes the server's URL.
  options.projectFiles = {{"mcp.json", fmt::format(R"({{"mcpServers":{{"docs":{{"type":"http","url":"{}"}}}}}})",
                                                   docs.url())}};
  options.args = {"--mcp-config", "mcp.json"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("one"));
  // The first result is awaited before the second line is written, which keeps the turns apart and
  // gives each its own request.
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().WriteLine(UserLine("two"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  // The requests are read only after qrn has exited, so none can still arrive while they are
  // counted.
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string want =
      "<system-reminder>\n# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how "
      "to use their tools and resources:\n\n## docs\nSearch the docs before answering.\n</system-reminder>";
  // The second request carries the conversation so far, so it too must hold exactly one
  // announcement: none would mean the first was lost, two that it was repeated.
  for (const auto& request : requests) {
    auto texts = mcpInstructionTexts(request);
    ASSERT_EQ(texts.size(), 1u) << jsonvalue::Stringify(request.body.AsObject().Get("messages"));
    EXPECT_EQ(texts[0], want);
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
