/*
 * Checks the choice between sending a tool in full and holding it back until a search asks for it,
 * then the conversion of a tool into the schema sent to the provider. A tool first counts as
 * deferred or not. The combined size of the deferred ones and the environment settle how the
 * request exposes them, and the filters cut the list to match. The conversion goes through a cache
 * shared by successive calls, so the last test reuses one cache while it changes the tool and the
 * options.
 */
#include "agent/query/loop/tool_schemas.h"
#include "tool/catalog/catalog.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Obj;

// The defaults give a built-in tool that isn't deferred. A test passes "mcp" as the source, or
// sets `Deferred` itself, to get one that is.
tool::Definition Tool(std::string name, std::string description = "d", std::string source = "builtin") {
  tool::Definition t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.Source = std::move(source);
  return t;
}

TEST(ToolSchemas, DeferredRules) {
  // The annotation outranks the source: this tool comes from "mcp", which would defer it, yet it
  // stays loaded.
  auto always = Tool("M", "d", "mcp");
  always.Annotations = Obj(R"({"diredizar/alwaysLoad":true})");
  auto declared = Tool("D");
  declared.Deferred = true;
  EXPECT_TRUE(isDeferredModelTool(Tool("M", "d", " mcp ")));
  EXPECT_TRUE(isDeferredModelTool(declared));
  EXPECT_FALSE(isDeferredModelTool(always));
  // The search tool is exempt even with an "mcp" source, since the model needs it to reach the
  // deferred ones. A blank name isn't deferred either.
  EXPECT_FALSE(isDeferredModelTool(Tool("ToolSearch", "d", "mcp")));
  EXPECT_FALSE(isDeferredModelTool(Tool(" ", "d", "mcp")));
  EXPECT_FALSE(isDeferredModelTool(Tool("Read")));
}

TEST(ToolSchemas, AutoThresholdAndExposure) {
  // Name "X" (1 byte) plus a description makes the deferred total.
  auto pool = [](size_t chars) {
    // ToolSearch and Read aren't deferred and add nothing to the total, so `pool(50000)` counts 1
    // byte of name plus 49999 of description. `chars` must be at least 1, because 0 would wrap
    // around.
    return std::vector<tool::Definition>{Tool("ToolSearch"), Tool("Read"),
                                         Tool("X", std::string(chars - 1, 'd'), "mcp")};
  };
  ToolSchemaOptions options;
  options.Env = {{"QUARN_ENABLE_TOOL_SEARCH", "auto"}};
  // The limit is inclusive: 49999 is refused and 50000 allowed. With a window of 100000 it drops
  // to 25000, a quarter of the window.
  EXPECT_EQ(autoToolSearchCharThreshold(options), 50000);
  EXPECT_FALSE(toolSearchAllowedForRequest(pool(49999), options));
  EXPECT_TRUE(toolSearchAllowedForRequest(pool(50000), options));
  options.ContextWindow = 100000;
  EXPECT_EQ(autoToolSearchCharThreshold(options), 25000);
  EXPECT_TRUE(toolSearchAllowedForRequest(pool(25000), options));

  ToolSchemaOptions standard;
  EXPECT_EQ(toolExposureForRequest(pool(60000), standard, {}), "inline");
  // Replaces the whole map, so the "auto" setting is gone and size no longer matters: 10
  // characters are enough for promotion.
  options.Env = {{"ENABLE_TOOL_SEARCH", "true"}};
  EXPECT_EQ(toolExposureForRequest(pool(10), options, {}), "schema_promotion");
  // Without ToolSearch in the pool the model couldn't load a deferred tool, so everything goes
  // inline.
  EXPECT_EQ(toolExposureForRequest({Tool("Read"), Tool("X", "d", "mcp")}, options, {}), "inline");

  struct ModeCase {
    std::string value, mode;
  };
  // The number after "auto:" picks the mode at its ends: 0 means search is on at every size, 100
  // turns it off, and 30 keeps the size check.
  for (const auto& c : std::vector<ModeCase>{{"auto", "tst-auto"}, {"auto:100", "standard"}, {"auto:0", "tst"},
                                              {"auto:30", "tst-auto"}, {"1", "tst"}, {"off", "standard"}})
    EXPECT_EQ(catalog::ToolSearchModeForEnv({{"ENABLE_TOOL_SEARCH", c.value}}), c.mode) << c.value;
}

TEST(ToolSchemas, FiltersKeepActivatedDeferredTools) {
  std::vector<tool::Definition> pool = {Tool("ToolSearch"), Tool("Read"), Tool("WebFetch", "d", "mcp"),
                                        Tool("WebSearch", "d", "mcp")};
  auto names = [](const std::vector<tool::Definition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.Name);
    return out;
  };
  EXPECT_EQ(names(filterDeferredModelTools(pool, {})), (std::vector<std::string>{"ToolSearch", "Read"}));
  // The second argument names the tools already activated. It is trimmed before matching, and the
  // result keeps the pool's order.
  EXPECT_EQ(names(filterDeferredModelTools(pool, {" WebFetch "})),
            (std::vector<std::string>{"ToolSearch", "Read", "WebFetch"}));
  EXPECT_EQ(names(filterToolDiscoveryModelTools(pool)),
            (std::vector<std::string>{"Read", "WebFetch", "WebSearch"}));
}

TEST(ToolSchemas, CacheOverlaysAndChangedTools) {
  ToolSchemaCache cache;
  ToolSchemaOptions options;
  auto empty = Tool(" Empty ");
  auto found = toolToAPISchemaWithCache(cache, options, empty);
  ASSERT_TRUE(found.has_value());
  const provider::ToolDefinition first = *found;
  EXPECT_EQ(first.Name, "Empty");
  EXPECT_EQ(quarn::testing::Json(first.InputSchema), R"({"properties":{},"type":"object"})");
  auto second = toolToAPISchemaWithCache(cache, options, empty).value();
  EXPECT_EQ(first, second);
  // Changes the caller's copy. The next lookup must still equal `first`, or one request could
  // alter the schema of later ones.
  second.InputSchema.Set("type", "changed");
  EXPECT_EQ(toolToAPISchemaWithCache(cache, options, empty).value(), first);
  EXPECT_FALSE(toolToAPISchemaWithCache(cache, options, Tool("  ")).has_value());

  // A changed description is sent as it is now.
  auto mcp = Tool("Lookup", "old", "mcp");
  EXPECT_EQ(toolToAPISchemaWithCache(cache, options, mcp).value().Description, "old");
  mcp.Description = "new";
  EXPECT_EQ(toolToAPISchemaWithCache(cache, options, mcp).value().Description, "new");

  options.Exposure = "native_references";
  // Same tool and same cache as before, so the flag has to follow the current options and not the
  // entry stored earlier. The next two lines turn it off again through the environment.
  EXPECT_TRUE(toolToAPISchemaWithCache(cache, options, mcp).value().DeferLoading);
  options.Env = {{"QUARN_DISABLE_EXPERIMENTAL_BETAS", "1"}};
  EXPECT_FALSE(toolToAPISchemaWithCache(cache, options, mcp).value().DeferLoading);

  options = {};
  options.Exposure = "schema_promotion";
  auto search = toolToAPISchemaWithCache(cache, options, Tool("ToolSearch", "plain")).value();
  EXPECT_EQ(search.Description, kToolSearchPromotionDescription);
  // Pins the exact length, so an accidental edit of the wording sent to the model fails here.
  EXPECT_EQ(kToolSearchPromotionDescription.size(), 447u);
  EXPECT_NE(kToolSearchPromotionDescription.find("\n\n"), std::string_view::npos);
}

}  // namespace
}  // namespace quarn::loop
