/*
 * Checks how Snapshot::Profile() turns loosely typed JSON settings into typed fields. Most tests
 * fill only the merged Values, through ProfileOf; the memory directory test also fills Sources,
 * because that field depends on which layer gave it. A value of the wrong type is passed over
 * rather than reported, so the next place that may hold the setting is tried and the default is
 * left if none fits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/settings/settings.h"
#include "support/json.h"

namespace quarn::settings {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// Numbers decode as float64, which is why a test that needs native integers or exact numbers
// builds its objects in code.
Object ParseProfile(std::string_view text) { return quarn::testing::Obj(text, jsonvalue::NumbersAsFloat64); }

// Sources stays empty, so every field, the memory directory included, comes from the merged
// values.
Profile ProfileOf(std::string_view merged) {
  Snapshot s;
  s.Values = ParseProfile(merged);
  return s.Profile();
}

TEST(SettingsProfile, EmptySnapshotGivesDefaults) {
  EXPECT_EQ(Snapshot{}.Profile(), Profile{});
  // Text, a list or a number where an object is expected reads as if the block were absent.
  EXPECT_EQ(ProfileOf(R"({"runtime":"text","memory":[1],"provider":7})"), Profile{});
}

TEST(SettingsProfile, TextFields) {
  struct Case {
    std::string settings;
    // A function per row lets one table cover many fields, and joined ones such as "v|p".
    std::function<std::string(const Profile&)> field;
    std::string want;
  };
  auto model = [](const Profile& p) { return p.Model; };
  auto shell = [](const Profile& p) { return p.DefaultShell; };
  auto baseURL = [](const Profile& p) { return p.ProviderBaseURL; };
  auto type = [](const Profile& p) { return p.ProviderType; };
  // Precedence differs by field: runtime.model beats model, but the top-level defaultShell beats
  // the one in runtime. Text is trimmed and blank text counts as unset, so a runtime model of "  "
  // gives way to " t ", read as "t". A provider may be an object or plain text that names its
  // type; an object without a type leaves the top-level text "y" in force. When both spellings are
  // present, baseURL goes before baseUrl.
  const Case cases[] = {
      {R"({"runtime":{"model":"r"},"model":"t"})", model, "r"},
      {R"({"runtime":{"model":"  "},"model":" t "})", model, "t"},
      {R"({"runtime":{"fallbackModel":"f"}})", [](const Profile& p) { return p.FallbackModel; }, "f"},
      {R"({"backgroundModel":"b"})", [](const Profile& p) { return p.BackgroundModel; }, "b"},
      {R"({"defaultShell":"zsh","runtime":{"defaultShell":"bash"}})", shell, "zsh"},
      {R"({"runtime":{"defaultShell":"bash"}})", shell, "bash"},
      {R"({"runtime":{"provider":{}},"provider":{"baseUrl":"https://t"}})", baseURL, "https://t"},
      {R"({"runtime":{"provider":{"baseURL":"a","baseUrl":"b"}},"provider":{"baseUrl":"t"}})", baseURL, "a"},
      {R"({"runtime":{"provider":"openai"}})", type, "openai"},
      {R"({"runtime":{"provider":{"type":"x"}},"provider":"y"})", type, "x"},
      {R"({"runtime":{"provider":{"baseURL":"u"}},"provider":"y"})", type, "y"},
      {R"({"provider":{"toolDiscoveryTransport":"  http "}})",
       [](const Profile& p) { return p.ToolDiscoveryTransport; }, "http"},
      {R"({"runtime":{"vision":{"model":"v","provider":"p"}}})",
       [](const Profile& p) { return p.VisionModel + "|" + p.VisionProviderRef; }, "v|p"},
      {R"({"runtime":{"vision":{"providerRef":"ref","provider":"p"}}})",
       [](const Profile& p) { return p.VisionProviderRef; }, "ref"},
      {R"({"memory":{"mode":"m"},"autoMemoryMode":"t"})", [](const Profile& p) { return p.AutoMemoryMode; }, "m"},
      {R"({"model":12})", model, ""},  // a float is not text
  };
  for (const Case& c : cases) EXPECT_EQ(c.field(ProfileOf(c.settings)), c.want) << c.settings;
}

TEST(SettingsProfile, BoolFieldsTakeOnlyBooleans) {
  // "true", 1 and "yes" are not booleans, so the autoMemory and autoCompact keys decide instead.
  // For dreaming both values are valid, and autoDream.enabled wins over memory.dreamEnabled.
  Profile p = ProfileOf(R"({"memory":{"enabled":"true","extractionEnabled":1,"dreamEnabled":false},
                            "autoMemoryEnabled":false,"autoMemoryExtractionEnabled":true,
                            "autoDream":{"enabled":true},"runtime":{"autoCompactEnabled":"yes"},
                            "autoCompactEnabled":false,"sessionMemoryEnabled":true})");
  EXPECT_EQ(p.AutoMemoryEnabled, false);
  EXPECT_EQ(p.AutoMemoryExtractionEnabled, true);
  EXPECT_EQ(p.AutoDreamEnabled, true);
  EXPECT_EQ(p.AutoCompactEnabled, false);
  EXPECT_EQ(p.SessionMemoryEnabled, true);
  // Without autoDream the value under memory is used.
  EXPECT_EQ(ProfileOf(R"({"memory":{"dreamEnabled":false}})").AutoDreamEnabled, false);
  // Unset stays distinct from false, so a caller can still apply its own default.
  EXPECT_EQ(ProfileOf(R"({"autoCompactEnabled":"true"})").AutoCompactEnabled, std::nullopt);
}

TEST(SettingsProfile, PositiveNumbers) {
  struct Case {
    std::string dream;
    double hours;
    int64_t sessions;
  };
  // Hours keep their fraction while sessions are cut to whole numbers, so 2.9 gives 2. An empty
  // memory.dream falls through to autoDream, but its minHours of 1 beats 12.5. Negative, zero,
  // text and boolean values all give 0, the same as unset.
  const Case cases[] = {
      {R"({"memory":{"dream":{}},"autoDream":{"minHours":12.5,"minSessions":2.9}})", 12.5, 2},
      {R"({"memory":{"dream":{"minHours":1}},"autoDream":{"minHours":12.5}})", 1, 0},
      {R"({"autoDream":{"minHours":-1,"minSessions":-1}})", 0, 0},
      {R"({"autoDream":{"minHours":"3","minSessions":"3"}})", 0, 0},
      {R"({"autoDream":{"minHours":true,"minSessions":0}})", 0, 0},
  };
  for (const Case& c : cases) {
    Profile p = ProfileOf(c.dream);
    EXPECT_EQ(p.AutoDreamMinHours, c.hours) << c.dream;
    EXPECT_EQ(p.AutoDreamMinSessions, c.sessions) << c.dream;
  }
  // Objects placed by code may hold native integers and exact numbers.
  Snapshot s;
  // An int64, an exact number held as text and an Int32 are all accepted. The exact "250.7" is cut
  // to 250.
  s.Values = Object{{"memory", Object{{"summary", Object{{"minimumMessageTokensToInit", Value(int64_t{500})},
                                                         {"minimumTokensBetweenUpdate", Value::Number("250.7")},
                                                         {"toolCallsBetweenUpdates", Value::Int32(3)}}}}}};
  Profile p = s.Profile();
  EXPECT_EQ(p.SessionMemoryMinimumMessageTokensToInit, 500);
  EXPECT_EQ(p.SessionMemoryMinimumTokensBetweenUpdate, 250);
  EXPECT_EQ(p.SessionMemoryToolCallsBetweenUpdates, 3);
  // A Uint8 is not among the accepted kinds, and "x" does not parse as a number, so both fields
  // give 0.
  s.Values = Object{{"memory", Object{{"summary", Object{{"toolCallsBetweenUpdates", Value::Uint8(3)},
                                                         {"minimumTokensBetweenUpdate", Value::Number("x")}}}}}};
  EXPECT_EQ(s.Profile().SessionMemoryToolCallsBetweenUpdates, 0);
  EXPECT_EQ(s.Profile().SessionMemoryMinimumTokensBetweenUpdate, 0);
}

TEST(SettingsProfile, EnvMergesTextEntries) {
  // The two env blocks merge name by name, with runtime winning: B becomes "3" and A stays. The
  // numbers N and C are skipped, and D keeps its blanks, unlike the trimmed text fields.
  Profile p = ProfileOf(R"({"env":{"A":"1","B":"2","N":5},"runtime":{"env":{"B":"3","C":4,"D":" d "}}})");
  EXPECT_EQ(p.Env, (jsonvalue::StringMap{{"A", "1"}, {"B", "3"}, {"D", " d "}}));
  EXPECT_TRUE(ProfileOf(R"({"env":{"N":1},"runtime":{"env":"x"}})").Env.empty());
}

TEST(SettingsProfile, MemoryDirectoryNeverFromSharedProjectSettings) {
  auto loaded = [](std::string name, std::string_view values) {
    // Only the local layer gets a path, as its directory is judged against the project that holds
    // the file, here /w.
    std::string path = name == "localSettings" ? "/w/.quarn/settings.local.json" : "";
    return LoadedSource{std::move(name), std::move(path), "", ParseProfile(values)};
  };
  struct Case {
    std::vector<LoadedSource> sources;
    std::string want;
  };
  // In the third case " /w/l " is trimmed, lies inside /w and so beats the user's /u; it also goes
  // before the local file's own autoMemoryDirectory. /w/../l resolves to /l, which is outside, and
  // with no user value the result is empty. The user's /l/ does vouch for /l, and an empty local
  // directory leaves /u in place.
  const Case cases[] = {
      {{loaded("projectSettings", R"({"memory":{"directory":"/p"}})")}, ""},
      {{loaded("project", R"({"autoMemoryDirectory":"/p"})")}, ""},
      {{loaded("userSettings", R"({"autoMemoryDirectory":"/u"})"),
        loaded("projectSettings", R"({"autoMemoryDirectory":"/p"})"),
        loaded("localSettings", R"({"memory":{"directory":" /w/l "},"autoMemoryDirectory":"/x"})")},
       "/w/l"},
      // A local root outside the project counts only when a layer the
      // repository cannot write names it too.
      {{loaded("userSettings", R"({"autoMemoryDirectory":"/u"})"),
        loaded("localSettings", R"({"memory":{"directory":"/l"}})")},
       "/u"},
      {{loaded("localSettings", R"({"memory":{"directory":"/w/../l"}})")}, ""},
      {{loaded("userSettings", R"({"autoMemoryDirectory":"/l/"})"),
        loaded("localSettings", R"({"memory":{"directory":"/l"}})")},
       "/l"},
      {{loaded("userSettings", R"({"autoMemoryDirectory":"/u"})"),
        loaded("localSettings", R"({"memory":{"directory":""}})")},
       "/u"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.Sources = c.sources;
    // The merged values would say otherwise; only the per-source values count.
    s.Values = ParseProfile(R"({"autoMemoryDirectory":"/merged"})");
    EXPECT_EQ(s.Profile().AutoMemoryDirectory, c.want);
  }
  // With no sources to inspect, the merged values do count, and memory.directory goes before
  // autoMemoryDirectory.
  EXPECT_EQ(ProfileOf(R"({"memory":{"directory":"/m"},"autoMemoryDirectory":"/t"})").AutoMemoryDirectory, "/m");
}

}  // namespace
}  // namespace quarn::settings
