#include "config/settings/credential_guard.h"

#include <gtest/gtest.h>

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
