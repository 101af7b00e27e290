/*
 * Checks how an MCP server's answer to an authentication request becomes a tool result, a status,
 * a discovery and a list of tool names. Each check parses a JSON literal into an object, hands it
 * to one function and compares the result, mostly in its stringified form. The tests share no
 * state, so cases can be added or reordered freely.
 */
#include "mcp/client/auth_handoff.h"

#include <gtest/gtest.h>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::mcpclient {
namespace {

// Dereferences the decode result without a check, so each literal passed in has to be valid JSON
// with an object at the top.
jsonvalue::Object answerOf(std::string_view json) { return jsonvalue::DecodeStrict(json)->AsObject(); }

TEST(MCPAuthHandoffTest, TheToolOutputAndWhetherToApply) {
  struct Case {
    std::string answer;
    std::string transport;
    std::string output;
    bool apply;
  };
  // An empty output means that only the apply flag is compared. The flag depends on the exact
  // status word: "ready" gives true, while "Ready" gives the same message but false. For resources
  // it turns on the server key: one that names docs gives false, one without a server gives true.
  for (const Case& c : std::vector<Case>{
           {R"({"authUrl": " https://auth/x "})", "http",
            R"({"authUrl":"https://auth/x","message":"Ask the user to open this URL in their browser to authorize the docs MCP server:\n\nhttps://auth/x\n\nOnce they complete the flow, the server's tools will become available automatically.","status":"auth_url"})",
            false},
           {R"({"status": "ready"})", "http",
            R"({"message":"Authentication completed silently for docs. The server's tools should now be available.","status":"auth_url"})",
            true},
           {R"({"status": "Ready"})", "http",
            R"({"message":"Authentication completed silently for docs. The server's tools should now be available.","status":"auth_url"})",
            false},
           {R"({"status": "error", "message": " word "})", "http", R"({"message":"word","status":"error"})", false},
           {R"({"status": "unsupported"})", "sse",
            R"({"message":"Server \"docs\" uses sse transport which does not support OAuth from this tool. Ask the user to run /mcp and authenticate manually.","status":"unsupported"})",
            false},
           {R"({"resources": [{"server": "docs", "uri": "u"}]})", "http", "", false},
           {R"({"resources": [{"uri": "u"}]})", "http", "", true},
       }) {
    auto [output, apply] = BuildAuthToolOutput("docs", c.transport, answerOf(c.answer));
    if (!c.output.empty()) {
      EXPECT_EQ(jsonvalue::Stringify(output), c.output) << c.answer;
    }
    EXPECT_EQ(apply, c.apply) << c.answer;
  }
}

TEST(MCPAuthHandoffTest, StatusesDiscoveriesAndToolNames) {
  // The unknown word in serverStatus does not end the lookup: "connected" in status still yields
  // "ready".
  EXPECT_EQ(DecodeAuthenticateServerStatus(answerOf(R"({"serverStatus": "odd", "status": "connected"})")).value_or(""),
            "ready");
  // Status words are matched with their case, so "Ready" yields no status at all.
  EXPECT_FALSE(DecodeAuthenticateServerStatus(answerOf(R"({"status": "Ready"})")).has_value());
  EXPECT_EQ(DecodeAuthenticateServerStatus(answerOf(R"({"client": {"type": "pending"}})")).value_or(""),
            "configured");

  // The first tool has only a raw name inside mcpInfo, the second only a plain name with its own
  // size limit. The resource belongs to another server, and the second command has no name to be
  // called by.
  auto found = DecodeAuthenticateDiscovery(
      "docs", answerOf(R"({"tools": [{"mcpInfo": {"toolName": "search"}},
                                     {"name": "t", "annotations": {"diredizar/maxResultSizeChars": 5}}],
                           "resources": [{"server": "other", "uri": "u"}],
                           "commands": [{"command": "c1"}, {"description": "nameless"}]})"));
  ASSERT_TRUE(found.has_value());
  const Discovery& discovery = *found;
  ASSERT_EQ(discovery.Tools.size(), 2u);
  EXPECT_EQ(discovery.Tools[0].Name, "mcp__docs__search");
  EXPECT_EQ(discovery.Tools[0].RawName, "search");
  EXPECT_TRUE(discovery.Tools[0].IsSearch);
  // A tool that states no limit gets 100000, while the 5 stated by the second tool is kept.
  EXPECT_EQ(jsonvalue::Stringify(discovery.Tools[0].Annotations), R"({"diredizar/maxResultSizeChars":100000})");
  EXPECT_TRUE(discovery.Tools[0].InputSchema.empty());
  EXPECT_EQ(jsonvalue::IntValue(discovery.Tools[1].Annotations.Get("diredizar/maxResultSizeChars")), 5);
  EXPECT_TRUE(discovery.Resources.empty());
  ASSERT_EQ(discovery.Commands.size(), 1u);
  EXPECT_EQ(discovery.Commands[0].Name, "c1");
  // Once the foreign resource is dropped nothing is left, and that is reported as no discovery,
  // not as an empty one.
  EXPECT_FALSE(
      DecodeAuthenticateDiscovery("docs", answerOf(R"({"resources": [{"server": "other", "uri": "u"}]})")).has_value());

  using Names = std::vector<std::string>;
  // A string is split at commas; the empty piece and the second "Read" are dropped, and first-seen
  // order is kept.
  EXPECT_EQ(DecodeToolNames({jsonvalue::Value("Read,Write,,Read")}), (Names{"Read", "Write"}));
  EXPECT_EQ(DecodeToolNames({jsonvalue::DecodeStrict(R"(["a", " b ", "a"])").value()}), (Names{"a", "b"}));
  // Blanks do not separate names, only commas do.
  EXPECT_EQ(DecodeToolNames({jsonvalue::Value("a b")}), (Names{"a b"}));
  EXPECT_EQ(DecodeToolNames({jsonvalue::Value(3)}), Names{});
  // Several values merge into one list, so the "b" found in both appears once.
  EXPECT_EQ(DecodeToolNames({jsonvalue::Value("a,b"), jsonvalue::Value::StringListOf({"b", "c"})}),
            (Names{"a", "b", "c"}));
}

}  // namespace
}  // namespace quarn::mcpclient
