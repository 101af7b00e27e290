/*
 * Checks how settings layers are found, filtered, read and merged into one Snapshot. Most tests
 * build temporary directories, fill a LoadOptions and call Load, then compare the names of the
 * loaded sources and the merged values; a few call the helpers for modes, flags, source names and
 * explicit source lists directly. Sources are listed from the weakest to the strongest, and a
 * later one overrides an earlier one. A source that cannot be used drops out without stopping the
 * others, and the tests for broken text also expect an entry in Errors.
 */
#include "config/settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fifo.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::settings {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::PipeFeeder;
using testing::TempDir;

// Reads numbers as float64, the kind NumbersAreFloat64 expects from loaded files, so objects built
// here hold the same kind of number.
Object Parse(std::string_view text) { return quarn::testing::Obj(text, jsonvalue::NumbersAsFloat64); }

// Lets nested values be compared as JSON text, which also makes the order of array elements count.
std::string Text(const Value& v) { return jsonvalue::Stringify(v); }

// Keeps the order of the snapshot, so comparing the result checks precedence as well as presence.
std::vector<std::string> Names(const Snapshot& s) {
  std::vector<std::string> out;
  for (const LoadedSource& src : s.Sources) out.push_back(src.Name);
  return out;
}

// Builds an object with three probes for the merge: a scalar that each layer overrides, a
// one-element array that shows whether arrays are joined, and a key no other layer has. For "user"
// it is {"winner":"user","layers":["user"],"only_user":true}. The name goes in unescaped, so it
// must not need JSON escaping.
std::string Layer(std::string_view name) {
  return "{\"winner\":\"" + std::string(name) + "\",\"layers\":[\"" + std::string(name) +
         "\"],\"only_" + std::string(name) + "\":true}";
}

// A configuration directory and a project with every file layer present.
struct Fixture {
  TempDir cfg;
  TempDir project;
  // The flag file lies outside .quarn, so it is loaded only when FlagSettings names it.
  Fixture() {
    cfg.WriteFile("settings.json", Layer("user"));
    project.WriteFile(".quarn/settings.json", Layer("project"));
    project.WriteFile(".quarn/settings.local.json", Layer("local"));
    project.WriteFile("conf/flag.json", Layer("flag"));
  }
  // Returns fresh options on each call, so a test can blank out one layer without affecting the
  // next call. The flag path is relative and is resolved against ProjectRoot; the inline and
  // policy layers exist only as objects, with no file behind them.
  LoadOptions Options() const {
    LoadOptions o;
    o.ConfigDir = cfg.str();
    o.ProjectRoot = project.str();
    o.FlagSettings = "conf/flag.json";
    o.FlagSettingsInline = Parse(Layer("inline"));
    o.PolicySettings = Parse(Layer("policy"));
    return o;
  }
};

TEST(SettingsLoad, LayerOrderOnFixtureTree) {
  Fixture f;
  Snapshot s = Load(f.Options());
  EXPECT_EQ(Names(s), (std::vector<std::string>{"userSettings", "projectSettings", "localSettings",
                                                "flagSettings", "flagSettingsInline",
                                                "policySettings"}));
  // A scalar is replaced by the strongest layer that sets it, here the policy.
  EXPECT_EQ(s.Values.Get("winner").AsString(), "policy");
  // Arrays are joined in layer order instead of being replaced.
  EXPECT_EQ(Text(s.Values.Get("layers")),
            R"(["user","project","local","flag","inline","policy"])");
  // Keys set by a single layer survive the merge.
  for (std::string_view layer : {"user", "project", "local", "flag", "inline", "policy"}) {
    EXPECT_TRUE(s.Values.Get("only_" + std::string(layer)).AsBool()) << layer;
  }
  // Paths and roots: files keep their path, the flag file's directory is the
  // root of the flag and inline sources.
  EXPECT_EQ(s.Sources[0].Path, f.cfg.str() + "/settings.json");
  EXPECT_EQ(s.Sources[0].Root, f.cfg.str());
  EXPECT_EQ(s.Sources[3].Path, f.project.str() + "/conf/flag.json");
  EXPECT_EQ(s.Sources[3].Root, f.project.str() + "/conf");
  // Inline settings have no file and so no path, but they still get a root.
  EXPECT_EQ(s.Sources[4].Path, "");
  EXPECT_EQ(s.Sources[4].Root, f.project.str() + "/conf");
  // The policy is given as an object without a directory, so its root stays empty.
  EXPECT_EQ(s.Sources[5].Root, "");

  // Each layer beats every one below it.
  const std::vector<std::string> order = {"user", "project", "local", "flag", "inline", "policy"};
  // Removes layers from the top down until order[top] is the strongest one left. With top = 3 the
  // policy and inline layers go and "flag" wins; with top = 2 the flag file goes too and "local"
  // wins.
  for (size_t top = 0; top < order.size(); ++top) {
    LoadOptions o = f.Options();
    // A default-constructed Object counts as no layer.
    if (top < 5) o.PolicySettings = Object();
    if (top < 4) o.FlagSettingsInline = Object();
    if (top < 3) o.FlagSettings = "";
    // Clearing the root removes the project and local layers together, which leaves only the
    // user's.
    if (top < 1) o.ProjectRoot = "";
    // Project and local share one root, so dropping local alone takes the source filter.
    if (top == 1) o.AllowedSettingSources = {"user", "project"};
    EXPECT_EQ(Load(o).Values.Get("winner").AsString(), order[top]);
  }
}

TEST(SettingsLoad, AllowedSources) {
  Fixture f;
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> names;
  };
  // An empty list means no filter. The filter touches only the user, project and local sources;
  // flag, inline and policy load whatever it says. Names are trimmed and may be short or full, as
  // " project " and "localSettings" show, but case counts: "User" matches nothing and so shuts out
  // all three file layers.
  const Case cases[] = {
      {{}, {"userSettings", "projectSettings", "localSettings", "flagSettings", "flagSettingsInline",
            "policySettings"}},
      {{"user"}, {"userSettings", "flagSettings", "flagSettingsInline", "policySettings"}},
      {{"User"}, {"flagSettings", "flagSettingsInline", "policySettings"}},
      {{" project ", "localSettings"},
       {"projectSettings", "localSettings", "flagSettings", "flagSettingsInline", "policySettings"}},
  };
  for (const Case& c : cases) {
    LoadOptions o = f.Options();
    o.AllowedSettingSources = c.allowed;
    EXPECT_EQ(Names(Load(o)), c.names) << ::testing::PrintToString(c.allowed);
  }
  // Without a project root there are no project or local sources at all.
  LoadOptions o = f.Options();
  // A root of blanks counts as no root. The flag path is cleared too, because it is relative to
  // that root.
  o.ProjectRoot = "  ";
  o.FlagSettings = "";
  EXPECT_EQ(Names(Load(o)),
            (std::vector<std::string>{"userSettings", "flagSettingsInline", "policySettings"}));
}

TEST(SettingsLoad, BrokenFilesAreSkippedAndOthersStillLoad) {
  // "{}" is valid JSON but sets nothing, and it is left out of the sources just like a broken
  // file. Text after the first object rejects the whole file instead of keeping the part that
  // parsed, and 1e999 is rejected because it does not fit a float64.
  const char* broken[] = {"{not json", "[1,2]", "{}", "", "   ", "null", R"({"a":1} trailing)",
                          R"({"a":1}{"b":2})", R"({"big":1e999})", "\"text\""};
  for (const char* text : broken) {
    Fixture f;
    f.cfg.WriteFile("settings.json", text);
    LoadOptions o = f.Options();
    // Without the policy the inline layer is the strongest, so "inline" as winner shows that the
    // remaining layers still merged.
    o.PolicySettings = Object();
    Snapshot s = Load(o);
    EXPECT_EQ(Names(s), (std::vector<std::string>{"projectSettings", "localSettings",
                                                  "flagSettings", "flagSettingsInline"}))
        << text;
    EXPECT_EQ(s.Values.Get("winner").AsString(), "inline");
  }
  // A directory where a file should be, and nothing at all.
  TempDir cfg;
  // No project root is set below, so this directory is the only candidate for a source.
  cfg.MakeDir("settings.json");
  LoadOptions o;
  o.ConfigDir = cfg.str();
  Snapshot s = Load(o);
  EXPECT_TRUE(s.Sources.empty());
  // With no source loaded the merged values are null, not an empty object, and code that uses a
  // snapshot has to allow for that.
  EXPECT_TRUE(s.Values.IsNull());
}

// A mode the settings validation refuses sets none, and says why.
TEST(SettingsLoad, DefaultModeOfASource) {
  // The same wording that ValidateJSONContent reports after its "settings." prefix, so the two
  // must change together.
  constexpr const char* kRefused =
      "permissions.defaultMode: Expected one of default, acceptEdits, plan, dontAsk, bypassPermissions, auto";
  struct Case {
    const char* values;
    const char* mode;
    const char* problem;
  };
  // The mode is trimmed, then matched with its case: "  dontAsk\n" gives dontAsk, but
  // "bypasspermissions" is refused. A blank string counts as not set and gives no problem, while
  // null is a problem because the key is there with the wrong type. A "permissions" that is not an
  // object gives neither a mode nor a problem.
  const Case cases[] = {
      {R"({"permissions":{"defaultMode":"plan"}})", "plan", ""},
      {R"({"permissions":{"defaultMode":"  dontAsk\n"}})", "dontAsk", ""},
      {R"({"permissions":{"defaultMode":"yolo"}})", "", kRefused},
      {R"({"permissions":{"defaultMode":"bypasspermissions"}})", "", kRefused},
      {R"({"permissions":{"defaultMode":"bubble"}})", "", kRefused},
      {R"({"permissions":{"defaultMode":true}})", "", "permissions.defaultMode: Expected string"},
      {R"({"permissions":{"defaultMode":null}})", "", "permissions.defaultMode: Expected string"},
      {R"({"permissions":{"defaultMode":"  "}})", "", ""},
      {R"({"permissions":{"allow":["Read"]}})", "", ""},
      {R"({"permissions":"plan"})", "", ""},
  };
  for (const Case& c : cases) {
    const SourceMode got = DefaultModeOf(LoadedSource{"userSettings", "", "", Parse(c.values)});
    EXPECT_EQ(got.Mode, c.mode) << c.values;
    EXPECT_EQ(got.Problem, c.problem) << c.values;
  }
}

// A file's decoding error names its path, line and column.
TEST(SettingsLoad, ABrokenFileIsNamedWithItsLineAndColumn) {
  TempDir cfg;
  const std::string path = cfg.WriteFile("settings.json", "{\n  \"model\": \"x\"\n  \"fastMode\": true\n}").string();
  LoadOptions o;
  o.ConfigDir = cfg.str();
  Snapshot s = Load(o);
  ASSERT_EQ(s.Errors.size(), 1u);
  EXPECT_EQ(s.Errors[0].Message,
            path + ": line 3, column 3: jsonvalue: invalid character '\"' after object key:value pair");
}

TEST(SettingsLoad, OnlyRegularFilesAreRead) {
  struct Case {
    const char* name;
    // The pipe is handed in from outside so that the feeder outlives this call and still exists
    // while Load runs; the cases without a pipe leave it empty.
    std::function<void(const TempDir& project, std::optional<PipeFeeder>& pipe)> make;
    bool loaded;
  };
  const std::string valid = R"({"fromLocal":true})";
  const Case cases[] = {
      {"a named pipe",
       [&](const TempDir& project, std::optional<PipeFeeder>& pipe) {
         project.MakeDir(".quarn");
         // The feeder is given valid settings, so the skip cannot be put down to bad content.
         pipe.emplace(project.str() + "/.quarn/settings.local.json", valid);
       },
       false},
      {"a link to a device",
       [&](const TempDir& project, std::optional<PipeFeeder>&) {
         project.MakeDir(".quarn");
         // The link itself is harmless to look at; what must decide is the kind of file it leads
         // to.
         ASSERT_EQ(::symlink("/dev/null", (project.str() + "/.quarn/settings.local.json").c_str()), 0);
       },
       false},
      {"a link to a regular file",
       [&](const TempDir& project, std::optional<PipeFeeder>&) {
         project.WriteFile("real.json", valid);
         project.MakeDir(".quarn");
         // A relative link is resolved from its own directory, .quarn, so this one leads to
         // real.json in the project root.
         ASSERT_EQ(::symlink("../real.json", (project.str() + "/.quarn/settings.local.json").c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    TempDir cfg;
    TempDir project;
    // A good file beside the doubtful one shows that skipping one source leaves the other loaded.
    project.WriteFile(".quarn/settings.json", R"({"fromProject":true})");
    // Declared after the directories, so the feeder is destroyed before them.
    std::optional<PipeFeeder> pipe;
    c.make(project, pipe);
    LoadOptions o;
    o.ConfigDir = cfg.str();
    o.ProjectRoot = project.str();
    Snapshot s = Load(o);
    const std::vector<std::string> want =
        c.loaded ? std::vector<std::string>{"projectSettings", "localSettings"}
                 : std::vector<std::string>{"projectSettings"};
    EXPECT_EQ(Names(s), want) << c.name;
    // A skipped file leaves the key missing, and a missing key is expected to read as false.
    EXPECT_EQ(s.Values.Get("fromLocal").AsBool(), c.loaded) << c.name;
  }
}

TEST(SettingsLoad, NumbersAreFloat64) {
  TempDir cfg;
  // Even 12, written without a fraction, becomes a float64. The last number is above the signed
  // 64-bit range and takes the nearest double, the same one the C++ literal below gives.
  cfg.WriteFile("settings.json", R"({"n":12,"f":2.5,"big":12345678901234567890})");
  LoadOptions o;
  o.ConfigDir = cfg.str();
  Snapshot s = Load(o);
  EXPECT_EQ(s.Values.Get("n").kind(), jsonvalue::Kind::kFloat64);
  EXPECT_EQ(s.Values.Get("f").AsDouble(), 2.5);
  EXPECT_EQ(s.Values.Get("big").AsDouble(), 12345678901234567890.0);
}

TEST(SettingsFlag, InlineOrPath) {
  struct Case {
    std::string flag, root;
    bool present;
    std::string name, path, sourceRoot;
    bool problem = false;
  };
  // Only an opening brace makes the text inline, so "[1]" is taken as a file name, and without a
  // root its directory is ".". Paths are joined and normalised, as with "/p/" and "/abs/./s.json",
  // but "~" is kept as written. Blank text gives no source at all.
  const Case cases[] = {
      {"  {\"a\":1}  ", "/p", true, "flagSettingsInline", "", "/p"},
      // Text that opens an object is inline JSON: an empty one sets nothing,
      // a broken one is reported instead of being read as a file name.
      {"{}", "/p", true, "flagSettingsInline", "", "/p"},
      {"{\"a\":", "/p", true, "flagSettingsInline", "", "/p", true},
      {"{\"a\":1} x", "/p", true, "flagSettingsInline", "", "/p", true},
      {"[1]", "", true, "flagSettings", "[1]", "."},
      {"conf/s.json", "/p/", true, "flagSettings", "/p/conf/s.json", "/p/conf"},
      {"/abs/./s.json", "/p", true, "flagSettings", "/abs/s.json", "/abs"},
      {"~/s.json", "", true, "flagSettings", "~/s.json", "~"},
      {"   ", "/p", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<Source> s = FlagSource(c.flag, c.root);
    // Must stop the test on a mismatch, because the checks below read through the optional.
    ASSERT_EQ(s.has_value(), c.present) << c.flag;
    if (!s) continue;
    EXPECT_EQ(s->Name, c.name) << c.flag;
    EXPECT_EQ(s->Path, c.path) << c.flag;
    EXPECT_EQ(s->Root, c.sourceRoot) << c.flag;
    EXPECT_EQ(!s->Problem.empty(), c.problem) << c.flag << ": " << s->Problem;
  }
  // Broken inline JSON loads nothing and says why, even beside a file of
  // that name.
  TempDir project;
  project.WriteFile("{bad json", R"({"fromFile":true})");
  LoadOptions o;
  // This directory is never made, so no user layer can get into the result.
  o.ConfigDir = project.str() + "/nocfg";
  o.ProjectRoot = project.str();
  o.FlagSettings = "{bad json";
  Snapshot loaded = Load(o);
  EXPECT_TRUE(loaded.Sources.empty());
  ASSERT_EQ(loaded.Errors.size(), 1u);
  EXPECT_EQ(loaded.Errors[0].Name, "flagSettingsInline");
  EXPECT_TRUE(loaded.Errors[0].Message.starts_with("invalid inline JSON: ")) << loaded.Errors[0].Message;
  // An empty inline object is neither loaded nor reported, unlike the broken text above.
  o.FlagSettings = "{}";
  loaded = Load(o);
  EXPECT_TRUE(loaded.Sources.empty());
  EXPECT_TRUE(loaded.Errors.empty());
}

TEST(SettingsSources, NormalizeAndEnabled) {
  // Short names are trimmed and mapped to their full form. A name that is not recognised, such as
  // "Local" with its capital, comes back as it is.
  EXPECT_EQ(NormalizeSource(" user "), "userSettings");
  EXPECT_EQ(NormalizeSource("project"), "projectSettings");
  EXPECT_EQ(NormalizeSource("local"), "localSettings");
  EXPECT_EQ(NormalizeSource("Local"), "Local");
  EXPECT_EQ(NormalizeSource(" policySettings"), "policySettings");
  const std::vector<std::string> allowed = {"local"};
  // The allowed list and the name asked for may each be short or full.
  EXPECT_TRUE(SourceEnabled(allowed, "localSettings"));
  EXPECT_TRUE(SourceEnabled(allowed, "local"));
  EXPECT_FALSE(SourceEnabled(allowed, "projectSettings"));
  EXPECT_TRUE(SourceEnabled({}, "anything"));
}

TEST(SettingsSnapshot, InlineWinsOverPathAndSnapshotOwnsItsObjects) {
  TempDir dir;
  dir.WriteFile("s.json", R"({"from":"file"})");
  // Kept in a variable so that the test can change the object after loading.
  Object inlineObj = Parse(R"({"from":"inline","list":[1]})");
  // The first source has both a file and an inline object. The second has an empty inline object,
  // which does not count, so its file is read; its name and path carry blanks to be trimmed. The
  // third has no file and drops out.
  std::vector<Source> sources = {
      {"custom", dir.str() + "/s.json", "", inlineObj},
      {" other ", " " + dir.str() + "/s.json ", "", Object::New()},
      {"missing", dir.str() + "/none.json", "", Object()},
  };
  Snapshot s = LoadSnapshot(sources);
  ASSERT_EQ(s.Sources.size(), 2u);
  EXPECT_EQ(s.Sources[0].Root, dir.str());  // from the path, even when inline wins
  EXPECT_EQ(s.Sources[1].Name, "other");
  EXPECT_EQ(s.Sources[1].Path, dir.str() + "/s.json");
  EXPECT_EQ(s.Sources[1].Root, dir.str());
  // The first source holds "inline", but the second comes later and its "file" overrides it.
  EXPECT_EQ(s.Values.Get("from").AsString(), "file");
  // Changes the caller's list after the load. Both the source's values and the merged ones must
  // still show [1], so neither may share this array with the caller.
  inlineObj.FindOrAdd("list")->Append(2);
  EXPECT_EQ(Text(s.Sources[0].Values), R"({"from":"inline","list":[1]})");
  EXPECT_EQ(Text(s.Values.Get("list")), "[1]");
}

}  // namespace
}  // namespace quarn::settings
