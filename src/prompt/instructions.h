#pragma once

// The instruction files of a session: those loaded at start-up (Load, which
// finds nothing until instruction discovery lands), the set of files the
// model has been given already (Runtime), and the lookup of the files that
// apply to one path, behind an interface until the prompt assembly brings it.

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

Instructions Load(const LoadOptions& options);

class Runtime {
 public:
  // Adds the trimmed path to the loaded set: true when it was not there yet;
  // false for a blank path.
  bool MarkLoaded(std::string_view path);
  bool IsLoaded(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> loaded_;  // under mu_
};

// Marks through an absent runtime answer false.
bool MarkLoaded(Runtime* runtime, std::string_view path);

// The instruction files that apply to |path| and are not loaded in |runtime|.
class InstructionMatcher {
 public:
  virtual ~InstructionMatcher() = default;
  virtual std::vector<File> Match(const Runtime& runtime, std::string_view path,
                                  const LoadOptions& options) = 0;
};

}  // namespace quarn::prompt
