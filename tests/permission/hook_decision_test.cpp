/*
 * Checks how a hook's JSON answer becomes a permission decision. DecodeRequestHookDecision is
 * strict about the behaviour, which alone decides whether there is a decision at all, and lenient
 * about the remaining fields. DecodeUpdates reads the permission updates on their own and reports
 * errors that the decision decoder passes over.
 */
#include "permission/hook_decision.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::permission {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Value;

// The behaviour is trimmed but compared with its case, so " deny " counts and "Allow" does not. A
// refused answer gives no decision, rather than falling back to allow or deny.
TEST(HookDecisionTest, OnlyAllowAndDenyDecide) {
  struct Case {
    std::string json;
    std::string behavior;  // "" when refused
  };
  const Case cases[] = {
      {R"({"behavior":"allow"})", "allow"},
      {R"({"behavior":" deny "})", "deny"},
      {R"({"behavior":"Allow"})", ""},
      {R"({"behavior":"ALLOW"})", ""},
      {R"({"behavior":"ask"})", ""},
      {R"({"behavior":"approve"})", ""},
      {R"({"behavior":"Maybe"})", ""},
      {R"({"behavior":true})", ""},
      {R"({"behavior":["allow"]})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    auto d = DecodeRequestHookDecision(Obj(c.json));
    if (c.behavior.empty()) {
      EXPECT_FALSE(d.has_value()) << c.json;
    } else {
      ASSERT_TRUE(d.has_value()) << c.json;
      EXPECT_EQ(d->Behavior, c.behavior);
    }
  }
  // An absent object, unlike the present but empty {} in the table, and it is refused as well.
  EXPECT_FALSE(DecodeRequestHookDecision(Object()).has_value());
}

// Values of another type are converted where that makes sense: the number 42 becomes "42" and the
// string "TRUE" becomes true. The feedback and content block fields are not taken from a hook, so
// they stay empty although the input has them.
TEST(HookDecisionTest, ReadsFieldsLeniently) {
  auto d = DecodeRequestHookDecision(Obj(
      R"({"behavior":"deny","message":"  nope ","errorCode":42,"interrupt":"TRUE",)"
      R"("updatedInput":{"command":"ls"},"acceptFeedback":"x","contentBlocks":[{}]})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Message, "nope");
  EXPECT_EQ(d->ErrorCode, "42");
  EXPECT_TRUE(d->Interrupt);
  EXPECT_EQ(d->UpdatedInput.Get("command").AsString(), "ls");
  EXPECT_EQ(d->AcceptFeedback, "");
  EXPECT_TRUE(d->ContentBlocks.empty());

  auto bare = DecodeRequestHookDecision(Obj(R"({"behavior":"allow","interrupt":1})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->UpdatedInput.IsPresent());
  EXPECT_FALSE(bare->Interrupt);  // an exact number is not a native one
  // Built from a native integer, which counts as true when it isn't zero, whereas the 1 parsed
  // from JSON text above does not.
  Object native{{"behavior", Value("allow")}, {"interrupt", Value(2)}};
  EXPECT_TRUE(DecodeRequestHookDecision(native)->Interrupt);
}

// Updates that can't be decoded leave the allow standing but add no rules. Inside an update the
// behaviour ignores case, so "Deny" is accepted here and stored as "deny", although the decision's
// own behaviour would be refused in that spelling.
TEST(HookDecisionTest, UpdatesThatDoNotDecodeGrantNothing) {
  struct Case {
    std::string updates;
    size_t count;
  };
  const Case cases[] = {
      {R"("addRules")", 0},
      {R"({"type":"addRules"})", 0},
      {R"([{"type":"addRules","behavior":"Maybe","rules":[{"toolName":"Bash"}]}])", 0},
      {R"([{"type":"addRules","behavior":"Deny","rules":[{"toolName":"Bash"}]}])", 1},
      {R"([])", 0},
  };
  for (const Case& c : cases) {
    auto d = DecodeRequestHookDecision(
        Obj(R"({"behavior":"allow","updatedPermissions":)" + c.updates + "}"));
    ASSERT_TRUE(d.has_value()) << c.updates;
    ASSERT_EQ(d->UpdatedPermissions.size(), c.count) << c.updates;
    if (c.count == 1) {
      EXPECT_EQ(d->UpdatedPermissions[0].Behavior, "deny");
    }
  }
}

// The result has three outcomes: an error, success without a list, and success with a list that
// may be empty. Callers need both checks before they read the entries.
TEST(HookDecisionTest, DecodeUpdates) {
  auto absent = DecodeUpdates(Value());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto empty = DecodeUpdates(Value(jsonvalue::List::New()));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // The message adds context to the JSON error, and that error stays reachable as the cause.
  auto bad = DecodeUpdates(Value("x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "decode tool permission command updated permissions: "
            "json: cannot unmarshal string into value of type []object");
  ASSERT_NE(bad.error().cause(), nullptr);

  // The typed list a decision's wire form carries reads back as it was.
  Update u{"addRules", {{"Bash", "ls"}}, "Deny", "", {}, ""};
  Decision d = Deny("x", false);
  d.UpdatedPermissions = {u};
  // ToMap holds the updates as typed records rather than parsed JSON, and the decoder must accept
  // both. Reading them back also turns "Deny" into "deny".
  auto typed = DecodeUpdates(ToMap(d).Get("updatedPermissions"));
  ASSERT_TRUE(typed.has_value() && typed->has_value());
  ASSERT_EQ((*typed)->size(), 1u);
  // The first star opens the result, the second the optional list within it.
  EXPECT_EQ((**typed)[0].Behavior, "deny");
  EXPECT_EQ((**typed)[0].Rules[0].RuleContent, "ls");
}

}  // namespace
}  // namespace quarn::permission
