#include "config/env/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::env {
namespace {

using testing::ScopedEnv;

TEST(EnvSwitches, TruthyAndDefinedFalsy) {
  struct Case {
    std::string value;
    bool defined;
    bool truthy;
    bool falsy;
  };
  const Case cases[] = {
      {" TRUE ", true, true, false}, {"1", true, true, false},   {"On", true, true, false},
      {"yes", true, true, false},    {"2", true, false, false},  {"y", true, false, false},
      {"", true, false, false},      {"Off", true, false, true}, {"\t0\n", true, false, true},
      {"NO", true, false, true},     {"false", true, false, true},
      {"off", false, false, false},  // not defined: never explicitly off
      {"   ", true, false, false},   {"disabled", true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Truthy(c.value), c.truthy) << "[" << c.value << "]";
    EXPECT_EQ(DefinedFalsy(c.value, c.defined), c.falsy) << "[" << c.value << "]";
  }
}

TEST(EnvSwitches, LookupTruthyLetsAnyMapEntryDecide) {
  ScopedEnv process("QRN_TEST_SWITCH", "1");
  EXPECT_TRUE(LookupTruthy({}, "QRN_TEST_SWITCH"));
  EXPECT_FALSE(LookupTruthy({{"QRN_TEST_SWITCH", ""}}, "QRN_TEST_SWITCH"));
  EXPECT_FALSE(LookupTruthy({{"QRN_TEST_SWITCH", "off"}}, "QRN_TEST_SWITCH"));
  EXPECT_TRUE(LookupTruthy({{"QRN_TEST_SWITCH", "yes"}}, "QRN_TEST_SWITCH"));
  EXPECT_FALSE(LookupTruthy({}, "QRN_TEST_SWITCH_UNSET_EVERYWHERE"));
}

TEST(EnvValues, FirstNonEmptyIsByNameThenSource) {
  ScopedEnv a("QRN_TEST_A", "v");
  ScopedEnv b("QRN_TEST_B", std::nullopt);
  // A blank map entry falls through to the process value of the same name,
  // which beats a map value of a later name.
  EXPECT_EQ(FirstNonEmpty({{"QRN_TEST_A", "  "}, {"QRN_TEST_B", "m"}}, {"QRN_TEST_A", "QRN_TEST_B"}),
            "v");
  EXPECT_EQ(FirstNonEmpty({{"QRN_TEST_A", " o "}}, {"QRN_TEST_A"}), "o");
  {
    ScopedEnv unset("QRN_TEST_A", std::nullopt);
    EXPECT_EQ(FirstNonEmpty({{"QRN_TEST_B", " m "}}, {"QRN_TEST_A", "QRN_TEST_B"}), "m");
    EXPECT_EQ(FirstNonEmpty({}, {"QRN_TEST_A", "QRN_TEST_B"}), "");
  }
}

const std::vector<std::string> kEntries = {
    "PATH=/usr/bin",
    "DIREDIZAR_API_KEY=secret",
    "diredizar_api_key=secret",
    "DIREDIZAR_API_KEY_2=kept",
    "INPUT_AWS_SESSION_TOKEN=secret",
    "SSH_SIGNING_KEY",
    "MY_DIREDIZAR_API_KEY=kept",
    "INPUT_PATH=kept",
    "EMPTY=",
};

const std::vector<std::string> kScrubbed = {
    "PATH=/usr/bin", "DIREDIZAR_API_KEY_2=kept", "MY_DIREDIZAR_API_KEY=kept",
    "INPUT_PATH=kept", "EMPTY=",
};

TEST(SubprocessEnvironment, ScrubIsOnByDefaultAndDropsCredentialsOnly) {
  ScopedEnv s1("ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB", std::nullopt);
  ScopedEnv s2("QUARN_SUBPROCESS_ENV_SCRUB", std::nullopt);
  ScopedEnv s3("QUARN_PROVIDER_MANAGED_BY_HOST", std::nullopt);

  EXPECT_TRUE(SubprocessScrubEnabled({}));
  EXPECT_EQ(FilterSubprocessEnvironmentWithOverrides(kEntries, {}), kScrubbed);
  // The map only switches filtering: its own entries are never added.
  auto out = FilterSubprocessEnvironmentWithOverrides(
      kEntries, {{"ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB", "1"}, {"EXTRA", "x"}});
  EXPECT_EQ(out, kScrubbed);
}

TEST(SubprocessEnvironment, OnlyTheProcessEnvironmentSwitchesItOff) {
  ScopedEnv s1("ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB", std::nullopt);
  ScopedEnv s3("QUARN_PROVIDER_MANAGED_BY_HOST", std::nullopt);
  // A session map may hold a repository's settings "env": it cannot switch
  // scrubbing off.
  const Map off = {{"QUARN_SUBPROCESS_ENV_SCRUB", "0"}};
  {
    ScopedEnv unset("QUARN_SUBPROCESS_ENV_SCRUB", std::nullopt);
    EXPECT_TRUE(SubprocessScrubEnabled(off));
  }
  for (const char* word : {"0", "false", " No ", "OFF"}) {
    ScopedEnv s2("QUARN_SUBPROCESS_ENV_SCRUB", word);
    EXPECT_FALSE(SubprocessScrubEnabled({})) << word;
    EXPECT_EQ(FilterSubprocessEnvironmentWithOverrides(kEntries, {}), kEntries) << word;
    // The map can still switch it on.
    EXPECT_TRUE(SubprocessScrubEnabled({{"QUARN_SUBPROCESS_ENV_SCRUB", "1"}})) << word;
  }
  for (const char* word : {"", "disabled", "2"}) {
    ScopedEnv s2("QUARN_SUBPROCESS_ENV_SCRUB", word);
    EXPECT_TRUE(SubprocessScrubEnabled({})) << word;
  }
  ScopedEnv s2("QUARN_SUBPROCESS_ENV_SCRUB", "0");
  ScopedEnv host("QUARN_PROVIDER_MANAGED_BY_HOST", "true");
  EXPECT_TRUE(SubprocessScrubEnabled(off));
}

TEST(SubprocessEnvironment, ProviderKeysAndProxyPasswords) {
  ScopedEnv s1("ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB", std::nullopt);
  ScopedEnv s2("QUARN_SUBPROCESS_ENV_SCRUB", std::nullopt);
  const std::vector<std::string> in = {
      "OPENAI_API_KEY=sk",
      "OPENAI_CUSTOM_HEADERS={\"Authorization\":\"Bearer sk\"}",
      "OPENAI_BASE_URL=http://127.0.0.1:1/v1",
      "HTTPS_PROXY=http://user:pa%40ss@proxy.example:3128/",
      "http_proxy=user:pass@proxy:8080",
      "ALL_PROXY=socks5h://localhost:1080",
      "NO_PROXY=user@host",
      "HTTP_PROXY",
  };
  const std::vector<std::string> want = {
      "OPENAI_BASE_URL=http://127.0.0.1:1/v1",
      "HTTPS_PROXY=http://proxy.example:3128/",
      "http_proxy=proxy:8080",
      "ALL_PROXY=socks5h://localhost:1080",
      "NO_PROXY=user@host",
      "HTTP_PROXY",
  };
  EXPECT_EQ(FilterSubprocessEnvironmentWithOverrides(in, {}), want);
  EXPECT_EQ(StripProxyUserInfo("http://a:b@h/p@q"), "http://h/p@q");
  EXPECT_EQ(StripProxyUserInfo("http://h:1"), "http://h:1");
}

TEST(SubprocessEnvironment, KeyRules) {
  struct Case {
    std::string key;
    bool scrub;
  };
  const Case cases[] = {
      {"AWS_SECRET_ACCESS_KEY", true},
      {"otel_exporter_otlp_headers", true},
      {"INPUT_GOOGLE_APPLICATION_CREDENTIALS", true},
      {"input_ssh_signing_key", true},
      {"INPUT_INPUT_SSH_SIGNING_KEY", false},  // only one prefix is recognised
      {"SSH_SIGNING_KEY_FILE", false},
      {"QUARN_WEBSEARCH_API_KEY", true},
      {"QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY", true},
      {"INPUT_QUARN_WEBFETCH_SUMMARIZER_API_KEY", true},
      {"QUARN_WEBFETCH_SUMMARIZER_ENDPOINT", false},
      {"XSSH_SIGNING_KEY", false},
      {"\xC5\xBFSH_SIGNING_KEY", true},  // U+017F upper-cases to S
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldScrubSubprocessEnvKey(c.key), c.scrub) << c.key;
  EXPECT_EQ(EnvEntryKey("A=B=C"), "A");
  EXPECT_EQ(EnvEntryKey("BARE"), "BARE");
}

TEST(SubprocessEnvironment, ProcessEnvironmentAloneDecides) {
  ScopedEnv s1("ZUDOZA_ZUZO_SUBPROCESS_ENV_SCRUB", std::nullopt);
  ScopedEnv s2("QUARN_PROVIDER_MANAGED_BY_HOST", std::nullopt);
  ScopedEnv key("AWS_SESSION_TOKEN", "secret");
  ScopedEnv keep("QRN_TEST_KEEP", "1");
  auto has = [](const std::vector<std::string>& env, std::string_view entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  {
    ScopedEnv off("QUARN_SUBPROCESS_ENV_SCRUB", "off");
    EXPECT_TRUE(has(SubprocessEnvironment(), "AWS_SESSION_TOKEN=secret"));
  }
  ScopedEnv on("QUARN_SUBPROCESS_ENV_SCRUB", std::nullopt);
  auto env = SubprocessEnvironment();
  EXPECT_FALSE(has(env, "AWS_SESSION_TOKEN=secret"));
  EXPECT_TRUE(has(env, "QRN_TEST_KEEP=1"));
}

}  // namespace
}  // namespace quarn::env
