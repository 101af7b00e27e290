// The decoder against an independent decoder of the HTML standard's rules
// (python3's html module): every named reference of the table, with and
// without its semicolon and followed by more letters, and numeric references
// across the whole code-point range.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "tool/builtin/web/fetch/markdown.h"

namespace quarn::webfetch {
namespace {

// Collects the strings that both decoders are given. A function that returns a value cannot use
// ASSERT, so a failed listing is only recorded here; the numeric and odd inputs that remain are
// then too few for the size check in the test.
std::vector<std::string> oracleInputs() {
  std::vector<std::string> inputs;
  // The names come from Python itself, so a table that lost a row fails too.
  quarn::testing::TempDir dir;
  const std::string names = dir.Join("names.json").string();
  quarn::testing::Child lister({"python3", "-c",
                                "import html.entities, json, sys\n"
                                "json.dump(sorted(html.entities.html5), open(sys.argv[1], 'w'))\n",
                                names});
  EXPECT_EQ(lister.Wait(std::chrono::seconds(30)), 0);
  auto listed = jsonvalue::DecodeStrict(dir.ReadFile("names.json").value_or("[]"));
  EXPECT_TRUE(listed && listed->IsList());
  if (listed && listed->IsList()) {
    for (const auto& v : listed->AsList()) {
      const std::string name = jsonvalue::StringValue(v);
      inputs.push_back("&" + name);
      // The letters and the semicolon after the name show whether a decoder takes the longest
      // known name and leaves the rest as text.
      inputs.push_back("x&" + name + "zq;y");
      // Cutting the semicolon turns "&amp;" into "&ampQ", which also tries names that are only
      // valid with their semicolon.
      if (name.ends_with(';')) inputs.push_back("&" + name.substr(0, name.size() - 1) + "Q");
    }
  }
  // Decimal references get a semicolon and hexadecimal ones do not, so both endings are covered
  // over the control characters and the first letters.
  for (unsigned code = 0; code < 0x400; ++code) {
    inputs.push_back("&#" + std::to_string(code) + ";");
    inputs.push_back("&#x" + fmt::format("{:x}", code));
  }
  // These are the edges of the surrogates and noncharacters, the last code point, the first value
  // past it and the largest 32-bit value.
  for (unsigned code : {0xD7FFu, 0xD800u, 0xDFFFu, 0xE000u, 0xFDD0u, 0xFDEFu, 0xFFFEu, 0xFFFFu, 0x1FFFEu, 0x10FFFFu,
                        0x110000u, 0xFFFFFFFFu}) {
    inputs.push_back(fmt::format("&#x{:X};&#{}", code, code));
  }
  for (const char* odd : {"&", "&;", "&#", "&#x", "&#xg;", "& amp;", "&&&", "&amp;amp;", "&ampamp;", "&\u00e9t\u00e9;",
                          "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;", "&notin", "&notinx", "&#0000065;",
                          "&#x0000041", "&\r&\v;", "&lt\n;"}) {
    inputs.push_back(odd);
  }
  return inputs;
}

TEST(DecodeHTMLEntitiesTest, EqualsTheReferenceDecoder) {
  const std::vector<std::string> inputs = oracleInputs();
  // Each of the 2231 names gives at least two inputs, so a short or empty name list fails here
  // instead of passing with little tested.
  ASSERT_GT(inputs.size(), 2231u * 2);
  quarn::testing::TempDir dir;
  auto list = jsonvalue::List::New();
  for (const std::string& s : inputs) list.Append(s);
  dir.WriteFile("in.json", jsonvalue::Stringify(list));
  quarn::testing::Child python({"python3", "-c",
                                "import html, json, sys\n"
                                "data = json.load(open(sys.argv[1]))\n"
                                "json.dump([html.unescape(s) for s in data], open(sys.argv[2], 'w'))\n",
                                dir.Join("in.json").string(), dir.Join("out.json").string()});
  ASSERT_EQ(python.Wait(std::chrono::seconds(30)), 0) << python.ReadAllStderr();
  auto decoded = jsonvalue::DecodeStrict(dir.ReadFile("out.json").value_or(""));
  ASSERT_TRUE(decoded && decoded->IsList());
  // The answers are matched to the inputs by position, so the counts must agree before the loop
  // indexes both.
  ASSERT_EQ(decoded->AsList().size(), inputs.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string want = jsonvalue::StringValue(decoded->AsList()[i]);
    const std::string got = DecodeHTMLEntities(inputs[i]);
    // Every mismatch is counted, but only the first 20 are printed.
    if (got != want && ++mismatches <= 20) ADD_FAILURE() << inputs[i] << ": got " << got << ", want " << want;
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace quarn::webfetch
