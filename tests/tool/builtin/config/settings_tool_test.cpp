/*
 * Exercises the Config tool, which reads or changes one setting in a JSON settings file. Most
 * tests go through run(), which parses a JSON input and hands a temporary directory to
 * configtool::Run; the tool uses settings.json there unless the source argument is a path. Input
 * without a value reads the setting, and input with one writes it. The tests compare the reply,
 * the structured result and often the exact bytes on disk, so key order and layout are part of
 * what they fix. They also cover refused input, broken files and several threads writing one file.
 */
#include "tool/builtin/config/internal.h"
#include "tool/builtin/config/settings_tool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/config/definition.h"

namespace quarn::configtool {
namespace {

using testing::Json;
using testing::Obj;
using testing::TempDir;

const platform::Context kCtx = platform::Context::Background();

tool::Request request(std::string_view input) {
  tool::Request r;
  r.Name = "Config";
  r.Input = Obj(input);
  return r;
}

std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// An empty source selects settings.json in the directory.
tool::Result run(const TempDir& dir, std::string_view input, const std::string& source = "") {
  auto r = configtool::Run(kCtx, dir.str(), source, request(input));
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. On failure the caller gets an empty result.
  EXPECT_TRUE(r.has_value());
  return r ? *r : tool::Result{};
}

// The names in the directory, to see that no temporary stayed behind.
std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  // directory_iterator gives names in no set order, so they are sorted to compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigToolTest, ReadsFromAMissingFile) {
  TempDir dir;
  tool::Result compact = run(dir, R"({"setting":"autoCompactEnabled"})");
  EXPECT_FALSE(compact.IsError);
  // Neither a missing file nor an unset key is an error; the setting reads as null.
  EXPECT_EQ(text(compact), "autoCompactEnabled = null");
  EXPECT_EQ(Json(compact.StructuredOutput),
            R"({"operation":"get","setting":"autoCompactEnabled","success":true,"value":null})");
  tool::Result model = run(dir, R"({"setting":" model "})");
  // An unset model reads as "default" instead of null, and spaces around the setting name are
  // ignored.
  EXPECT_EQ(text(model), "model = \"default\"");
  EXPECT_EQ(model.StructuredOutput.Get("value").AsString(), "default");
  // Reading must not create the file.
  EXPECT_FALSE(dir.Exists("settings.json"));

  dir.WriteFile("settings.json", R"({"permissions":{"defaultMode":"plan"},"model":"m-1"})");
  // The dot in a setting name is a step into a nested object, not part of a key.
  EXPECT_EQ(text(run(dir, R"({"setting":"permissions.defaultMode"})")), "permissions.defaultMode = \"plan\"");
  EXPECT_EQ(text(run(dir, R"({"setting":"model"})")), "model = \"m-1\"");
  // A step that is not an object reads as absent.
  dir.WriteFile("settings.json", R"({"permissions":"plan"})");
  EXPECT_EQ(text(run(dir, R"({"setting":"permissions.defaultMode"})")), "permissions.defaultMode = null");
}

TEST(ConfigToolTest, AChangeKeepsTheRestOfTheFileAndItsMode) {
  TempDir dir;
  // The keys are out of order, the integer has more digits than a double can hold and 1.50 ends in
  // a zero. Both numbers survive only if their text is carried through the rewrite.
  const std::string path = dir.WriteFile("settings.json",
                                         R"({"zeta":{"b":1,"a":2},"big":12345678901234567890123,"ratio":1.50,)"
                                         R"("autoMemoryEnabled":false,"hooks":{"Stop":[]}})")
                               .string();
  // A mode unlike the usual default, so that a rewrite which puts a new file in place without
  // copying the mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // A boolean may come as a string, trimmed and in any letter case.
  tool::Result r = run(dir, R"({"setting":"autoMemoryEnabled","value":" TRUE "})");
  ASSERT_FALSE(r.IsError) << text(r);
  EXPECT_EQ(text(r), "Set autoMemoryEnabled to true");
  EXPECT_EQ(Json(r.StructuredOutput),
            R"({"newValue":true,"operation":"set","previousValue":false,"setting":"autoMemoryEnabled","success":true})");
  // The whole file is laid out anew: keys sorted at each level, two spaces of indent and a closing
  // line feed. Settings the call did not name keep their values.
  EXPECT_EQ(dir.ReadFile("settings.json"),
            "{\n  \"autoMemoryEnabled\": true,\n  \"big\": 12345678901234567890123,\n  \"hooks\": {\n    \"Stop\": "
            "[]\n  },\n  \"ratio\": 1.50,\n  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"settings.json"});

  // A nested setting makes its objects, replacing what is not one.
  dir.WriteFile("settings.json", R"({"permissions":"x"})");
  tool::Result mode = run(dir, R"({"setting":"permissions.defaultMode","value":"plan"})");
  ASSERT_FALSE(mode.IsError) << text(mode);
  // The string "x" cannot be stepped into, so there is no previous value to report.
  EXPECT_EQ(mode.StructuredOutput.Get("previousValue").IsAbsent(), true);
  EXPECT_EQ(dir.ReadFile("settings.json"), "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");

  // A new file in a new directory.
  TempDir home;
  // The cfg directory does not exist yet, so the write has to create it before the file.
  tool::Result fresh = configtool::Run(kCtx, home.Join("cfg").string(), "", request(R"({"setting":"model","value":"m-2"})")).value();
  EXPECT_EQ(text(fresh), "Set model to \"m-2\"");
  EXPECT_EQ(home.ReadFile("cfg/settings.json"), "{\n  \"model\": \"m-2\"\n}\n");
}

TEST(ConfigToolTest, BadValuesAreRefusedAndLeaveTheFile) {
  TempDir dir;
  // Written on one line without a closing line feed. Even a rewrite with the same value would
  // change the layout and fail the comparison below.
  const std::string before = R"({"model":"m-1"})";
  dir.WriteFile("settings.json", before);
  struct Case {
    std::string input;
    std::string want;
    // Left empty where the row does not check the whole structured result.
    std::string structured;
  } cases[] = {
      {R"({"setting":"autoMemoryEnabled","value":"yes"})", "autoMemoryEnabled requires true or false.",
       R"({"error":"autoMemoryEnabled requires true or false.","operation":"set","setting":"autoMemoryEnabled","success":false})"},
      {R"({"setting":"autoCompactEnabled","value":1})", "autoCompactEnabled requires true or false.", ""},
      {R"({"setting":"autoMemoryMode","value":"weekly"})", "Invalid value \"weekly\". Options: default, daily_log", ""},
      {R"({"setting":"model","value":""})", "model cannot be empty.", ""},
      {R"({"setting":"model","value":false})", "model must be a string.", ""},
      // Modes that approve calls without the user are not the model's to set.
      {R"({"setting":"permissions.defaultMode","value":"bypassPermissions"})",
       "Invalid value \"bypassPermissions\". Options: default, plan, dontAsk", ""},
      {R"({"setting":"permissions.defaultMode","value":"acceptEdits"})",
       "Invalid value \"acceptEdits\". Options: default, plan, dontAsk", ""},
      {R"({"setting":"permissions.defaultMode","value":"auto"})", "Invalid value \"auto\". Options: default, plan, dontAsk",
       ""},
      {R"({"setting":"nope"})", "Unknown setting: \"nope\"", R"({"error":"Unknown setting: \"nope\"","setting":"nope","success":false})"},
      {R"({"setting":"permissions.allow","value":"Bash"})", "Unknown setting: \"permissions.allow\"", ""},
      {R"({"setting":"Model"})", "Unknown setting: \"Model\"", ""},
      {R"({"value":true})", "setting is required", R"({"error":"setting is required","success":false})"},
      {R"({"setting":5})", "setting must be a string", ""},
      {R"({"setting":null})", "setting must be a string", ""},
      {R"({"setting":"  "})", "setting cannot be empty", ""},
      {R"({"setting":"model","value":null})", "value must be a string, boolean, or number", ""},
      {R"({"setting":"model","value":["m"]})", "value must be a string, boolean, or number", ""},
      {R"({"setting":"model","scope":"user"})", "unrecognized input field \"scope\"", ""},
  };
  // A null value is refused and not taken as a read, which only a left-out value means. Setting
  // names are case-sensitive, so "Model" is unknown, and a missing name has another message than a
  // null one.
  for (const auto& c : cases) {
    tool::Result r = run(dir, c.input);
    EXPECT_TRUE(r.IsError) << c.input;
    EXPECT_EQ(text(r), "Error: " + c.want) << c.input;
    // The "Error: " prefix belongs to the text alone; the structured field has the bare message.
    EXPECT_EQ(r.StructuredOutput.Get("error").AsString(), c.want);
    if (!c.structured.empty()) {
      EXPECT_EQ(Json(r.StructuredOutput), c.structured);
    }
    EXPECT_EQ(dir.ReadFile("settings.json"), before) << c.input;
  }
  // The strict modes are accepted.
  for (std::string_view mode : {"default", "plan", "dontAsk"}) {
    // These calls write the file, so they come after the loop that expects it unchanged.
    std::string input = R"({"setting":"permissions.defaultMode","value":")" + std::string(mode) + "\"}";
    EXPECT_FALSE(run(dir, input).IsError) << mode;
  }
}

TEST(ConfigToolTest, ABrokenFileIsReportedAndNeverOverwritten) {
  TempDir dir;
  // An array is valid JSON but is reported as invalid all the same, while null gets the message
  // about needing an object.
  struct Case {
    std::string content;
    std::string want;  // the start of the message, after "Error: "
  } cases[] = {
      {"{\"model\":", "Invalid JSON in " + dir.Join("settings.json").string() + ": "},
      {"[1,2]", "Invalid JSON in " + dir.Join("settings.json").string() + ": "},
      {"null", dir.Join("settings.json").string() + " must contain a JSON object"},
  };
  for (const auto& c : cases) {
    dir.WriteFile("settings.json", c.content);
    // Both a read and a write are tried. The write is the one that could destroy content a user
    // may still want to repair.
    for (std::string_view input : {R"({"setting":"model"})", R"({"setting":"model","value":"m"})"}) {
      tool::Result r = run(dir, input);
      EXPECT_TRUE(r.IsError);
      EXPECT_TRUE(text(r).starts_with("Error: " + c.want)) << text(r);
      EXPECT_EQ(r.StructuredOutput.Get("setting").AsString(), "model");
      EXPECT_EQ(dir.ReadFile("settings.json"), c.content);
    }
  }
  // A blank file reads as empty and may be written.
  dir.WriteFile("settings.json", " \n");
  // Only white space counts as no settings, unlike the broken contents above.
  EXPECT_EQ(text(run(dir, R"({"setting":"autoDreamEnabled","value":false})")), "Set autoDreamEnabled to false");
}

TEST(ConfigToolTest, TheSettingsSourceNamesTheFileWhenItIsAPath) {
  // Fixes the home directory so that the ~/ row has a known answer on any machine.
  testing::ScopedEnv home("HOME", "/home/someone");
  // After trimming, a source counts as a path in these rows when it has a slash or backslash or
  // ends in .json. JSON text and the bare word "custom" fall back to the directory's
  // settings.json.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"", "/cfg/settings.json"},
      {R"({"model":"x"})", "/cfg/settings.json"},
      {R"(["a.json"])", "/cfg/settings.json"},
      {"custom", "/cfg/settings.json"},
      {" /etc/team.json ", "/etc/team.json"},
      {"team.json", "team.json"},
      {"dir/team", "dir/team"},
      {"dir\\team", "dir\\team"},
      {"~/team.json", "/home/someone/team.json"},
  };
  // A relative path stays as given and is not joined to /cfg.
  for (const auto& c : cases) EXPECT_EQ(resolveSettingsPath("/cfg", c.source), c.want) << c.source;

  TempDir dir;
  // The flag directory is missing too, so a named file gets its parent created like the default
  // one.
  const std::string file = dir.Join("flag/team.json").string();
  auto r = configtool::Run(kCtx, dir.str(), file, request(R"({"setting":"autoMemoryMode","value":"daily_log"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(*r), "Set autoMemoryMode to \"daily_log\"");
  EXPECT_EQ(dir.ReadFile("flag/team.json"), "{\n  \"autoMemoryMode\": \"daily_log\"\n}\n");
  // With a path as the source, the directory's own file is left alone.
  EXPECT_FALSE(dir.Exists("settings.json"));
}

// Each write reads the file, changes one key and stores the whole object. Without a lock around
// all of that, one thread could write back an old copy and undo another's change.
TEST(ConfigToolTest, ConcurrentChangesOfOneFileKeepEachOther) {
  TempDir dir;
  const std::vector<std::string> names = {"autoCompactEnabled", "autoMemoryEnabled", "autoMemoryExtractionEnabled",
                                          "autoDreamEnabled"};
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    // The name is copied into the thread; dir is shared by reference and stays alive because the
    // threads are joined below.
    threads.emplace_back([&dir, name] {
      for (int i = 0; i < 25; ++i) {
        // The rounds run from 0 to 24, and 24 is even, so the last value each thread writes is
        // true.
        std::string value = i % 2 == 0 ? "true" : "false";
        tool::Result r = run(dir, R"({"setting":")" + name + R"(","value":)" + value + "}");
        EXPECT_FALSE(r.IsError) << text(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto content = dir.ReadFile("settings.json");
  ASSERT_TRUE(content.has_value());
  jsonvalue::Object written = Obj(*content);
  // A key that is false or absent here means its thread's last change was lost to another's.
  for (const std::string& name : names) EXPECT_TRUE(written.Get(name).IsBool() && written.Get(name).AsBool()) << name;
  // No temporary file may remain after the hundred writes.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"settings.json"});
}

TEST(ConfigToolTest, TheDefinitionListsEverySetting) {
  tool::Definition d = Definition();
  EXPECT_EQ(d.Name, "Config");
  EXPECT_TRUE(d.Deferred && d.RequiresPermission && d.ConcurrencySafe);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(),
            "get or set Quarn runtime settings (model, memory, permissions)");
  // One string with the lines in order, so that a setting added in between, moved or reworded
  // fails the search.
  const std::string lines =
      "- autoCompactEnabled: true/false - Auto-compact when context is full\n"
      "- autoMemoryEnabled: true/false - Enable auto-memory\n"
      "- autoMemoryMode: \"default\", \"daily_log\" - Auto-memory write mode\n"
      "- autoMemoryExtractionEnabled: true/false - Enable post-turn auto-memory extraction\n"
      "- autoDreamEnabled: true/false - Enable background memory consolidation\n"
      "- model - Override the default model\n"
      "- permissions.defaultMode: \"default\", \"plan\", \"dontAsk\" - Default permission mode for tool usage\n";
  EXPECT_NE(d.Description.find(lines), std::string::npos) << d.Description;
  // Compared as raw text in full, so key order counts. Only setting is required, because leaving
  // out value is how a read is asked for.
  EXPECT_EQ(*d.ModelInputSchema().RawJSON(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{"setting":)"
            R"({"description":"The runtime setting key (e.g., \"model\", \"autoMemoryEnabled\", )"
            R"x(\"permissions.defaultMode\")","type":"string"},"value":{"description":"The new value. Omit to get )x"
            R"(current value.","anyOf":[{"type":"string"},{"type":"boolean"},{"type":"number"}]}},)"
            R"("required":["setting"],"additionalProperties":false})");
}

}  // namespace
}  // namespace quarn::configtool
