#pragma once

// The instruction files a session loads at start-up. Until instruction
// discovery lands, Load finds nothing.

#include <string>
#include <vector>

#include "agent/runtime/bootstrap/state.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::prompt {

struct File {
  std::string Path;
  std::string Type;
  std::string Content;
};

struct LoadOptions {
  std::vector<std::string> AdditionalDirectories;
  std::string ConfigDir;
  std::string FlagSettingsPath;
  jsonvalue::Object FlagSettingsInline;
  std::string ManagedRoot;
  jsonvalue::Object ManagedSettings;
  std::string ProjectRoot;
  bootstrap::FileReader Reader;  // a plain read when absent
  std::vector<std::string> AllowedSettingSources;
  std::string WorkingDirectory;
};

struct Instructions {
  std::string Content;  // the combined content; empty when none
  std::vector<File> Files;
};

Instructions Load(const LoadOptions& options);

}  // namespace quarn::prompt
