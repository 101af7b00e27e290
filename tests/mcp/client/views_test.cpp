/*
 * Checks what a client registry offers after servers have been configured, discovered, switched
 * off or marked as needing authentication. Three tests build a registry from JSON through
 * ViewFixture, push in state by hand with UpdateDiscovery, MarkNeedsAuth and ToggleServer, and
 * then read the per-server tool lists, the instruction blocks and the merged discovery. The last
 * two need no registry: they cover the tool timeout taken from the environment and the helpers
 * that name tools and build metadata.
 */
#include <gtest/gtest.h>

#include "mcp/client/registry.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Uses EXPECT because a gtest ASSERT cannot appear in a function that returns a value. After bad
// JSON the failure is recorded and the caller goes on with an empty object.
jsonvalue::Object viewConfig(std::string_view text) {
  auto v = jsonvalue::DecodeStrict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? v->AsObject() : jsonvalue::Object();
}

std::vector<std::string> toolNames(const std::vector<ToolDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// For "b" this yields the tool mcp__b__t with raw name t, plus one resource. That resource is what
// qualifies a server to carry the shared list and read tools.
Discovery withResource(std::string_view server, std::string instructions = "") {
  return Discovery{.Instructions = std::move(instructions),
                   .Resources = {{.Name = "r", .URI = "file:///" + std::string(server)}},
                   .Tools = {{.Name = "mcp__" + std::string(server) + "__t", .RawName = "t",
                              .ServerName = std::string(server)}}};
}

struct ViewFixture {
  // Registries made from one fixture share this directory. Tests declare the fixture before the
  // registry pointer, so the pointer is released before the directory object is destroyed.
  TempDir dir;
  std::shared_ptr<Registry> make(std::string_view config, bool hide = false) {
    return NewRegistry(RegistryOptions{.ConfigDir = dir.str(), .HideResourceTools = hide,
                                       .Serialized = viewConfig(config)});
  }
};

TEST(MCPViewsTest, ANeedsAuthServerOffersOnlyItsAuthenticateTool) {
  ViewFixture f;
  auto reg = f.make(R"({"files":{"type":"http","url":"http://127.0.0.1:9/mcp"},"plain":{}})");
  reg->UpdateDiscovery("files", withResource("files"));
  reg->MarkNeedsAuth("files");
  // This server has had no discovery at all, and still gets an authenticate tool.
  reg->MarkNeedsAuth("plain");
  auto tools = reg->ToolDescriptorsForServer("files");
  ASSERT_EQ(toolNames(tools), std::vector<std::string>{"mcp__files__authenticate"});
  EXPECT_TRUE(IsAuthenticationToolDescriptor(tools[0]));
  EXPECT_NE(tools[0].Description.find("(http at http://127.0.0.1:9/mcp)"), std::string::npos) << tools[0].Description;
  EXPECT_EQ(jsonvalue::Int64ValueLenient(tools[0].Annotations.Get("diredizar/maxResultSizeChars")), 10000);
  EXPECT_EQ(*jsonvalue::Encode(tools[0].InputSchema), R"({"properties":{},"type":"object"})");
  EXPECT_NE(reg->ToolDescriptorsForServer("plain")[0].Description.find("(stdio)"), std::string::npos);
  // The flag has to be a JSON boolean, so the text "true" does not mark a descriptor as an
  // authentication tool.
  ToolDescriptor textFlag{.Annotations = jsonvalue::Object{{"authenticationTool", "true"}}};
  EXPECT_FALSE(IsAuthenticationToolDescriptor(textFlag));
}

TEST(MCPViewsTest, ResourceToolsSitOnTheFirstReadyServerWithResources) {
  ViewFixture f;
  auto reg = f.make(R"({"a":{"type":"http"},"b":{"type":"http"}})");
  // Discovery reaches b before a, which shows that the order of arrival does not decide who
  // carries the shared tools.
  reg->UpdateDiscovery("b", withResource("b"));
  reg->UpdateDiscovery("a", withResource("a"));
  EXPECT_EQ(toolNames(reg->ToolDescriptorsForServer("a")),
            (std::vector<std::string>{"ListMcpResourcesTool", "ReadMcpResourceTool", "mcp__a__t"}));
  EXPECT_EQ(toolNames(reg->ToolDescriptorsForServer("b")), std::vector<std::string>{"mcp__b__t"});
  auto list = reg->ToolDescriptorsForServer("a")[0];
  EXPECT_EQ(list.ServerName, "a");
  EXPECT_TRUE(list.InputSchema.IsNull());
  EXPECT_TRUE(list.Annotations.Get("readOnlyHint").AsBool());
  EXPECT_EQ(jsonvalue::Int64ValueLenient(list.Annotations.Get("diredizar/maxResultSizeChars")), 100000);

  reg->MarkNeedsAuth("a");
  // With a waiting for authentication, b becomes the first ready server: two shared tools plus its
  // own make three.
  EXPECT_EQ(toolNames(reg->ToolDescriptorsForServer("b")).size(), 3u);

  // A server reporting a tool of that name, even disabled, leaves them nowhere.
  reg->UpdateDiscovery("a", Discovery{.Tools = {{.Name = "ListMcpResourcesTool", .RawName = "ListMcpResourcesTool",
                                                 .ServerName = "a"}}});
  reg->ToggleServer("a", false);
  EXPECT_EQ(toolNames(reg->ToolDescriptorsForServer("b")), std::vector<std::string>{"mcp__b__t"});
  EXPECT_TRUE(reg->ToolDescriptorsForServer("a").empty());

  // Same setup with HideResourceTools set, so a keeps its own tool and the shared pair is left
  // out.
  auto hidden = f.make(R"({"a":{"type":"http"}})", true);
  hidden->UpdateDiscovery("a", withResource("a"));
  EXPECT_EQ(toolNames(hidden->ToolDescriptorsForServer("a")), std::vector<std::string>{"mcp__a__t"});
}

TEST(MCPViewsTest, MergedDiscoveryAndInstructionBlocks) {
  ViewFixture f;
  // The config lists b before a, yet a must come first in the results below. The disabled server
  // and the one without discovery add nothing.
  auto reg = f.make(R"({"b":{"type":"http"},"a":{"type":"http"},"off":{"type":"http"},"idle":{}})");
  reg->UpdateDiscovery("b", withResource("b", " use b "));
  reg->UpdateDiscovery("a", withResource("a", "use a"));
  reg->UpdateDiscovery("off", withResource("off", "never"));
  reg->ToggleServer("off", false);
  auto blocks = reg->InstructionBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Block, "## a\nuse a");
  EXPECT_EQ(blocks[1].ServerName, "b");
  Discovery merged = reg->MergedDiscovery();
  // Blocks are joined by a blank line, and " use b " loses its outer spaces.
  EXPECT_EQ(merged.Instructions, "## a\nuse a\n\n## b\nuse b");
  EXPECT_EQ(toolNames(merged.Tools),
            (std::vector<std::string>{"ListMcpResourcesTool", "ReadMcpResourceTool", "mcp__a__t", "mcp__b__t"}));
  EXPECT_EQ(merged.Resources.size(), 2u);
}

TEST(MCPViewsTest, ToolTimeoutReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    double seconds;
  };
  // The variable holds milliseconds and may have spaces around it, so "1500" gives 1.5 seconds.
  // Text that is not a number falls back to the default of 100000 seconds.
  for (const Case& c : std::vector<Case>{{"1500", 1.5},
                                         {" 250 ", 0.25},
                                         {"abc", 100000},
                                         {"0", 100000},
                                         {"-5", 100000},  // zero and below count as unset
                                         {std::nullopt, 100000}}) {
    ScopedEnv env("MCP_TOOL_TIMEOUT", c.value);
    EXPECT_DOUBLE_EQ(ToolTimeout().Seconds(), c.seconds) << c.value.value_or("<unset>");
  }
}

TEST(MCPViewsTest, DefinitionNamesAndMeta) {
  ToolDescriptor echo{.Name = "mcp__host__echo", .RawName = "echo"};
  ServerConfig sdk{.Type = "sdk"};
  ServerConfig http{.Type = "http"};
  {
    ScopedEnv on("QUARN_AGENT_SDK_MCP_NO_PREFIX", "yes");
    EXPECT_EQ(ToolDefinitionName(sdk, echo), "echo");
    // The switch affects sdk servers alone; an http server keeps the prefixed name even while it
    // is on.
    EXPECT_EQ(ToolDefinitionName(http, echo), "mcp__host__echo");
    // A blank raw name is no usable replacement, so the full name is kept.
    EXPECT_EQ(ToolDefinitionName(sdk, ToolDescriptor{.Name = "n", .RawName = " "}), "n");
  }
  ScopedEnv off("QUARN_AGENT_SDK_MCP_NO_PREFIX", std::nullopt);
  EXPECT_EQ(ToolDefinitionName(sdk, echo), "mcp__host__echo");

  // Two empty inputs give no value rather than an empty object, and in the next case the empty
  // second input adds no key.
  EXPECT_FALSE(ToolResultMeta(jsonvalue::Object::New(), jsonvalue::Object::New()).has_value());
  auto meta = ToolResultMeta(jsonvalue::Object{{"k", 1}}, jsonvalue::Object::New());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*jsonvalue::Encode(*meta), R"({"_meta":{"k":1}})");
  EXPECT_FALSE(ToolUseMeta("  ").has_value());
  EXPECT_EQ(*jsonvalue::Encode(*ToolUseMeta(" tu1 ")), R"({"rodavazore/toolUseId":"tu1"})");
  EXPECT_EQ(ToolPromptDescription("  d  "), "d");
}

}  // namespace
}  // namespace quarn::mcpclient
