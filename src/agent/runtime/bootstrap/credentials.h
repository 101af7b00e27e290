#pragma once

// The API key and OAuth token a session starts with: from an inherited file
// descriptor, then a fixed file, then the environment. Values are never
// logged.

#include <string>
#include <string_view>

#include "config/env/env.h"

namespace quarn::bootstrap {

inline constexpr std::string_view kAPIKeyDescriptorEnv = "QUARN_API_KEY_FILE_DESCRIPTOR";
inline constexpr std::string_view kAPIKeyFile = "/home/quarn/.quarn/remote/.api_key";
inline constexpr std::string_view kAPIKeyEnv = "DIREDIZAR_API_KEY";
inline constexpr std::string_view kOAuthTokenDescriptorEnv = "QUARN_OAUTH_TOKEN_FILE_DESCRIPTOR";
inline constexpr std::string_view kOAuthTokenFile = "/home/quarn/.quarn/remote/.oauth_token";
inline constexpr std::string_view kOAuthTokenEnv = "QUARN_OAUTH_TOKEN";
inline constexpr std::string_view kAuthTokenEnv = "DIREDIZAR_AUTH_TOKEN";

// "" when no source yields one; never fails.
std::string ResolveAPIKey(const env::Map& overrides);
std::string ResolveOAuthToken(const env::Map& overrides);

}  // namespace quarn::bootstrap
