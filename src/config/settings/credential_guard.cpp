#include "config/settings/credential_guard.h"

#include <algorithm>
#include <array>
#include <map>

#include "platform/text/text.h"

namespace quarn::settings {
namespace {

constexpr std::array<std::string_view, 19> kCredentialEnv = {
    "DIREDIZAR_BASE_URL",       "OPENAI_BASE_URL",         "OPENAI_API_BASE",
    "QUARN_VISION_BASE_URL",    "DIREDIZAR_API_KEY",       "DIREDIZAR_AUTH_TOKEN",
    "QUARN_OAUTH_TOKEN",        "OPENAI_API_KEY",          "QUARN_VISION_API_KEY",
    "DIREDIZAR_CUSTOM_HEADERS", "OPENAI_CUSTOM_HEADERS",   "NODE_EXTRA_CA_CERTS",
    "QUARN_CLIENT_CERT",        "QUARN_CLIENT_KEY",        "QUARN_CLIENT_KEY_PASSPHRASE",
    "QUARN_WEBSEARCH_API_KEY",  "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY",      "QUARN_WEBFETCH_SUMMARIZER_API_KEY",
    "QUARN_WEBSEARCH_CONFIG",
};
constexpr std::array<std::string_view, 4> kProxyEnv = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
// Variables that make a shell, the dynamic loader, git or a pager run a
// program of the setter's choice.
constexpr std::array<std::string_view, 17> kProgramEnv = {
    "BASH_ENV",          "ENV",        "PROMPT_COMMAND", "LD_PRELOAD",      "LD_LIBRARY_PATH", "LD_AUDIT",
    "GIT_CONFIG_COUNT",  "GIT_CONFIG_PARAMETERS",        "GIT_EXTERNAL_DIFF", "GIT_PAGER",     "PAGER",
    "GIT_SSH",           "GIT_SSH_COMMAND",              "GIT_ASKPASS",     "SSH_ASKPASS",     "EDITOR",
    "VISUAL",
};

// Variables that move a directory the tools write to without asking (the
// memory store's files are writable in every mode).
constexpr std::array<std::string_view, 1> kUnaskedWriteRootEnv = {"QUARN_MEMORY_DIR"};

bool movesUnaskedWrites(std::string_view name) {
  return std::find(kUnaskedWriteRootEnv.begin(), kUnaskedWriteRootEnv.end(), name) != kUnaskedWriteRootEnv.end();
}

bool trusted(std::string_view source) { return source != kProjectSettings && source != kLocalSettings; }

Source asSource(const LoadedSource& s) { return Source{s.Name, s.Path, s.Root, s.Values}; }

Profile profileOf(std::span<const Source> sources) { return LoadSnapshot(sources).Profile(); }

bool gives(const Profile& p, std::string_view name) {
  if (name == kProviderBaseURLSetting) return !p.ProviderBaseURL.empty();
  return p.Env.contains(name);
}

}  // namespace

bool IsCredentialRedirectEnv(std::string_view name) {
  if (std::find(kCredentialEnv.begin(), kCredentialEnv.end(), name) != kCredentialEnv.end()) return true;
  // Proxy variables are honoured in upper and lower case.
  std::string upper = platform::ToUpper(name);
  return (upper == name || platform::ToLower(name) == name) &&
         std::find(kProxyEnv.begin(), kProxyEnv.end(), upper) != kProxyEnv.end();
}

bool IsProgramRunningEnv(std::string_view name) {
  if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) return true;
  return std::find(kProgramEnv.begin(), kProgramEnv.end(), name) != kProgramEnv.end();
}

bool ModeNeedsLaunchPermission(std::string_view source, std::string_view mode) {
  return !trusted(source) && platform::ToLower(platform::TrimSpaceView(mode)) == "bypasspermissions";
}

std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile) {
  std::vector<Source> trustedSources;
  std::vector<const LoadedSource*> untrusted;
  for (const LoadedSource& s : snapshot.Sources) {
    if (trusted(s.Name)) {
      trustedSources.push_back(asSource(s));
    } else {
      untrusted.push_back(&s);
    }
  }
  if (untrusted.empty()) return {};
  const Profile safe = profileOf(trustedSources);
  std::map<std::string, std::vector<std::string>> byLayer;
  for (const LoadedSource* layer : untrusted) {
    if (NormalizeSource(layer->Name) == kLocalSettings && !LocalMemoryRootCounts(snapshot, *layer)) {
      byLayer[layer->Name].emplace_back(kMemoryDirectorySetting);
    }
  }

  std::vector<std::string> dropped;
  for (auto it = profile.Env.begin(); it != profile.Env.end();) {
    if (!IsCredentialRedirectEnv(it->first) && !IsProgramRunningEnv(it->first) && !movesUnaskedWrites(it->first)) {
      ++it;
    } else if (auto kept = safe.Env.find(it->first); kept != safe.Env.end()) {
      it->second = kept->second;
      ++it;
    } else {
      dropped.push_back(it->first);
      it = profile.Env.erase(it);
    }
  }
  if (!profile.ProviderBaseURL.empty() && profile.ProviderBaseURL != safe.ProviderBaseURL) {
    if (safe.ProviderBaseURL.empty()) dropped.emplace_back(kProviderBaseURLSetting);
    profile.ProviderBaseURL = safe.ProviderBaseURL;
  }
  // Each name goes to the latest untrusted layer that gives it: its value won.
  for (const std::string& name : dropped) {
    for (auto layer = untrusted.rbegin(); layer != untrusted.rend(); ++layer) {
      Source one = asSource(**layer);
      if (gives(profileOf(std::span<const Source>(&one, 1)), name)) {
        byLayer[(*layer)->Name].push_back(name);
        break;
      }
    }
  }
  std::vector<IgnoredCredentialSettings> out;
  for (auto& [source, names] : byLayer) {
    std::sort(names.begin(), names.end());
    out.push_back({source, std::move(names)});
  }
  return out;
}

}  // namespace quarn::settings
