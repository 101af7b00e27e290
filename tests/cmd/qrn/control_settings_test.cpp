// The "get_settings" reply built from the stored options and flag settings.

#include "cmd/qrn/control_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace quarn::qrn {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// Checks how a settings snapshot is built from stored options, a settings option that is either
// inline JSON or a file path, and the flag settings sent later. Flag settings are laid over the
// settings option, and the stored options are laid over that result to give "effective"; "sources"
// shows the merged settings before the stored options, and "applied" the model and effort in use.
// Snapshots are compared as JSON text. The later tests cover isolation from the inputs, files that
// must not be read, and the fallback to last good values for broken files.
Object obj(std::string_view text) {
  auto v = jsonvalue::DecodeFirst(text);
  EXPECT_TRUE(v.has_value() && v->IsObject()) << text;
  return v ? v->AsObject() : Object();
}

std::string json(const Object& o) { return jsonvalue::Stringify(Value(o)); }

client::Options withModel(std::string model) {
  client::Options o;
  o.Model = std::move(model);
  return o;
}

TEST(SettingsSnapshotTest, OptionKeysAndApplied) {
  struct Case {
    std::string name;
    client::Options options;
    std::string want;
  };
  client::Options all = withModel("m1");
  all.Runtime.PermissionMode = "plan";
  all.Runtime.MaxThinkingTokens = 4096;
  all.Runtime.Effort = " high ";
  all.Tools.Allow = std::vector<std::string>{"Read", "Bash(ls:*)"};
  all.Tools.Deny = std::vector<std::string>{"Write"};
  // These lists are set but empty, unlike lists never set, and the token count is negative; none
  // of the three may produce a key.
  client::Options emptyLists = withModel("");
  emptyLists.Tools.Allow = std::vector<std::string>{};
  emptyLists.Tools.Deny = std::vector<std::string>{};
  emptyLists.Runtime.MaxThinkingTokens = -1;
  // Effort " high " is trimmed and appears only under "applied", never under "effective". An empty
  // model is still shown as "" in "applied" but gets no key in "effective". One raw string uses
  // the delimiter j because the text Bash(ls:*)" contains the sequence that would end a plain one.
  const Case cases[] = {
      {"model only", withModel("m1"),
       R"({"applied":{"effort":null,"model":"m1"},"effective":{"model":"m1"},"sources":[]})"},
      {"nothing", client::Options{}, R"({"applied":{"effort":null,"model":""},"effective":{},"sources":[]})"},
      {"every option key", all,
       R"j({"applied":{"effort":"high","model":"m1"},"effective":{"allowedTools":["Read","Bash(ls:*)"],)j"
       R"("disallowedTools":["Write"],"maxThinkingTokens":4096,"model":"m1","permissionMode":"plan"},"sources":[]})"},
      {"empty lists and no tokens", emptyLists,
       R"({"applied":{"effort":null,"model":""},"effective":{},"sources":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(settingsSnapshot(c.options, Object())), c.want) << c.name;
  }
}

TEST(SettingsSnapshotTest, OnlyKnownEffortLevelsAreApplied) {
  struct Case {
    std::string effort;
    std::string want;
  };
  // Blanks and line breaks around a level are removed, so " max\n" gives "max", but case counts:
  // "High" is reported as null, like any unknown level.
  const Case cases[] = {
      {"low", R"("low")"},    {"medium", R"("medium")"}, {" max\n", R"("max")"}, {"high", R"("high")"},
      {"High", "null"},       {"xhigh", "null"},         {"", "null"},           {"3", "null"},
  };
  for (const Case& c : cases) {
    client::Options o;
    o.Runtime.Effort = c.effort;
    EXPECT_EQ(jsonvalue::Stringify(settingsSnapshot(o, Object()).Get("applied").Get("effort")), c.want) << c.effort;
  }
}

TEST(SettingsSnapshotTest, CommandLineSettingsAndFlagSettingsMerge) {
  TempDir dir;
  // Points the home directory at the temporary one, so that "~/s.json" names the same file as the
  // full path.
  ScopedEnv home("HOME", dir.str());
  dir.WriteFile("s.json", R"({"model":"file-model","permissions":{"allow":["Read"]},"n":1.50})");
  dir.WriteFile("bad.json", R"({"model":)");
  dir.WriteFile("list.json", "[1]");
  dir.MakeDir("adir");
  struct Case {
    std::string name;
    std::string settings;
    std::string flagSettings;  // "" for none
    std::string wantEffective;
    std::string wantSources;
  };
  // Sources keep the file's own model even though the stored one wins in "effective"; keys come
  // out sorted and 1.50 keeps its spelling.
  const std::string fileSources =
      R"([{"settings":{"model":"file-model","n":1.50,"permissions":{"allow":["Read"]}},"source":"flagSettings"}])";
  // Input that is missing, malformed or not an object is left out without an error, so only the
  // stored model remains and "sources" is empty. Merging works on top-level keys: flag permissions
  // {"deny":["Bash"]} replace {"allow":["Read"]} entirely, while "keep" survives because the flags
  // do not name it. Two empty objects list no source.
  const Case cases[] = {
      {"file: stored model wins in effective, the file's own shows in sources", dir.Join("s.json").string(), "",
       R"({"model":"stored","n":1.50,"permissions":{"allow":["Read"]}})", fileSources},
      {"file under the home directory", "  ~/s.json ", "",
       R"({"model":"stored","n":1.50,"permissions":{"allow":["Read"]}})", fileSources},
      {"inline with blanks around it", R"(  {"theme":"dark"}  )", "", R"({"model":"stored","theme":"dark"})",
       R"([{"settings":{"theme":"dark"},"source":"flagSettings"}])"},
      {"missing file", dir.Join("none.json").string(), "", R"({"model":"stored"})", "[]"},
      {"malformed file", dir.Join("bad.json").string(), "", R"({"model":"stored"})", "[]"},
      {"file holding a list", dir.Join("list.json").string(), "", R"({"model":"stored"})", "[]"},
      {"a directory", dir.Join("adir").string(), "", R"({"model":"stored"})", "[]"},
      {"malformed inline", R"({"a":)", "", R"({"model":"stored"})", "[]"},
      {"inline null", "null", "", R"({"model":"stored"})", "[]"},
      {"inline list", "[1]", "", R"({"model":"stored"})", "[]"},
      {"flag settings replace top-level keys whole", R"({"permissions":{"allow":["Read"]},"keep":1})",
       R"({"permissions":{"deny":["Bash"]},"extra":true})",
       R"({"extra":true,"keep":1,"model":"stored","permissions":{"deny":["Bash"]}})",
       R"([{"settings":{"extra":true,"keep":1,"permissions":{"deny":["Bash"]}},"source":"flagSettings"}])"},
      {"flag settings alone", "", R"({"model":"flag-model"})", R"({"model":"stored"})",
       R"([{"settings":{"model":"flag-model"},"source":"flagSettings"}])"},
      {"empty objects on both sides", "{}", "{}", R"({"model":"stored"})", "[]"},
  };
  for (const Case& c : cases) {
    client::Options o = withModel("stored");
    o.Settings = c.settings;
    // An empty text stands for a null Object, which is not the same input as the "{}" of the last
    // case.
    const Object flags = c.flagSettings.empty() ? Object() : obj(c.flagSettings);
    const Object snapshot = settingsSnapshot(o, flags);
    EXPECT_EQ(jsonvalue::Stringify(snapshot.Get("effective")), c.wantEffective) << c.name;
    EXPECT_EQ(jsonvalue::Stringify(snapshot.Get("sources")), c.wantSources) << c.name;
    // The applied part comes from the stored options alone, so it is the same for every case, even
    // when a file or flag names another model.
    EXPECT_EQ(jsonvalue::Stringify(snapshot.Get("applied")), R"({"effort":null,"model":"stored"})") << c.name;
  }
}

TEST(SettingsSnapshotTest, TheSnapshotSharesNothingWithItsInputs) {
  Object flags = obj(R"({"permissions":{"allow":["Read"]}})");
  client::Options o;
  o.Settings = R"({"hooks":{"a":1}})";
  Object snapshot = settingsSnapshot(o, flags);
  // Writes deep inside the result, in both parts. If nested objects were shared rather than
  // copied, the change would show in the flags or in the next snapshot.
  snapshot.FindMutable("effective")->FindMutable("permissions")->Set("allow", Value("changed"));
  snapshot.FindMutable("sources")->MutableAt(0)->FindMutable("settings")->Set("hooks", Value(0));
  EXPECT_EQ(json(flags), R"({"permissions":{"allow":["Read"]}})");
  // A fresh snapshot from the same inputs must carry the original values in both "effective" and
  // "sources".
  EXPECT_EQ(json(settingsSnapshot(o, flags)),
            R"({"applied":{"effort":null,"model":""},"effective":{"hooks":{"a":1},"permissions":{"allow":["Read"]}},)"
            R"("sources":[{"settings":{"hooks":{"a":1},"permissions":{"allow":["Read"]}},"source":"flagSettings"}]})");
}

// A settings file replaced by something that is not a bounded regular file
// is left out at once instead of blocking the control worker or filling the
// memory on every request.
TEST(SettingsSnapshotTest, OnlyABoundedRegularSettingsFileIsRead) {
  TempDir dir;
  const std::string path = dir.WriteFile("settings.json", R"({"model":"from-file"})").string();
  client::Options o = withModel("m");
  o.Settings = path;
  // Reads the file once while it is still an ordinary one; without this, a path that never worked
  // would pass all the cases below.
  const std::string fromFile = json(settingsSnapshot(o, Object()));
  EXPECT_NE(fromFile.find("from-file"), std::string::npos) << fromFile;

  // What remains when the file is left out: the stored model only, and no source.
  const std::string none = R"({"applied":{"effort":null,"model":"m"},"effective":{"model":"m"},"sources":[]})";
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  // Each replacement breaks a plain read differently: opening a pipe with no writer blocks,
  // /dev/zero never ends, and the sparse file is regular but far too large. A check of the file
  // type alone would therefore miss the last one.
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
      {"2 GiB sparse file", [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // Sets the length to 2 << 30, that is 2147483648 bytes, without writing data, so the test
         // takes almost no disk space.
         ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry must go first, since mkfifo and symlink fail when the path exists. Unlinking a
    // link removes the link and not its target.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    c.replace();
    EXPECT_EQ(json(settingsSnapshot(o, Object())), none);
  }
}

TEST(SettingsSnapshotTest, Helpers) {
  EXPECT_TRUE(decodeSettingsObject("null").IsNull());
  EXPECT_TRUE(decodeSettingsObject("").IsNull());
  // Only the first JSON value is decoded; text after it is ignored and not treated as an error.
  EXPECT_EQ(json(decodeSettingsObject(R"({"a":1} rest)")), R"({"a":1})");
  EXPECT_TRUE(settingsObjectFromOption("   ").IsNull());
  // A null object merged with an empty one gives null, not {}, which fits the empty "sources" list
  // seen when both sides are empty.
  EXPECT_TRUE(mergeSettings(Object(), Object::New()).IsNull());
  EXPECT_EQ(json(mergeSettings(Object(), obj(R"({"a":1})"))), R"({"a":1})");
  // The value of "a" is replaced as a whole, so x is lost; "b" stays because the second object
  // does not mention it.
  EXPECT_EQ(json(mergeSettings(obj(R"({"a":{"x":1},"b":2})"), obj(R"({"a":{"y":2}})"))), R"({"a":{"y":2},"b":2})");
}

// A broken file is listed by what it gave last, in its place among the
// others; a file that is only gone, or was never read well, is not.
TEST(SettingsSnapshotTest, BrokenFilesByTheirLastGoodValues) {
  client::SettingsSources sources;
  sources.Files = {{"userSettings", obj(R"({"a":1})")}, {"localSettings", obj(R"({"c":3})")}};
  sources.Broken = {"projectSettings", "flagSettings"};
  // localSettings was read well this time, so its remembered c of 0 must lose to the current 3.
  // The other two are broken and can only come from this list.
  const std::vector<std::pair<std::string, Object>> lastGood = {{"projectSettings", obj(R"({"b":2})")},
                                                                {"localSettings", obj(R"({"c":0})")},
                                                                {"flagSettings", obj(R"({"d":4})")}};
  // Filled by the call: the last good flagSettings are handed back here and not placed in the
  // returned list.
  std::optional<Object> flagFile;
  const auto files = settingsFilesInForce(sources, lastGood, flagFile);
  // Two files read well plus one recovered; projectSettings goes between the user and local files
  // and is not appended at the end.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first + json(files[0].second), R"(userSettings{"a":1})");
  EXPECT_EQ(files[1].first + json(files[1].second), R"(projectSettings{"b":2})");
  EXPECT_EQ(files[2].first + json(files[2].second), R"(localSettings{"c":3})");
  ASSERT_TRUE(flagFile.has_value());
  EXPECT_EQ(json(*flagFile), R"({"d":4})");

  sources.Broken.clear();
  // Cleared so that the check below shows what the second call does, not a value left by the
  // first.
  flagFile.reset();
  // With nothing marked broken the remembered values are not used, so projectSettings disappears
  // from the list.
  EXPECT_EQ(settingsFilesInForce(sources, lastGood, flagFile).size(), 2u);
  EXPECT_FALSE(flagFile.has_value());
}

}  // namespace
}  // namespace quarn::qrn
