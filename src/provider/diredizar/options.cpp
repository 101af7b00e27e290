#include "provider/diredizar/options.h"

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "provider/diredizar/internal.h"

namespace quarn::diredizar {

namespace {

bool isTruthyWord(std::string_view text) { return env::Truthy(text); }

bool isFalsyWord(std::string_view text) {
  const std::string word = platform::ToLower(platform::TrimSpaceView(text));
  return word == "0" || word == "no" || word == "off" || word == "false";
}

const std::string& officialAPIHost() {
  static const std::string host = [] {
    auto url = platform::ParseURL(kOfficialBaseURL);
    return url ? platform::ToLower(url->Hostname()) : std::string();
  }();
  return host;
}

}  // namespace

bool truthyEnv(std::string_view name) {
  const auto value = platform::Getenv(name);
  return value && isTruthyWord(*value);
}

std::string optionEnvValue(const env::Map& env, std::string_view name) {
  if (auto it = env.find(name); it != env.end()) return platform::TrimSpace(it->second);
  return platform::TrimSpace(platform::GetenvOr(name, ""));
}

bool truthyOptionEnv(const env::Map& env, std::string_view name) {
  return isTruthyWord(optionEnvValue(env, name));
}

bool firstPartyProvider(const env::Map& env) {
  return !isFalsyWord(optionEnvValue(env, kEnvIsFirstParty));
}

bool experimentalBetasEnabled(const env::Map& env) {
  return !truthyOptionEnv(env, kEnvDisableExperimentalBetas);
}

bool firstPartyExperimentalFieldsEnabled(const env::Map& env) {
  return experimentalBetasEnabled(env) && firstPartyProvider(env);
}

bool firstPartyGlobalCacheScopeEnabled(const env::Map& env) {
  return experimentalBetasEnabled(env) && firstPartyProvider(env);
}

DefinedBool definedBoolEnv(std::string_view name) {
  const auto value = platform::Getenv(name);
  if (!value) return {};
  if (isTruthyWord(*value)) return {.Value = true, .Defined = true};
  if (isFalsyWord(*value)) return {.Value = false, .Defined = true};
  return {};
}

bool definedFalsy(std::string_view text) { return isFalsyWord(text); }

bool isFirstPartyDiredizarBaseURL(std::string_view baseURL) {
  std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) trimmed = kOfficialBaseURL;
  auto url = platform::ParseURL(trimmed);
  if (!url) return false;
  return platform::EqualFold(url->Hostname(), officialAPIHost());
}

}  // namespace quarn::diredizar
