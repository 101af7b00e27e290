/*
 * Adapts the memory module's free functions and the session's vision runtime to the abstract
 * interfaces the executor calls, so callers hold only a base-class pointer and the concrete
 * classes stay private to this file.
 */
#include "tool/executor/session_services.h"

#include <memory>
#include <string>

#include "environment/media/vision.h"
#include "memory/store.h"

namespace quarn::executor {

namespace {

// Two fields change name on the way: ExplicitDir becomes ExplicitRoot and StoreRoot becomes
// SettingsRoot.
memory::StoreInputs memoryStoreInputs(const MemoryStoreOptions& o) {
  return memory::StoreInputs{.ExplicitRoot = o.ExplicitDir,
                             .RemoteEnabled = o.RemoteMemory,
                             .RemoteDir = o.RemoteDir,
                             .SettingsRoot = o.StoreRoot,
                             .WorkingDir = o.WorkingDirectory};
}

// Holds no state: path questions rebuild their inputs from the caller's options, so changed
// options count from the next call.
class InProcessMemoryStore final : public MemoryStore {
 public:
  bool ContainsPath(std::string_view path, const MemoryStoreOptions& options) override {
    return memory::ContainsPath(path, memoryStoreInputs(options));
  }
  std::string FreshnessNote(std::string_view path, int64_t modifiedMs, const MemoryStoreOptions& options) override {
    return memory::FreshnessNote(path, modifiedMs, memoryStoreInputs(options));
  }
  std::string RootFromSettings(std::string_view configDir, std::string_view workingDirectory,
                               std::string_view settings) override {
    return memory::RootFromSettings(configDir, workingDirectory, settings);
  }
};

}  // namespace

std::shared_ptr<MemoryStore> SessionMemoryStore() { return std::make_shared<InProcessMemoryStore>(); }

namespace {

class VisionImages final : public ImageReferences {
 public:
  explicit VisionImages(std::shared_ptr<vision::Runtime> vision) : vision_(std::move(vision)) {}
  bool Registered(std::string_view source) override { return vision_->HasReference(source); }
  // Replaces the base class's constant false with the runtime's own answer.
  bool NeedsTool(std::string_view model) override { return vision_->NeedsTool(model); }

 private:
  // Shared ownership keeps the runtime alive as long as this adapter.
  std::shared_ptr<vision::Runtime> vision_;
};

}  // namespace

// The runtime must not be null, since both questions dereference it unchecked.
std::shared_ptr<ImageReferences> VisionImageReferences(std::shared_ptr<vision::Runtime> vision) {
  return std::make_shared<VisionImages>(std::move(vision));
}

}  // namespace quarn::executor
