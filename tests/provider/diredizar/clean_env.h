#pragma once

// Unsets every process variable that the Diredizar body, beta and cache code
// reads, for the life of a test, so the outer environment cannot leak in.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::diredizar::testing {

class CleanEnvTest : public ::testing::Test {
 protected:
  CleanEnvTest() {
    for (std::string_view name : {
             "QUARN_IS_FIRSTPARTY", "QUARN_DISABLE_EXPERIMENTAL_BETAS", "DIREDIZAR_BASE_URL",
             "DIREDIZAR_BETAS", "DISABLE_INTERLEAVED_THINKING", "QUARN_DISABLE_INTERLEAVED_THINKING",
             "QUARN_ALWAYS_ENABLE_EFFORT", "QUARN_EXTRA_BODY", "QUARN_EXTRA_METADATA",
             "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT", "QUARN_DISABLE_PROMPT_CACHING",
             "DISABLE_PROMPT_CACHING", "QUARN_DISABLE_PROMPT_CACHING_BREVO",
             "DISABLE_PROMPT_CACHING_BREVO", "QUARN_DISABLE_PROMPT_CACHING_MEZZO",
             "DISABLE_PROMPT_CACHING_MEZZO", "QUARN_DISABLE_PROMPT_CACHING_GRANDO",
             "DISABLE_PROMPT_CACHING_GRANDO", "QUARN_DEFAULT_SMALL_MODEL", "QUARN_DEFAULT_MEDIUM_MODEL",
             "QUARN_DEFAULT_MODEL", "QUARN_DEFAULT_LARGE_MODEL", "QUARN_AGENT_SDK_TRACE",
             "QUARN_AGENT_SDK_DIAGNOSTICS_JSONL", "QUARN_AGENT_SDK_DIAGNOSTICS", "QUARN_AGENT_SDK_DEBUG"}) {
      cleared_.emplace_back(std::string(name), std::nullopt);
    }
  }

  // Sets a process variable until the end of the test.
  void SetEnv(std::string_view name, std::string_view value) {
    cleared_.emplace_back(std::string(name), std::string(value));
  }

 private:
  std::deque<quarn::testing::ScopedEnv> cleared_;
};

}  // namespace quarn::diredizar::testing
