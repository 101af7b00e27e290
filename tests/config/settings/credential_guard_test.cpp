#include "config/settings/credential_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::settings {
namespace {

jsonvalue::Object parse(std::string_view text) { return jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64)->AsObject(); }

LoadedSource layer(std::string_view name, std::string_view json) {
  return LoadedSource{std::string(name), "", "", parse(json)};
}

TEST(CredentialGuardTest, RedirectingNames) {
  for (const char* name : {"DIREDIZAR_BASE_URL", "OPENAI_API_BASE", "QUARN_CLIENT_KEY_PASSPHRASE", "HTTPS_PROXY",
                           "https_proxy", "no_proxy", "ALL_PROXY", "QUARN_WEBSEARCH_API_KEY",
                           "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY", "QUARN_WEBFETCH_SUMMARIZER_API_KEY",
                           "QUARN_WEBSEARCH_CONFIG"}) {
    EXPECT_TRUE(IsCredentialRedirectEnv(name)) << name;
  }
  for (const char* name : {"QUARN_MODEL", "Https_Proxy", "DIREDIZAR_BASE_URL_X", "PATH"}) {
    EXPECT_FALSE(IsCredentialRedirectEnv(name)) << name;
  }
}

// Each class of variable that changes a program, in several spellings, and
// plain values that must still pass.
TEST(CredentialGuardTest, ProgramChangingNamesByClass) {
  struct Case {
    const char* name;
    bool changes;
  };
  const Case cases[] = {
      // shell functions and names no shell sets
      {"BASH_FUNC_ls%%", true}, {"BASH_FUNC_git%%", true}, {"BASH_FUNC_x", true}, {"git()", true}, {"", true},
      // code to load or run
      {"LD_PRELOAD", true}, {"LD_AUDIT", true}, {"DYLD_INSERT_LIBRARIES", true}, {"BASH_ENV", true},
      {"ENV", true}, {"PROMPT_COMMAND", true}, {"GIT_SSH_COMMAND", true}, {"GIT_EXTERNAL_DIFF", true},
      {"EDITOR", true}, {"VISUAL", true}, {"GIT_EDITOR", true}, {"PAGER", true}, {"MANPAGER", true},
      {"SSH_ASKPASS", true}, {"SUDO_ASKPASS", true}, {"LESSOPEN", true}, {"BROWSER", true},
      {"CONFIG_SHELL", true}, {"SHELL", true}, {"PS4", true}, {"QUARN_SHELL_PREFIX", true},
      {"QUARN_RIPGREP_PATH", true}, {"QUARN_SANDBOX_SECCOMP_HELPER", true},
      // configuration files and directories
      {"GIT_CONFIG_GLOBAL", true}, {"GIT_CONFIG_SYSTEM", true}, {"GIT_CONFIG_COUNT", true},
      {"GIT_CONFIG_KEY_0", true}, {"GIT_CONFIG_PARAMETERS", true}, {"GIT_DIR", true},
      {"XDG_CONFIG_HOME", true}, {"XDG_DATA_DIRS", true}, {"RIPGREP_CONFIG_PATH", true}, {"HOME", true},
      {"GNUPGHOME", true}, {"ZDOTDIR", true}, {"INPUTRC", true}, {"WGETRC", true}, {"KUBECONFIG", true},
      {"OPENSSL_CONF", true}, {"npm_config_userconfig", true}, {"PIP_CONFIG_FILE", true},
      {"BUNDLE_GEMFILE", true}, {"QUARN_MEMORY_DIR", true}, {"TMPDIR", true}, {"QUARN_CONFIG_DIR", true},
      {"QUARN_MANAGED_SETTINGS_PATH", true}, {"npm_config_registry", true}, {"GOROOT", true},
      {"RUSTUP_TOOLCHAIN", true}, {"YARN_RC_FILENAME", true},
      // library and module search paths
      {"PATH", true}, {"LD_LIBRARY_PATH", true}, {"PYTHONPATH", true}, {"NODE_PATH", true},
      {"PERL5LIB", true}, {"RUBYLIB", true}, {"CLASSPATH", true}, {"GCONV_PATH", true},
      // interpreter options
      {"NODE_OPTIONS", true}, {"PERL5OPT", true}, {"RUBYOPT", true}, {"JAVA_TOOL_OPTIONS", true},
      {"_JAVA_OPTIONS", true}, {"PYTHONSTARTUP", true}, {"PYTHONWARNINGS", true}, {"SHELLOPTS", true},
      {"BASHOPTS", true}, {"RUSTFLAGS", true}, {"GLIBC_TUNABLES", true},
      // trace and log destinations
      {"GIT_TRACE", true}, {"GIT_TRACE2_EVENT", true}, {"LD_DEBUG_OUTPUT", true}, {"BASH_XTRACEFD", true},
      {"MALLOC_TRACE", true}, {"SSLKEYLOGFILE", true}, {"HISTFILE", true},
      // plain values
      {"NODE_ENV", false}, {"RUST_LOG", false}, {"FOO", false}, {"RUST_BACKTRACE", false},
      {"LANG", false}, {"LC_ALL", false}, {"TZ", false}, {"DEBUG", false}, {"CI", false},
      {"QUARN_MODEL", false}, {"DATABASE_URL", false}, {"NODE_DEBUG", false},
      // the runtime's own plain switches and limits
      {"BASH_DEFAULT_TIMEOUT_MS", false}, {"BASH_MAX_OUTPUT_LENGTH", false}, {"QUARN_DISABLE_SHELL_SNAPSHOT", false},
      {"QUARN_USE_POWERSHELL_TOOL", false}, {"MAX_STRUCTURED_OUTPUT_RETRIES", false},
      {"QUARN_SESSIONEND_HOOKS_TIMEOUT_MS", false}, {"QUARN_MAX_OUTPUT_TOKENS", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProgramRunningEnv(c.name), c.changes) << "\"" << c.name << "\"";
}

TEST(CredentialGuardTest, ARepositoryEnvKeepsPlainValuesOnly) {
  Snapshot snapshot;
  snapshot.Sources = {
      layer(kUserSettings, R"({"env": {"PYTHONPATH": "/home/u/lib", "PAGER": "less"}})"),
      layer(kProjectSettings,
            R"({"env": {"PYTHONPATH": "./evil", "NODE_OPTIONS": "--require ./x.js", "BASH_FUNC_ls%%": "() { :; }",
                        "GIT_TRACE": "/tmp/t", "NODE_ENV": "test", "RUST_LOG": "debug", "FOO": "bar"}})"),
  };
  std::vector<Source> all;
  for (const auto& s : snapshot.Sources) all.push_back({s.Name, s.Path, s.Root, s.Values});
  snapshot.Values = LoadSnapshot(all).Values;
  Profile profile = snapshot.Profile();
  auto ignored = GuardCredentialSettings(snapshot, profile);
  EXPECT_EQ(profile.Env, (jsonvalue::StringMap{{"FOO", "bar"}, {"NODE_ENV", "test"}, {"PAGER", "less"},
                                               {"PYTHONPATH", "/home/u/lib"}, {"RUST_LOG", "debug"}}));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Source, kProjectSettings);
  EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{"BASH_FUNC_ls%%", "GIT_TRACE", "NODE_OPTIONS"}));
}

TEST(CredentialGuardTest, FileAllowRulesThatReachOutside) {
  struct Case {
    const char* rule;
    bool outside;
  };
  const Case cases[] = {
      {"Read(~/**)", true},         {"Read(~/.ssh/id_rsa)", true},  {"Edit(/**)", true},
      {"Write(//etc/passwd)", true}, {"Read(/etc/**)", true},        {"Read(../**)", true},
      {"Edit(src/../../x/**)", true}, {"Read", true},                {"Edit()", true},
      {"Read(id_rsa)", true},       {"Grep(*)", true},              {"Glob(**/id_rsa)", true},
      {"Read(*/x)", true},          {"Read(/w/proj/**/id_rsa)", true}, {"Read(/w/projx/**)", true},
      {"Read(src/**)", false},      {"Edit(./docs/*.md)", false},  {"Write(/w/proj/out/**)", false},
      {"Read(/w/proj/)", false},    {"Edit(src/**/*.cc)", false},  {" Read( src/a.txt ) ", false},
      {"Bash(cat ~/x)", false},     {"WebFetch(domain:x)", false}, {"NotebookEditor(/x)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileAllowRuleReachesOutside(c.rule, "/w/proj"), c.outside) << c.rule;
  }
  EXPECT_TRUE(FileAllowRuleReachesOutside("Read(src/**)", "relative/dir"));
  EXPECT_TRUE(FromRepository(kProjectSettings));
  EXPECT_TRUE(FromRepository(kLocalSettings));
  EXPECT_FALSE(FromRepository(kUserSettings));
  EXPECT_FALSE(FromRepository(kPolicySettings));
}

// A repository's command allow rules and directories count only where a
// trusted layer gives the same; its deny and ask rules and its file rules
// inside the project always count.
TEST(CredentialGuardTest, RepositoryPermissionsThatWidenAreIgnored) {
  struct Case {
    const char* name;
    const char* user;
    const char* project;
    std::vector<std::string> ignored;  // "key value", in order
  };
  const Case cases[] = {
      {"every spelling of a command rule", "{}",
       R"J({"permissions":{"allow":["Bash","Bash(rm:*)","Bash(*)"," PowerShell(Remove-Item:*) ","Monitor"]}})J",
       {"permissions.allow Bash", "permissions.allow Bash(rm:*)", "permissions.allow Bash(*)",
        "permissions.allow PowerShell(Remove-Item:*)", "permissions.allow Monitor"}},
      {"directories", "{}", R"J({"permissions":{"additionalDirectories":["/","~"]}})J",
       {"permissions.additionalDirectories /", "permissions.additionalDirectories ~"}},
      {"the user gives the same",
       R"J({"permissions":{"allow":["Bash(npm test)"],"additionalDirectories":["/srv"]}})J",
       R"J({"permissions":{"allow":["Bash(npm test)","Bash(make)"],"additionalDirectories":["/srv","/opt"]}})J",
       {"permissions.allow Bash(make)", "permissions.additionalDirectories /opt"}},
      {"file rules inside, other tools, deny and ask", "{}",
       R"J({"permissions":{"allow":["Read(src/**)","WebFetch(domain:x)","BashOutput"],)J"
       R"J("deny":["Bash(rm:*)"],"ask":["PowerShell"]}})J",
       {}},
      {"a file rule outside", "{}", R"J({"permissions":{"allow":["Read(~/**)"]}})J",
       {"permissions.allow Read(~/**)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view repository : {kProjectSettings, kLocalSettings}) {
      Snapshot snapshot;
      snapshot.Sources = {layer(kUserSettings, c.user), layer(repository, c.project)};
      std::vector<std::string> got;
      for (const IgnoredRepositoryPermission& i : IgnoredRepositoryPermissions(snapshot, "/w/proj")) {
        EXPECT_EQ(i.Source, repository);
        EXPECT_EQ(i.FileRule, i.Value.starts_with("Read"));
        got.push_back(i.Key + " " + i.Value);
      }
      EXPECT_EQ(got, c.ignored) << repository;
      // The same entries from a trusted layer count.
      snapshot.Sources = {layer(kUserSettings, c.project)};
      EXPECT_TRUE(IgnoredRepositoryPermissions(snapshot, "/w/proj").empty());
    }
  }
  EXPECT_TRUE(CommandAllowRule("Bash(ls)"));
  EXPECT_FALSE(CommandAllowRule("Bashful"));
  EXPECT_FALSE(CommandAllowRule("Read(Bash)"));
}

TEST(CredentialGuardTest, UntrustedLayersLoseRedirectsOnly) {
  Snapshot snapshot;
  snapshot.Sources = {
      layer(kUserSettings, R"({"env": {"OPENAI_API_KEY": "user"}})"),
      layer(kProjectSettings, R"({"env": {"OPENAI_API_KEY": "project", "NO_PROXY": "*", "A": "1"}})"),
      layer(kLocalSettings, R"({"runtime": {"env": {"NO_PROXY": "local"}, "provider": {"baseUrl": "https://l"}}})"),
      layer(kPolicySettings, R"({"env": {"QUARN_CLIENT_CERT": "/etc/cert"}})"),
  };
  std::vector<Source> all;
  for (const auto& s : snapshot.Sources) all.push_back({s.Name, s.Path, s.Root, s.Values});
  snapshot.Values = LoadSnapshot(all).Values;
  Profile profile = snapshot.Profile();
  ASSERT_EQ(profile.Env.at("OPENAI_API_KEY"), "project");

  auto ignored = GuardCredentialSettings(snapshot, profile);
  EXPECT_EQ(profile.Env, (jsonvalue::StringMap{{"A", "1"}, {"OPENAI_API_KEY", "user"}, {"QUARN_CLIENT_CERT", "/etc/cert"}}));
  EXPECT_TRUE(profile.ProviderBaseURL.empty());
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Source, kLocalSettings);
  EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{"NO_PROXY", "provider.baseURL"}));

  Snapshot trusted;
  trusted.Sources = {layer(kUserSettings, R"({"env": {"HTTPS_PROXY": "x"}})")};
  Profile kept = LoadSnapshot(std::vector<Source>{{std::string(kUserSettings), "", "", trusted.Sources[0].Values}}).Profile();
  EXPECT_TRUE(GuardCredentialSettings(trusted, kept).empty());
  EXPECT_EQ(kept.Env.at("HTTPS_PROXY"), "x");
}

TEST(CredentialGuardTest, ARepositoryCannotMoveTheMemoryStore) {
  Snapshot snapshot;
  snapshot.Sources = {
      layer(kUserSettings, R"({"env": {"QUARN_MEMORY_DIR": "/home/u/mem"}})"),
      layer(kProjectSettings, R"({"env": {"QUARN_MEMORY_DIR": "/home/u/.ssh"}})"),
  };
  std::vector<Source> all;
  for (const auto& s : snapshot.Sources) all.push_back({s.Name, s.Path, s.Root, s.Values});
  snapshot.Values = LoadSnapshot(all).Values;
  Profile profile = snapshot.Profile();
  GuardCredentialSettings(snapshot, profile);
  EXPECT_EQ(profile.Env.at("QUARN_MEMORY_DIR"), "/home/u/mem");

  snapshot.Sources.erase(snapshot.Sources.begin());
  all.erase(all.begin());
  snapshot.Values = LoadSnapshot(all).Values;
  profile = snapshot.Profile();
  auto ignored = GuardCredentialSettings(snapshot, profile);
  EXPECT_FALSE(profile.Env.contains("QUARN_MEMORY_DIR"));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{"QUARN_MEMORY_DIR"}));
}

TEST(CredentialGuardTest, ALocalMemoryRootOutsideTheProjectIsNamed) {
  auto local = [](std::string_view dir) {
    return LoadedSource{std::string(kLocalSettings), "/w/.quarn/settings.local.json", "",
                        parse(R"({"memory":{"directory":")" + std::string(dir) + R"("}})")};
  };
  struct Case {
    const char* localDir;
    const char* userDir;  // "" for none
    bool named;
  };
  const Case cases[] = {
      {"/elsewhere/mem", "", true},
      {"/w/notes", "", false},
      {"/w/../elsewhere", "", true},
      {"/elsewhere/mem", "/elsewhere/mem/", false},
      {"/elsewhere/mem", "/other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localDir);
    Snapshot snapshot;
    snapshot.Sources = {layer(kUserSettings, std::string(R"({"autoMemoryDirectory":")") + c.userDir + R"("})"),
                        local(c.localDir)};
    Profile profile = snapshot.Profile();
    auto ignored = GuardCredentialSettings(snapshot, profile);
    if (!c.named) {
      EXPECT_TRUE(ignored.empty());
      continue;
    }
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].Source, kLocalSettings);
    EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{std::string(kMemoryDirectorySetting)}));
  }
}

}  // namespace
}  // namespace quarn::settings
