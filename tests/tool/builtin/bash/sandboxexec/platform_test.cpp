/*
 * Checks platform detection, the platform allow list, the reasons a sandbox is unavailable, and
 * two text helpers. Environments are passed in as maps, and fake version files and tool scripts
 * live in a temporary directory, so most cases spell out their own inputs. Two tests also change
 * process-wide state, an environment variable and the working directory.
 */
#include "tool/builtin/bash/sandboxexec/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"

namespace quarn::sandboxexec {
namespace {

using testing::TempDir;

Options withEnv(env::Map m) {
  Options o;
  o.Environment = std::move(m);
  return o;
}

TEST(SandboxPlatformTest, WSLDetection) {
  TempDir dir;
  struct Case {
    // A present QUARN_WSL_VERSION decides the result even when blank, so the second case gives ""
    // despite "microsoft" in the file. With no map, or a map lacking the key, the version file is
    // read: digits after "wsl" win, and "Microsoft" without them means "1".
    std::optional<env::Map> env;
    std::string procVersion;  // written to the fake /proc/version
    std::string want;
  } cases[] = {
      {env::Map{{" QUARN_WSL_VERSION ", " 2 "}}, "Linux version 6.1 (microsoft-standard-WSL3)", "2"},
      {env::Map{{"QUARN_WSL_VERSION", ""}}, "Linux version 6.1 microsoft", ""},
      {std::nullopt, "Linux version 5.15.90.1-microsoft-standard-WSL2 #1 SMP\nsecond line wsl7", "2"},
      {std::nullopt, "Linux version 4.4.0-19041-Microsoft (gcc)", "1"},
      {std::nullopt, "Linux version 6.18 (builder@host)\nMicrosoft", ""},  // only the first line counts
      {env::Map{{"OTHER", "x"}}, "Linux version 6.1 wsl12", "12"},
  };
  for (const auto& c : cases) {
    auto path = dir.WriteFile("version", c.procVersion);
    EXPECT_EQ(detectWSLVersion(c.env, path.string()), c.want) << c.procVersion;
  }
  EXPECT_EQ(detectWSLVersion(std::nullopt, dir.Join("missing").string()), "");
  // The process environment is never consulted for the version.
  testing::ScopedEnv process("QUARN_WSL_VERSION", "2");
  EXPECT_EQ(detectWSLVersion(env::Map{}, dir.Join("missing").string()), "");

  EXPECT_EQ(sandboxPlatformWithEnvironment(env::Map{{"QUARN_WSL_VERSION", "2"}}), "wsl");
  // The blank value matters: it keeps the version text of the machine running the test from
  // turning the answer into "wsl".
  EXPECT_EQ(sandboxPlatformWithEnvironment(env::Map{{"QUARN_WSL_VERSION", ""}}), "linux");
  EXPECT_FALSE(PlatformSupportedWithOptions(withEnv({{"QUARN_WSL_VERSION", "1"}})));
  EXPECT_TRUE(PlatformSupportedWithOptions(withEnv({{"QUARN_WSL_VERSION", "2"}})));
}

TEST(SandboxPlatformTest, AllowList) {
  std::vector<std::string> raw{" Darwin", " WSL2 ", "", "linux", "macos"};
  auto list = normalizePlatformList(raw);
  // Aliases are folded and blanks dropped before duplicates are removed, so " Darwin" takes the
  // first place as "macos" and the later "macos" disappears.
  EXPECT_EQ(list, (std::vector<std::string>{"macos", "wsl", "linux"}));
  std::vector<std::string> apple{"macos", "wsl"};
  EXPECT_TRUE(PlatformAllowedFor(apple, true, "WSL2"));
  EXPECT_FALSE(PlatformAllowedFor(apple, true, "linux"));
  // The flag tells an empty list that was configured, which allows nothing, from one never set,
  // which allows everything.
  EXPECT_FALSE(PlatformAllowedFor({}, true, "linux"));
  EXPECT_TRUE(PlatformAllowedFor({}, false, "linux"));

  RuntimeConfig config;
  config.EnabledPlatforms = apple;
  config.EnabledPlatformsConfigured = true;
  EXPECT_TRUE(PlatformAllowedWithOptions(withEnv({{"QUARN_WSL_VERSION", "2"}}), config));
  EXPECT_FALSE(PlatformAllowedWithOptions(withEnv({{"QUARN_WSL_VERSION", ""}}), config));
}

TEST(SandboxPlatformTest, UnavailableReasons) {
  TempDir dir;
  // Each folder lacks a particular tool, so a PATH can select one failure. The bare "bwrap" sits
  // in the root of the temporary directory and serves as the planted file for the last check.
  for (std::string name : {"full/rg", "full/bwrap", "full/socat", "norg/bwrap", "nosocat/rg", "nosocat/bwrap",
                           "bwrap", "custom/my-rg", "nobwrap/rg", "nobwrap/socat"}) {
    testing::WriteScript(dir, name, "exit 0");
  }
  auto path = [&](std::string_view sub) { return dir.Join(sub).string(); };
  RuntimeConfig plain, custom;
  // The padding must be trimmed both for the lookup and in the message, which names "my-rg".
  custom.Ripgrep.Command = " my-rg ";
  struct Case {
    env::Map env;
    const RuntimeConfig* config;
    std::string want;
  } cases[] = {
      {{{"PATH", path("full")}, {"QUARN_WSL_VERSION", "1"}}, &plain, "WSL1 is not supported (requires WSL2)"},
      {{{"PATH", path("full")}}, &plain, ""},
      {{{"PATH", path("empty")}}, &plain, "ripgrep (rg) is not available"},  // before the missing bwrap
      {{{"PATH", path("norg")}}, &plain, "ripgrep (rg) is not available"},
      {{{"PATH", path("full")}}, &custom, "ripgrep (my-rg) is not available"},
      {{{"PATH", path("full") + ":" + path("custom")}}, &custom, ""},
      {{{"PATH", path("nosocat")}}, &plain, "socat is not available for the Linux sandbox"},
      // An empty or relative element never finds the ./bwrap of the working directory.
      {{{"PATH", "::" + path("nosocat")}}, &plain, "socat is not available for the Linux sandbox"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnavailableReasonWithEnvironment(c.env, *c.config), c.want) << c.env.at("PATH");
  }
  // A ./bwrap in the working directory is never found through an empty or
  // relative PATH element.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The nobwrap folder supplies rg and socat, so only the planted ./bwrap could make this succeed.
  // The result is stored so that the working directory is restored before the check and before the
  // temporary directory goes away.
  std::string planted = UnavailableReasonWithEnvironment(env::Map{{"PATH", "::.:" + path("nobwrap")}}, plain);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(planted, "bubblewrap (bwrap) is not available");
}

TEST(SandboxPlatformTest, TextHelpers) {
  EXPECT_EQ(SplitList(" a, ,b,a,, c "), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_TRUE(SplitList("").empty());
  struct Case {
    std::string text;
    // The limit counts UTF-16 units, not bytes or code points. U+1F600 takes two, so "a" plus the
    // emoji fits in 3, while a limit of 2 splits the pair and leaves U+FFFD for the half. An
    // invalid byte such as \xff also becomes U+FFFD and counts as one.
    int limit;
    std::string want;
  } cases[] = {
      {"abcdef", 2, "ab"},
      {"a\U0001F600", 2, "a\uFFFD"},
      {"a\U0001F600", 3, "a\U0001F600"},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"ab\xff"
       "cd",
       3, "ab\uFFFD"},
      {"\U0001F600\U0001F600", 3, "\U0001F600\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateMacSandboxCommand(c.text, c.limit), c.want) << c.text;
  ShutdownSandboxObservers();
}

}  // namespace
}  // namespace quarn::sandboxexec
