/*
 * Drives sandbox settings through reading and writing and compares the resulting JSON text
 * exactly. RoundTrip feeds text to ParseSettings and hands the parsed Settings to Marshal, while
 * other tests look at the parsed fields or build structs by hand and pass them to ToMap. The
 * expected strings list keys in sorted order, so they pin the output order as well. Unknown
 * top-level keys travel through Settings in Extra, which is how they reach the output again.
 */
#include "quarn/sandbox/settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarn::sandbox {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

// Returns "" if either step fails, after recording the failure. The checks are EXPECT rather than
// ASSERT because a fatal assertion needs a function returning void, so the early return is what
// keeps an empty result from being dereferenced.
std::string RoundTrip(std::string_view text) {
  auto s = ParseSettings(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  if (!s) return "";
  auto out = Marshal(*s);
  EXPECT_TRUE(out.has_value());
  return out ? *out : "";
}

TEST(SandboxSettingsTest, RoundTrips) {
  struct Case {
    std::string in, out;
  };
  // Empty values differ by field: an empty enabledPlatforms is written back, an empty
  // excludedCommands is dropped, and under ignoreViolations an empty "file" vanishes while an
  // empty custom rule becomes null. "mystery" survives at the top level but not inside filesystem.
  // The 20-digit integer comes back rounded to double precision, ending in 7000 instead of 7890.
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"enabled":true,"custom":"x","nested":{"a":[1,"b"]}})",
       R"({"custom":"x","enabled":true,"nested":{"a":[1,"b"]}})"},
      // A folded spelling fills the field and is also kept as it was written.
      {R"({"ENABLED":true})", R"({"ENABLED":true,"enabled":true})"},
      {R"({"enabledPlatforms":[]})", R"({"enabledPlatforms":[]})"},
      {R"({"excludedCommands":[]})", R"({})"},
      {R"({"network":{}})", R"({"network":{"allowedDomains":[],"deniedDomains":[]}})"},
      {R"({"filesystem":{"allowWrite":["/tmp"],"mystery":1},"mystery":1})",
       R"({"filesystem":{"allowRead":[],"allowWrite":["/tmp"],"denyRead":[],"denyWrite":[]},"mystery":1})"},
      {R"({"ignoreViolations":{"file":[],"network":["x"],"rule":[]}})",
       R"({"ignoreViolations":{"network":["x"],"rule":null}})"},
      {R"({"ignoreViolations":{}})", R"({"ignoreViolations":{}})"},
      {R"({"ripgrep":{},"seccomp":{}})", R"({"ripgrep":{"command":""},"seccomp":{}})"},
      {R"({"network":{"httpProxyPort":8080,"mitmProxy":{}}})",
       R"({"network":{"allowedDomains":[],"deniedDomains":[],"httpProxyPort":8080,"mitmProxy":{"domains":null,"socketPath":""}}})"},
      {R"({"network":{"mitmProxy":{"domains":[]}}})",
       R"({"network":{"allowedDomains":[],"deniedDomains":[],"mitmProxy":{"domains":[],"socketPath":""}}})"},
      {R"({"big":12345678901234567890,"nothing":null})", R"({"big":12345678901234567000,"nothing":null})"},
      {R"({"mandatoryDenySearchDepth":3,"allowPty":false})", R"({"allowPty":false,"mandatoryDenySearchDepth":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(SandboxSettingsTest, ReadsFields) {
  auto s = ParseSettings(
      R"({"Enabled":true,"enabledPlatforms":["linux"],"network":{"allowedDomains":["a.com"],"allowLocalBinding":true},)"
      R"("ignoreViolations":{"file":["f"],"custom":["c"]},"ripgrep":{"command":"rg","args":["-n"]},"big":9007199254740993})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Enabled, std::optional<bool>(true));
  EXPECT_EQ(s->EnabledPlatforms, std::optional<std::vector<std::string>>({"linux"}));
  ASSERT_TRUE(s->Network.has_value());
  EXPECT_EQ(s->Network->AllowedDomains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(s->Network->AllowLocalBinding, std::optional<bool>(true));
  ASSERT_TRUE(s->IgnoreViolations.has_value());
  EXPECT_EQ(s->IgnoreViolations->File, std::vector<std::string>{"f"});
  EXPECT_EQ(s->IgnoreViolations->Rules.at("custom"), std::vector<std::string>{"c"});
  EXPECT_EQ(s->Ripgrep->Args, std::vector<std::string>{"-n"});
  // The two are "big", which matches no field, and "Enabled", which filled the field but differs
  // in case from "enabled".
  EXPECT_EQ(s->Extra.size(), 2u);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, yet an unknown integer is
  // still kept as a float.
  EXPECT_EQ(s->Extra.Get("big").kind(), jsonvalue::Kind::kFloat64);
  EXPECT_TRUE(s->Extra.Has("Enabled"));
  EXPECT_FALSE(s->Filesystem.has_value());

  auto none = ParseSettings("{}");
  ASSERT_TRUE(none.has_value());
  // With nothing to keep, Extra is absent, not merely empty.
  EXPECT_FALSE(none->Extra.IsPresent());
  EXPECT_FALSE(none->EnabledPlatforms.has_value());
  EXPECT_TRUE(ParseSettings("null").has_value());
}

TEST(SandboxSettingsTest, WrongTypesFailTheWholeRead) {
  // One bad value at any depth rejects the whole text, with no partly filled Settings. 80.5 fails
  // because a port must be whole, 1e400 because it exceeds the range of a double even under an
  // unknown key, and the last entry because the JSON is cut short.
  const char* bad[] = {
      R"({"ignoreViolations":["file"]})",
      R"({"ignoreViolations":{"file":"x"}})",
      R"({"ignoreViolations":{"custom":[1]}})",
      R"({"ignoreViolations":"file"})",
      R"({"enabled":"yes"})",
      R"({"network":{"allowedDomains":"a.com"}})",
      R"({"network":{"httpProxyPort":80.5}})",
      R"({"filesystem":[]})",
      R"({"huge":1e400})",
      R"([])",
      R"({"enabled":)",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseSettings(text).has_value()) << text;
}

TEST(SandboxSettingsTest, DeeplyNestedUnknownKeyRoundTrips) {
  // As deep as the reader allows; copying it into Extra must not exhaust the stack.
  const size_t depth = jsonvalue::kMaxDepth - 2;
  std::string text = R"({"deep":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  EXPECT_EQ(RoundTrip(text), text);
}

TEST(SandboxSettingsTest, WritersShowDefaultsAndMergeIgnoreLists) {
  EXPECT_EQ(JSON(ToMap(NetworkConfig{})), R"({"allowedDomains":[],"deniedDomains":[]})");
  EXPECT_EQ(JSON(ToMap(FilesystemConfig{})), R"({"allowRead":[],"allowWrite":[],"denyRead":[],"denyWrite":[]})");
  EXPECT_EQ(JSON(ToMap(IgnoreViolations{})), "{}");
  IgnoreViolations v;
  v.File = {"b"};
  // The File member and a rule named "file" write to the same output key, so their lists must be
  // joined: neither "a" nor "b" may be lost.
  v.Rules["file"] = {"a"};
  v.Rules["other"] = {};
  EXPECT_EQ(JSON(ToMap(v)), R"({"file":["a","b"],"other":null})");
}

TEST(SandboxSettingsTest, UnwritableExtraProducesNothing) {
  Settings s;
  s.Enabled = true;
  // JSON has no form for NaN. One such value fails the whole write, although Enabled alone could
  // be written.
  s.Extra = Object{{"bad", Value(NAN)}};
  EXPECT_FALSE(Marshal(s).has_value());
  EXPECT_FALSE(ToMap(s).has_value());
  // A known key in Extra never replaces the field.
  s.Extra = Object{{"enabled", Value(false)}, {"other", Value(1)}};
  EXPECT_EQ(*Marshal(s), R"({"enabled":true,"other":1})");
}

}  // namespace
}  // namespace quarn::sandbox
