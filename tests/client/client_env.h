/*
 * Gives a client test a known process environment for as long as one object lives, by holding a
 * set of scoped overrides that end together with it.
 */
#pragma once

// The process environment a client test starts from: every variable the
// session options read is unset for the test's scope, and the home and the
// managed settings point into fresh directories.

#include <memory>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::client {

struct CleanClientEnv {
  CleanClientEnv() {
    for (const char* name :
         {"QUARN_STREAM_CLOSE_TIMEOUT", "QUARN_AGENT_SDK_STREAM_CLOSE_TIMEOUT", "QUARN_AGENT_SDK_DIAGNOSTICS",
          "QUARN_AGENT_SDK_DIAGNOSTICS_STREAM_PROGRESS", "QUARN_INCLUDE_PARTIAL_MESSAGES", "QUARN_API_PROVIDER",
          "QUARN_MODEL_PROVIDER", "QUARN_MODEL", "MODEL", "DIREDIZAR_MODEL", "OPENAI_MODEL", "QUARN_FALLBACK_MODEL",
          "DIREDIZAR_FALLBACK_MODEL", "OPENAI_FALLBACK_MODEL", "QUARN_DEFAULT_MODEL", "QUARN_DEFAULT_MEDIUM_MODEL",
          "QUARN_DEFAULT_LARGE_MODEL", "QUARN_PLAN_MODEL", "QUARN_ENTRYPOINT", "QUARN_TOOL_DISCOVERY_TRANSPORT",
          "QUARN_DISABLE_EXPERIMENTAL_BETAS", "DIREDIZAR_BASE_URL", "DIREDIZAR_API_KEY", "DIREDIZAR_AUTH_TOKEN",
          "DIREDIZAR_CUSTOM_HEADERS", "DIREDIZAR_VERSION", "QUARN_ADDITIONAL_PROTECTION", "OPENAI_BASE_URL",
          "OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_CUSTOM_HEADERS", "QUARN_OPENAI_PROTOCOL", "QUARN_OAUTH_TOKEN",
          "QUARN_API_KEY_FILE_DESCRIPTOR", "QUARN_OAUTH_TOKEN_FILE_DESCRIPTOR", "QUARN_QUESTION_PREVIEW_FORMAT",
          "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY"}) {
      // With nullopt the variable is unset, not set to an empty string. Each override sits on the
      // heap and is owned by vars, because a local one would end with its loop pass.
      vars.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    vars.push_back(std::make_unique<testing::ScopedEnv>("QUARN_MANAGED_SETTINGS_PATH", managed.str()));
  }

  // Order matters here: members are destroyed in reverse, so the overrides in vars go first,
  // before the managed directory that one of them points to.
  testing::ScopedHome home;
  testing::TempDir managed;
  testing::TempDir project;
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars;
};

}  // namespace quarn::client
