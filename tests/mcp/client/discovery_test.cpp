/*
 * Checks the clean-up of what a server offers before it is shown to the model: text is cut to a
 * limit, blank and repeated entries are dropped, lists are sorted and tools are classified. The
 * tests build descriptors by hand and compare the returned values, with no registry or connection
 * involved.
 */
#include "mcp/client/discovery.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::mcpclient {
namespace {

// With two bytes to each code point, a limit counted in bytes would cut at half the expected
// place.
std::string codePoints(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xc3\xa9";  // two bytes each
  return out;
}

TEST(MCPDiscoveryTest, ModelTextIsCutAtTheCodePointLimit) {
  // Exactly 2048 code points pass unchanged and 2049 are cut. The marker is added after the 2048
  // that are kept, not counted among them.
  EXPECT_EQ(truncateMCPModelText(codePoints(2048)), codePoints(2048));
  EXPECT_EQ(truncateMCPModelText(codePoints(2049)), codePoints(2048) + "\u2026 [truncated]");
  // The invalid byte becomes U+FFFD and counts as one code point, which leaves room for 2047 of
  // the 2048 letters.
  std::string invalid = "\xff" + std::string(2048, 'a');
  EXPECT_EQ(truncateMCPModelText(invalid), "\xef\xbf\xbd" + std::string(2047, 'a') + "\u2026 [truncated]");
}

TEST(MCPDiscoveryTest, NormalisingDropsBlankAndRepeatedKeysAndSorts) {
  Discovery in;
  for (const char* name : {"a", " ", "b", "a"}) {
    protocol::SlashCommandInfo command;
    command.Name = name;
    command.Description = std::string("first ") + name;
    in.Commands.push_back(command);
  }
  // Changes the second "a", so the result shows that the first of two equal names wins.
  in.Commands.back().Description = "second a";
  in.Instructions = "  use me  ";
  // Resources are keyed and sorted by URI, not by name: "z" and "z2" share one, and the earlier
  // stays.
  in.Resources = {{.Name = "z", .URI = "file:///z"}, {.Name = "blank", .URI = " "}, {.Name = "z2", .URI = "file:///z"},
                  {.Name = "a", .URI = "file:///a"}};
  // Skills are compared untrimmed, so " x" and "x" are two entries, and the blank sorts first.
  in.Skills = {"x", " x", "x", ""};
  in.Tools = {{.Description = codePoints(2049), .Name = "mcp__s__search_issues", .RawName = "search_issues",
               .ServerName = "s"},
              {.Description = "dup", .Name = "mcp__s__search_issues", .ServerName = "s"},
              {.Name = "  "},
              {.Name = "mcp__s__read_file", .ServerName = "s"}};
  Discovery out = normalizeDiscovery(in);
  ASSERT_EQ(out.Commands.size(), 2u);
  EXPECT_EQ(out.Commands[0].Description, "first a");
  EXPECT_EQ(out.Commands[1].Name, "b");
  EXPECT_EQ(out.Instructions, "use me");
  ASSERT_EQ(out.Resources.size(), 2u);
  EXPECT_EQ(out.Resources[0].URI, "file:///a");
  EXPECT_EQ(out.Resources[1].Name, "z");
  EXPECT_EQ(out.Skills, (std::vector<std::string>{" x", "x"}));
  ASSERT_EQ(out.Tools.size(), 2u);
  EXPECT_EQ(out.Tools[0].Name, "mcp__s__read_file");
  EXPECT_TRUE(out.Tools[0].IsRead);  // classified by the name without the prefix
  EXPECT_TRUE(out.Tools[1].IsSearch);
  // The marker adds 13 code points: the ellipsis, a blank and the 11 of "[truncated]".
  EXPECT_EQ(platform::RuneCount(out.Tools[1].Description), 2048u + 13u);
}

// IsRead was set beforehand and stays, though "write" would not earn it. The second descriptor
// shows that the raw name is trimmed before the lookup.
TEST(MCPDiscoveryTest, ClassificationNeverClearsAFlag) {
  ToolDescriptor read{.IsRead = true, .Name = "mcp__s__write", .RawName = "write", .ServerName = "s"};
  EXPECT_TRUE(classifyToolDescriptor(read).IsRead);
  ToolDescriptor search{.Name = "x", .RawName = " search_issues ", .ServerName = "s"};
  EXPECT_TRUE(classifyToolDescriptor(search).IsSearch);
}

TEST(MCPDiscoveryTest, SmallHelpers) {
  EXPECT_EQ(elicitationKey(" srv ", " 7 "), "srv:7");
  // A blank id gives an empty key, not "srv:".
  EXPECT_EQ(elicitationKey("srv", " "), "");
  EXPECT_EQ(normalizeMCPSearchHint(jsonvalue::Value("  find \t\n the   files ")), "find the files");
  EXPECT_EQ(normalizeMCPSearchHint(jsonvalue::Value(3)), "");
  auto sorted = sortToolsByName({{.Name = "b", .ServerName = "x"}, {.Name = "a", .ServerName = "z"},
                                 {.Name = "a", .ServerName = "y"}});
  // Equal names are ordered by server, so "y" comes before "z".
  EXPECT_EQ(sorted[0].ServerName, "y");
  EXPECT_EQ(sorted[2].Name, "b");
  ToolDescriptor withSchema{.InputSchema = jsonvalue::Object{{"type", "object"}}, .Name = "t"};
  auto copies = cloneToolDescriptors({withSchema});
  // Changing the copy must leave the source alone, so the schema has to be copied too.
  copies[0].InputSchema.Set("type", "string");
  EXPECT_EQ(jsonvalue::StringValue(withSchema.InputSchema.Get("type")), "object");
}

}  // namespace
}  // namespace quarn::mcpclient
