/*
 * Checks how server and tool names are turned into the names offered to the model, and how a
 * tool's name decides whether it counts as a read or a search. Both rest on normalising, but by
 * different rules: offered names replace unsuitable characters with "_", while classification also
 * splits words at capitals. Each test runs a table of inputs against expected strings or flags.
 */
#include "mcp/client/names.h"

#include <gtest/gtest.h>

#include "mcp/client/classification.h"

namespace quarn::mcpclient {
namespace {

TEST(MCPNamesTest, ToolNamesNormaliseEveryPart) {
  struct Case {
    std::string server, tool, want;
  };
  // An empty server becomes "mcp", while an empty tool stays empty. Only servers starting with
  // "quarn.web " have runs of "_" joined and outer ones removed: "quarn.web _x_" becomes
  // "quarn_web__x_" and then "quarn_web_x".
  for (const Case& c : std::vector<Case>{
           {"", "x", "mcp__mcp__x"},
           {"a.b", "c d", "mcp__a_b__c_d"},
           {"s", "", "mcp__s__"},
           {"caf\xc3\xa9", "t", "mcp__caf___t"},      // a two-byte letter is one "_"
           {"bad\xff", "t", "mcp__bad___t"},           // an invalid byte counts as one
           {"my__srv", "t", "mcp__my__srv__t"},        // doubled "_" stays without the prefix
           {"quarn.web  my__srv", "t", "mcp__quarn_web_my_srv__t"},
           {"quarn.web _x_", "t", "mcp__quarn_web_x__t"},
       }) {
    EXPECT_EQ(BuildMCPToolName(c.server, c.tool), c.want) << c.server << " / " << c.tool;
  }
  EXPECT_EQ(BuildMCPAuthToolName("files"), "mcp__files__authenticate");
  EXPECT_EQ(NormalizeNameForMCP("quarn.web ___"), "quarn_web");
}

TEST(MCPNamesTest, DiscoveredNamesSplitIntoOfferedAndRaw) {
  using Pair = std::pair<std::string, std::string>;
  // The first of the pair is the offered name, the second the server's own name for the tool.
  EXPECT_EQ(NormalizeDiscoveredMCPToolName("my server", "list files"),
            Pair("mcp__my_server__list_files", "list files"));
  // A name that already has this server's prefix is trimmed and not prefixed again; the raw name
  // loses the prefix.
  EXPECT_EQ(NormalizeDiscoveredMCPToolName("s", "  mcp__s__read  "), Pair("mcp__s__read", "read"));
  EXPECT_EQ(NormalizeDiscoveredMCPToolName("s", "read"), Pair("mcp__s__read", "read"));
  // Another server's prefix is left in both parts.
  EXPECT_EQ(NormalizeDiscoveredMCPToolName("s", "mcp__other__x"), Pair("mcp__other__x", "mcp__other__x"));
}

TEST(MCPClassificationTest, NamesNormaliseBeforeTheLookup) {
  struct Case {
    std::string in, want;
  };
  // A "_" goes in only where a capital follows a small letter, so "getURLList" splits once, before
  // "URL". A hyphen becomes "_", but blanks and dots stay as they are.
  for (const Case& c : std::vector<Case>{{"searchIssues", "search_issues"},
                                         {"Get-User", "get_user"},
                                         {"getURLList", "get_urllist"},
                                         {"list_Files", "list_files"},
                                         {"readFile2", "read_file2"},
                                         {" a.b ", " a.b "},
                                         {"\xff", "\xef\xbf\xbd"}}) {
    EXPECT_EQ(normalizeMCPToolClassificationName(c.in), c.want) << c.in;
  }
}

TEST(MCPClassificationTest, ReadAndSearchFlags) {
  struct Case {
    std::string tool;
    bool read, search;
  };
  // "search issues" gets no flag because its blank is not turned into "_", so it does not match
  // the entry that "search-issues" reaches.
  for (const Case& c : std::vector<Case>{{"searchIssues", false, true},
                                         {"SearchIssues", false, true},
                                         {"search-issues", false, true},
                                         {"search issues", false, false},
                                         {"Read_File", true, false},
                                         {"whoami", true, false},
                                         {"write_file", false, false}}) {
    ToolClassification got = ClassifyMCPToolForCollapse("any", c.tool);
    EXPECT_EQ(got.IsRead, c.read) << c.tool;
    EXPECT_EQ(got.IsSearch, c.search) << c.tool;
  }
}

}  // namespace
}  // namespace quarn::mcpclient
