// The session option flags of the command line, their value syntax, the
// three values that stop the parse, and the helpers they use.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "cmd/qrn/cli.h"
#include "server_harness.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

std::string list(const std::optional<std::vector<std::string>>& l) {
  if (!l) return "absent";
  return "[" + fmt::format("{}", fmt::join(*l, "|")) + "]";
}
std::string list(const std::vector<std::string>& l) { return "[" + fmt::format("{}", fmt::join(l, "|")) + "]"; }
std::string flag(bool b) { return b ? "true" : "false"; }

// Every option field a flag can set, rendered as text so that one table
// covers them all.
std::string field(const RuntimeCLI& cli, std::string_view name) {
  const client::Options& o = cli.Options;
  const std::map<std::string_view, std::function<std::string()>> fields = {
      {"continue", [&] { return flag(o.Session.ContinueLatest); }},
      {"resume", [&] { return o.Session.ResumeID; }},
      {"session-id", [&] { return o.Session.ID; }},
      {"resume-at", [&] { return o.Session.ResumeAt; }},
      {"fork", [&] { return flag(o.Session.Fork); }},
      {"persist", [&] { return o.Session.Persist ? flag(*o.Session.Persist) : "absent"; }},
      {"title", [&] { return o.Session.Title; }},
      {"model", [&] { return o.Model; }},
      {"fallback", [&] { return o.FallbackModel; }},
      {"agent", [&] { return o.Agent; }},
      {"betas", [&] { return list(o.Betas); }},
      {"tools", [&] { return list(o.Tools.Available); }},
      {"allow", [&] { return list(o.Tools.Allow); }},
      {"deny", [&] { return list(o.Tools.Deny); }},
      {"effort", [&] { return o.Runtime.Effort; }},
      {"thinking",
       [&] {
         if (!o.Runtime.Thinking) return std::string("absent");
         return fmt::format("{}/{}/{}", o.Runtime.Thinking->Type, o.Runtime.Thinking->BudgetTokens,
                            o.Runtime.Thinking->Display);
       }},
      {"max-thinking", [&] { return std::to_string(o.Runtime.MaxThinkingTokens); }},
      {"max-turns", [&] { return std::to_string(o.Runtime.MaxTurns); }},
      {"budget", [&] { return fmt::format("{}", o.Runtime.MaxBudgetUSD); }},
      {"task-budget",
       [&] {
         if (!o.Runtime.TaskBudget) return std::string("absent");
         return fmt::format("{}/{}", o.Runtime.TaskBudget->Total,
                            o.Runtime.TaskBudget->Remaining ? "set" : "unset");
       }},
      {"mode", [&] { return o.Runtime.PermissionMode; }},
      {"allow-skip", [&] { return flag(o.Runtime.AllowDangerouslySkipPermissions); }},
      {"prompt-tool", [&] { return o.Runtime.PermissionPromptToolName; }},
      {"system", [&] { return o.System.Text; }},
      {"system-file", [&] { return o.System.File; }},
      {"append", [&] { return o.System.Append; }},
      {"settings", [&] { return o.Settings; }},
      {"sources", [&] { return list(o.SettingSources); }},
      {"dirs", [&] { return list(o.AdditionalDirectories); }},
      {"mcp", [&] { return o.MCP.Config; }},
      {"strict-mcp", [&] { return flag(o.MCP.StrictConfig); }},
      {"schema", [&] { return o.OutputFormat ? jsonvalue::Stringify(o.OutputFormat->Schema) : "absent"; }},
      {"partial", [&] { return flag(o.IncludePartialMessages); }},
      {"hook-events", [&] { return flag(o.Hooks.IncludeEvents); }},
      {"agents",
       [&] {
         std::vector<std::string> names;
         for (const auto& [name, def] : o.Agents) names.push_back(name + "=" + def.Prompt);
         return list(names);
       }},
      {"input-format", [&] { return cli.InputFormat; }},
      {"prompt", [&] { return cli.Prompt; }},
  };
  auto it = fields.find(name);
  if (it == fields.end()) {
    ADD_FAILURE() << "no field " << name;
    return {};
  }
  return it->second();
}

// The model variables of the test's own environment must not leak in.
struct CleanModelEnv {
  ScopedEnv a{"QUARN_API_PROVIDER", std::nullopt};
  ScopedEnv b{"QUARN_MODEL_PROVIDER", std::nullopt};
  ScopedEnv c{"DIREDIZAR_MODEL", std::nullopt};
  ScopedEnv d{"OPENAI_MODEL", std::nullopt};
  ScopedEnv e{"QUARN_MODEL", "env-model"};
  ScopedEnv f{"MODEL", std::nullopt};
  ScopedEnv g{"DIREDIZAR_FALLBACK_MODEL", std::nullopt};
  ScopedEnv h{"OPENAI_FALLBACK_MODEL", std::nullopt};
  ScopedEnv i{"QUARN_FALLBACK_MODEL", "env-fallback"};
};

struct FieldCase {
  std::vector<std::string> args;
  std::string field;
  std::string want;
};

TEST(CLIFlagsTest, MaxTurnsThatReadAsNoLimitAreRefused) {
  for (const char* v : {"abc", "0", "-3", "1.5", "-99999999999999999999", ""}) {
    const std::vector<std::string> args{"--max-turns", v};
    auto cli = parseRuntimeCLI(args);
    ASSERT_FALSE(cli.has_value()) << v;
    EXPECT_EQ(cli.error().message(), "invalid --max-turns \"" + std::string(v) + "\": a whole number of at least 1");
  }
}

void expectFields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    auto cli = parseRuntimeCLI(c.args);
    ASSERT_TRUE(cli.has_value()) << ::testing::PrintToString(c.args) << ": " << cli.error().message();
    EXPECT_EQ(field(*cli, c.field), c.want) << ::testing::PrintToString(c.args) << " -> " << c.field;
  }
}

TEST(CLIFlagsTest, EachOptionFlagSetsItsField) {
  CleanModelEnv env;
  ScopedEnv home("HOME", "/home/tester");
  expectFields({
      // Session.
      {{}, "continue", "false"},
      {{"-c"}, "continue", "true"},
      {{"--continue=false"}, "continue", "true"},
      {{"-r", "abc"}, "resume", "abc"},
      {{"--resume", "abc", "--resume", "true"}, "resume", "abc"},
      {{"--resume=", "word"}, "resume", ""},
      {{"--resume=", "word"}, "prompt", "word"},
      {{"--resume", "true", "word"}, "prompt", "word"},
      {{"--resume", "--fork-session"}, "resume", "--fork-session"},
      {{"--resume", "--fork-session"}, "fork", "false"},
      {{"--fork-session"}, "fork", "true"},
      {{"--session-id", " id "}, "session-id", " id "},
      {{"--resume-session-at", "u-1"}, "resume-at", "u-1"},
      {{}, "persist", "absent"},
      {{"--no-session-persistence"}, "persist", "false"},
      {{"--name", "My title"}, "title", "My title"},
      // Models and agents.
      {{}, "model", "env-model"},
      {{}, "fallback", "env-fallback"},
      {{"--model", " m "}, "model", " m "},
      {{"--model="}, "model", ""},
      {{"--model"}, "model", "env-model"},
      {{"--fallback-model", "f"}, "fallback", "f"},
      {{"--agent", "reviewer"}, "agent", "reviewer"},
      // Lists.
      {{"--betas", "b1,b2 b3"}, "betas", "[b1|b2|b3]"},
      {{"--tools", "Read, Bash"}, "tools", "[Read|Bash]"},
      {{"--tools", ""}, "tools", "absent"},
      {{"--tools", " ,\t\n"}, "tools", "absent"},
      {{"--tools", "Read", "--tools="}, "tools", "absent"},
      {{"--allowed-tools", "Bash(ls:*)"}, "allow", "[Bash(ls:*)]"},
      {{"--allowedTools", "Read\nWrite"}, "allow", "[Read|Write]"},
      {{"--disallowed-tools", "Write"}, "deny", "[Write]"},
      {{"--disallowedTools=Edit"}, "deny", "[Edit]"},
      {{"--setting-sources", "user,project"}, "sources", "[user|project]"},
      {{"--add-dir", "a,b", "--add-dir", " c d "}, "dirs", "[a,b| c d ]"},
      // Runtime.
      {{"--effort", " High "}, "effort", " High "},
      {{"--thinking", " disabled "}, "thinking", "disabled/0/"},
      {{"--thinking", "ENABLED"}, "thinking", "adaptive/0/"},
      {{"--thinking-display", " summarized "}, "thinking", "adaptive/0/ summarized "},
      {{"--thinking-display", "summarized", "--thinking", "enabled"}, "thinking", "adaptive/0/"},
      {{"--thinking", "disabled", "--thinking-display", "summarized"}, "thinking", "disabled/0/summarized"},
      {{"--max-thinking-tokens", " 2048 "}, "max-thinking", "2048"},
      {{"--max-turns", "+7"}, "max-turns", "7"},
      {{"--max-turns", "99999999999999999999"}, "max-turns", "9223372036854775807"},
      {{"--max-budget-usd", "1.5"}, "budget", "1.5"},
      {{"--max-budget-usd", " 2e-1 "}, "budget", "0.2"},
      {{"--max-budget-usd", ".5"}, "budget", "0.5"},
      {{"--max-budget-usd", "abc"}, "budget", "0"},
      {{"--max-budget-usd", "1e999"}, "budget", "inf"},
      {{"--max-budget-usd", "-1e999"}, "budget", "-inf"},
      {{"--max-budget-usd", "nan"}, "budget", "0"},
      {{"--max-budget-usd", "inf"}, "budget", "0"},
      {{"--max-budget-usd", "0x10"}, "budget", "0"},
      {{"--max-budget-usd", "1e"}, "budget", "0"},
      {{}, "task-budget", "absent"},
      {{"--task-budget", "500"}, "task-budget", "500/unset"},
      {{"--task-budget", "x"}, "task-budget", "0/unset"},
      {{"--permission-mode", " plan "}, "mode", " plan "},
      {{"--permission-prompt-tool", "stdio"}, "prompt-tool", "stdio"},
      {{"--dangerously-skip-permissions"}, "mode", "bypassPermissions"},
      {{"--dangerously-skip-permissions", "--permission-mode", "plan"}, "mode", "plan"},
      {{"--dangerously-skip-permissions", "--permission-mode", "plan"}, "allow-skip", "true"},
      {{"--allow-dangerously-skip-permissions"}, "allow-skip", "true"},
      {{"--allow-dangerously-skip-permissions"}, "mode", ""},
      // System prompt.
      {{"--system-prompt", " be brief "}, "system", " be brief "},
      {{"--append-system-prompt", "more"}, "append", "more"},
      {{"--system-prompt-file", " /a/../b//c.md "}, "system-file", "/a/../b//c.md"},
      {{"--system-prompt-file", "~/p/../q.md"}, "system-file", "/home/tester/q.md"},
      {{"--system-prompt-file", "rel/p.md"}, "system-file", "rel/p.md"},
      // Settings, MCP, output.
      {{"--settings", " {\"a\":1} "}, "settings", " {\"a\":1} "},
      {{"--mcp-config", " m.json "}, "mcp", " m.json "},
      {{"--strict-mcp-config"}, "strict-mcp", "true"},
      {{}, "schema", "absent"},
      {{"--json-schema", R"({"type":"object"} trailing)"}, "schema", R"({"type":"object"})"},
      {{"--json-schema", "null"}, "schema", "{}"},
      {{"--json-schema", R"({"n":1.50})"}, "schema", R"({"n":1.50})"},
      {{"--include-partial-messages"}, "partial", "true"},
      {{"--include-hook-events"}, "hook-events", "true"},
      // Agents.
      {{"--agents", R"({"r":{"prompt":"p"},"x":"text","e":{}})"}, "agents", "[r=p]"},
      {{"--agents", "null"}, "agents", "[]"},
      {{"--agents", "{}"}, "agents", "[]"},
      {{"--agents", R"({"r":{"prompt":"p"}})", "--agents", "{}"}, "agents", "[]"},
  });
}

// How the walk reads names and values, shown on a few flags of each kind.
TEST(CLIFlagsTest, ValueSyntax) {
  CleanModelEnv env;
  expectFields({
      {{"-model", "m"}, "model", "m"},
      {{"---model=m"}, "model", "m"},
      {{"--model=a=b"}, "model", "a=b"},
      {{"--model", "-x"}, "model", "-x"},
      {{"--model", ""}, "model", ""},
      {{"--model", "--continue"}, "continue", "false"},
      {{"--model", "a", "--model", "b"}, "model", "b"},
      {{"---c"}, "continue", "true"},
      {{"--fork-session", "word"}, "prompt", "word"},
      {{"--fork-session=no", "word"}, "fork", "true"},
      {{"a", "--", "--model", "b"}, "prompt", "a --model b"},
      {{"a", "--", "--model", "b"}, "model", "env-model"},
      {{"--", "-v"}, "prompt", "-v"},
      {{"-p", "-x"}, "prompt", ""},
      {{"-p", "", "b"}, "prompt", "b"},
      {{"--print", "q", "--max-turns", "2"}, "max-turns", "2"},
      // Unknown flags take a following word with them, never a flag.
      {{"--other", "word"}, "prompt", ""},
      {{"--other", "--model", "m"}, "model", "m"},
      {{"--other=1", "word"}, "prompt", "word"},
      {{"-", "word", "kept"}, "prompt", "kept"},
      {{"--v", "word"}, "prompt", ""},
      {{"-x", "word"}, "prompt", ""},
      {{"-help", "word"}, "prompt", ""},
      // -h is the help switch: it takes nothing with it.
      {{"-h", "word"}, "prompt", "word"},
      // Accepted without effect, with and without values.
      {{"--output-format", "stream-json", "--verbose", "word"}, "prompt", "word"},
      {{"--output-format", "stream-json"}, "input-format", "text"},
      {{"--prefill", "-x", "--sdk-url", "u", "--debug-file", "f", "w"}, "prompt", "w"},
      {{"--deep-link-repo", "r", "--deep-link-origin", "o", "--deep-link-last-fetch", "1", "w"}, "prompt", "w"},
      {{"--bare", "a", "--debug", "b", "--mcp-debug", "c", "--debug-to-stderr", "d", "--enable-auth-status", "e"},
       "prompt", "a b c d e"},
      {{"--replay-user-messages", "w"}, "prompt", "w"},
      {{"--input-format=stream-json", "--replay-user-messages"}, "input-format", "stream-json"},
  });
}

TEST(CLIFlagsTest, MalformedValuesStopTheParse) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string missing = dir.Join("missing.md").string();
  const Case cases[] = {
      {{"--agents", "[]"}, "decode agents: jsonvalue: cannot read array as an object"},
      {{"--agents", "\"x\""}, "decode agents: jsonvalue: cannot read string as an object"},
      {{"-v", "--agents=7"}, "decode agents: jsonvalue: cannot read number as an object"},
      {{"--json-schema", "true"}, "decode json schema: jsonvalue: cannot read bool as an object"},
      {{"--json-schema", "[1]", "--agents", "[]"}, "decode json schema: jsonvalue: cannot read array as an object"},
      {{"--append-system-prompt-file", missing},
       fmt::format("read append system prompt file: open {}: no such file or directory", missing)},
      {{"--append-system-prompt-file", dir.str()}, fmt::format("read append system prompt file: read {}: not a regular file", dir.str())},
      {{"--append-system-prompt-file", "/dev/zero"}, "read append system prompt file: read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    auto cli = parseRuntimeCLI(c.args);
    ASSERT_FALSE(cli.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().message(), c.want);
  }
  // Malformed JSON: the reader's own words follow the prefix.
  for (const std::string bad : {"{", "{\"a\":}", "", "nul"}) {
    auto agents = parseRuntimeCLI(std::vector<std::string>{"--agents", bad});
    ASSERT_FALSE(agents.has_value()) << bad;
    EXPECT_TRUE(agents.error().message().starts_with("decode agents: ")) << agents.error().message();
    EXPECT_GT(agents.error().message().size(), std::string_view("decode agents: ").size());
    auto schema = parseRuntimeCLI(std::vector<std::string>{"--json-schema", bad});
    ASSERT_FALSE(schema.has_value()) << bad;
    EXPECT_TRUE(schema.error().message().starts_with("decode json schema: ")) << schema.error().message();
  }
  // A value flag standing last is dropped, so nothing is read or decoded.
  EXPECT_TRUE(parseRuntimeCLI(std::vector<std::string>{"--agents"}).has_value());
  EXPECT_TRUE(parseRuntimeCLI(std::vector<std::string>{"--append-system-prompt-file"}).has_value());
  // Files read later are not looked at here.
  EXPECT_TRUE(parseRuntimeCLI(std::vector<std::string>{"--system-prompt-file", missing, "--settings", missing,
                                                       "--mcp-config", missing})
                  .has_value());
}

TEST(CLIFlagsTest, AppendSystemPromptFileIsReadWhole) {
  TempDir dir;
  ScopedEnv home("HOME", dir.str());
  dir.WriteFile("notes/extra.md", "line one\n\n  line two  \n");
  for (const std::string& path :
       std::vector<std::string>{dir.Join("notes/extra.md").string(), " ~/notes/extra.md ", "~/notes/../notes/extra.md"}) {
    auto cli = parseRuntimeCLI(std::vector<std::string>{"--append-system-prompt", "first", "--append-system-prompt-file", path});
    ASSERT_TRUE(cli.has_value()) << path << ": " << cli.error().message();
    EXPECT_EQ(cli->Options.System.Append, "line one\n\n  line two  \n") << path;
  }
}

TEST(CLIFlagsTest, ExpandPath) {
  {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
      std::string in, want;
    };
    const Case cases[] = {
        {"~", "/home/u"},
        {" ~ ", "/home/u"},
        {"~/", "/home/u"},
        {"~/a//b/./c", "/home/u/a/b/c"},
        {"~/../x", "/home/x"},
        {"~x/y", "/home/u/~x/y"},
        {"~~", "/home/u/~~"},
        {"/abs/./p", "/abs/./p"},
        {" rel ", "rel"},
        {"a/~/b", "a/~/b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(expandPath(c.in), c.want) << c.in;
  }
  {
    // Without HOME the user database still knows the home directory.
    ScopedEnv home("HOME", std::nullopt);
    std::string buf(16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    const bool known = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
                       found->pw_dir && *found->pw_dir;
    std::string want = "~/f";  // no entry for this user: kept as written
    if (known) {
      want = found->pw_dir;
      if (!want.ends_with('/')) want += '/';
      want += 'f';
    }
    EXPECT_EQ(expandPath("~/f"), want);
  }
}

TEST(CLIFlagsTest, DecodeObject) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {R"({"a":1e400,"b":[1,2]})", R"({"a":1e400,"b":[1,2]})"},
      {R"( {"a":1} {"b":2})", R"({"a":1})"},
      {R"({"a":1} garbage)", R"({"a":1})"},
      {"null", "{}"},
      {"[]", std::nullopt},
      {"1", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto obj = decodeObject(c.text);
    if (!c.want) {
      EXPECT_FALSE(obj.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(obj.has_value()) << c.text << ": " << obj.error().message();
    EXPECT_TRUE(obj->IsPresent()) << c.text;
    EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(*obj)), *c.want) << c.text;
  }
}

// The environment the session is created with: the parse's own map, handed
// on by the server unchanged.
TEST(CLIFlagsTest, SessionEnvironmentCarriesTheRuntimeDefaults) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> set;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {{{"QUARN_RUNTIME_KIND", "other"},
        {"QUARN_ENTRYPOINT", std::nullopt},
        {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", std::nullopt},
        {"ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", std::nullopt}},
       {{"QUARN_RUNTIME_KIND", "qrn"},
        {"QUARN_ENTRYPOINT", "qrn"},
        {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "repl_main_thread*,agent:*,sdk"},
        {"ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", "1"}}},
      {{{"QUARN_RUNTIME_KIND", std::nullopt},
        {"QUARN_ENTRYPOINT", ""},
        {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "mine"},
        {"ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", "0"}},
       {{"QUARN_RUNTIME_KIND", "qrn"},
        {"QUARN_ENTRYPOINT", ""},
        {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "mine"},
        {"ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", "0"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : c.set) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    auto cli = parseRuntimeCLI(std::vector<std::string>{"--input-format", "stream-json"});
    ASSERT_TRUE(cli.has_value());

    testing::FakeFactory factory;
    testing::ServerHarness::Settings settings;
    settings.cli = *cli;
    settings.factory = factory.factory();
    testing::ServerHarness harness(std::move(settings));
    harness.Start();
    harness.Write(R"({"type":"user","session_id":"s","message":{"role":"user","content":"hi"}})");
    ASSERT_TRUE(factory.WaitForSession());
    harness.CloseInput();
    ASSERT_TRUE(harness.Finish().has_value());

    const std::vector<client::Options> created = factory.created();
    ASSERT_EQ(created.size(), 1u);
    for (const auto& [name, value] : c.want) {
      auto it = created[0].Env.find(name);
      ASSERT_NE(it, created[0].Env.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
  }
}

}  // namespace
}  // namespace quarn::qrn
