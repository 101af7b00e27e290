/*
 * Checks the messages that settings validation gives for JSON text, permission rules, sandbox
 * domains and environment switches. Whole texts go through ValidateJSONContent, whose problems are
 * joined under one heading, each line starting with the path of the value it is about. The
 * lower-level checks are also called directly through the internal header. The expected texts are
 * exact, so the wording, the number and the order of the lines are all part of what is tested.
 */
#include "config/settingsvalidation/settingsvalidation.h"

#include <gtest/gtest.h>

#include "config/settingsvalidation/settingsvalidation_internal.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::settingsvalidation {
namespace {

// The error lines of |json|; empty when it is valid.
std::string problems(std::string_view json) {
  auto r = ValidateJSONContent(json);
  return r ? "" : r.error().message();
}

// Builds the expected message: lines({"a","b"}) gives the heading, then "- a" and "- b" on lines
// of their own. The caller must list the problems in the order the validator reports them.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out = "Settings validation failed:";
  for (auto l : ls) out += std::string("\n- ") + std::string(l);
  return out;
}

TEST(ValidateJSONContentTest, WholeTexts) {
  EXPECT_EQ(problems("{}"), "");
  // An unknown key is accepted whatever its value, and so is an effortLevel of the wrong type.
  EXPECT_EQ(problems(R"({"unknownKey":5,"effortLevel":[1]})"), "");
  // A text that is not an object gets this single message, without the heading and its list.
  for (auto text : {"[]", "null", "5"}) EXPECT_EQ(problems(text), "settings must be a JSON object") << text;
  // The closing brace is missing. Only the start is compared, because the decoder's own text
  // follows it.
  EXPECT_TRUE(problems(R"({"model":"x")").starts_with("Invalid JSON: "));
  // The input has model first but the report has fastMode first: problems come in the order of
  // their keys, not of the text.
  EXPECT_EQ(problems(R"({"model":5,"fastMode":"yes"})"),
            "Settings validation failed:\n- settings.fastMode: Expected boolean\n- settings.model: Expected string");
}

TEST(ValidateJSONContentTest, KeysWithRulesOfTheirOwn) {
  // A rule can be tied to one key: feedbackSurveyRate includes its upper limit 1, and
  // cleanupPeriodDays refuses -1 while maxSleepDurationMs takes it. Several problems in one text
  // are reported together, and equal lines are not merged, as the two for domains[0] show. A
  // missing mitmProxy.domains is reported differently from an empty one.
  struct Case {
    std::string json, want;  // want "": valid
  } cases[] = {
      {R"({"feedbackSurveyRate":1.5})", lines({"settings.feedbackSurveyRate: Expected number between 0 and 1"})},
      {R"({"feedbackSurveyRate":1})", ""},
      {R"({"cleanupPeriodDays":2.5})", lines({"settings.cleanupPeriodDays: Expected integer"})},
      {R"({"cleanupPeriodDays":-1})", lines({"settings.cleanupPeriodDays: Expected integer >= 0"})},
      {R"({"maxSleepDurationMs":-1})", ""},
      {R"({"defaultShell":"zsh"})", lines({"settings.defaultShell: Expected one of bash, powershell"})},
      {R"({"defaultShell":1})", lines({"settings.defaultShell: Expected string"})},
      {R"({"sandbox":{"network":{"httpProxyPort":70000}}})",
       lines({"settings.sandbox.network.httpProxyPort: Expected integer between 1 and 65535"})},
      {R"({"sandbox":{"mandatoryDenySearchDepth":"x"}})", lines({"settings.sandbox.mandatoryDenySearchDepth: Expected number"})},
      {R"({"sandbox":{"network":{"mitmProxy":{"socketPath":" ","domains":[]}}}})",
       lines({"settings.sandbox.network.mitmProxy.domains: Expected at least one domain",
              "settings.sandbox.network.mitmProxy.socketPath: Expected non-empty string"})},
      {R"({"sandbox":{"network":{"mitmProxy":{"socketPath":"/s","domains":[5]}}}})",
       lines({"settings.sandbox.network.mitmProxy.domains[0]: Expected string",
              "settings.sandbox.network.mitmProxy.domains[0]: Expected string"})},
      {R"({"sandbox":{"network":{"mitmProxy":{"socketPath":"/s"}}}})",
       lines({"settings.sandbox.network.mitmProxy.domains: field is required"})},
      {R"({"sandbox":{"network":{"allowedDomains":["*.com","a.b"]}}})",
       lines({"settings.sandbox.network.allowedDomains[0]: Invalid domain pattern; use example.com or *.example.com"})},
      {R"({"allowedMcpServers":[{"serverName":"a b"},{"serverName":"a","serverUrl":"u"},{},{"serverName":""},{"serverCommand":[]}]})",
       lines({"settings.allowedMcpServers[0].serverName: Server name can only contain letters, numbers, hyphens, and underscores",
              "settings.allowedMcpServers[1]: Entry must have exactly one of \"serverName\", \"serverCommand\", or \"serverUrl\"",
              "settings.allowedMcpServers[2]: Entry must have exactly one of \"serverName\", \"serverCommand\", or \"serverUrl\"",
              "settings.allowedMcpServers[3].serverName: Server name can only contain letters, numbers, hyphens, and underscores",
              "settings.allowedMcpServers[4].serverCommand: Server command must have at least one element"})},
      {R"({"hooks":{"PreToolUse":[{"matcher":"x"},{"hooks":[{"type":"http"},{"type":"command","command":"c","timeout":0},{"type":"nope"}]}]}})",
       lines({"settings.hooks.PreToolUse[0].hooks: Required",
              "settings.hooks.PreToolUse[1].hooks[0].url: Expected string",
              "settings.hooks.PreToolUse[1].hooks[1].timeout: Expected positive number",
              "settings.hooks.PreToolUse[1].hooks[2].type: Expected one of command, prompt, http, agent"})},
      {R"({"$schema":"https://elsewhere.example/schema.json"})",
       lines({"settings.$schema: Expected https://json.schemastore.org/quarn-agent-settings.json"})},
      {R"({"$schema":"https://json.schemastore.org/quarn-agent-settings.json","env":{"A":1},"attribution":{"pr":2}})",
       lines({"settings.attribution.pr: Expected string"})},
      {R"({"xaaIdp":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.json), c.want) << c.json;
  // Pins the length of the constant, so an accidental change to the address shows up here too.
  EXPECT_EQ(kSettingsSchemaURL.size(), 54u);
  // Until here xaaIdp went unchecked, and the last case above accepts it as 5. With this variable
  // set the same text is a problem. The variable has to be set after the loop, or that case would
  // fail.
  testing::ScopedEnv xaa{std::string(kEnableXAAEnv), "1"};
  EXPECT_EQ(problems(R"({"xaaIdp":5})"), lines({"settings.xaaIdp: Expected object"}));
  // Three faults at once: the port 0 is below 1, clientId is missing, and "host:1" is not accepted
  // as a URL.
  EXPECT_EQ(problems(R"({"xaaIdp":{"issuer":"host:1","callbackPort":0}})"),
            lines({"settings.xaaIdp.callbackPort: Expected integer >= 1", "settings.xaaIdp.clientId: Expected string",
                   "settings.xaaIdp.issuer: Expected URL"}));
}

// Each rule gives one message at most, so where a rule breaks several checks the order of the
// checks decides which is seen. "()" lacks both a pattern and a name and gets its own message, not
// that of "Bash()" or "(x)".
TEST(PermissionRuleTest, TheOrderedChecks) {
  struct Case {
    std::string rule, want;
  } cases[] = {
      {"Bash(npm run test:*)", ""},
      {"Bash(git status)", ""},
      {"Bash(:*)", "Prefix cannot be empty before :*. Specify a command prefix before :*"},
      {"Bash(npm:* --flag)", "The :* pattern must be at the end. Move :* to the end for prefix matching, or use * for wildcard matching"},
      {"Read(src/**)", ""},
      {"Edit(*.ts)", ""},
      {"Read(src/a*b)", "Wildcard placement might be incorrect. Wildcards are typically used at path boundaries"},
      {"Write(dir:*)", "The \":*\" syntax is only for Bash prefix rules. Use glob patterns like \"*\" or \"**\" for file matching"},
      {"WebFetch(domain:docs.host)", ""},
      {"WebFetch(https://docs.host)", "WebFetch permissions use domain format, not URLs. Use \"domain:hostname\" format"},
      {"WebFetch(docs.host)", "WebFetch permissions must use \"domain:\" prefix. Use \"domain:hostname\" format"},
      {"WebSearch(weather?)", "WebSearch does not support wildcards. Use exact search terms without * or ?"},
      {"WebSearch(weather today)", ""},
      {"Bash()", "Empty parentheses. Either specify a pattern or use just \"Bash\" without parentheses. Examples: Bash, Bash(some-pattern)"},
      {"()", "Empty parentheses with no tool name. Specify a tool name before the parentheses"},
      {"Bash(ls", "Mismatched parentheses. Ensure all opening parentheses have matching closing parentheses"},
      {"Bash(echo \\()", ""},
      {"bash(ls)", "Tool names must start with uppercase"},
      {"\xc3\x89" "dit(x)", ""},
      {"_Tool", "Tool names must start with uppercase"},
      {"mcp__server__tool", ""},
      {"mcp__s__t(x)", "MCP rules do not support patterns in parentheses"},
      {"  ", "Permission rule cannot be empty"},
      {"(x)", "Tool name cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(validatePermissionRule(c.rule), c.want) << c.rule;
  // The raw string needs the delimiter j, because the rule Bash(:*) is followed by a quote and
  // that pair would end a plain one. A bad entry does not stop the check of the next: index 0
  // breaks a rule, index 1 has the wrong type, and both are reported.
  EXPECT_EQ(problems(R"j({"permissions":{"allow":["Bash(:*)",5],"defaultMode":"bubble","disableAutoMode":"true"}})j"),
            lines({"settings.permissions.allow[0]: Prefix cannot be empty before :*. Specify a command prefix before :*",
                   "settings.permissions.allow[1]: Expected string",
                   "settings.permissions.defaultMode: Expected one of default, acceptEdits, plan, dontAsk, bypassPermissions, auto",
                   "settings.permissions.disableAutoMode: Expected one of disable"}));
}

TEST(SettingsValuesTest, DomainsAndTheSwitch) {
  // A plain name needs an inner dot, with localhost as the exception. "a..b" passes here, although
  // the wildcard form "*.a..b" below does not.
  for (std::string ok : {"example.com", "*.example.com", "localhost", "a..b"}) EXPECT_TRUE(validSandboxDomainPattern(ok)) << ok;
  // After "*." at least two labels are needed, so "*.com" is refused while "*.example.com" passes.
  // A scheme, a port, and a dot at either end are refused as well.
  for (std::string bad : {"*.com", "https://a.b", "a.b:80", "nodot", ".a.b", "a.b.", "*.a..b", ""}) {
    EXPECT_FALSE(validSandboxDomainPattern(bad)) << bad;
  }
  // The switch is not limited to "1" or "true": other words and numbers turn it on, and case does
  // not matter for "TRUE".
  for (std::string v : {"2", "enabled", "TRUE"}) {
    testing::ScopedEnv e{"QUARN_TEST_SWITCH", v};
    EXPECT_TRUE(settingsEnvTruthy({"QUARN_TEST_SWITCH"})) << v;
  }
  // These leave the switch off. The value is trimmed first, so " 0 " counts as 0, and a variable
  // that is set but empty is off too.
  for (std::string v : {"", " 0 ", "no", "off", "false"}) {
    testing::ScopedEnv e{"QUARN_TEST_SWITCH", v};
    EXPECT_FALSE(settingsEnvTruthy({"QUARN_TEST_SWITCH"})) << v;
  }
}

}  // namespace
}  // namespace quarn::settingsvalidation
