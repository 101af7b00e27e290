/*
 * Checks how the permission mode and context in force are put together from the caller's base
 * value, the host state and the bootstrap state, with a null or unset host leaving the base mode
 * in place.
 */
#include "agent/runtime/permission_context.h"

#include <gtest/gtest.h>

#include "agent/runtime/bootstrap/state.h"
#include "agent/runtime/hoststate/store.h"

namespace quarn::runtime {
namespace {

TEST(PermissionContextTest, HostModeWinsWhenSet) {
  hoststate::Store host;
  EXPECT_EQ(CurrentPermissionMode(" plan ", &host, nullptr), "plan");
  host.SetPermissionMode("acceptEdits");
  EXPECT_EQ(CurrentPermissionMode("plan", &host, nullptr), "acceptEdits");
  EXPECT_EQ(CurrentPermissionMode("plan", nullptr, nullptr), "plan");
}

TEST(PermissionContextTest, CommandRulesAppendAndCoordinatorOnlyTurnsOn) {
  hoststate::Store host;
  const std::vector<std::string> rules = {"Bash(git:*)", "Read"};
  host.ReplaceToolAllowRules(hoststate::kCommandSource, rules);
  auto bootstrap = bootstrap::New({});

  executor::PermissionContext base;
  base.CommandTools = {"Read", "Write"};
  base.Mode = "default";
  executor::PermissionContext effective = EffectivePermissionContext(base, &host, bootstrap.get());
  // Base rules keep their order and host rules follow. "Read" is in both lists and appears once.
  EXPECT_EQ(effective.CommandTools, (std::vector<std::string>{"Read", "Write", "Bash(git:*)"}));
  EXPECT_EQ(effective.Mode, "default");
  EXPECT_FALSE(effective.CoordinatorMode);

  bootstrap->SetCoordinatorMode(true);
  EXPECT_TRUE(EffectivePermissionContext(base, &host, bootstrap.get()).CoordinatorMode);
  base.CoordinatorMode = true;
  // Turning the bootstrap flag off does not clear the base flag: the result is on when either of
  // them is.
  bootstrap->SetCoordinatorMode(false);
  EXPECT_TRUE(EffectivePermissionContext(base, &host, bootstrap.get()).CoordinatorMode);
}

}  // namespace
}  // namespace quarn::runtime
