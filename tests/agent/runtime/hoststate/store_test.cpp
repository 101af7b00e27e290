/*
 * Drives the host-state store through its calls and reads the outcome back from Snapshot copies.
 * The same permission rules show up in two views, the JSON permission context and the
 * ToolAllowRules table, which mirrors the allow rules alone, so the tests compare both. Small
 * builders make the updates and small printers turn context and table into text, which lets a
 * table case consist of batches and two expected strings. The remaining tests pin what holds
 * across calls: a refused batch or a throwing mutation changes nothing, snapshots are independent
 * copies, and batches applied from several threads are seen whole.
 */
#include "agent/runtime/hoststate/store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"

namespace quarn::hoststate {
namespace {

using quarn::testing::Obj;
using quarn::testing::Json;

using jsonvalue::Object;
using jsonvalue::Value;
using permission::RuleValue;
using permission::Update;

// The context without the keys every test would repeat.
std::string Rules(const State& s) {
  // Copies only the rule maps that hold something, so a store without rules prints "{}" although
  // its context carries three empty maps.
  Object o = Object::New();
  for (std::string_view k : {kAlwaysAllowRules, kAlwaysDenyRules, kAlwaysAskRules}) {
    if (!s.ToolPermissionContext.Get(k).empty()) o.Set(k, s.ToolPermissionContext.Get(k));
  }
  return Json(o);
}

// Prints sources with their rules in stored order, for example "session:[Bash(ls)][Read];". The
// order is part of the text, so comparisons also check that the lists are sorted. A source with an
// empty list prints as "command:;", while a missing source prints nothing.
std::string Table(const RuleTable& t) {
  std::string out;
  for (const auto& [source, rules] : t) {
    out += source + ":";
    for (const auto& r : rules) out += "[" + r + "]";
    out += ";";
  }
  return out;
}

// Type, behaviour and destination go in untouched, blanks and capitals included, because trimming
// and case folding are what the store is tested for. An empty destination means the update names
// none, and the store then files the rules under "session".
Update Rule(std::string type, std::string behavior, std::vector<RuleValue> rules,
            std::string destination = "") {
  Update u;
  u.Type = std::move(type);
  u.Behavior = std::move(behavior);
  u.Rules = std::move(rules);
  u.Destination = std::move(destination);
  return u;
}

// Behavior and Rules keep their defaults, since a directory update addresses no rule list.
Update Dirs(std::string type, std::vector<std::string> dirs, std::string destination = "") {
  Update u;
  u.Type = std::move(type);
  u.Directories = std::move(dirs);
  u.Destination = std::move(destination);
  return u;
}

Update Mode(std::string mode) {
  Update u;
  u.Type = "setMode";
  u.Mode = std::move(mode);
  return u;
}

TEST(HostStateStore, NewNormalisesDirectoriesOnly) {
  // Entries are trimmed, blank ones dropped, and the rest deduplicated and sorted as plain
  // strings. The two "/a" collapse into one, but "/a/" stays beside it because no path cleaning
  // takes place.
  Store store(std::vector<std::string>{"  /b ", "/a", "", "/a", "/a/"});
  State s = store.Snapshot();
  EXPECT_EQ(s.AdditionalDirectories, (std::vector<std::string>{"/a", "/a/", "/b"}));
  EXPECT_EQ(Json(s.ToolPermissionContext), Json(DefaultToolPermissionContext()));
  // The check above ties a new store to the default context; this literal also notices a change to
  // the default itself.
  EXPECT_EQ(Json(s.ToolPermissionContext),
            R"({"additionalWorkingDirectories":{},"alwaysAllowRules":{},"alwaysAskRules":{},)"
            R"("alwaysDenyRules":{},"isBypassPermissionsModeAvailable":false,"mode":"default"})");
  EXPECT_TRUE(s.ToolAllowRules.empty());
  EXPECT_FALSE(s.FastMode);
  // The stored mode stays empty until one is set, although the context already says "default".
  EXPECT_EQ(s.ToolPermissionMode, "");
}

TEST(HostStateStore, RuleUpdates) {
  const RuleValue ls{"Bash", "ls"};
  // A rule prints as Tool(content), or as the bare trimmed tool name when the content is empty:
  // "Bash(ls)" for the first value, "Read" for this one.
  const RuleValue read{" Read ", ""};
  struct Case {
    const char* name;
    std::vector<std::vector<Update>> batches;  // applied one after another
    std::string wantRules;
    std::string wantTable;
  };
  // Deny and ask cases expect an empty wantTable, as the table holds allow rules only. Raw strings
  // that contain Bash(ls) need the delimiter j, because the text has a parenthesis followed by a
  // quote, which would end a plain raw literal early.
  const Case cases[] = {
      {"allow without destination goes to session",
       {{Rule("addRules", "allow", {read, ls})}},
       R"j({"alwaysAllowRules":{"session":["Bash(ls)","Read"]}})j",
       "session:[Bash(ls)][Read];"},
      {"repeating an add changes nothing",
       {{Rule("addRules", "allow", {read, ls})}, {Rule("addRules", "", {ls})}},
       R"j({"alwaysAllowRules":{"session":["Bash(ls)","Read"]}})j",
       "session:[Bash(ls)][Read];"},
      {"Deny with a capital letter is a deny rule",
       {{Rule("addRules", "Deny", {ls}, "localSettings")}},
       R"j({"alwaysDenyRules":{"localSettings":["Bash(ls)"]}})j", ""},
      {"deny with a trailing blank is a deny rule",
       {{Rule("addRules", "deny ", {ls})}},
       R"j({"alwaysDenyRules":{"session":["Bash(ls)"]}})j", ""},
      {"ask", {{Rule(" addRules ", " ASK", {read}, " userSettings ")}},
       R"({"alwaysAskRules":{"userSettings":["Read"]}})", ""},
      {"rules that print empty are dropped",
       {{Rule("addRules", "allow", {RuleValue{"  ", "x"}})}}, "{}", ""},
      {"removing the last rule removes the source",
       {{Rule("addRules", "allow", {ls}), Rule("addRules", "allow", {read}, "projectSettings")},
        {Rule("removeRules", "allow", {ls})}},
       R"({"alwaysAllowRules":{"projectSettings":["Read"]}})", "projectSettings:[Read];"},
      {"removing a rule that is not there changes nothing",
       {{Rule("addRules", "allow", {ls})}, {Rule("removeRules", "allow", {read})}},
       R"j({"alwaysAllowRules":{"session":["Bash(ls)"]}})j", "session:[Bash(ls)];"},
      {"remove addresses the behaviour's list only",
       {{Rule("addRules", "deny", {ls}), Rule("addRules", "allow", {ls})},
        {Rule("removeRules", "DENY", {ls})}},
       R"j({"alwaysAllowRules":{"session":["Bash(ls)"]}})j", "session:[Bash(ls)];"},
      {"replace with no rules removes only that source",
       {{Rule("addRules", "allow", {ls}, "localSettings"),
         Rule("addRules", "allow", {read}, "userSettings")},
        {Rule("replaceRules", "allow", {}, "localSettings")}},
       R"({"alwaysAllowRules":{"userSettings":["Read"]}})", "userSettings:[Read];"},
      {"replace sets the list",
       {{Rule("addRules", "ask", {ls})}, {Rule("replaceRules", "ask", {read, read})}},
       R"({"alwaysAskRules":{"session":["Read"]}})", ""},
      {"unknown types are ignored",
       {{Rule("grantEverything", "allow", {ls})}}, "{}", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own store, so rules from one case cannot leak into the next.
    Store store;
    for (const auto& batch : c.batches) {
      // The batch with an unknown update type and the removal of an absent rule must succeed as
      // well: both are no-ops, not errors.
      EXPECT_TRUE(store.ApplyPermissionUpdates(batch).has_value()) << c.name;
    }
    State s = store.Snapshot();
    EXPECT_EQ(Rules(s), c.wantRules) << c.name;
    EXPECT_EQ(Table(s.ToolAllowRules), c.wantTable) << c.name;
  }
}

// The bad behaviour stands last in the batch, behind a mode change and a valid add. A store that
// applied updates one by one would have changed state by the time it reached the error, so this
// shows that a batch takes effect as a whole or not at all.
TEST(HostStateStore, UnknownBehaviourRefusesTheWholeList) {
  Store store;
  // With a deny rule already present, a refusal that reset the context would be noticed too, not
  // just one that left additions behind.
  ASSERT_TRUE(store.ApplyPermissionUpdates({{Rule("addRules", "deny", {{"Write", ""}})}}));
  const std::string before = Json(store.Snapshot().ToolPermissionContext);

  // "allowed" and "denyall" begin with valid names, so matching by prefix would let them through.
  for (const char* behavior : {"maybe", "allowed", "denyall"}) {
    const std::vector<Update> batch = {Mode("plan"), Rule("addRules", "allow", {{"Read", ""}}),
                                       Rule("addRules", behavior, {{"Bash", ""}})};
    auto result = store.ApplyPermissionUpdates(batch);
    ASSERT_FALSE(result.has_value()) << behavior;
    EXPECT_TRUE(result.error().message().starts_with("hoststate: ")) << result.error().message();
    State s = store.Snapshot();
    EXPECT_EQ(Json(s.ToolPermissionContext), before) << behavior;
    // The mode is held twice, in the context and in this field, so the context comparison alone
    // would not show a leaked "plan".
    EXPECT_EQ(s.ToolPermissionMode, "");
  }
  // The behaviour of an update that addresses no rule list is not consulted.
  Update mode = Mode(" acceptEdits ");
  mode.Behavior = "whatever";
  ASSERT_TRUE(store.ApplyPermissionUpdates({{mode}}));
  EXPECT_EQ(store.Snapshot().ToolPermissionMode, "acceptEdits");
}

TEST(HostStateStore, ModesAndDirectories) {
  Store store(std::vector<std::string>{"/base"});
  // "/y" is added twice in one batch, first under projectSettings and then without a destination.
  // The later source wins, so the context records "session" for it, while the directory list holds
  // it once. The blank entry is dropped. "/base" came through the constructor and appears in the
  // list but not in the context map.
  ASSERT_TRUE(store.ApplyPermissionUpdates(
      {{Dirs("addDirectories", {" /x ", "/y", " "}, "projectSettings"),
        Dirs("addDirectories", {"/y"})}}));
  State s = store.Snapshot();
  EXPECT_EQ(s.AdditionalDirectories, (std::vector<std::string>{"/base", "/x", "/y"}));
  EXPECT_EQ(Json(s.ToolPermissionContext.Get(kAdditionalWorkingDirectories).AsObject()),
            R"({"/x":{"path":"/x","source":"projectSettings"},"/y":{"path":"/y","source":"session"}})");

  // Removal goes by path alone: "/x" disappears although it was added under projectSettings and
  // this update names userSettings. "/base" leaves the directory list even though the context
  // never had an entry for it.
  ASSERT_TRUE(store.ApplyPermissionUpdates(
      {{Dirs("removeDirectories", {"/x", "/base"}, "userSettings")}}));
  s = store.Snapshot();
  EXPECT_EQ(s.AdditionalDirectories, (std::vector<std::string>{"/y"}));
  EXPECT_EQ(Json(s.ToolPermissionContext.Get(kAdditionalWorkingDirectories).AsObject()),
            R"({"/y":{"path":"/y","source":"session"}})");

  struct ModeCase {
    std::string mode, wantStored, wantContext;
  };
  // A blank mode clears the stored field, while the context falls back to "default"; other modes
  // are trimmed and appear the same in both places.
  for (const ModeCase& c : {ModeCase{" plan ", "plan", "plan"}, ModeCase{"  ", "", "default"},
                            ModeCase{"bypassPermissions", "bypassPermissions",
                                     "bypassPermissions"}}) {
    store.SetPermissionMode(c.mode);
    s = store.Snapshot();
    EXPECT_EQ(s.ToolPermissionMode, c.wantStored);
    EXPECT_EQ(jsonvalue::StringValue(s.ToolPermissionContext.Get("mode")), c.wantContext);
    // The setter and a setMode update must agree, so the same raw mode, sent as an update, has to
    // leave the stored value unchanged.
    ASSERT_TRUE(store.ApplyPermissionUpdates({{Mode(c.mode)}}));
    EXPECT_EQ(store.Snapshot().ToolPermissionMode, c.wantStored);
  }

  store.SetFastMode(true);
  EXPECT_TRUE(store.Snapshot().FastMode);
}

TEST(HostStateStore, ContextIsNormalisedAfterEveryChange) {
  struct Case {
    std::string context;
    std::string want;
  };
  // Values of the wrong type fall back to their defaults: the number 5 as mode, an array of deny
  // rules, "yes" as a flag. In the last case the list " b ", "a", "b", 3, "" is trimmed, loses the
  // number and the blank, and ends as "a", "b"; the sources "empty" and "bad" vanish because no
  // valid rule remains. Unknown keys such as "extra" survive, and a mode that is not blank keeps
  // its surrounding blanks.
  const Case cases[] = {
      {R"({"mode":5})",
       R"({"additionalWorkingDirectories":{},"alwaysAllowRules":{},"alwaysAskRules":{},)"
       R"("alwaysDenyRules":{},"isBypassPermissionsModeAvailable":false,"mode":"default"})"},
      {R"({"mode":"   ","alwaysDenyRules":["Bash"],"isBypassPermissionsModeAvailable":"yes"})",
       R"({"additionalWorkingDirectories":{},"alwaysAllowRules":{},"alwaysAskRules":{},)"
       R"("alwaysDenyRules":{},"isBypassPermissionsModeAvailable":false,"mode":"default"})"},
      {R"({"mode":" plan ","extra":{"k":1},"additionalWorkingDirectories":[1],)"
       R"("isBypassPermissionsModeAvailable":true,)"
       R"("alwaysAllowRules":{"s":[" b ","a","b",3,""],"empty":[" "],"bad":"Read"}})",
       R"({"additionalWorkingDirectories":{},"alwaysAllowRules":{"s":["a","b"]},)"
       R"("alwaysAskRules":{},"alwaysDenyRules":{},"extra":{"k":1},)"
       R"("isBypassPermissionsModeAvailable":true,"mode":" plan "})"},
  };
  for (const Case& c : cases) {
    Store store;
    const Object context = Obj(c.context);
    // The callback assigns the raw context directly, so the tidy form in the snapshot can only
    // come from the normalising that Update does after it.
    store.Update([&](State& s) { s.ToolPermissionContext = context; });
    EXPECT_EQ(Json(store.Snapshot().ToolPermissionContext), c.want) << c.context;
  }

  Store store;
  store.Update([](State& s) {
    // A default-constructed Object is replaced by the default context. The directories follow the
    // constructor's rules: " /z" and "/z" become one entry and the empty string goes.
    s.ToolPermissionContext = Object();
    s.AdditionalDirectories = {" /z", "/z", ""};
  });
  State s = store.Snapshot();
  EXPECT_EQ(Json(s.ToolPermissionContext), Json(DefaultToolPermissionContext()));
  EXPECT_EQ(s.AdditionalDirectories, (std::vector<std::string>{"/z"}));
  // No assertion follows: a null callback merely has to return without throwing.
  store.Update(nullptr);  // nothing
}

TEST(HostStateStore, CommandAllowRules) {
  Store store;
  // The source is trimmed as well as the rules, so " command " is stored under "command". The
  // duplicate "Read" collapses, and the result reaches both the table and the context.
  store.ReplaceToolAllowRules(" command ", std::vector<std::string>{" Read", "Bash(git *)", "Read"});
  State s = store.Snapshot();
  EXPECT_EQ(Table(s.ToolAllowRules), "command:[Bash(git *)][Read];");
  EXPECT_EQ(Rules(s), R"j({"alwaysAllowRules":{"command":["Bash(git *)","Read"]}})j");

  store.MergeToolAllowRules("command", std::vector<std::string>{"  ", ""});
  EXPECT_EQ(Table(store.Snapshot().ToolAllowRules), "command:[Bash(git *)][Read];");
  store.MergeToolAllowRules("command", std::vector<std::string>{"Write", "Read"});
  s = store.Snapshot();
  EXPECT_EQ(Table(s.ToolAllowRules), "command:[Bash(git *)][Read][Write];");
  EXPECT_EQ(Rules(s), R"j({"alwaysAllowRules":{"command":["Bash(git *)","Read","Write"]}})j");
  // A blank source is ignored. Merging an empty list, as in the next call, is also a no-op, unlike
  // replacing with one, which empties the source.
  store.MergeToolAllowRules("  ", std::vector<std::string>{"Edit"});
  store.MergeToolAllowRules("command", std::vector<std::string>{});
  EXPECT_EQ(Table(store.Snapshot().ToolAllowRules), "command:[Bash(git *)][Read][Write];");

  // An empty replacement keeps an empty list in the table but no context entry...
  store.ReplaceToolAllowRules("command", std::vector<std::string>{});
  s = store.Snapshot();
  // Asserted before at() is used, which would throw on a missing key.
  ASSERT_EQ(s.ToolAllowRules.count("command"), 1u);
  EXPECT_TRUE(s.ToolAllowRules.at("command").empty());
  EXPECT_EQ(Rules(s), "{}");
  // ...until updates rebuild the table from the context.
  ASSERT_TRUE(store.ApplyPermissionUpdates({{Mode("default")}}));
  // The mode update touches no rule, yet it is enough to drop the empty list, since the context
  // has no entry to rebuild it from.
  EXPECT_TRUE(store.Snapshot().ToolAllowRules.empty());
}

TEST(HostStateStore, SnapshotsShareNothing) {
  Store store;
  ASSERT_TRUE(store.ApplyPermissionUpdates({{Rule("addRules", "allow", {{"Read", ""}})}}));
  State s = store.Snapshot();
  // This write goes into a nested object, so it would reach the store if Snapshot copied only the
  // top level of the context.
  s.ToolPermissionContext.FindOrAdd("alwaysAllowRules")->Set("session", Value("mutated"));
  s.ToolAllowRules["session"].push_back("Bash");
  s.AdditionalDirectories.push_back("/evil");
  State again = store.Snapshot();
  EXPECT_EQ(Rules(again), R"({"alwaysAllowRules":{"session":["Read"]}})");
  EXPECT_EQ(Table(again.ToolAllowRules), "session:[Read];");
  EXPECT_TRUE(again.AdditionalDirectories.empty());
}

TEST(HostStateStore, ThrowingMutationLeavesTheStateAsItWas) {
  Store store(std::vector<std::string>{"/a"});
  ASSERT_TRUE(store.ApplyPermissionUpdates({{Rule("addRules", "allow", {{"Read", ""}})}}));
  const State before = store.Snapshot();
  // The callback alters fields of different kinds before it throws, so working on the live state
  // would leave traces. The exception itself must still reach the caller.
  EXPECT_THROW(store.Update([](State& s) {
                 s.FastMode = true;
                 s.AdditionalDirectories = {" /z ", "/z"};
                 s.ToolAllowRules.clear();
                 s.ToolPermissionContext = Object();
                 throw std::runtime_error("mutation failed");
               }),
               std::runtime_error);
  const State after = store.Snapshot();
  EXPECT_FALSE(after.FastMode);
  EXPECT_EQ(after.AdditionalDirectories, before.AdditionalDirectories);
  EXPECT_EQ(Table(after.ToolAllowRules), "session:[Read];");
  EXPECT_EQ(Json(after.ToolPermissionContext), Json(before.ToolPermissionContext));
  // The store keeps working afterwards.
  store.SetFastMode(true);
  EXPECT_TRUE(store.Snapshot().FastMode);
}

TEST(HostStateStore, ConcurrentUpdatesAreAppliedWhole) {
  auto store = New({});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value, because the loop goes on changing it while the
    // threads run. Together with i it makes each tool name unique, so no add is lost to
    // deduplication.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string tool = "T" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(store->ApplyPermissionUpdates(
            {{Rule("addRules", "allow", {{tool, ""}}), Rule("addRules", "deny", {{tool, ""}})}}));
        State s = store->Snapshot();
        // Both halves of an update are visible together or not at all.
        EXPECT_EQ(s.ToolPermissionContext.Get(kAlwaysAllowRules).Get("session").size(),
                  s.ToolPermissionContext.Get(kAlwaysDenyRules).Get("session").size());
      }
    });
  }
  // Destroying a jthread joins it, so the updates are finished before the count below: 4 threads
  // with 50 distinct tools give 200 rules.
  threads.clear();
  EXPECT_EQ(store->Snapshot().ToolAllowRules.at("session").size(), 200u);
}

}  // namespace
}  // namespace quarn::hoststate
