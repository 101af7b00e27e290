/*
 * Checks how modes are compared and which handler a mode gets, what is suggested or warned about
 * for a tool, and how MCP and ask rules are matched. Most checks call a free function or a method
 * of permissions() directly, with no tool run. Rules reach a decision by two ways, the lists of a
 * PermissionContext passed with the call and those stored by SetPermissionRules, and the MCP test
 * uses both together.
 */
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/shell/shell_safety.h"

#include <gtest/gtest.h>

#include "support/test_tools.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// The bypass and dontAsk checks ignore case, and the bypass one also surrounding spaces. Choosing
// a handler is stricter: "auto" gets one and "Auto" does not.
TEST(PermissionModeTest, ModeComparisons) {
  EXPECT_TRUE(isBypassPermissionsMode(" BYPASSPERMISSIONS "));
  EXPECT_TRUE(isDontAskMode("dontask"));
  EXPECT_FALSE(isDontAskMode("dont ask"));
  auto rt = NewRuntime({});
  // Without handlers: "auto" gets the fallback, everything else nothing.
  EXPECT_TRUE(rt->permissions().handlerForMode("auto"));
  EXPECT_FALSE(rt->permissions().handlerForMode("Auto"));
  EXPECT_FALSE(rt->permissions().handlerForMode("default"));
  // Calls the fallback itself: with no reviewer configured, it returns a denial with a fixed
  // message and not an error.
  auto d = rt->permissions().handlerForMode("auto")(platform::Context::Background(), permission::Request{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Behavior, "deny");
  EXPECT_EQ(d->Message, kAutoReviewNotConfigured);
}

TEST(PermissionModeTest, UserInteractionAndSuggestions) {
  tool::Definition d;
  d.Name = "AskUserQuestion";
  EXPECT_TRUE(definitionRequiresUserInteraction(d));
  d.Name = "mcp__s__ask";
  EXPECT_FALSE(definitionRequiresUserInteraction(d));
  // The mark is accepted as the text "true" inside "_meta" and, in the next case, as a boolean at
  // the top level.
  d.Annotations = jsonvalue::Object{{"_meta", jsonvalue::Object{{"diredizar/requiresUserInteraction", "true"}}}};
  EXPECT_TRUE(definitionRequiresUserInteraction(d));
  d.Annotations = jsonvalue::Object{{"diredizar/requiresUserInteraction", true}};
  EXPECT_TRUE(definitionRequiresUserInteraction(d));

  auto safety = DefaultShellSafety();
  // An MCP tool gets one suggestion, an allow rule for the local settings, whereas Echo gets none.
  auto s = suggestionsForTool("mcp__s__t", {}, safety.get());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Type, "addRules");
  EXPECT_EQ(s[0].Behavior, "allow");
  EXPECT_EQ(s[0].Destination, "localSettings");
  EXPECT_TRUE(suggestionsForTool("Echo", {}, safety.get()).empty());
  // Shell commands get the shell-safety rule, also from Monitor.
  const jsonvalue::Object shell{{"command", "git status --short"}};
  for (std::string_view name : {"Bash", "Monitor"}) {
    auto bash = suggestionsForTool(name, shell, safety.get());
    ASSERT_EQ(bash.size(), 1u);
    ASSERT_EQ(bash[0].Rules.size(), 1u);
    EXPECT_EQ(bash[0].Rules[0].ToolName, "Bash");
    EXPECT_EQ(bash[0].Rules[0].RuleContent, "git status:*");
  }
  // Without a shell-safety service there is nothing to derive a rule from, so the list is empty.
  EXPECT_TRUE(suggestionsForTool("Bash", shell, nullptr).empty());
  EXPECT_EQ(destructiveWarningForTool("Bash", jsonvalue::Object{{"command", "rm -rf x"}}, safety.get()),
            "Note: may recursively force-remove files");
  // The same input under another tool name gives no warning, since its command is not a shell's.
  EXPECT_EQ(destructiveWarningForTool("Echo", jsonvalue::Object{{"command", "rm -rf x"}}, safety.get()), "");
}

TEST(PermissionModeTest, MCPDecisionAndAskRules) {
  tool::Definition d = testing::EchoTool("get");
  d.Source = "mcp";
  d.SourceServer = "srv";
  tool::Request req = testing::ToolRequest("get", "t", jsonvalue::Object{{"a", 1}});
  auto rt = NewRuntime({});
  PermissionContext context;
  // With no rule for the tool, the decision is left open.
  EXPECT_FALSE(rt->permissions().localMCPPermissionDecision(d, req, context).Handled);
  context.AllowedTools = {"mcp__srv__get"};
  auto allowed = rt->permissions().localMCPPermissionDecision(d, req, context);
  ASSERT_TRUE(allowed.Handled);
  EXPECT_EQ(allowed.Decision.Behavior, "allow");
  EXPECT_EQ(allowed.Decision.UpdatedInput, req.Input);

  // The context still allows the tool, yet the ask rule wins: the local decision steps back and
  // matchesAskRule reports the question.
  rt->permissions().SetPermissionRules({}, {}, {"mcp__srv__*"}, {});
  EXPECT_FALSE(rt->permissions().localMCPPermissionDecision(d, req, context).Handled);
  EXPECT_TRUE(rt->permissions().matchesAskRule(d, req, context));
  tool::Definition builtin = testing::EchoTool("Echo");
  // Echo has no MCP source, so neither the context's rule nor the wildcard applies to it.
  EXPECT_FALSE(rt->permissions().localMCPPermissionDecision(builtin, req, context).Handled);
  EXPECT_FALSE(rt->permissions().matchesAskRule(builtin, req, context));
}

// An ask rule with content is a family's question: it asks about the calls
// its pattern covers and no others.
TEST(PermissionModeTest, AskRulesWithContentGoThroughTheFamily) {
  auto rt = NewRuntime({});
  rt->permissions().SetPermissionRules({}, {}, {"WebFetch(domain:example.com)"}, {});
  tool::Definition fetch = testing::EchoTool("WebFetch");
  PermissionContext context;
  // Both calls use the same tool and differ in host, so the rule's content must be what separates
  // them.
  EXPECT_TRUE(rt->permissions().matchesAskRule(
      fetch, testing::ToolRequest("WebFetch", "t1", jsonvalue::Object{{"url", "https://example.com/a"}}), context));
  EXPECT_FALSE(rt->permissions().matchesAskRule(
      fetch, testing::ToolRequest("WebFetch", "t2", jsonvalue::Object{{"url", "https://other.org/a"}}), context));
}

}  // namespace
}  // namespace quarn::executor
