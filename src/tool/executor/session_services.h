#pragma once

// Interfaces to the services the executor's read-file state and instruction
// attachments call, with their defaults: the memory store, skill discovery
// and registered image references. The shell-safety judgement is in
// shell/shell_safety.h.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "skill/discover_config.h"
#include "skill/discovery.h"

namespace quarn::vision {
class Runtime;
}  // namespace quarn::vision

namespace quarn::executor {

// What decides where the memory store lies.
struct MemoryStoreOptions {
  std::string ExplicitDir;
  bool RemoteMemory = false;
  std::string RemoteDir;
  std::string StoreRoot;
  std::string WorkingDirectory;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual bool ContainsPath(std::string_view path, const MemoryStoreOptions& options) = 0;
  virtual std::string FreshnessNote(std::string_view path, int64_t modifiedMs,
                                    const MemoryStoreOptions& options) = 0;
  virtual std::string RootFromSettings(std::string_view configDir, std::string_view workingDirectory,
                                       std::string_view settings) = 0;
};

// The session's memory store as the memory module resolves it afresh for
// each question.
std::shared_ptr<MemoryStore> SessionMemoryStore();

// The skill discovery of the session.
using ResolvedSkill = skill::ResolvedSkill;
using SkillDiscovery = skill::Discovery;

// Image references registered with the vision runtime.
class ImageReferences {
 public:
  virtual ~ImageReferences() = default;
  virtual bool Registered(std::string_view source) = 0;
  // Whether an auxiliary vision model is available and |model| cannot take
  // images, so images are to be read with the ViewImage tool.
  virtual bool NeedsTool(std::string_view model) {
    (void)model;
    return false;
  }
};

// The references and the ViewImage need of the session's vision runtime.
std::shared_ptr<ImageReferences> VisionImageReferences(std::shared_ptr<vision::Runtime> vision);

}  // namespace quarn::executor
