/*
 * Checks how permission updates are applied to settings, first on a JSON object in memory and then
 * on files. An update adds, removes or replaces rules in the list its behaviour names, edits the
 * extra directories, or sets the default mode. The file form reads the settings, applies the
 * updates and writes the result back, keeping the other keys and the file's mode. The last test
 * runs that whole cycle from several threads on one path.
 */
#include "agent/runtime/permission_updates.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using testing::Json;
using testing::Obj;

// The helpers fill in just the fields their kind of update uses and leave the rest at their
// defaults.
permission::Update ruleUpdate(std::string type, std::string behavior, std::vector<permission::RuleValue> rules) {
  permission::Update u;
  u.Type = std::move(type);
  u.Behavior = std::move(behavior);
  u.Rules = std::move(rules);
  return u;
}

permission::Update directoryUpdate(std::string type, std::vector<std::string> directories) {
  permission::Update u;
  u.Type = std::move(type);
  u.Directories = std::move(directories);
  return u;
}

permission::Update modeUpdate(std::string mode) {
  permission::Update u;
  u.Type = "setMode";
  u.Mode = std::move(mode);
  return u;
}

TEST(PermissionUpdatesTest, EachUpdateChangesOnlyItsList) {
  struct Case {
    std::string name;
    std::string before;
    permission::Update update;
    std::string after;
  };
  // The results are compared as JSON text, so a list that is null differs from one that is empty.
  // Removing the last rule leaves [], while removing from a missing list, or replacing with no
  // rules, gives null. "Bash(*)" and Bash without content count as the same rule, so one removes
  // the other. An empty behaviour means allow. Even an update of unknown type succeeds and turns a
  // permissions value that is not an object into an empty one. The raw strings use the delimiter j
  // because rules contain )" themselves.
  const std::vector<Case> cases = {
      {"add to a new file", "{}", ruleUpdate("addRules", "allow", {{"Bash", "npm test"}}),
       R"j({"permissions":{"allow":["Bash(npm test)"]}})j"},
      {"add again keeps one", R"j({"permissions":{"allow":["Bash(npm test)"]}})j",
       ruleUpdate("addRules", "allow", {{"Bash", "npm test"}}), R"j({"permissions":{"allow":["Bash(npm test)"]}})j"},
      {"content escaped", "{}", ruleUpdate("addRules", "", {{"Bash", "echo (x)"}}),
       R"j({"permissions":{"allow":["Bash(echo \\(x\\))"]}})j"},
      // Behaviours read as the host state reads them: "Deny" is a denial.
      {"capital deny", "{}", ruleUpdate("addRules", "Deny", {{"Write", ""}}), R"j({"permissions":{"deny":["Write"]}})j"},
      {"ask", "{}", ruleUpdate("addRules", "ask", {{"Read", ""}}), R"j({"permissions":{"ask":["Read"]}})j"},
      {"remove normalised", R"j({"permissions":{"allow":["Bash(*)"]}})j", ruleUpdate("removeRules", "allow", {{"Bash", ""}}),
       R"j({"permissions":{"allow":[]}})j"},
      {"remove from nothing", "{}", ruleUpdate("removeRules", "allow", {{"Bash", ""}}), R"j({"permissions":{"allow":null}})j"},
      {"remove keeps others", R"j({"permissions":{"allow":["Read","Bash"]}})j",
       ruleUpdate("removeRules", "allow", {{"Bash", ""}}), R"j({"permissions":{"allow":["Read"]}})j"},
      {"replace with none", R"j({"permissions":{"ask":["Read"]}})j", ruleUpdate("replaceRules", "ask", {}),
       R"j({"permissions":{"ask":null}})j"},
      {"replace", R"j({"permissions":{"allow":["Read"]}})j", ruleUpdate("replaceRules", "allow", {{"Grep", ""}, {"Grep", ""}}),
       R"j({"permissions":{"allow":["Grep"]}})j"},
      {"blank mode keeps", R"j({"other":1})j", modeUpdate(" "), R"j({"other":1,"permissions":{}})j"},
      {"mode", R"j({"permissions":{"defaultMode":"plan"}})j", modeUpdate(" acceptEdits "),
       R"j({"permissions":{"defaultMode":"acceptEdits"}})j"},
      {"blank directories", "{}", directoryUpdate("addDirectories", {" "}),
       R"j({"permissions":{"additionalDirectories":[]}})j"},
      {"add directory", R"j({"permissions":{"additionalDirectories":["/a"]}})j", directoryUpdate("addDirectories", {"/b", "/a"}),
       R"j({"permissions":{"additionalDirectories":["/a","/b"]}})j"},
      {"remove directory", R"j({"permissions":{"additionalDirectories":["/a","/b"]}})j",
       directoryUpdate("removeDirectories", {" /a "}), R"j({"permissions":{"additionalDirectories":["/b"]}})j"},
      {"unknown type", R"j({"permissions":"odd"})j", directoryUpdate("nothing", {}), R"j({"permissions":{}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jsonvalue::Object settings = Obj(c.before);
    // The settings object is changed in place, so each case parses its own copy.
    ASSERT_TRUE(applyPermissionUpdateToSettings(settings, c.update).has_value());
    EXPECT_EQ(Json(settings), c.after);
  }
  // An unknown behaviour never lands anywhere.
  jsonvalue::Object settings = Obj("{}");
  EXPECT_FALSE(applyPermissionUpdateToSettings(settings, ruleUpdate("addRules", "always", {{"Bash", ""}})).has_value());
  // The refusal comes before any change, so not even an empty permissions object is left behind.
  EXPECT_EQ(Json(settings), "{}");
}

TEST(PermissionUpdatesTest, FilesAreReadStrictlyAndWrittenWhole) {
  testing::TempDir dir;
  // Missing and blank files are empty settings; a broken one is refused.
  auto missing = readRuntimeSettingsObject(dir.Join("none.json").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(Json(*missing), "{}");
  dir.WriteFile("blank.json", " \n\t");
  EXPECT_EQ(Json(*readRuntimeSettingsObject(dir.Join("blank.json").string())), "{}");
  // The first is cut short, the second is valid JSON but no object, and the third has more text
  // after a complete object. All of them fail as decoding errors that name the file.
  for (std::string_view broken : {"{", "[1]", "{} {}"}) {
    dir.WriteFile("broken.json", broken);
    auto read = readRuntimeSettingsObject(dir.Join("broken.json").string());
    ASSERT_FALSE(read.has_value()) << broken;
    EXPECT_TRUE(read.error().message().starts_with("runtime: decode settings " + dir.Join("broken.json").string() + ": "))
        << read.error().message();
  }
  // A path that exists but cannot be read as a file is an error, unlike a missing one. Taking it
  // for empty settings would let an update start from nothing.
  dir.MakeDir("adir");
  auto unreadable = readRuntimeSettingsObject(dir.Join("adir").string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("runtime: read settings ")) << unreadable.error().message();

  // Other keys survive, sorted; numbers keep their text; "<" is escaped.
  const std::string path = dir.Join("project/.quarn/settings.local.json").string();
  // The second number is above the signed 64-bit maximum of 9223372036854775807, and a double
  // would lose its last digits. The trailing zero of 1.50 would also go if numbers were parsed and
  // printed again.
  dir.WriteFile("project/.quarn/settings.local.json", R"j({"z":1.50,"big":12345678901234567890,"a":"<b>"})j");
  // The mode is set before the update so that the check below can tell whether writing the file
  // again kept it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(updateRuntimeSettingsFile(path, {ruleUpdate("addRules", "allow", {{"Read", ""}})}).has_value());
  EXPECT_EQ(dir.ReadFile("project/.quarn/settings.local.json"),
            "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"big\": 12345678901234567890,\n  \"permissions\": {\n"
            "    \"allow\": [\n      \"Read\"\n    ]\n  },\n  \"z\": 1.50\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the existing file's mode stays

  // A broken file is not written at all.
  dir.WriteFile("project/.quarn/settings.local.json", "{");
  // The update needs a readable starting point, so it fails and the single brace stays for the
  // user to repair.
  EXPECT_FALSE(updateRuntimeSettingsFile(path, {ruleUpdate("addRules", "allow", {{"Read", ""}})}).has_value());
  EXPECT_EQ(dir.ReadFile("project/.quarn/settings.local.json"), "{");
}

// Each update reads the file, adds one rule and writes the whole file back. Without a lock around
// that cycle, two threads could read the same list and the later write would drop the other's
// rule. Neither the file nor its .quarn directory exists at the start, so creating them is part of
// the contest.
TEST(PermissionUpdatesTest, ConcurrentUpdatesOfOneFileLoseNothing) {
  testing::TempDir dir;
  const std::string path = dir.Join(".quarn/settings.json").string();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value because the loop changes it while threads run. The path is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // The thread and round numbers make each rule distinct. Equal rules would be merged and
        // spoil the count.
        std::string rule = "Bash(job " + std::to_string(i) + "-" + std::to_string(j) + ")";
        EXPECT_TRUE(updateRuntimeSettingsFile(path, {ruleUpdate("addRules", "allow", {{"Bash", rule}})}).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto settings = readRuntimeSettingsObject(path);
  ASSERT_TRUE(settings.has_value());
  // Eight threads with five updates each give 40 rules, and a lost update would show as a smaller
  // number.
  EXPECT_EQ(settingsStringArray(settings->Get("permissions").Get("allow")).size(), 40u);
}

}  // namespace
}  // namespace quarn::runtime
