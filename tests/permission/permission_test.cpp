/*
 * Pins the wire form of permission requests, decisions and updates, and the decoding back from it.
 * ToMap turns the structs into JSON objects and leaves out most empty fields, while the Decode
 * functions read them strictly and fail on a wrong type. Behaviour texts pass through
 * ParseBehavior or RuleBehavior, which differ on blank input.
 */
#include "quarn/permission/permission.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::permission {
namespace {

using quarn::testing::Parse;

using jsonvalue::Object;
using jsonvalue::Value;

// Stringify sorts the keys, so exact string comparison works whatever order the fields were set
// in.
std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

// The behaviour is written even when it is empty, whereas a false interrupt and empty texts are
// left out.
TEST(PermissionDecisionTest, WireForm) {
  EXPECT_EQ(JSON(ToMap(Decision{})), R"({"behavior":""})");
  EXPECT_EQ(JSON(ToMap(Deny("no", false))), R"({"behavior":"deny","message":"no"})");
  EXPECT_EQ(JSON(ToMap(Deny("stop", true))), R"({"behavior":"deny","interrupt":true,"message":"stop"})");

  Decision present;
  present.Behavior = "allow";
  // A present but empty input is not the same as none: it is written as {}, where the default
  // Decision above has no updatedInput key.
  present.UpdatedInput = Object::New();
  EXPECT_EQ(JSON(ToMap(present)), R"({"behavior":"allow","updatedInput":{}})");

  Decision full;
  full.Behavior = "allow";
  full.ErrorCode = "E1";
  full.AcceptFeedback = "ok";
  full.ContentBlocks = {Object{{"type", Value("text")}, {"text", Value("hi")}}};
  full.UpdatedInput = Object{{"command", Value("ls")}};
  Update u;
  u.Type = "addRules";
  u.Rules = {{"Bash", "ls"}};
  u.Behavior = "allow";
  full.UpdatedPermissions = {u};
  Object m = ToMap(full);
  EXPECT_EQ(JSON(m),
            R"({"acceptFeedback":"ok","behavior":"allow","contentBlocks":[{"text":"hi","type":"text"}],)"
            R"("errorCode":"E1","updatedInput":{"command":"ls"},)"
            R"("updatedPermissions":[{"behavior":"allow","rules":[{"ruleContent":"ls","toolName":"Bash"}],"type":"addRules"}]})");
  // The map holds copies: changing it leaves the decision alone.
  m.FindMutable("updatedInput")->Set("command", Value("rm"));
  EXPECT_EQ(full.UpdatedInput.Get("command").AsString(), "ls");
}

// A decision's updates are a typed list of records: the settings union counts
// them as a list.
TEST(PermissionDecisionTest, UpdatesMergeAsAList) {
  Update u;
  u.Type = "addDirectories";
  u.Directories = {"/a"};
  // Takes the typed list directly from the map, without a trip through JSON text, as that is the
  // kind of value the merge has to recognise.
  const Value updates = ToMap(Decision{.Behavior = "allow", .UpdatedPermissions = {u}}).Get("updatedPermissions");
  auto merged = jsonvalue::MergeSlices(updates, Parse(R"(["x"])"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(jsonvalue::Stringify(Value(*merged)), R"([{"directories":["/a"],"type":"addDirectories"},"x"])");
}

// A rule without content has only toolName, and an update shows just the fields that were set.
TEST(PermissionUpdateTest, WireFormOmitsEmptyFields) {
  Update u;
  u.Type = "addRules";
  u.Behavior = "deny";
  u.Rules = {{"Read", ""}};
  EXPECT_EQ(JSON(ToMap(u)), R"({"behavior":"deny","rules":[{"toolName":"Read"}],"type":"addRules"})");
  Update dirs;
  dirs.Type = "addDirectories";
  dirs.Directories = {"/a"};
  dirs.Destination = "session";
  EXPECT_EQ(JSON(ToMap(dirs)), R"({"destination":"session","directories":["/a"],"type":"addDirectories"})");
}

// Case and outer blanks are ignored, but the rest must be exactly one of the known words: "denied"
// and "allow all" fail. Blank text is an error here and has no default.
TEST(PermissionBehaviorTest, ComparedTrimmedAndWithoutCase) {
  struct Case {
    std::string text;
    std::string want;  // "" for an error
  };
  const Case cases[] = {
      {"deny", "deny"}, {"Deny", "deny"},   {"deny ", "deny"}, {" DENY\t", "deny"}, {"Allow", "allow"},
      {"ask", "ask"},   {"ASK ", "ask"},    {"Maybe", ""},     {"", ""},            {"   ", ""},
      {"denied", ""},   {"allow all", ""},
  };
  for (const Case& c : cases) {
    auto b = ParseBehavior(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(b.has_value()) << c.text;
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(b.error().message().rfind("permission: unknown permission behavior ", 0), 0u);
    } else {
      ASSERT_TRUE(b.has_value()) << c.text;
      EXPECT_EQ(*b, c.want) << c.text;
    }
  }
}

// For the rules of an update, a blank behaviour means allow, where ParseBehavior would fail. An
// unknown word such as "Maybe" is still an error and doesn't fall back to that default.
TEST(PermissionBehaviorTest, RuleListOfAnUpdate) {
  Update u;
  u.Type = "addRules";
  for (auto [behavior, want] : {std::pair{"Deny", "deny"}, {"deny ", "deny"}, {"", "allow"}, {" ", "allow"},
                                {"ask", "ask"}, {"ALLOW", "allow"}}) {
    u.Behavior = behavior;
    auto r = RuleBehavior(u);
    ASSERT_TRUE(r.has_value()) << behavior;
    EXPECT_EQ(*r, want) << behavior;
  }
  u.Behavior = "Maybe";
  EXPECT_FALSE(RuleBehavior(u).has_value());
}

// Decoding stores the behaviour in its canonical form, so later comparisons can be exact. Keys
// match without case ("Behavior") and unknown ones such as "extra" are ignored.
TEST(PermissionDecodeTest, UpdatesDecodeWithCanonicalBehaviour) {
  auto list = DecodeUpdateList(Parse(
      R"([{"type":"addRules","Behavior":"Deny","rules":[{"toolName":"Bash","ruleContent":"rm"}],"destination":"localSettings"},)"
      R"(null,{"type":"addRules","behavior":"deny ","rules":[null]},{"type":"setMode","mode":"plan","extra":1}])"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The null entry counts: it becomes an empty update in second place, so the entries after it
  // keep their index.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Behavior, "deny");
  EXPECT_EQ((*list)[0].Rules[0].RuleContent, "rm");
  EXPECT_EQ((*list)[0].Destination, "localSettings");
  EXPECT_EQ((*list)[1].Type, "");
  EXPECT_EQ((*list)[2].Behavior, "deny");
  // A null rule likewise stays in the list as an empty rule.
  EXPECT_EQ((*list)[2].Rules.size(), 1u);
  EXPECT_EQ((*list)[3].Mode, "plan");
  // Decoding leaves a missing behaviour empty. The default of allow is applied only when
  // RuleBehavior is asked.
  EXPECT_EQ((*list)[3].Behavior, "");

  // A wrong type or an unknown behaviour makes the decode fail; the entry is not skipped, which
  // would have given an empty list.
  const char* bad[] = {
      R"([{"type":"addRules","behavior":"Maybe"}])",
      R"([{"type":"addRules","rules":"Bash"}])",
      R"([{"type":1}])",
      R"({"type":"addRules"})",
      R"(["addRules"])",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeUpdateList(Parse(text)).has_value()) << text;
}

// Values are compared through their wire form after going out and back. The request's suggestions
// are reused as the decision's updates, so both paths carry the same typed records.
TEST(PermissionDecodeTest, RequestAndDecisionRoundTrip) {
  Request r;
  r.RequiresHuman = true;
  r.Review = Review{"needs_approval", "high", "medium", "touches files"};
  r.ToolName = "Bash";
  r.Input = Object{{"command", Value("ls")}};
  r.PermissionSuggestions = {Update{"addRules", {{"Bash", "ls"}}, "allow", "", {}, "session"}};
  r.BlockedPath = "/etc";
  r.ToolUseID = "tu1";
  auto back = DecodeRequest(Value(ToMap(r)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(JSON(ToMap(*back)), JSON(ToMap(r)));
  // The tool name is the one field an empty request still writes.
  EXPECT_EQ(JSON(ToMap(Request{})), R"({"tool_name":""})");

  Decision d = Deny("no", true);
  // Present but empty, to check that decoding keeps it apart from an absent input.
  d.UpdatedInput = Object::New();
  d.UpdatedPermissions = r.PermissionSuggestions;
  d.ContentBlocks = {Object{{"type", Value("text")}}};
  auto decoded = DecodeDecision(Value(ToMap(d)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(JSON(ToMap(*decoded)), JSON(ToMap(d)));
  EXPECT_TRUE(decoded->UpdatedInput.IsPresent());

  // Stricter than the hook decoder, which reads an interrupt given as the string "TRUE": here a
  // string is a type error.
  EXPECT_FALSE(DecodeDecision(Parse(R"({"interrupt":"yes"})")).has_value());
  EXPECT_FALSE(DecodeReview(Parse(R"({"status":["approved"]})")).has_value());
}

}  // namespace
}  // namespace quarn::permission
