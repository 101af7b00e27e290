#pragma once

// The instruction files of a session: those loaded at start-up (Load), the
// files that apply to one touched path (Runtime::Match) and the set of files
// the model has been given already (Runtime::MarkLoaded).

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/bootstrap/state.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::prompt {

struct File {
  std::string Content;  // as shown to the model
  bool ContentDiffersFromDisk = false;
  std::vector<std::string> Globs;
  std::string LoadReason;
  std::string MemoryType;
  std::string ParentPath;
  std::string Path;
  std::string RawContent;  // as on disk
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

// Never fails: unreadable, oversized and non-regular files are skipped.
Instructions Load(const LoadOptions& options);

class Runtime {
 public:
  // Adds the trimmed path to the loaded set: true when it was not there yet;
  // false for a blank path.
  bool MarkLoaded(std::string_view path);
  bool IsLoaded(std::string_view path) const;

  // The nested and path-scoped instruction files that apply to |target|, in
  // order; the loaded set is not consulted.
  std::vector<File> Match(std::string_view target, const LoadOptions& options) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> loaded_;  // under mu_
};

// Marks through an absent runtime answer false.
bool MarkLoaded(Runtime* runtime, std::string_view path);

}  // namespace quarn::prompt
