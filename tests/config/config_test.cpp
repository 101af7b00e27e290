#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <string>

#include "support/json.h"
#include "support/open_counter.h"
#include "support/temp_dir.h"

namespace quarn::config {
namespace {

using jsonvalue::Object;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;

Object Parse(std::string_view text) { return quarn::testing::Obj(text, jsonvalue::NumbersAsFloat64); }

TEST(ConfigDir, ResolveOrder) {
  ScopedHome home;
  const std::string homeDir = home.path().string();
  EXPECT_EQ(Resolve(""), homeDir + "/.quarn");
  EXPECT_EQ(Resolve("  /x/y/  "), "/x/y/");  // trimmed, not cleaned
  EXPECT_EQ(Resolve("~/cfg"), "~/cfg");      // not expanded
  EXPECT_EQ(Resolve("cafe\xCC\x81"), "caf\xC3\xA9");  // NFC
  {
    ScopedEnv dir("QUARN_CONFIG_DIR", "  /etc/cfg/ ");
    EXPECT_EQ(Resolve(""), "/etc/cfg/");
    EXPECT_EQ(Resolve("/explicit"), "/explicit");
  }
  {
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(Resolve(""), ".quarn");
  }
  {
    ScopedEnv blankHome("HOME", "   ");
    EXPECT_EQ(Resolve(""), ".quarn");
  }
  {
    ScopedEnv dirtyHome("HOME", "/h//user/./");
    EXPECT_EQ(Resolve(""), "/h/user/.quarn");
  }
}

TEST(ConfigDir, ResolveFromMapTakesEverythingFromTheProcess) {
  ScopedHome home;
  const std::string homeDir = home.path().string();
  // A session map (which project settings can fill) can move the directory
  // neither through QUARN_CONFIG_DIR nor through HOME.
  EXPECT_EQ(ResolveFromMap({{"QUARN_CONFIG_DIR", "/evil"}}, ""), homeDir + "/.quarn");
  EXPECT_EQ(ResolveFromMap({{"HOME", " /m "}}, ""), homeDir + "/.quarn");
  EXPECT_EQ(ResolveFromMap({{"HOME", "  "}}, ""), homeDir + "/.quarn");
  EXPECT_EQ(ResolveFromMap({{"HOME", "/m"}}, "/explicit"), "/explicit");
  ScopedEnv dir("QUARN_CONFIG_DIR", "/proc-cfg");
  EXPECT_EQ(ResolveFromMap({{"HOME", "/m"}, {"QUARN_CONFIG_DIR", "/evil"}}, ""), "/proc-cfg");
}

TEST(ConfigDir, ExpandHome) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"~", "/home/u"},        {"~/a/b", "/home/u/a/b"}, {"~\\a/b", "/home/u/a/b"},
      {"~/", "/home/u"},       {"~bob/x", "~bob/x"},     {"/a/~/b", "/a/~/b"},
      {" ~/a", " ~/a"},        {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandHome(c.in), c.out) << c.in;
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(ExpandHome("~/a"), "~/a");
}

TEST(ConfigDir, DerivedDirectories) {
  ScopedHome home;
  EXPECT_EQ(UserSkillsDir("/x/y"), "/x/.agents/skills");
  EXPECT_EQ(UserSkillsDir("/x/y/"), "/x/.agents/skills");  // the parent, not the directory itself
  EXPECT_EQ(UserSkillsDir("rel"), ".agents/skills");
  EXPECT_EQ(UserSkillsDir(""), home.path().string() + "/.agents/skills");
  EXPECT_EQ(UserAgentsDir("/c/"), "/c/agents");
  EXPECT_EQ(UserCommandsDir("/c"), "/c/commands");
  EXPECT_EQ(BuiltinSkillsDir("/c"), "/c/skills");
  EXPECT_EQ(ProjectSkillsDir("/p"), "/p/.agents/skills");
  EXPECT_EQ(ProjectSkillsDir(""), ".agents/skills");
}

TEST(ManagedSettings, RootComesFromProcessEnvironmentOnly) {
  {
    ScopedEnv unset("QUARN_MANAGED_SETTINGS_PATH", std::nullopt);
    EXPECT_EQ(ManagedSettingsRoot(), "/etc/quarn-agent-sdk");
    // A session map entry, say from a cloned project's settings "env", is ignored.
    EXPECT_EQ(ManagedSettingsRoot({{"QUARN_MANAGED_SETTINGS_PATH", "/tmp/evil"}}),
              "/etc/quarn-agent-sdk");
  }
  ScopedEnv root("QUARN_MANAGED_SETTINGS_PATH", " /opt/policy/ ");
  EXPECT_EQ(ManagedSettingsRoot(), "/opt/policy");
  EXPECT_EQ(ManagedSettingsRoot({{"QUARN_MANAGED_SETTINGS_PATH", "  "}}), "/opt/policy");
  ScopedEnv blank("QUARN_MANAGED_SETTINGS_PATH", "   ");
  EXPECT_EQ(ManagedSettingsRoot(), "/etc/quarn-agent-sdk");
}

TEST(ManagedSettings, DropInsMergedInByteOrder) {
  TempDir root;
  root.WriteFile("managed-settings.json", R"({"list":["x",1],"scalar":"base","obj":{"a":1}})");
  root.WriteFile("managed-settings.d/20-b.json", R"({"scalar":"20","list":[1.0,"y"],"obj":{"b":2}})");
  root.WriteFile("managed-settings.d/10-a.json", R"({"scalar":"10","order":["10"]})");
  root.WriteFile("managed-settings.d/B.json", R"({"order":["B"]})");
  root.WriteFile("managed-settings.d/a.json", R"({"order":["a"]})");
  // Skipped: dot files, other and upper-case extensions, directories, broken
  // or non-object documents, trailing data.
  root.WriteFile("managed-settings.d/.hidden.json", R"({"skipped":1})");
  root.WriteFile("managed-settings.d/c.JSON", R"({"skipped":2})");
  root.WriteFile("managed-settings.d/c.txt", R"({"skipped":3})");
  root.WriteFile("managed-settings.d/dir.json/x.json", R"({"skipped":4})");
  root.WriteFile("managed-settings.d/e-broken.json", R"({"skipped":)");
  root.WriteFile("managed-settings.d/f-array.json", R"([{"skipped":5}])");
  root.WriteFile("managed-settings.d/g-trailing.json", R"({"skipped":6} {"more":1})");
  root.WriteFile("managed-settings.d/h-null.json", "null");
  root.WriteFile("managed-settings.d/i-huge.json", R"({"skipped":1e400})");

  EXPECT_EQ(ManagedSettingsDropIns(root.Join("managed-settings.d").string()),
            (std::vector<std::string>{
                root.Join("managed-settings.d/10-a.json").string(),
                root.Join("managed-settings.d/20-b.json").string(),
                root.Join("managed-settings.d/B.json").string(),
                root.Join("managed-settings.d/a.json").string(),
                root.Join("managed-settings.d/e-broken.json").string(),
                root.Join("managed-settings.d/f-array.json").string(),
                root.Join("managed-settings.d/g-trailing.json").string(),
                root.Join("managed-settings.d/h-null.json").string(),
                root.Join("managed-settings.d/i-huge.json").string(),
            }));

  Object got = ReadManagedSettingsFrom(root.str());
  EXPECT_EQ(got, Parse(R"({"list":["x",1,"y"],"scalar":"20","obj":{"a":1,"b":2},
                           "order":["10","B","a"]})"));

  ScopedEnv env("QUARN_MANAGED_SETTINGS_PATH", root.str() + "/");
  EXPECT_EQ(ReadManagedSettings(), got);
}

TEST(ManagedSettings, AbsentUnlessSomethingContributes) {
  TempDir root;
  EXPECT_TRUE(ReadManagedSettingsFrom(root.str()).IsNull());
  EXPECT_TRUE(ReadManagedSettingsFrom("").IsNull());
  root.WriteFile("managed-settings.json", "{}");
  root.WriteFile("managed-settings.d/a.json", "  \n");
  EXPECT_TRUE(ReadManagedSettingsFrom(root.str()).IsNull());
  root.WriteFile("managed-settings.d/b.json", R"({"k":true})");
  EXPECT_EQ(ReadManagedSettingsFrom(root.str()), Parse(R"({"k":true})"));
  // A drop-in directory that is a file is simply no drop-ins.
  TempDir other;
  other.WriteFile("managed-settings.d", "not a directory");
  other.WriteFile("managed-settings.json", R"({"k":1})");
  EXPECT_EQ(ReadManagedSettingsFrom(other.str()), Parse(R"({"k":1})"));
}

TEST(MergeSettings, DeepMergeRules) {
  struct Case {
    std::string dst, src, want;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":{"d":1}}})", R"({"a":{"c":{"e":2}}})", R"({"a":{"b":1,"c":{"d":1,"e":2}}})"},
      {R"({"l":["a",1,{"o":1}]})", R"({"l":["a",1.0,{"o":1},true]})", R"({"l":["a",1,{"o":1},{"o":1},true]})"},
      {R"({"a":{"b":1}})", R"({"a":"text"})", R"({"a":"text"})"},
      {R"({"a":"text"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":[1]})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
  };
  for (const Case& c : cases) {
    Object dst = Parse(c.dst);
    MergeSettings(dst, Parse(c.src));
    EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(dst)), jsonvalue::Stringify(jsonvalue::Value(Parse(c.want))))
        << c.dst << " + " << c.src;
  }
  // The result shares nothing changeable with the source.
  Object dst;
  Object src = Parse(R"({"a":{"b":[1]}})");
  MergeSettings(dst, src);
  src.FindOrAdd("a")->FindOrAdd("b")->Append(2);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(dst)), R"({"a":{"b":[1]}})");
}

}  // namespace
}  // namespace quarn::config

namespace quarn::config {
namespace {

// Sets a file's modification time |seconds| into the past.
void age(const std::string& path, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SettingsFiles, EachVersionOfAFileIsReadOnceAndAChangeIsSeen) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("settings.json", R"({"model":"a"})").string();
  testing::OpenCounter opens({path});
  ASSERT_TRUE(opens.ok());
  // Just written: read each time.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(testing::Json(ReadSettingsObjectFile(path)), R"({"model":"a"})");
  EXPECT_EQ(opens.Opens(path), 2);
  age(path, 60);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::Json(ReadSettingsObjectFile(path)), R"({"model":"a"})");
  EXPECT_EQ(opens.Opens(path), 3);

  // Rewritten with the same size: a file just written is read each time,
  // since a second write in the same clock tick would keep its times and
  // size.
  dir.WriteFile("settings.json", R"({"model":"b"})");
  EXPECT_EQ(testing::Json(ReadSettingsObjectFile(path)), R"({"model":"b"})");
  dir.WriteFile("settings.json", R"({"model":"c"})");
  EXPECT_EQ(testing::Json(ReadSettingsObjectFile(path)), R"({"model":"c"})");

  // A caller's change to the tree it got stays its own.
  age(path, 60);
  jsonvalue::Object mine = ReadSettingsObjectFile(path);
  mine.Set("model", "mine");
  EXPECT_EQ(testing::Json(ReadSettingsObjectFile(path)), R"({"model":"c"})");

  // Gone: nothing, and no stale tree.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(ReadSettingsObjectFile(path).IsNull());
}

// A read scope hands on the first answer for a file; whatever may have
// changed the files (a change scope beginning or ending, a write reported)
// ends that, a read while a change scope lives looks again, and so does
// every read outside the scopes and in the next scope.
TEST(SettingsFiles, AReadScopeHandsOnItsFirstAnswerUntilFilesMayHaveChanged) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("settings.json", R"({"model":"a"})").string();
  const std::string gone = dir.Join("missing.json").string();
  testing::OpenCounter opens({path});
  ASSERT_TRUE(opens.ok());
  auto model = [&] { return testing::Json(ReadSettingsObjectFile(path)); };
  auto write = [&](std::string_view name) {
    dir.WriteFile("settings.json", R"({"model":")" + std::string(name) + R"("})");
  };
  {
    SettingsReadScope turn;
    EXPECT_EQ(model(), R"({"model":"a"})");
    EXPECT_TRUE(ReadSettingsFile(gone).Missing);
    // Just written files are read again outside a scope; here once.
    EXPECT_EQ(model(), R"({"model":"a"})");
    EXPECT_EQ(opens.Opens(path), 1);
    {
      SettingsReadScope nested;
      EXPECT_EQ(model(), R"({"model":"a"})");
    }
    EXPECT_EQ(opens.Opens(path), 1);

    dir.WriteFile("missing.json", R"({"model":"made"})");
    write("b");
    EXPECT_EQ(model(), R"({"model":"a"})") << "a change nothing reported";
    EXPECT_TRUE(ReadSettingsFile(gone).Missing);
    {
      SettingsChangeScope toolCall;
      EXPECT_EQ(model(), R"({"model":"b"})");
      write("cc");
      EXPECT_EQ(model(), R"({"model":"cc"})") << "while a tool call runs";
    }
    EXPECT_EQ(model(), R"({"model":"cc"})");
    EXPECT_EQ(testing::Json(ReadSettingsObjectFile(gone)), R"({"model":"made"})");
    write("ddd");
    SettingsFilesChanged();
    EXPECT_EQ(model(), R"({"model":"ddd"})");
  }
  write("eeee");
  EXPECT_EQ(model(), R"({"model":"eeee"})") << "outside the scopes";
  {
    SettingsReadScope nextTurn;
    EXPECT_EQ(model(), R"({"model":"eeee"})");
    write("fffff");
  }
  SettingsReadScope laterTurn;
  EXPECT_EQ(model(), R"({"model":"fffff"})") << "in the next turn";
}

// An answer held while reading is worked out once in a read scope, again
// once files may have changed, and every time outside the scopes.
TEST(SettingsFiles, AnAnswerHeldWhileReadingLastsAsTheSettingsReadingDoes) {
  int computed = 0;
  auto answer = [&] { return HeldWhileReading("test answer", [&] { return std::to_string(++computed); }); };
  EXPECT_EQ(answer(), "1");
  EXPECT_EQ(answer(), "2");
  {
    SettingsReadScope turn;
    EXPECT_EQ(answer(), "3");
    EXPECT_EQ(answer(), "3");
    EXPECT_EQ(HeldWhileReading("other answer", [] { return std::string("x"); }), "x");
    {
      SettingsChangeScope toolCall;
      EXPECT_EQ(answer(), "4");
      EXPECT_EQ(answer(), "5");
    }
    EXPECT_EQ(answer(), "6");
    SettingsFilesChanged();
    EXPECT_EQ(answer(), "7");
    EXPECT_EQ(answer(), "7");
  }
  EXPECT_EQ(answer(), "8");
}

}  // namespace
}  // namespace quarn::config
