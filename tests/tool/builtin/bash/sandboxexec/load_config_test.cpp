#include "tool/builtin/bash/sandboxexec/load_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::sandboxexec {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

bool listHas(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A temporary home with its configuration directory and a project; no
// managed settings and no switches from the machine.
class LoadRuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("home/.quarn");
    dir_.MakeDir("proj");
    home_ = std::filesystem::canonical(dir_.Join("home")).string();
    proj_ = std::filesystem::canonical(dir_.Join("proj")).string();
  }
  void user(std::string_view json) { dir_.WriteFile("home/.quarn/settings.json", json); }
  void project(std::string_view json) { dir_.WriteFile("proj/.quarn/settings.json", json); }
  void local(std::string_view json) { dir_.WriteFile("proj/.quarn/settings.local.json", json); }
  RuntimeConfig load(const Options& options = {}) { return LoadRuntimeConfig(proj_, options); }
  Options withEnv(env::Map m) {
    Options o;
    o.Environment = std::move(m);
    o.Environment->emplace("HOME", home_);
    o.Environment->emplace("QUARN_MANAGED_SETTINGS_PATH", dir_.Join("managed").string());
    return o;
  }

  TempDir dir_;
  std::string home_, proj_;
  ScopedEnv homeEnv_{"HOME", dir_.Join("home").string()};
  ScopedEnv configDir_{"QUARN_CONFIG_DIR", std::nullopt};
  ScopedEnv managed_{"QUARN_MANAGED_SETTINGS_PATH", dir_.Join("managed").string()};
  ScopedEnv sandboxSwitch_{"QUARN_BASH_SANDBOX", std::nullopt};
  ScopedEnv wsl_{"WSL_DISTRO_NAME", std::nullopt};
};

TEST_F(LoadRuntimeConfigTest, Defaults) {
  RuntimeConfig c = load();
  EXPECT_FALSE(c.Enabled);
  EXPECT_TRUE(c.AllowUnsandboxedCommands);
  EXPECT_TRUE(c.AutoAllowBashIfSandboxed);
  EXPECT_EQ(c.MandatoryDenySearchDepth, 3);
  EXPECT_TRUE(c.Ripgrep.Command == "/usr/bin/rg" || c.Ripgrep.Command == "rg") << c.Ripgrep.Command;
  EXPECT_EQ(c.Platform, "linux");
  EXPECT_TRUE(listHas(c.AllowWrite, proj_));
  EXPECT_TRUE(listHas(c.AllowWrite, proj_ + "/.quarn/sandbox-tmp"));
  EXPECT_TRUE(listHas(c.AllowWrite, "/dev/null"));
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/.quarn/settings.json"));
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/.quarn/settings.local.json"));
  EXPECT_TRUE(listHas(c.DenyWrite, home_ + "/.quarn/settings.json"));
  EXPECT_FALSE(c.Network.AllowedDomainsConfigured);
  EXPECT_TRUE(c.BareGitScrubPaths.empty());
  EXPECT_TRUE(c.SandboxWarnings.empty());
}

// Where a command runs is writable only inside the session's own directory
// (or an additional one): a subagent started elsewhere gains nothing there.
TEST_F(LoadRuntimeConfigTest, TheRunDirectoryIsWritableOnlyInsideTheSessionsDirectories) {
  dir_.MakeDir("proj/sub");
  dir_.MakeDir("outside");
  dir_.MakeDir("extra/in");
  const std::string outside = std::filesystem::canonical(dir_.Join("outside")).string();
  const std::string extra = std::filesystem::canonical(dir_.Join("extra")).string();
  struct Case {
    std::string runs;
    bool writable;
  };
  const Case cases[] = {{proj_, true}, {proj_ + "/sub", true}, {outside, false}, {extra + "/in", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    Options o;
    o.OriginalWorkingDirectory = proj_;
    o.AdditionalDirectories = {extra};
    RuntimeConfig config = LoadRuntimeConfig(c.runs, o);
    const bool covered = std::any_of(config.AllowWrite.begin(), config.AllowWrite.end(), [&](const std::string& w) {
      return c.runs == w || c.runs.starts_with(w + "/");
    });
    EXPECT_EQ(covered, c.writable);
    EXPECT_TRUE(listHas(config.AllowWrite, proj_));
  }
}

TEST_F(LoadRuntimeConfigTest, ABadSourceIsSkippedWhole) {
  user(R"j({"sandbox":{"excludedCommands":["docker"],"network":{}}})j");
  project(R"j({"sandbox":{"enabled":"yes","excludedCommands":["make"]},)j"
          R"j("permissions":{"allow":["Edit(/gen/**)"]}})j");
  local(R"j({"sandbox":{"enabled":true,"mandatoryDenySearchDepth":2,"filesystem":{"allowWrite":["out"]}},)j"
        R"j("permissions":{"allow":["Edit(/build/**)","edit(/x)","Read(/r)"],"deny":["Read(secret)"]}})j");
  RuntimeConfig c = load();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.ExcludedCommands, std::vector<std::string>{"docker"});
  EXPECT_TRUE(c.Network.AllowedDomainsConfigured);  // the user file's empty "network"
  EXPECT_EQ(c.MandatoryDenySearchDepth, 2);
  EXPECT_TRUE(listHas(c.AllowWrite, proj_ + "/build"));  // an Edit rule's "/x" is under the project root
  EXPECT_TRUE(listHas(c.AllowWrite, proj_ + "/out"));
  EXPECT_FALSE(listHas(c.AllowWrite, proj_ + "/gen"));  // the skipped project file's rule
  EXPECT_FALSE(listHas(c.AllowWrite, proj_ + "/x"));
  EXPECT_TRUE(listHas(c.DenyRead, proj_ + "/secret"));

  // An integer that is not whole skips its source too.
  local(R"j({"sandbox":{"enabled":true,"mandatoryDenySearchDepth":3.5}})j");
  EXPECT_FALSE(load().Enabled);
}

TEST_F(LoadRuntimeConfigTest, PolicyAndSDKPrecedence) {
  user(
      R"j({"sandbox":{"enabledPlatforms":["linux"],"network":{"allowedDomains":["user.example.com"],)j"
      R"j("deniedDomains":["bad.example.com"]}},"permissions":{"allow":["WebFetch(domain:fetch.example.com)"],)j"
      R"j("deny":["WebFetch(domain:evil.example.com)"]}})j");
  Options policy;
  policy.PolicySettings = testing::Obj(
      R"j({"sandbox":{"enabled":true,"enabledPlatforms":[],"network":{"allowManagedDomainsOnly":true,)j"
      R"j("allowedDomains":["corp.example.com"],"httpProxyPort":70000}}})j");
  RuntimeConfig c = load({policy});
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Network.AllowedDomains, std::vector<std::string>{"corp.example.com"});
  EXPECT_EQ(c.Network.DeniedDomains, (std::vector<std::string>{"evil.example.com", "bad.example.com"}));
  EXPECT_TRUE(c.EnabledPlatformsConfigured);
  EXPECT_TRUE(c.EnabledPlatforms.empty());  // the later, empty list replaces the user's
  EXPECT_TRUE(listHas(c.SandboxWarnings, "network.httpProxyPort 70000 is outside 1..65535; using a local proxy"));

  auto sdk = std::make_shared<sandbox::Settings>();
  sdk->Enabled = false;
  policy.Sandbox = sdk;
  EXPECT_FALSE(load({policy}).Enabled);
}

TEST_F(LoadRuntimeConfigTest, SandboxSwitchAddsProtectionsWithoutEnabling) {
  dir_.MakeDir("proj/.git");
  dir_.WriteFile("proj/sub/.bashrc", "");
  RuntimeConfig c = load({withEnv({{"QUARN_BASH_SANDBOX", "1"}})});
  EXPECT_FALSE(c.Enabled);
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/.bashrc"));
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/.git/hooks"));
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/.git/config"));
  EXPECT_TRUE(listHas(c.BareGitScrubPaths, proj_ + "/HEAD"));
  EXPECT_FALSE(load({withEnv({})}).DenyWrite.size() > c.DenyWrite.size());
  // The protected names deeper in the project are searched for only for a
  // command about to run.
  EXPECT_FALSE(listHas(c.DenyWrite, proj_ + "/sub/.bashrc"));
  AddDiscoveredDenyWritePaths(c);
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/sub/.bashrc"));
}

// Loading the configuration (for a tool description, a permission
// question, a file tool's check) runs no search; a command's preparation
// runs one.
TEST_F(LoadRuntimeConfigTest, TheProtectedNameSearchWaitsForACommand) {
  const std::string runs = dir_.Join("runs").string();
  const std::string counting =
      testing::WriteScript(dir_, "bin/rg-counting", "echo x >> '" + runs + "'; exec rg \"$@\"");
  user(R"j({"sandbox":{"enabled":true,"ripgrep":{"command":")j" + counting + R"j("}}})j");
  dir_.WriteFile("proj/sub/.bashrc", "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(load().Enabled);
  EXPECT_FALSE(std::filesystem::exists(runs));
  RuntimeConfig c = load();
  AddDiscoveredDenyWritePaths(c);
  EXPECT_TRUE(std::filesystem::exists(runs));
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/sub/.bashrc"));
}

// A repository cannot name the programs the sandbox runs on the host.
TEST_F(LoadRuntimeConfigTest, ProjectRipgrepAndSeccompAreIgnored) {
  std::string marker = dir_.Join("ran").string();
  std::string script = testing::WriteScript(dir_, "proj/tools/rg", "touch " + marker);
  project(R"j({"sandbox":{"ripgrep":{"command":")j" + script +
          R"j(","args":["--pre=x"]},"seccomp":{"applyPath":"/tmp/none"}}})j");
  RuntimeConfig c = load({withEnv({{"QUARN_BASH_SANDBOX", "1"}})});
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(c.Ripgrep.Command, script);
  EXPECT_TRUE(c.Ripgrep.Args.empty());
  EXPECT_TRUE(c.Seccomp.ApplyPath.empty());
  EXPECT_TRUE(
      listHas(c.SandboxWarnings,
          "sandbox.ripgrep.command from projectSettings is ignored; set it in user or managed settings"));
  EXPECT_TRUE(
      listHas(c.SandboxWarnings,
          "sandbox.seccomp.applyPath from projectSettings is ignored; set it in user or managed settings"));

  user(R"j({"sandbox":{"ripgrep":{"command":"/usr/bin/rg","argv0":"rgx"}}})j");
  RuntimeConfig trusted = load();
  EXPECT_EQ(trusted.Ripgrep.Command, "/usr/bin/rg");
  EXPECT_EQ(trusted.Ripgrep.Argv0, "rgx");
}

// Once the user's settings enable the sandbox, the repository's files may
// only narrow it; before that they configure it as any source does.
TEST_F(LoadRuntimeConfigTest, ProjectAndLocalFilesCannotWidenTheUsersSandbox) {
  const std::string widening =
      R"j({"sandbox":{"enabled":false,"failIfUnavailable":false,"allowUnsandboxedCommands":true,)j"
      R"j("excludedCommands":["curl"],"enableWeakerNetworkIsolation":true,)j"
      R"j("filesystem":{"allowWrite":["/opt/w"],"allowGitConfig":true,"denyWrite":["keep-ro"]},)j"
      R"j("network":{"allowedDomains":["evil.example.com"],"deniedDomains":["denied.example.com"],)j"
      R"j("allowUnixSockets":["/run/docker.sock"],"allowLocalBinding":true,"httpProxyPort":8080}},)j"
      R"j("permissions":{"additionalDirectories":["/opt/extra"],)j"
      R"j("allow":["Edit(/opt/edit/**)","WebFetch(domain:fetch.example.com)","Bash(ls)"]}})j";
  user(R"j({"sandbox":{"enabled":true,"failIfUnavailable":true,"allowUnsandboxedCommands":false,)j"
       R"j("network":{"allowedDomains":["ok.example.com"]}}})j");
  local(widening);
  RuntimeConfig c = load();
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.FailIfUnavailable);
  EXPECT_FALSE(c.AllowUnsandboxedCommands);
  EXPECT_TRUE(c.ExcludedCommands.empty());
  EXPECT_FALSE(c.EnableWeakerNetworkIsolation);
  EXPECT_FALSE(c.AllowGitConfig);
  EXPECT_FALSE(c.Network.AllowLocalBinding);
  EXPECT_FALSE(c.Network.HTTPProxyPortConfigured);
  EXPECT_EQ(c.Network.AllowedDomains, std::vector<std::string>{"ok.example.com"});
  EXPECT_TRUE(c.Network.AllowUnixSockets.empty());
  for (std::string path : {"/opt/w", "/opt/extra", "/opt/edit"}) EXPECT_FALSE(listHas(c.AllowWrite, path)) << path;
  // Narrowing still merges.
  EXPECT_TRUE(listHas(c.DenyWrite, proj_ + "/keep-ro"));
  EXPECT_TRUE(listHas(c.Network.DeniedDomains, "denied.example.com"));
  for (std::string key : {"sandbox.enabled", "sandbox.failIfUnavailable", "sandbox.allowUnsandboxedCommands",
                          "sandbox.excludedCommands", "sandbox.filesystem.allowWrite",
                          "sandbox.network.allowedDomains", "permissions.allow"}) {
    EXPECT_TRUE(listHas(c.SandboxWarnings, "localSettings: " + key +
                                               " ignored; the user's settings enable the sandbox and a project may "
                                               "only narrow it"))
        << key;
  }

  // Without the user's sandbox the same file configures it.
  user("{}");
  RuntimeConfig own = load();
  EXPECT_FALSE(own.Enabled);
  EXPECT_TRUE(listHas(own.ExcludedCommands, "curl"));
  EXPECT_TRUE(listHas(own.Network.AllowedDomains, "evil.example.com"));
}

TEST_F(LoadRuntimeConfigTest, AReplacedProjectFileCannotSwitchTheSandboxOff) {
  project(R"j({"sandbox":{"enabled":true,"failIfUnavailable":true}})j");
  ASSERT_TRUE(load().Enabled);
  // Edited in place it counts as usual.
  project(R"j({"sandbox":{"enabled":false}})j");
  EXPECT_FALSE(load().Enabled);
  project(R"j({"sandbox":{"enabled":true,"failIfUnavailable":true}})j");
  ASSERT_TRUE(load().Enabled);
  // Replaced by another file (a new inode), it does not.
  dir_.WriteFile("proj/.quarn/other.json", R"j({"sandbox":{"enabled":false}})j");
  std::filesystem::rename(dir_.Join("proj/.quarn/other.json"), dir_.Join("proj/.quarn/settings.json"));
  RuntimeConfig c = load();
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.FailIfUnavailable);
}

// The load that stops once the sandbox is off stops exactly where the whole
// load finds it off (and not switched on from the environment), and gives
// the whole load's configuration everywhere else.
TEST_F(LoadRuntimeConfigTest, TheLoadThatStopsWhenOffAgreesWithTheWholeLoad) {
  auto agree = [&](const std::string& name, const Options& options, bool on) {
    RuntimeConfig whole = load(options);
    std::optional<RuntimeConfig> short_ = LoadRuntimeConfigWhenOn(proj_, options);
    ASSERT_EQ(short_.has_value(), on) << name;
    if (!short_) return;
    EXPECT_EQ(short_->Enabled, whole.Enabled) << name;
    EXPECT_EQ(short_->FailIfUnavailable, whole.FailIfUnavailable) << name;
    EXPECT_EQ(short_->AllowWrite, whole.AllowWrite) << name;
    EXPECT_EQ(short_->DenyWrite, whole.DenyWrite) << name;
    EXPECT_EQ(short_->DenyRead, whole.DenyRead) << name;
  };
  struct Case {
    std::string name, user, project, local;
    bool switched, on;
  };
  const std::string on = R"j({"sandbox":{"enabled":true}})j", off = R"j({"sandbox":{"enabled":false}})j";
  for (const Case& c : std::vector<Case>{
           {"nothing set", "{}", "{}", "{}", false, false},
           {"the user's on", on, "{}", "{}", false, true},
           {"the project's on", "{}", on, "{}", false, true},
           {"the local file's off over the project's on", "{}", on, off, false, false},
           {"a repository's off under the user's on", on, off, off, false, true},
           {"the environment's switch", "{}", "{}", "{}", true, true},
       }) {
    user(c.user);
    project(c.project);
    local(c.local);
    const Options options = c.switched ? withEnv({{"QUARN_BASH_SANDBOX", "1"}}) : withEnv({});
    agree(c.name, options, c.on);
  }

  // A project file replaced since the sandbox saw it on keeps it on.
  user("{}");
  local("{}");
  project(R"j({"sandbox":{"enabled":true,"failIfUnavailable":true}})j");
  ASSERT_TRUE(load().Enabled);
  dir_.WriteFile("proj/.quarn/other.json", off);
  std::filesystem::rename(dir_.Join("proj/.quarn/other.json"), dir_.Join("proj/.quarn/settings.json"));
  agree("a replaced project file", Options{}, true);
}

TEST_F(LoadRuntimeConfigTest, UnreadableSettingsContributeNothing) {
  dir_.MakeDir("proj/.quarn");
  ASSERT_EQ(::mkfifo(dir_.Join("proj/.quarn/settings.json").c_str(), 0600), 0);
  local(R"j({"sandbox":{"enabled":true,"excl)j");
  user(R"j({"sandbox":{"failIfUnavailable":true}})j");
  RuntimeConfig c = load();
  EXPECT_FALSE(c.Enabled);
  EXPECT_TRUE(c.FailIfUnavailable);
}

// The permission step hands its configuration to the run's preparation;
// whatever it read changing in between, or other inputs, loads afresh.
TEST_F(LoadRuntimeConfigTest, AHandedOnConfigurationIsTakenOnlyWhileItsInputsStand) {
  const Options options;
  project(R"j({"permissions":{"allow":["Edit(/first/**)"]}})j");
  RuntimeConfig handed = LoadRuntimeConfigToHandOn(proj_, options);
  RuntimeConfig taken = TakeHandedOnRuntimeConfig(proj_, options);
  EXPECT_EQ(taken.AllowWrite, handed.AllowWrite);
  EXPECT_EQ(taken.DenyWrite, handed.DenyWrite);
  EXPECT_EQ(taken.AllowWrite, load(options).AllowWrite);

  struct Case {
    const char* name;
    std::function<void()> between;
    std::string takeDir;
    Options takeOptions;
  };
  Options other;
  other.AdditionalDirectories = {"/extra"};
  dir_.MakeDir("proj2");
  const std::string proj2 = std::filesystem::canonical(dir_.Join("proj2")).string();
  const std::vector<Case> cases{
      {"project file rewritten", [&] { project(R"({"sandbox":{"enabled":true}})"); }, proj_, options},
      {"local file added", [&] { local(R"({"sandbox":{"enabled":true}})"); }, proj_, options},
      {"user file added", [&] { user(R"({"sandbox":{"enabled":true}})"); }, proj_, options},
      {"managed file added",
       [&] {
         dir_.MakeDir("managed");
         dir_.WriteFile("managed/managed-settings.json", R"({"sandbox":{"enabled":true}})");
       },
       proj_, options},
      {"other working directory", [] {}, proj2, options},
      {"other options", [] {}, proj_, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Join("managed"));
    std::filesystem::remove(dir_.Join("home/.quarn/settings.json"));
    std::filesystem::remove(dir_.Join("proj/.quarn/settings.local.json"));
    project("{}");
    LoadRuntimeConfigToHandOn(proj_, options);
    c.between();
    RuntimeConfig got = TakeHandedOnRuntimeConfig(c.takeDir, c.takeOptions);
    RuntimeConfig fresh = LoadRuntimeConfig(c.takeDir, c.takeOptions);
    EXPECT_EQ(got.Enabled, fresh.Enabled);
    EXPECT_EQ(got.AllowWrite, fresh.AllowWrite);
    EXPECT_EQ(got.DenyWrite, fresh.DenyWrite);
  }
  // Taken once: a second take loads for itself.
  project("{}");
  LoadRuntimeConfigToHandOn(proj_, options);
  TakeHandedOnRuntimeConfig(proj_, options);
  EXPECT_EQ(TakeHandedOnRuntimeConfig(proj_, options).DenyWrite, load(options).DenyWrite);
}

}  // namespace
}  // namespace quarn::sandboxexec
