#pragma once

// The environment of a qrn started by an end-to-end test: the test process's
// own, less anything that would reach a real service or a real home, plus a
// home of its own, the fake server's URL, a key and a model.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"
#include "support/temp_dir.h"

namespace quarn::qrn {

inline std::vector<std::string> QrnE2EEnvironment(const quarn::testing::TempDir& home, std::string_view fakeURL,
                                                  std::string_view model = "zadivo-mezzo-4-6") {
  std::vector<std::string> env;
  for (const std::string& kv : platform::Environ()) {
    std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("QUARN_") || name.starts_with("DIREDIZAR_") || name.starts_with("OPENAI_") ||
        name == "HOME" || name == "TMPDIR" || name == "MODEL" || name.find("PROXY") != std::string::npos ||
        name.find("proxy") != std::string::npos) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.str());
  // Temporary files (the shell snapshots among them) go with the home.
  std::filesystem::create_directories(home.Join("tmp"));
  env.push_back("TMPDIR=" + home.Join("tmp").string());
  env.push_back("QUARN_MANAGED_SETTINGS_PATH=" + home.Join("managed.json").string());
  env.push_back("DIREDIZAR_BASE_URL=" + std::string(fakeURL));
  env.push_back("DIREDIZAR_API_KEY=test-key");
  // Auto memory would keep its store in the project and list its skill.
  env.push_back("QUARN_DISABLE_AUTO_MEMORY=1");
  if (!model.empty()) env.push_back("DIREDIZAR_MODEL=" + std::string(model));
  return env;
}

}  // namespace quarn::qrn
