// The runtime's automatic-memory switches, the session's memory store and
// its creation when the runtime is built.

#include <unistd.h>

#include <mutex>
#include <set>

#include "agent/runtime/prompt_sections.h"
#include "agent/runtime/runtime.h"
#include "platform/file/descriptor.h"
#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "session/paths.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kExtractMemoriesSource = "extract_memories";
constexpr std::string_view kAutoDreamSource = "auto_dream";

// Named on standard error once per process, however many runtimes (the
// memory jobs' own among them) meet the same store.
void reportRefusedMemoryStore(std::string_view why) {
  static std::mutex* mu = new std::mutex;
  static std::set<std::string, std::less<>>* reported = new std::set<std::string, std::less<>>;
  const std::string line = "qrn: memory: " + std::string(why) +
                           "; memory is off for this session (to keep the store where the link leads, name that "
                           "directory as \"memory\".\"directory\" in the user's settings)\n";
  {
    std::lock_guard lock(*mu);
    if (!reported->insert(line).second) return;
  }
  platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line));
}

}  // namespace

bool Runtime::autoMemoryEnabled() const {
  if (memoryStoreRefused_.load()) return false;
  Config config = ConfigSnapshot();
  if (config.Session.DisablePersistence) {
    std::string source = platform::TrimSpace(config.PromptCacheQuerySource);
    if (source != kExtractMemoriesSource && source != kAutoDreamSource) return false;
  }
  const env::Map& environment = config.Env;
  if (auto on = autoMemoryEnvOverride(environment)) return *on;
  if (autoMemoryModeDisabled(environment)) return false;
  if (autoMemoryRemoteStoreUnavailable(environment)) return false;
  if (std::optional<bool> setting = RuntimeSettingsSnapshot(config).Profile().AutoMemoryEnabled) {
    return *setting;
  }
  return true;
}

std::string Runtime::autoMemoryMode() const {
  Config config = ConfigSnapshot();
  std::string chosen = env::FirstNonEmpty(config.Env, {"QUARN_AUTO_MEMORY_MODE"});
  if (chosen.empty()) chosen = RuntimeSettingsSnapshot(config).Profile().AutoMemoryMode;
  return normalizeAutoMemoryMode(chosen);
}

std::string Runtime::memoryTaskModel(const std::vector<std::string>& fallbacks) const {
  Config config = ConfigSnapshot();
  std::string model = env::FirstNonEmpty(config.Env, {"QUARN_BACKGROUND_MODEL"});
  if (model.empty()) model = platform::TrimSpace(RuntimeSettingsSnapshot(config).Profile().BackgroundModel);
  if (model.empty()) model = env::FirstNonEmpty(config.Env, {"QUARN_SUBAGENT_MODEL"});
  for (const auto& fallback : fallbacks) {
    if (!model.empty()) break;
    model = platform::TrimSpace(fallback);
  }
  if (model.empty() && conversation_) model = platform::TrimSpace(conversation_->Model().EffectiveModel());
  if (model.empty()) model = platform::TrimSpace(config.Model.EffectiveModel());
  return model.empty() ? model : provider::ResolveModelAlias(model, config.Env);
}

std::optional<memory::Store> Runtime::memoryStore() const {
  const std::string cwd = promptConfigDirAndCWD().second;
  if (cwd.empty()) return std::nullopt;
  Config config = ConfigSnapshot();
  memory::StoreInputs inputs;
  inputs.ExplicitRoot = env::FirstNonEmpty(config.Env, {"QUARN_MEMORY_DIR"});
  inputs.RemoteEnabled = env::LookupTruthy(config.Env, "QUARN_ENABLE_REMOTE_MEMORY");
  inputs.RemoteDir = env::FirstNonEmpty(config.Env, {"QUARN_REMOTE_MEMORY_DIR"});
  inputs.SettingsRoot = RuntimeSettingsSnapshot(config).Profile().AutoMemoryDirectory;
  inputs.WorkingDir = cwd;
  return memory::ResolveStore(inputs);
}

std::string Runtime::memoryTranscriptDirectory() const {
  if (ConfigSnapshot().Session.DisablePersistence) return "";
  auto [configDir, cwd] = promptConfigDirAndCWD();
  if (platform::IsBlank(cwd)) return "";
  return session::ProjectDir(configDir, cwd);
}

platform::Result<void> Runtime::initializeMemoryStore() {
  if (!autoMemoryEnabled()) return {};
  std::optional<memory::Store> store = memoryStore();
  if (!store) return {};
  // A repository can ship the store's topic directory or index as a link
  // leading out of it: the store is refused, not the session.
  if (auto links = memory::CheckStoreLinks(*store); !links) {
    memoryStoreRefused_.store(true);
    reportRefusedMemoryStore(links.error().message());
    return {};
  }
  return memory::InitializeStore(*store);
}

}  // namespace quarn::runtime
