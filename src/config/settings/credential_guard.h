#pragma once

// Settings that can send the user's credentials elsewhere (base URLs,
// keys, custom headers, trusted authorities, client certificates, proxies)
// count only from the user, flag and policy layers: a cloned repository's
// project or local settings must not redirect the user's key.

#include <string>
#include <string_view>
#include <vector>

#include "config/settings/settings.h"

namespace quarn::settings {

// The name reported for the provider object's base URL.
inline constexpr std::string_view kProviderBaseURLSetting = "provider.baseURL";

// Whether the environment variable |name| redirects credentials.
bool IsCredentialRedirectEnv(std::string_view name);

// The names one layer gave alone, sorted.
struct IgnoredCredentialSettings {
  std::string Source;  // "projectSettings" or "localSettings"
  std::vector<std::string> Names;
};

// Rewrites |profile| (the profile of |snapshot|) so that every
// credential-redirecting environment entry and the provider base URL carry
// the value of the trusted layers; one that only the project or local
// layer gave is removed and reported under the layer whose value won.
std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile);

}  // namespace quarn::settings
