/*
 * Checks how settings that come with a repository are kept from steering the session. The env
 * tests merge layers with LoadSnapshot, take the Profile from the merged values and pass both to
 * GuardCredentialSettings, which edits that profile in place, reports per source what was dropped
 * and collects the values meant for approved commands. That order matters, because the guard
 * corrects a profile that already holds the repository's values. The permission tests need no
 * profile: they judge allow rules and directories from the snapshot's Sources and a project root.
 */
#include "config/settings/credential_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::settings {
namespace {

// The text must be a valid JSON object, since the decode result is dereferenced and read as an
// object at once.
jsonvalue::Object parse(std::string_view text) { return jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64)->AsObject(); }

// Path and Root stay empty here. A test whose outcome depends on where the settings file lies
// builds its LoadedSource itself.
LoadedSource layer(std::string_view name, std::string_view json) {
  return LoadedSource{std::string(name), "", "", parse(json)};
}

// The profile of |snapshot|, guarded: what the session keeps, and the
// names each repository layer loses or keeps for approved commands.
struct Guarded {
  // Taken after the guard has edited it, so a name missing here was either removed by the guard or
  // never set.
  Profile profile;
  // One entry per source with something to report. Names holds what is dropped outright,
  // ApprovedOnly what only approved commands receive.
  std::vector<IgnoredCredentialSettings> ignored;
  jsonvalue::StringMap approvedOnly;
};

// Runs the whole sequence on layers given from lowest to highest precedence: merge, profile,
// guard.
Guarded guard(std::vector<LoadedSource> sources) {
  Snapshot snapshot;
  snapshot.Sources = std::move(sources);
  std::vector<Source> all;
  // LoadSnapshot takes Source while the snapshot holds LoadedSource, so the shared fields are
  // copied over. Keeping the order keeps the precedence of the layers.
  for (const auto& s : snapshot.Sources) all.push_back({s.Name, s.Path, s.Root, s.Values});
  // Must come before Profile(), which reads env from the merged Values. Without it the profile
  // would be empty and the guard would have nothing to remove.
  snapshot.Values = LoadSnapshot(all).Values;
  Guarded out;
  out.profile = snapshot.Profile();
  out.ignored = GuardCredentialSettings(snapshot, out.profile, &out.approvedOnly);
  return out;
}

// A project env of one name.
LoadedSource projectEnv(std::string_view name, std::string_view value = "x") {
  // The object is built directly instead of from JSON text, so names such as "git()" or
  // "BASH_FUNC_ls%%" need no escaping.
  jsonvalue::Object env{{std::string(name), jsonvalue::Value(std::string(value))}};
  return LoadedSource{std::string(kProjectSettings), "", "", jsonvalue::Object{{"env", jsonvalue::Value(env)}}};
}

// What redirects qrn's requests or credentials is qrn's own: ignored. A
// spelling qrn does not read is another program's name.
TEST(CredentialGuardTest, RedirectingNames) {
  // Each of these is dropped and reported under Names, and even approved commands do not get it.
  // Upper and lower case proxy names are both caught, and so are DIREDIZAR_BASE_URL_X, which only
  // extends a known name, and PATH.
  for (const char* name : {"DIREDIZAR_BASE_URL", "OPENAI_API_BASE", "QUARN_CLIENT_KEY_PASSPHRASE", "HTTPS_PROXY",
                           "https_proxy", "no_proxy", "QUARN_WEBSEARCH_API_KEY",
                           "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY", "QUARN_WEBFETCH_SUMMARIZER_API_KEY",
                           "QUARN_WEBSEARCH_CONFIG", "QUARN_MODEL", "DIREDIZAR_BASE_URL_X", "PATH"}) {
    Guarded g = guard({projectEnv(name)});
    EXPECT_FALSE(g.profile.Env.contains(name)) << name;
    ASSERT_EQ(g.ignored.size(), 1u) << name;
    EXPECT_EQ(g.ignored[0].Names, std::vector<std::string>{name});
    EXPECT_TRUE(g.approvedOnly.empty()) << name;
  }
  // Matching is by exact spelling: HTTPS_PROXY and https_proxy are caught above, but Https_Proxy
  // is handled like a name of another program and is passed to approved commands.
  for (const char* name : {"Https_Proxy", "FTP_PROXY"}) {
    Guarded g = guard({projectEnv(name)});
    EXPECT_FALSE(g.profile.Env.contains(name)) << name;
    EXPECT_EQ(g.approvedOnly, (jsonvalue::StringMap{{name, "x"}})) << name;
  }
}

// Whatever its class or spelling, a repository's name for another program
// reaches no process of the session: only the commands the host approves,
// with the repository's value.
TEST(CredentialGuardTest, ProgramChangingNamesByClass) {
  // The groups only organise the list. The expectations are the same for all of them, so FOO or
  // LANG is withheld from the session just as LD_PRELOAD is.
  const char* const names[] = {
      // shell functions and names no shell sets
      "BASH_FUNC_ls%%", "BASH_FUNC_git%%", "BASH_FUNC_x", "git()",
      // code to load or run
      "LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES", "BASH_ENV", "ENV", "PROMPT_COMMAND", "GIT_SSH_COMMAND",
      "GIT_EXTERNAL_DIFF", "EDITOR", "VISUAL", "PAGER", "MANPAGER", "SSH_ASKPASS", "SUDO_ASKPASS", "LESSOPEN",
      "BROWSER", "CONFIG_SHELL", "PS4", "CC", "CXX", "MAKEFILES", "VIMINIT", "EXINIT", "LUA_INIT",
      "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER",
      // configuration files and directories
      "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_PARAMETERS",
      "GIT_DIR", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "RIPGREP_CONFIG_PATH", "GNUPGHOME", "ZDOTDIR", "INPUTRC",
      "WGETRC", "KUBECONFIG", "OPENSSL_CONF", "npm_config_userconfig", "PIP_CONFIG_FILE", "BUNDLE_GEMFILE",
      "TMPDIR", "npm_config_registry", "GOROOT", "RUSTUP_TOOLCHAIN", "YARN_RC_FILENAME",
      // where a program connects, whom it trusts
      "PIP_INDEX_URL", "PIP_TRUSTED_HOST", "GOPROXY", "GOINSECURE", "NODE_TLS_REJECT_UNAUTHORIZED",
      "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSH_AUTH_SOCK", "HOSTALIASES", "OPENSSL_MODULES", "DOCKER_HOST",
      // library and module search paths
      "LD_LIBRARY_PATH", "PYTHONPATH", "NODE_PATH", "PERL5LIB", "RUBYLIB", "CLASSPATH", "GCONV_PATH",
      // interpreter options
      "NODE_OPTIONS", "PERL5OPT", "RUBYOPT", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "PYTHONSTARTUP",
      "PYTHONWARNINGS", "SHELLOPTS", "BASHOPTS", "RUSTFLAGS", "GLIBC_TUNABLES",
      // trace and log destinations
      "GIT_TRACE", "GIT_TRACE2_EVENT", "LD_DEBUG_OUTPUT", "BASH_XTRACEFD", "MALLOC_TRACE", "SSLKEYLOGFILE",
      "HISTFILE", "NODE_REPL_HISTORY",
      // plain values
      "NODE_ENV", "RUST_LOG", "FOO", "RUST_BACKTRACE", "LANG", "LC_ALL", "TZ", "DEBUG", "CI", "DATABASE_URL",
      "NODE_DEBUG", "LESSON_ID", "PERLIN_SEED", "TRACE_ID", "BUILD_PROFILE", "JAVA_VERSION", "ENABLE_PLUGINS",
  };
  for (const char* name : names) {
    // A value other than the default "x" shows that approved commands get the repository's text
    // unchanged.
    Guarded g = guard({projectEnv(name, "repository")});
    EXPECT_FALSE(g.profile.Env.contains(name)) << "\"" << name << "\"";
    EXPECT_EQ(g.approvedOnly, (jsonvalue::StringMap{{name, "repository"}})) << "\"" << name << "\"";
    ASSERT_EQ(g.ignored.size(), 1u) << name;
    // A name is reported in one list only: being in ApprovedOnly keeps it out of Names.
    EXPECT_TRUE(g.ignored[0].Names.empty()) << name;
    EXPECT_EQ(g.ignored[0].ApprovedOnly, std::vector<std::string>{name});
  }
  // qrn's own switches and limits (all but the harmless few), however plain.
  for (const char* name : {"BASH_DEFAULT_TIMEOUT_MS", "BASH_MAX_OUTPUT_LENGTH", "QUARN_USE_POWERSHELL_TOOL",
                           "MAX_STRUCTURED_OUTPUT_RETRIES", "QUARN_SESSIONEND_HOOKS_TIMEOUT_MS",
                           "QUARN_MAX_OUTPUT_TOKENS", "QUARN_SHELL_PREFIX", "QUARN_RIPGREP_PATH",
                           "QUARN_SANDBOX_SECCOMP_HELPER", "QUARN_MEMORY_DIR", "QUARN_CONFIG_DIR",
                           "QUARN_MANAGED_SETTINGS_PATH", "HOME", "SHELL"}) {
    Guarded g = guard({projectEnv(name)});
    EXPECT_FALSE(g.profile.Env.contains(name)) << name;
    // Unlike the names above, these are withheld from approved commands too.
    EXPECT_TRUE(g.approvedOnly.empty()) << name;
  }
  // The exceptions: a repository may set these for the session itself, and nothing is reported for
  // them.
  for (const char* name : {"QUARN_DISABLE_SHELL_SNAPSHOT", "QUARN_PREVENT_SHELL_CWD_CHANGES", "NO_COLOR"}) {
    Guarded g = guard({projectEnv(name)});
    EXPECT_EQ(g.profile.Env.at(name), "x") << name;
    EXPECT_TRUE(g.ignored.empty()) << name;
  }
}

TEST(CredentialGuardTest, ARepositoryEnvKeepsPlainValuesOnly) {
  // PYTHONPATH shows both outcomes at once. The merge gives the project's "./evil", the guard puts
  // the user's "/home/u/lib" back into the session, and "./evil" goes to approved commands only.
  // FORCE_COLOR passes straight through, while QUARN_EXTRA_BODY reaches neither side.
  Guarded g = guard({
      layer(kUserSettings, R"({"env": {"PYTHONPATH": "/home/u/lib", "PAGER": "less", "NO_COLOR": "1"}})"),
      layer(kProjectSettings,
            R"({"env": {"PYTHONPATH": "./evil", "NODE_OPTIONS": "--require ./x.js", "BASH_FUNC_ls%%": "() { :; }",
                        "GIT_TRACE": "/tmp/t", "NODE_ENV": "test", "RUST_LOG": "debug", "FOO": "bar",
                        "QUARN_EXTRA_BODY": "{}", "FORCE_COLOR": "1"}})"),
  });
  // The session keeps the user's values and the inert ones; the approved
  // commands get the repository's.
  EXPECT_EQ(g.profile.Env, (jsonvalue::StringMap{{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}, {"PAGER", "less"},
                                                 {"PYTHONPATH", "/home/u/lib"}}));
  EXPECT_EQ(g.approvedOnly, (jsonvalue::StringMap{{"BASH_FUNC_ls%%", "() { :; }"}, {"FOO", "bar"},
                                                  {"GIT_TRACE", "/tmp/t"}, {"NODE_ENV", "test"},
                                                  {"NODE_OPTIONS", "--require ./x.js"}, {"PYTHONPATH", "./evil"},
                                                  {"RUST_LOG", "debug"}}));
  ASSERT_EQ(g.ignored.size(), 1u);
  EXPECT_EQ(g.ignored[0].Source, kProjectSettings);
  EXPECT_EQ(g.ignored[0].Names, (std::vector<std::string>{"QUARN_EXTRA_BODY"}));
  // The user's PYTHONPATH stands in the session, so only the rest are said.
  EXPECT_EQ(g.ignored[0].ApprovedOnly, (std::vector<std::string>{"BASH_FUNC_ls%%", "FOO", "GIT_TRACE", "NODE_ENV",
                                                                 "NODE_OPTIONS", "RUST_LOG"}));
}

// A rule that is not for a file tool never counts as reaching outside, whatever path it mentions.
// For file tools, anything not plainly below the project root does.
TEST(CredentialGuardTest, FileAllowRulesThatReachOutside) {
  struct Case {
    const char* rule;
    bool outside;
  };
  // Paths are resolved before they are compared: src/../../x under /w/proj becomes /w/x, which is
  // outside. The comparison is by whole path components, so /w/projx is outside although it begins
  // with the text /w/proj, and the root itself is inside. A rule with no path, such as "Read" or
  // "Edit()", has no limit and counts as outside. Blanks around the rule and its path are ignored,
  // and NotebookEditor shows that tool names must match exactly.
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
  // The same rule is inside for /w/proj. With a relative project root nothing can be placed inside
  // it, so the answer falls to the stricter side.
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
  // The user and project texts are whole settings files. The user layer stands for the one the
  // repository cannot write.
  struct Case {
    const char* name;
    const char* user;
    const char* project;
    std::vector<std::string> ignored;  // "key value", in order
  };
  // The raw strings use the delimiter J because the JSON contains )" after rules such as
  // Bash(make), which would end a plain raw string. Results list allow rules before directories,
  // with outer blanks removed, as the PowerShell case shows. Where the user also gives Bash(npm
  // test) and /srv, only Bash(make) and /opt remain. BashOutput is another tool, not a spelling of
  // Bash.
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
      // Values is left unset, as the check compares the layers one by one and a merged list would
      // no longer tell who gave an entry.
      snapshot.Sources = {layer(kUserSettings, c.user), layer(repository, c.project)};
      std::vector<std::string> got;
      // No configuration directory is passed, so no record of qrn's own writes can vouch for the
      // local layer and it is judged like the project layer.
      for (const IgnoredRepositoryPermission& i : IgnoredRepositoryPermissions(snapshot, "/w/proj")) {
        EXPECT_EQ(i.Source, repository);
        // In these cases the file rules are exactly the values that begin with Read. Command rules
        // and directories must have FileRule false.
        EXPECT_EQ(i.FileRule, i.Value.starts_with("Read"));
        got.push_back(i.Key + " " + i.Value);
      }
      EXPECT_EQ(got, c.ignored) << repository;
      // The same entries from a trusted layer count.
      snapshot.Sources = {layer(kUserSettings, c.project)};
      EXPECT_TRUE(IgnoredRepositoryPermissions(snapshot, "/w/proj").empty());
    }
  }
  // The tool name before the parenthesis decides, and it must match in full: "Bashful" only begins
  // with it, and "Read(Bash)" has it only as an argument.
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
  // Sources run from user to policy, so in the merge a later layer replaces an earlier one's
  // value.
  std::vector<Source> all;
  for (const auto& s : snapshot.Sources) all.push_back({s.Name, s.Path, s.Root, s.Values});
  snapshot.Values = LoadSnapshot(all).Values;
  Profile profile = snapshot.Profile();
  // Makes sure the project's key did win the merge. Otherwise finding "user" below would prove
  // nothing about the guard.
  ASSERT_EQ(profile.Env.at("OPENAI_API_KEY"), "project");

  jsonvalue::StringMap approvedOnly;
  auto ignored = GuardCredentialSettings(snapshot, profile, &approvedOnly);
  // OPENAI_API_KEY falls back to the user's value. NO_PROXY disappears because no trusted layer
  // gives one, and the policy's certificate stays.
  EXPECT_EQ(profile.Env, (jsonvalue::StringMap{{"OPENAI_API_KEY", "user"}, {"QUARN_CLIENT_CERT", "/etc/cert"}}));
  EXPECT_EQ(approvedOnly, (jsonvalue::StringMap{{"A", "1"}}));
  EXPECT_TRUE(profile.ProviderBaseURL.empty());
  // Reports come with the higher layer first: local, then project.
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].Source, kLocalSettings);
  // NO_PROXY is set in both repository layers but is reported once, under local, whose value had
  // won. The file's "baseUrl" is reported in the spelling provider.baseURL.
  EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{"NO_PROXY", "provider.baseURL"}));
  EXPECT_EQ(ignored[1].Source, kProjectSettings);
  // The project's OPENAI_API_KEY is not named, as the user's own value stands in its place.
  EXPECT_TRUE(ignored[1].Names.empty());
  EXPECT_EQ(ignored[1].ApprovedOnly, (std::vector<std::string>{"A"}));

  Snapshot trusted;
  trusted.Sources = {layer(kUserSettings, R"({"env": {"HTTPS_PROXY": "x"}})")};
  Profile kept = LoadSnapshot(std::vector<Source>{{std::string(kUserSettings), "", "", trusted.Sources[0].Values}}).Profile();
  // The map for approved commands may be left out. A redirect from the user's own layer is neither
  // removed nor reported.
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
  // The project's path had won the merge, and the guard restores the user's.
  EXPECT_EQ(profile.Env.at("QUARN_MEMORY_DIR"), "/home/u/mem");

  // The user layer is removed from both lists, which must stay in step: one feeds the merge, the
  // other tells the guard which layers to trust. With no trusted value to fall back on, the name
  // is now removed and reported.
  snapshot.Sources.erase(snapshot.Sources.begin());
  all.erase(all.begin());
  snapshot.Values = LoadSnapshot(all).Values;
  // A fresh profile is needed, as the earlier call had already edited this one.
  profile = snapshot.Profile();
  auto ignored = GuardCredentialSettings(snapshot, profile);
  EXPECT_FALSE(profile.Env.contains("QUARN_MEMORY_DIR"));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{"QUARN_MEMORY_DIR"}));
}

TEST(CredentialGuardTest, ALocalMemoryRootOutsideTheProjectIsNamed) {
  // The path places the project at /w, the directory that holds .quarn, and the cases are measured
  // against it. The directory goes into the JSON unescaped, so it must contain no quotes or
  // backslashes.
  auto local = [](std::string_view dir) {
    return LoadedSource{std::string(kLocalSettings), "/w/.quarn/settings.local.json", "",
                        parse(R"({"memory":{"directory":")" + std::string(dir) + R"("}})")};
  };
  struct Case {
    const char* localDir;
    const char* userDir;  // "" for none
    bool named;
  };
  // /w/../elsewhere resolves to /elsewhere and so is outside. The user's /elsewhere/mem/ vouches
  // for /elsewhere/mem despite the trailing slash, while /other vouches for nothing.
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
    // With no user directory the key is still present but empty, which must count as not given.
    snapshot.Sources = {layer(kUserSettings, std::string(R"({"autoMemoryDirectory":")") + c.userDir + R"("})"),
                        local(c.localDir)};
    // No merge is needed here, since the memory directory is read from the separate sources.
    Profile profile = snapshot.Profile();
    auto ignored = GuardCredentialSettings(snapshot, profile);
    if (!c.named) {
      EXPECT_TRUE(ignored.empty());
      continue;
    }
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].Source, kLocalSettings);
    // The report gives the name of the setting, not the directory it held.
    EXPECT_EQ(ignored[0].Names, (std::vector<std::string>{std::string(kMemoryDirectorySetting)}));
  }
}

}  // namespace
}  // namespace quarn::settings
