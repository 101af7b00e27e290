#include "agent/runtime/bootstrap/state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/bootstrap/internal.h"
#include "platform/time/time.h"
#include "support/json.h"

namespace quarn::bootstrap {
namespace {

using quarn::testing::Obj;
using quarn::testing::Json;

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

bool IsV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

TEST(BootstrapState, DirectoriesAndIdentityFromOptions) {
  struct Case {
    std::string cwd, originalCWD, projectRoot;
    std::string wantCWD, wantOriginal, wantRoot;
  };
  const Case cases[] = {
      {"", "", "", ".", ".", "."},
      {"   ", " ", "\t", ".", ".", "."},
      {"  /a/b/../c/  ", "", "", "/a/c", "/a/c", "/a/c"},
      {"/w//x/", " /orig/./y ", "/root/z/..", "/w/x", "/orig/y", "/root"},
      {"rel/../d", "", "", "d", "d", "d"},
  };
  for (const Case& c : cases) {
    Options o;
    o.CWD = c.cwd;
    o.OriginalCWD = c.originalCWD;
    o.ProjectRoot = c.projectRoot;
    Snapshot s = New(std::move(o))->Snapshot();
    EXPECT_EQ(s.CWD, c.wantCWD) << c.cwd;
    EXPECT_EQ(s.OriginalCWD, c.wantOriginal) << c.cwd;
    EXPECT_EQ(s.ProjectRoot, c.wantRoot) << c.cwd;
  }
}

TEST(BootstrapState, ConstructionTrimsCopiesAndStampsTime) {
  platform::FakeClock clock(platform::FromUnixMilli(1700000000123));
  Options o;
  o.Clock = &clock;
  o.AgentType = "  coder ";
  o.ModelOverride = " m1 ";
  o.SessionID = "  s-1  ";
  o.LastEmittedDate = "  2024-01-01 ";  // optional texts are kept as given
  o.SDKBetas = {"b1", "b2"};
  o.FlagSettingsInline = Obj(R"({"a":{"b":1}})");
  Snapshot s = New(std::move(o))->Snapshot();
  EXPECT_EQ(s.AgentType, "coder");
  EXPECT_EQ(s.ModelOverride, "m1");
  EXPECT_EQ(s.SessionID, "s-1");
  EXPECT_EQ(s.LastEmittedDate, "  2024-01-01 ");
  EXPECT_EQ(s.SDKBetas, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(Json(s.FlagSettingsInline), R"({"a":{"b":1}})");
  EXPECT_FALSE(s.SessionTrustAccepted);
  EXPECT_EQ(s.Telemetry.StartTimeUnixMS, 1700000000123);
  EXPECT_EQ(s.Telemetry.LastInteractionTimeUnixMS, 1700000000123);
  EXPECT_FALSE(s.LastAPIRequest.IsPresent());
  EXPECT_FALSE(s.PlanSlugCache.has_value());

  Options trusted;
  trusted.SessionTrustAccepted = true;
  EXPECT_TRUE(New(std::move(trusted))->Snapshot().SessionTrustAccepted);
}

TEST(BootstrapState, FreshSessionIDsAreDistinctVersion4) {
  const std::string a = New({})->Snapshot().SessionID;
  const std::string b = New({})->Snapshot().SessionID;
  EXPECT_TRUE(IsV4(a)) << a;
  EXPECT_TRUE(IsV4(b)) << b;
  EXPECT_NE(a, b);
}

TEST(BootstrapState, SessionIDWithoutRandomSourceIsNeverAConstant) {
  // A fixed id would make unrelated sessions share one transcript.
  auto failing = [](std::span<uint8_t>) -> platform::Result<void> {
    return platform::Fail("no entropy");
  };
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = internal::generateSessionID(failing);
    EXPECT_TRUE(IsV4(id)) << id;
    EXPECT_NE(id, "00000000-0000-4000-8000-000000000000");
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 50u);

  auto zeros = [](std::span<uint8_t> out) -> platform::Result<void> {
    std::fill(out.begin(), out.end(), 0xff);
    return {};
  };
  EXPECT_EQ(internal::generateSessionID(zeros), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(BootstrapState, SnapshotsAreIsolated) {
  auto state = New({});
  Object request = Obj(R"({"model":"m","nested":{"k":[1,2]}})");
  state->SetLastAPIRequest(request);
  request.FindOrAdd("nested")->Set("k", Value("changed by caller"));

  state->ApplyFlagSettings(Obj(R"({"perm":{"mode":"plan"}})"));
  Object flags = Obj(R"({"perm":{"mode":"plan"},"x":1})");
  state->ApplyFlagSettings(flags);
  // Values are shared copy-on-write: a later change by the caller stays with
  // the caller instead of reaching into the state without its lock.
  flags.FindOrAdd("perm")->Set("mode", Value("auto"));

  state->SetLastAPIRequestMessages(List{Value(Obj(R"({"role":"user"})"))});

  Snapshot first = state->Snapshot();
  first.FlagSettingsInline.FindOrAdd("perm")->Set("mode", Value("bypass"));
  first.LastAPIRequest.FindOrAdd("nested")->Set("k", Value(0));
  first.LastAPIRequestMessages.MutableAt(0)->Set("role", Value("assistant"));
  first.SDKBetas.push_back("b");

  Snapshot second = state->Snapshot();
  EXPECT_EQ(Json(second.FlagSettingsInline), R"({"perm":{"mode":"plan"},"x":1})");
  EXPECT_EQ(Json(second.LastAPIRequest), R"({"model":"m","nested":{"k":[1,2]}})");
  EXPECT_EQ(jsonvalue::Stringify(Value(second.LastAPIRequestMessages)), R"([{"role":"user"}])");
  EXPECT_TRUE(second.SDKBetas.empty());

  state->ApplyFlagSettings(Object());  // absent: nothing
  state->ApplyFlagSettings(Object::New());
  EXPECT_EQ(Json(state->Snapshot().FlagSettingsInline), R"({"perm":{"mode":"plan"},"x":1})");
}

TEST(BootstrapState, SwitchSessionAndPlanSlugs) {
  Options o;
  o.SessionID = "s1";
  o.SessionProjectDir = "/p";
  auto state = New(std::move(o));
  state->SetPlanSlug("s1", "slug-one");
  state->SetPlanSlug(" s2 ", " slug-two ");
  state->SetPlanSlug("s3", "   ");  // blank slug: nothing
  state->SetPlanSlug("  ", "x");    // blank id: nothing
  EXPECT_EQ(state->PlanSlug("  s2\t"), "slug-two");
  EXPECT_EQ(state->PlanSlug("s3"), std::nullopt);
  EXPECT_EQ(state->PlanSlug(" "), std::nullopt);

  state->UpdateSessionID("   ");
  EXPECT_EQ(state->Snapshot().SessionID, "s1");
  EXPECT_EQ(state->Snapshot().SessionProjectDir, "/p");

  state->UpdateSessionID(" s2 ");
  Snapshot s = state->Snapshot();
  EXPECT_EQ(s.SessionID, "s2");
  EXPECT_EQ(s.SessionProjectDir, "");
  ASSERT_TRUE(s.PlanSlugCache.has_value());
  EXPECT_EQ(*s.PlanSlugCache, (TextMap{{"s2", "slug-two"}}));

  state->SwitchSession("s2", " /q ");  // same id: the slug stays
  s = state->Snapshot();
  EXPECT_EQ(*s.PlanSlugCache, (TextMap{{"s2", "slug-two"}}));
  EXPECT_EQ(s.SessionProjectDir, "/q");

  state->SwitchSession("s9", "");  // the only slug goes; the empty map stays present
  s = state->Snapshot();
  ASSERT_TRUE(s.PlanSlugCache.has_value());
  EXPECT_TRUE(s.PlanSlugCache->empty());
}

TEST(BootstrapState, PlainSettersTrimWhereTheyShould) {
  auto state = New({});
  state->SetPromptID("  p1 ");
  state->SetLastMainRequestID(" r1 ");
  state->SetOAuthTokenFromFD("  tok ");
  state->SetMainThreadAgentType(" main ");
  state->SetModelOverride(" m2 ");
  state->SetCachedInstructionContent("  keep blanks \n");
  state->SetPromptCache1hAllowlist({"repl_main_thread"});
  state->SetPromptCache1hEligible(true);
  state->SetFastModeHeaderLatched(false);
  state->SetLastAPICompletionTimestamp(42);
  state->SetCoordinatorMode(true);
  state->SetSessionTrustAccepted(true);
  state->MarkPostCompaction();
  Snapshot s = state->Snapshot();
  EXPECT_EQ(s.PromptID, "p1");
  EXPECT_EQ(s.LastMainRequestID, "r1");
  EXPECT_EQ(s.OAuthTokenFromFD, "tok");
  EXPECT_EQ(s.MainThreadAgentType, "main");
  EXPECT_EQ(s.ModelOverride, "m2");
  EXPECT_EQ(s.CachedInstructionContent, "  keep blanks \n");
  EXPECT_EQ(state->CachedInstructionContent(), "  keep blanks \n");
  EXPECT_EQ(s.PromptCache1hAllowlist, (std::vector<std::string>{"repl_main_thread"}));
  EXPECT_EQ(s.PromptCache1hEligible, true);
  EXPECT_EQ(s.FastModeHeaderLatched, false);
  EXPECT_EQ(s.LastAPICompletionTimestamp, 42);
  EXPECT_TRUE(s.CoordinatorMode);
  EXPECT_TRUE(s.SessionTrustAccepted);
  EXPECT_TRUE(s.PendingPostCompaction);

  state->ClearPostCompaction();
  state->SetPromptCache1hAllowlist({});
  state->SetPromptCache1hEligible(std::nullopt);
  state->SetCachedInstructionContent(std::nullopt);
  s = state->Snapshot();
  EXPECT_FALSE(s.PendingPostCompaction);
  EXPECT_TRUE(s.PromptCache1hAllowlist.empty());
  EXPECT_FALSE(s.PromptCache1hEligible.has_value());
  EXPECT_FALSE(state->CachedInstructionContent().has_value());
}

TEST(BootstrapState, TeleportRecord) {
  auto state = New({});
  state->MarkFirstTeleportMessageLogged();
  EXPECT_FALSE(state->TeleportedSessionInfo().has_value());

  state->SetTeleportedSessionInfo("  t-1 ");
  auto info = state->TeleportedSessionInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsTeleported);
  EXPECT_FALSE(info->HasLoggedFirstMessage);
  EXPECT_EQ(info->SessionID, "t-1");

  state->MarkFirstTeleportMessageLogged();
  info = state->Snapshot().TeleportedSessionInfo;
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(Json(info->ToMap()),
            R"({"hasLoggedFirstMessage":true,"isTeleported":true,"session_id":"t-1"})");
  EXPECT_EQ(Json(TeleportedSessionInfo{}.ToMap()),
            R"({"hasLoggedFirstMessage":false,"isTeleported":false})");
}

TEST(BootstrapState, InvokedSkillsKeepOnePerAgentAndSortInSnapshots) {
  platform::FakeClock clock;
  Options o;
  o.Clock = &clock;
  auto state = New(std::move(o));
  state->AddInvokedSkill("x", "/s/x", "cx", "b");
  state->AddInvokedSkill("z", "/s/z", "cz", "");
  state->AddInvokedSkill(" a ", " /s/a ", " content kept ", " ");
  state->AddInvokedSkill("  ", "/ignored", "c", "");
  clock.Advance(5 * platform::Second);
  state->AddInvokedSkill("x", "/s/x2", "cx2", "b");  // replaces in place
  state->AddInvokedSkill("x", "/s/x3", "cx3", "c");  // another agent: a new entry

  Snapshot s = state->Snapshot();
  ASSERT_EQ(s.InvokedSkills.size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& k : s.InvokedSkills) order.emplace_back(k.AgentID, k.SkillName);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"", "a"}, {"", "z"}, {"b", "x"}, {"c", "x"}}));
  EXPECT_EQ(s.InvokedSkills[0].Content, " content kept ");
  EXPECT_EQ(s.InvokedSkills[0].SkillPath, "/s/a");
  EXPECT_EQ(s.InvokedSkills[2].SkillPath, "/s/x2");
  EXPECT_EQ(s.InvokedSkills[2].Content, "cx2");
  EXPECT_EQ(s.InvokedSkills[2].InvokedAt, clock.Now().UnixMilli());
}

TEST(BootstrapState, ConcurrentSettersAndSnapshots) {
  auto state = New({});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        state->SetPromptID("p" + std::to_string(i));
        state->AppendErrorLog("e" + std::to_string(t), "ts");
        state->ApplyFlagSettings(Object{{"k" + std::to_string(t), Value(i)}});
        (void)state->Snapshot();
      }
    });
  }
  threads.clear();
  Snapshot s = state->Snapshot();
  EXPECT_EQ(s.InMemoryErrorLog.size(), 100u);
  EXPECT_EQ(s.FlagSettingsInline.size(), 4u);
}

}  // namespace
}  // namespace quarn::bootstrap
