/*
 * Tests the switches read from the options' environment map and from the process environment, and
 * the check for the official base URL. A map entry is looked up first and the process value only
 * when the map has none, except for the helpers that read the process alone. Most of the tests
 * work by setting a process value and then varying the map over it.
 */
#include "provider/diredizar/internal.h"
#include "provider/diredizar/options.h"

#include <gtest/gtest.h>

#include "provider/diredizar/clean_env.h"

namespace quarn::diredizar {
namespace {

class OptionsSwitchTest : public testing::CleanEnvTest {};

// An entry in the map counts even when empty. With the process value at "false", an empty entry
// gives true, because the first-party switch is on unless its value is a clear no such as "0",
// "no" or " Off "; "maybe" leaves it on.
TEST_F(OptionsSwitchTest, MapValueMasksProcessValueEvenWhenEmpty) {
  SetEnv("QUARN_IS_FIRSTPARTY", "1");
  EXPECT_FALSE(firstPartyProvider({{"QUARN_IS_FIRSTPARTY", "0"}}));
  EXPECT_EQ(optionEnvValue({{"QUARN_IS_FIRSTPARTY", ""}}, "QUARN_IS_FIRSTPARTY"), "");
  EXPECT_EQ(optionEnvValue({}, "QUARN_IS_FIRSTPARTY"), "1");

  SetEnv("QUARN_IS_FIRSTPARTY", "false");
  EXPECT_TRUE(firstPartyProvider({{"QUARN_IS_FIRSTPARTY", ""}}));
  EXPECT_FALSE(firstPartyProvider({}));
  EXPECT_TRUE(firstPartyProvider({{"QUARN_IS_FIRSTPARTY", "maybe"}}));
  EXPECT_TRUE(firstPartyProvider({{"QUARN_IS_FIRSTPARTY", " Off "}}) == false);
}

// The cache scope needs both conditions: it goes off when the betas are disabled and also when the
// provider is not first party. The first-party switch itself does not depend on the betas.
TEST_F(OptionsSwitchTest, DisabledExperimentalBetasTurnOffBothGatedSwitchesOnly) {
  const env::Map env = {{"QUARN_DISABLE_EXPERIMENTAL_BETAS", "Yes"}};
  EXPECT_FALSE(experimentalBetasEnabled(env));
  EXPECT_FALSE(firstPartyExperimentalFieldsEnabled(env));
  EXPECT_FALSE(firstPartyGlobalCacheScopeEnabled(env));
  EXPECT_TRUE(firstPartyProvider(env));

  EXPECT_TRUE(firstPartyExperimentalFieldsEnabled({}));
  EXPECT_FALSE(firstPartyGlobalCacheScopeEnabled({{"QUARN_IS_FIRSTPARTY", "no"}}));
}

TEST_F(OptionsSwitchTest, DefinedBoolReadsTheProcessOnly) {
  const std::string name = "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT";
  // The first member is the value, the second tells whether a recognised value was set. Unset,
  // empty and unknown text such as "2" all give {false, false}, so a caller can fall back to its
  // own default.
  EXPECT_EQ(definedBoolEnv(name), (DefinedBool{false, false}));
  struct Case {
    std::string value;
    DefinedBool want;
  };
  for (const Case& c : std::vector<Case>{{"  TRUE ", {true, true}},
                                         {"on", {true, true}},
                                         {"0", {false, true}},
                                         {"Off", {false, true}},
                                         {"2", {false, false}},
                                         {"", {false, false}}}) {
    SetEnv(name, c.value);
    EXPECT_EQ(definedBoolEnv(name), c.want) << c.value;
  }
  SetEnv("QUARN_IS_FIRSTPARTY", " yes ");
  EXPECT_TRUE(truthyEnv("QUARN_IS_FIRSTPARTY"));
  EXPECT_TRUE(definedFalsy(" NO "));
  EXPECT_FALSE(definedFalsy(""));
}

TEST(OfficialBaseURLTest, HostWithoutPortIgnoringCase) {
  struct Case {
    std::string url;
    bool want;
  };
  // A blank URL means the default endpoint and counts as official. Otherwise the parsed host must
  // match whole: port, path and case are ignored, while a longer host, a match only in the path, a
  // broken address or a missing scheme gives false.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"   ", true},
                                         {"https://api.diredizar.com", true},
                                         {" HTTPS://API.DIREDIZAR.COM:8443/v1 ", true},
                                         {"https://api.diredizar.com.example.org", false},
                                         {"https://proxy.example.com/api.diredizar.com", false},
                                         {"http://[::1", false},
                                         {"api.diredizar.com", false}}) {
    EXPECT_EQ(isFirstPartyDiredizarBaseURL(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace quarn::diredizar
