#pragma once

// What the files of this module share beyond its public headers.

#include "client/normalize.h"

namespace quarn::client {

// Trimmed, "." when blank, made absolute and cleaned.
platform::Result<std::string> normalizeCWD(std::string_view path);
// The first non-blank of the two close-timeout variables of the process
// environment in milliseconds, never below 60 s; 60 s when it is unusable.
std::chrono::milliseconds defaultInitializeTimeoutFromEnv();
// The first name with a non-blank value in |env| decides when that value is
// true; otherwise the process environment's first non-blank value does.
bool optionOrProcessEnvTruthy(const env::Map& env, std::initializer_list<std::string_view> names);
// The standard-error writer as the client's handler type.
void stderrDiagnosticHandler(const DiagnosticEvent& event);
// A settings source, a source list, or the qrn server's session map.
bool loadsSettingsProfile(const Options& options);
// Fills the environment, models and auto-compact switch from the settings
// profile; the options' own values win. Nothing when no profile is loaded.
void applySettingsProfile(Options& options);
// Publishes the profile's provider, transport and base URL into |env|
// without overwriting a non-blank value.
void applyProviderProfileEnv(env::Map& env, std::string_view baseURL, std::string_view transport,
                             std::string_view providerType);

}  // namespace quarn::client
