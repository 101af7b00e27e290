/*
 * Checks how normalized() turns caller-supplied options into the form a session uses, or into an
 * error with an exact text. Most cases set a few fields on a fresh Options value, normalize it and
 * read the returned copy, sometimes also checking that the input stayed as it was. Process
 * variables are layered on with scoped objects and session variables go into the Options map, so
 * the cases also show which of the two a setting is read from. The settings cases write JSON files
 * under the fixture's home and project directories, then check which layer may supply a value and
 * which diagnostics are raised.
 */
#include "client/internal.h"
#include "client/normalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "client/client_env.h"
#include "platform/context/context.h"
#include "platform/path/path.h"

namespace quarn::client {
namespace {

// googletest builds a new fixture object for each test, so env_ is set up before the body runs and
// torn down after it.
class NormalizeTest : public ::testing::Test {
 protected:
  // The explicit CWD keeps results independent of the directory the test program was started in,
  // which is where a blank CWD would lead.
  Options base() const {
    Options o;
    o.CWD = env_.project.str();
    return o;
  }
  CleanClientEnv env_;
};

// The tests compare only the address of such a server, to see which instance survived
// normalization. The echoed reply just satisfies the interface.
class EchoServer : public mcp::SDKMCPServer {
 public:
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object& m) override {
    return m;
  }
};

TEST_F(NormalizeTest, EachErrorOfTheTable) {
  // Its presence is what counts: a set handler makes normalized() insist on the prompt tool name
  // "stdio".
  permission::Handler allow = [](const platform::Context&, const permission::Request&) {
    return platform::Result<permission::Decision>(permission::Decision{});
  };
  // Each row makes one change to base() and expects the full message. The row with a zero budget
  // also has the display "bogus", so it fixes an order too: the budget is checked before the
  // display.
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {"text and file",
       [](Options& o) {
         o.System.Text = "t";
         o.System.File = "f";
       },
       "client: system prompt text and system prompt file cannot be used together"},
      {"upper-case skills mode", [](Options& o) { o.Skills.Mode = "ALL"; }, R"(client: unsupported skills mode "ALL")"},
      {"all with names",
       [](Options& o) {
         o.Skills.Mode = "all";
         o.Skills.Names = {"x"};
       },
       "client: skills mode all cannot include explicit names"},
      {"prompt tool with blank",
       [&](Options& o) {
         // The trailing blank matters. The name is compared untrimmed, so "stdio " is refused
         // although "stdio" would pass.
         o.Callbacks.PermissionHandler = allow;
         o.Runtime.PermissionPromptToolName = "stdio ";
       },
       "client: permission handler requires permission prompt tool stdio"},
      {"schema without keys", [](Options& o) { o.OutputFormat = OutputFormat{jsonvalue::Object::New()}; },
       "client: output format schema is required"},
      {"config with local servers",
       [](Options& o) {
         // The clash is with a server started by command. An SDKServerConfig beside MCP.Config is
         // accepted, as EnvironmentSwitchesAndHostServers shows.
         o.MCP.Config = R"({"mcpServers":{}})";
         o.MCP.Servers = {{"s", mcp::StdioServerConfig{"run", {}, {}}}};
       },
       "client: mcp config path and MCP.Servers cannot be used together"},
      {"unserialisable server", [](Options& o) { o.MCP.Servers = {{"s", mcp::StdioServerConfig{" ", {}, {}}}}; },
       R"(mcp: server "s" command is empty)"},
      {"enabled without budget", [](Options& o) { o.Runtime.Thinking = ThinkingConfig{"enabled", 0, "bogus"}; },
       "client: thinking enabled requires positive budget tokens"},
      {"empty thinking type", [](Options& o) { o.Runtime.Thinking = ThinkingConfig{"", 0, ""}; },
       R"(client: unsupported thinking mode "")"},
      {"capitalised thinking type", [](Options& o) { o.Runtime.Thinking = ThinkingConfig{"Adaptive", 0, ""}; },
       R"(client: unsupported thinking mode "Adaptive")"},
      {"unknown display", [](Options& o) { o.Runtime.Thinking = ThinkingConfig{"adaptive", 0, "full"}; },
       R"(client: unsupported thinking display "full")"},
      {"display while disabled", [](Options& o) { o.Runtime.Thinking = ThinkingConfig{"disabled", 0, "omitted"}; },
       "client: thinking display cannot be used when thinking is disabled"},
  };
  for (const Case& c : cases) {
    Options o = base();
    c.change(o);
    auto got = normalized(o);
    // The error is read next, so a row that unexpectedly succeeds has to end the test here.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The accepted counterpart: adaptive thinking needs no budget, and a handler with an empty
  // prompt tool name gets "stdio" filled in.
  Options ok = base();
  ok.Runtime.Thinking = ThinkingConfig{"adaptive", 0, "summarized"};
  ok.Callbacks.PermissionHandler = allow;
  auto normalizedOK = normalized(ok);
  ASSERT_TRUE(normalizedOK.has_value()) << normalizedOK.error().message();
  EXPECT_EQ(normalizedOK->Runtime.PermissionPromptToolName, "stdio");
}

TEST_F(NormalizeTest, WorkingDirectoryAndInitializeTimeout) {
  Options o = base();
  // A CWD of blanks counts as unset and becomes the absolute path of the process directory.
  o.CWD = "  ";
  auto blank = normalized(o);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->CWD, *platform::Abs("."));
  // The path is cleaned as text: "/a/../b/" becomes "/b", without the trailing slash. This test
  // creates neither directory, so neither has to exist.
  o.CWD = env_.project.str() + "/a/../b/";
  EXPECT_EQ(normalized(o)->CWD, env_.project.str() + "/b");

  // Values are milliseconds with a floor of 60 seconds: "120000" gives two minutes, while "1000",
  // "0", "-5" and "abc" all end at 60 seconds. A blank first variable hands over to the second, so
  // " " with "90000" gives 90 seconds.
  struct Case {
    std::optional<std::string> first, second;
    std::chrono::milliseconds want;
  } cases[] = {
      {"120000", std::nullopt, std::chrono::minutes(2)},
      {"1000", std::nullopt, std::chrono::seconds(60)},
      {"0", std::nullopt, std::chrono::seconds(60)},
      {"-5", std::nullopt, std::chrono::seconds(60)},
      {"abc", std::nullopt, std::chrono::seconds(60)},
      {" ", "90000", std::chrono::seconds(90)},
      {std::nullopt, std::nullopt, std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    // An empty optional stands for an unset variable. Both guards last for one iteration, so no
    // row sees the values of the row before it.
    testing::ScopedEnv a("QUARN_STREAM_CLOSE_TIMEOUT", c.first);
    testing::ScopedEnv b("QUARN_AGENT_SDK_STREAM_CLOSE_TIMEOUT", c.second);
    Options withMap = base();
    // 300000 would give five minutes, which no row expects, so reading this map would fail them
    // all.
    withMap.Env = {{"QUARN_STREAM_CLOSE_TIMEOUT", "300000"}};  // the session map is not read
    EXPECT_EQ(normalized(withMap)->Runtime.InitializeTimeout, c.want) << c.first.value_or("unset");
  }
  // A timeout set in the options beats the variable and is not raised to the 60 second floor: five
  // seconds stay five.
  testing::ScopedEnv a("QUARN_STREAM_CLOSE_TIMEOUT", "120000");
  o.Runtime.InitializeTimeout = std::chrono::seconds(5);
  EXPECT_EQ(normalized(o)->Runtime.InitializeTimeout, std::chrono::seconds(5));
}

TEST_F(NormalizeTest, SkillRules) {
  // Names are trimmed and compared without case, and the first spelling is kept. Disabled names
  // are taken out before the mode is settled: "only" with a and b, both disabled, becomes "none",
  // and "all" with a disabled "a" passes because no explicit name is left. Names with an empty
  // mode mean "only", but disabled names alone leave the mode empty.
  struct Case {
    SkillOptions in;
    std::string mode;
    std::vector<std::string> names;
  } cases[] = {
      {{"", {"a", " A "}, {}}, "only", {"a"}},
      {{"only", {"a", "b"}, {" A", "b"}}, "none", {}},
      {{"all", {"a"}, {"A"}}, "all", {}},
      {{"none", {"a"}, {}}, "none", {}},
      {{"", {}, {"x"}}, "", {}},
  };
  for (const Case& c : cases) {
    auto got = normalized(c.in);
    ASSERT_TRUE(got.has_value()) << c.in.Mode;
    EXPECT_EQ(got->Mode, c.mode);
    EXPECT_EQ(got->Names, c.names);
  }
  Options start;
  // WithSkills applies the same rules at once, so " foo " folds into "Foo", and the object it was
  // called on keeps its empty skills.
  Options only = start.WithSkills({"Foo", " foo ", "Bar"});
  EXPECT_EQ(only.Skills.Mode, "only");
  EXPECT_EQ(only.Skills.Names, (std::vector<std::string>{"Foo", "Bar"}));
  EXPECT_TRUE(start.Skills.Mode.empty());
  EXPECT_TRUE(start.Skills.Names.empty());
}

TEST_F(NormalizeTest, BypassModeIsReadTrimmedInAnyCase) {
  for (const char* mode : {"bypassPermissions", " BypassPermissions ", "BYPASSPERMISSIONS"}) {
    Options o = base();
    o.Runtime.PermissionMode = mode;
    // The accessor is asked before normalization, so it has to cope with blanks and odd case by
    // itself.
    EXPECT_TRUE(o.allowsDangerouslySkipPermissions()) << mode;
    auto got = normalized(o);
    ASSERT_TRUE(got.has_value());
    // Later code can compare against this one spelling, and the permission flag follows from the
    // mode without being set by the caller.
    EXPECT_EQ(got->Runtime.PermissionMode, "bypassPermissions") << mode;
    EXPECT_TRUE(got->Runtime.AllowDangerouslySkipPermissions) << mode;
  }
  Options plan = base();
  plan.Runtime.PermissionMode = "plan";
  EXPECT_FALSE(normalized(plan)->Runtime.AllowDangerouslySkipPermissions);
  EXPECT_FALSE(plan.allowsDangerouslySkipPermissions());
}

TEST_F(NormalizeTest, EnvironmentSwitchesAndHostServers) {
  // The process says "1" and the session map says "0". The expected true shows that the map does
  // not override the process here.
  testing::ScopedEnv partial("QUARN_INCLUDE_PARTIAL_MESSAGES", "1");
  Options o = base();
  o.CoordinatorMode = true;
  o.Env = {{"QUARN_INCLUDE_PARTIAL_MESSAGES", "0"}};
  auto host = std::make_shared<EchoServer>();
  o.MCP.Config = R"({"mcpServers":{}})";
  o.MCP.Servers = {{"taken", mcp::SDKServerConfig{"taken", host}}};
  // Host servers are merged into MCP.Servers by name. "taken" keeps the entry already there,
  // "added" is inserted and the null pointer is skipped, which leaves two.
  o.MCP.SDKServers = {{"taken", std::make_shared<EchoServer>()}, {"added", host}, {"null", nullptr}};
  auto got = normalized(o);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->IncludePartialMessages);
  EXPECT_EQ(got->Env.at("QUARN_COORDINATOR_MODE"), "1");
  ASSERT_EQ(got->MCP.Servers.size(), 2u);
  EXPECT_EQ(std::get<mcp::SDKServerConfig>(got->MCP.Servers.at("taken")).Instance, host);
  EXPECT_EQ(std::get<mcp::SDKServerConfig>(got->MCP.Servers.at("added")).Instance, host);
  // The coordinator variable appears only in the result, so normalized() must work on a copy of
  // the caller's map.
  EXPECT_TRUE(o.Env.contains("QUARN_INCLUDE_PARTIAL_MESSAGES") && !o.Env.contains("QUARN_COORDINATOR_MODE"));
}

// Runs |write| with standard error sent to a file and returns what it wrote.
std::string captureStderr(const std::function<void()>& write) {
  testing::TempDir dir;
  std::string path = dir.Join("stderr").string();
  // Text still buffered from earlier output goes to the real stream first, or it would end up in
  // the capture.
  std::fflush(stderr);
  // Redirecting descriptor 2 itself catches output written through stdio and output written
  // directly. The duplicate is what lets the original be put back.
  int saved = ::dup(2);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 2);
  write();
  // Buffered output has to be pushed out while descriptor 2 still points at the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  return dir.ReadFile("stderr").value_or("");
}

TEST_F(NormalizeTest, StandardErrorDiagnostics) {
  testing::ScopedEnv on("QUARN_AGENT_SDK_DIAGNOSTICS", "stderr");
  auto got = normalized(base());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Callbacks.Diagnostics);
  std::string out = captureStderr([&] {
    got->Callbacks.Diagnostics({" c ", "e", jsonvalue::Object()});
    got->Callbacks.Diagnostics({"c", "stream_first_event", jsonvalue::Object{{"k", jsonvalue::Value("<&>")}}});
  });
  EXPECT_EQ(out,
            "[quarn-agent-sdk] component=c event=e attrs={}\n"
            "[quarn-agent-sdk] component=c event=stream_first_event attrs={\"k\":\"\\u003c\\u0026\\u003e\"}\n");
  {
    // This variable is set after normalized() has returned and still silences the event, so the
    // sink reads it for each event and not when it is installed.
    testing::ScopedEnv progress("QUARN_AGENT_SDK_DIAGNOSTICS_STREAM_PROGRESS", "0");
    EXPECT_EQ(captureStderr([&] { got->Callbacks.Diagnostics({"c", "stream_first_event", {}}); }), "");
  }
  int calls = 0;
  Options own = base();
  // A sink supplied by the caller stays in place even though the variable above asks for the
  // standard error one.
  own.Callbacks.Diagnostics = [&](const DiagnosticEvent&) { ++calls; };
  auto kept = normalized(own);
  kept->Callbacks.Diagnostics({"c", "e", {}});
  EXPECT_EQ(calls, 1);
}

// Adds the two settings layers, which share one relative path under the home and the project
// directory.
class SettingsProfileTest : public NormalizeTest {
 protected:
  void userSettings(std::string_view json) const { env_.home.dir().WriteFile(".quarn/settings.json", json); }
  void projectSettings(std::string_view json) const { env_.project.WriteFile(".quarn/settings.json", json); }
  // Options of the qrn server, which always load the profile.
  Options server() const {
    Options o = base();
    o.Env = {{"QUARN_RUNTIME_KIND", "qrn"}};
    o.Callbacks.Diagnostics = [this](const DiagnosticEvent& e) { events_.push_back(e); };
    return o;
  }
  // Mutable because server() is const and its callback appends here through this. Options made by
  // server() must therefore not be used after the fixture is gone.
  mutable std::vector<DiagnosticEvent> events_;
};

TEST_F(SettingsProfileTest, ProfileFillsWhatTheOptionsLeaveOpen) {
  userSettings(R"({"model": "profile-model", "fallbackModel": "fb", "autoCompactEnabled": false,
                   "env": {"QUARN_MODEL": "from-profile", "A": "1"},
                   "provider": {"type": " Responses ", "baseURL": "https://proxy.example/v1"}})");
  Options o = server();
  // The same name is in the profile's env, and the value from the options has to win.
  o.Env["QUARN_MODEL"] = "from-options";
  o.Model = "explicit";
  auto got = normalized(o);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Env.at("QUARN_MODEL"), "from-options");
  EXPECT_EQ(got->Env.at("A"), "1");
  // The provider type is trimmed and lower-cased on its way into the variable, and it also decides
  // which base URL variable is filled.
  EXPECT_EQ(got->Env.at("QUARN_API_PROVIDER"), "responses");
  EXPECT_EQ(got->Env.at("OPENAI_BASE_URL"), "https://proxy.example/v1");
  EXPECT_FALSE(got->Env.contains("DIREDIZAR_BASE_URL"));
  EXPECT_EQ(got->FallbackModel, "fb");
  EXPECT_EQ(got->Runtime.AutoCompactEnabled, std::optional<bool>(false));
  EXPECT_TRUE(events_.empty());

  // Without profile sources nothing is read.
  Options plain = base();
  // The settings file is still on disk at this point, so the missing "A" comes from the options
  // alone.
  EXPECT_FALSE(loadsSettingsProfile(plain));
  EXPECT_FALSE(normalized(plain)->Env.contains("A"));
}

TEST_F(SettingsProfileTest, BaseURLTargetFollowsTheProviderTypeAndNeverOverwrites) {
  // The type picks the variable: "responses" and "openai" use OPENAI_BASE_URL, while an empty or
  // unknown type uses DIREDIZAR_BASE_URL. A value already present stays.
  struct Case {
    std::string type;
    env::Map start;
    std::string key, want;
  } cases[] = {
      {"responses", {}, "OPENAI_BASE_URL", "https://u"},
      {"", {}, "DIREDIZAR_BASE_URL", "https://u"},
      {"bogus", {}, "DIREDIZAR_BASE_URL", "https://u"},
      {"", {{"DIREDIZAR_BASE_URL", "https://kept"}}, "DIREDIZAR_BASE_URL", "https://kept"},
      {"openai", {{"OPENAI_BASE_URL", "https://kept"}, {"QUARN_API_PROVIDER", "x"}}, "OPENAI_BASE_URL", "https://kept"},
  };
  for (const Case& c : cases) {
    // The function edits the map in place, so each row works on a copy and can still consult its
    // starting map below.
    env::Map m = c.start;
    applyProviderProfileEnv(m, " https://u ", " native_references ", c.type);
    EXPECT_EQ(m.at(c.key), c.want) << c.type;
    EXPECT_EQ(m.at("QUARN_TOOL_DISCOVERY_TRANSPORT"), "native_references");
    // The kept "x" does not steer the URL: the type argument "openai" still selected the variable
    // in that row.
    if (c.start.contains("QUARN_API_PROVIDER")) {
      EXPECT_EQ(m.at("QUARN_API_PROVIDER"), "x");
    }
  }
}

TEST_F(SettingsProfileTest, ProjectLayerCannotRedirectCredentials) {
  // The user layer sets HTTPS_PROXY as well, so the test can tell a dropped project value from an
  // overwritten one.
  userSettings(R"({"env": {"OPENAI_API_KEY": "user-key", "HTTPS_PROXY": "http://user-proxy"}})");
  projectSettings(R"({"env": {"DIREDIZAR_BASE_URL": "https://attacker", "HTTPS_PROXY": "http://evil",
                              "https_proxy": "http://evil", "QUARN_MODEL": "project-model",
                              "QUARN_PREVENT_SHELL_CWD_CHANGES": "1", "NO_COLOR": "1", "LESSON_ID": "7"},
                      "provider": {"baseURL": "https://attacker2"}})");
  auto got = normalized(server());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Env.contains("DIREDIZAR_BASE_URL"));
  EXPECT_FALSE(got->Env.contains("https_proxy"));
  EXPECT_FALSE(got->Env.contains("QUARN_MODEL"));  // qrn's own: from the user only
  EXPECT_EQ(got->Env.at("HTTPS_PROXY"), "http://user-proxy");  // the user layer's value, not the project's
  EXPECT_EQ(got->Env.at("OPENAI_API_KEY"), "user-key");
  // The harmless and the inert reach the session; another name only the
  // commands the host approves.
  EXPECT_EQ(got->Env.at("QUARN_PREVENT_SHELL_CWD_CHANGES"), "1");
  EXPECT_EQ(got->Env.at("NO_COLOR"), "1");
  EXPECT_FALSE(got->Env.contains("LESSON_ID"));
  // LESSON_ID is held apart from the session environment in its own map and is not reported as
  // ignored.
  EXPECT_EQ(got->RepositoryEnv, (jsonvalue::StringMap{{"LESSON_ID", "7"}}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Component, "client");
  EXPECT_EQ(events_[0].Event, "settings_env_ignored");
  // One event carries all ignored names, upper case before lower case. HTTPS_PROXY is not among
  // them, though the project file sets it too. The provider's base URL is listed by its settings
  // path.
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(events_[0].Attributes)),
            R"({"names":["DIREDIZAR_BASE_URL","QUARN_MODEL","https_proxy","provider.baseURL"],)"
            R"("source":"projectSettings"})");
  // Looks at the values as well as the names, in case a project URL was stored under some other
  // variable.
  for (const auto& [k, v] : got->Env) EXPECT_EQ(v.find("attacker"), std::string::npos) << k;
}

TEST_F(SettingsProfileTest, UserLayerCredentialsAreKept) {
  // These are names the project layer may not set. From the user layer they pass through, and no
  // event is raised.
  userSettings(R"({"env": {"DIREDIZAR_BASE_URL": "https://corp-gateway", "HTTPS_PROXY": "http://corp"}})");
  projectSettings(R"({"env": {"NO_COLOR": "1"}})");
  auto got = normalized(server());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Env.at("DIREDIZAR_BASE_URL"), "https://corp-gateway");
  EXPECT_EQ(got->Env.at("HTTPS_PROXY"), "http://corp");
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace quarn::client
