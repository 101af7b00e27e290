// The memory jobs' owner: its automatic-memory switches, the session's
// memory store and its creation when the runtime is built, and the memory
// section of the system prompt.

#include <unistd.h>

#include <mutex>
#include <set>

#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/prompt_sections.h"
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
  // Both objects are allocated once and never freed, so they stay usable even if a runtime is
  // built or torn down during static destruction.
  static std::mutex* mu = new std::mutex;
  static std::set<std::string, std::less<>>* reported = new std::set<std::string, std::less<>>;
  const std::string line = "qrn: memory: " + std::string(why) +
                           "; memory is off for this session (to keep the store where the link leads, name that "
                           "directory as \"memory\".\"directory\" in the user's settings)\n";
  {
    std::lock_guard lock(*mu);
    // The whole line is the key, so two stores refused for different reasons are each reported.
    // The lock is dropped before the write, so a slow standard error does not block other threads
    // here.
    if (!reported->insert(line).second) return;
  }
  platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line));
}

}  // namespace

MemoryJobs::MemoryJobs(Links links, std::shared_ptr<summary::State> summary)
    : links_(std::move(links)), summary_(std::move(summary)) {}

// Checks run from strongest to weakest: a refused store, disabled persistence, the environment
// override, the mode, the remote store, then the user's setting. With none of them deciding,
// memory is on.
bool MemoryJobs::autoMemoryEnabled() const {
  if (storeRefused_.load()) return false;
  Config config = configSnapshot();
  // A session that keeps nothing on disk has no memory either, except when its query source is one
  // of the two memory jobs, whose runs must still reach the store.
  if (config.Session.DisablePersistence) {
    std::string source = platform::TrimSpace(config.PromptCacheQuerySource);
    if (source != kExtractMemoriesSource && source != kAutoDreamSource) return false;
  }
  const env::Map& environment = config.Env;
  // An explicit override ends the search in both directions: when it says on, a setting that says
  // off is not read.
  if (auto on = autoMemoryEnvOverride(environment)) return *on;
  if (autoMemoryModeDisabled(environment)) return false;
  if (autoMemoryRemoteStoreUnavailable(environment)) return false;
  if (std::optional<bool> setting = RuntimeSettingsSnapshot(config).Profile().AutoMemoryEnabled) {
    return *setting;
  }
  return true;
}

std::string MemoryJobs::autoMemoryMode() const {
  Config config = configSnapshot();
  std::string chosen = env::FirstNonEmpty(config.Env, {"QUARN_AUTO_MEMORY_MODE"});
  if (chosen.empty()) chosen = RuntimeSettingsSnapshot(config).Profile().AutoMemoryMode;
  return normalizeAutoMemoryMode(chosen);
}

// Takes the first non-blank name from the background variable, the background setting, the
// subagent variable, the caller's fallbacks, the live conversation and finally the config. Alias
// resolution comes last, so an alias works from whichever source it came; an empty name is
// returned unresolved.
std::string MemoryJobs::TaskModel(const std::vector<std::string>& fallbacks) const {
  Config config = configSnapshot();
  std::string model = env::FirstNonEmpty(config.Env, {"QUARN_BACKGROUND_MODEL"});
  if (model.empty()) model = platform::TrimSpace(RuntimeSettingsSnapshot(config).Profile().BackgroundModel);
  if (model.empty()) model = env::FirstNonEmpty(config.Env, {"QUARN_SUBAGENT_MODEL"});
  for (const auto& fallback : fallbacks) {
    if (!model.empty()) break;
    model = platform::TrimSpace(fallback);
  }
  if (std::shared_ptr<context::State> conversation = links_.Conversation(); model.empty() && conversation) {
    model = platform::TrimSpace(conversation->Model().EffectiveModel());
  }
  if (model.empty()) model = platform::TrimSpace(config.Model.EffectiveModel());
  return model.empty() ? model : provider::ResolveModelAlias(model, config.Env);
}

// Only gathers the candidate locations; the choice between them is made by ResolveStore. Without a
// working directory there is nothing to resolve against, and the result is empty.
std::optional<memory::Store> MemoryJobs::memoryStore() const {
  const std::string cwd = links_.PromptConfigDirAndCWD().second;
  if (cwd.empty()) return std::nullopt;
  Config config = configSnapshot();
  memory::StoreInputs inputs;
  inputs.ExplicitRoot = env::FirstNonEmpty(config.Env, {"QUARN_MEMORY_DIR"});
  inputs.RemoteEnabled = env::LookupTruthy(config.Env, "QUARN_ENABLE_REMOTE_MEMORY");
  inputs.RemoteDir = env::FirstNonEmpty(config.Env, {"QUARN_REMOTE_MEMORY_DIR"});
  inputs.SettingsRoot = RuntimeSettingsSnapshot(config).Profile().AutoMemoryDirectory;
  inputs.WorkingDir = cwd;
  return memory::ResolveStore(inputs);
}

// Empty when the session writes no transcripts, so the prompt does not point the model to a
// directory for them.
std::string MemoryJobs::memoryTranscriptDirectory() const {
  if (configSnapshot().Session.DisablePersistence) return "";
  auto [configDir, cwd] = links_.PromptConfigDirAndCWD();
  if (platform::IsBlank(cwd)) return "";
  return session::ProjectDir(configDir, cwd);
}

std::string MemoryJobs::PromptSection() const {
  if (!autoMemoryEnabled()) return "";
  std::optional<memory::Store> store = memoryStore();
  if (!store || platform::IsBlank(store->TopicDirectory)) return "";
  return memory::BuildAutoPrompt(*store, autoMemoryMode(), memoryTranscriptDirectory());
}

// A refusal is returned as success, so the session still starts. The flag set on that path makes
// autoMemoryEnabled false, which in turn empties PromptSection and closes the gate of the dream
// job.
platform::Result<void> MemoryJobs::InitializeStore() {
  if (!autoMemoryEnabled()) return {};
  std::optional<memory::Store> store = memoryStore();
  if (!store) return {};
  // A repository can ship the store's topic directory or index as a link
  // leading out of it: the store is refused, not the session.
  if (auto links = memory::CheckStoreLinks(*store); !links) {
    storeRefused_.store(true);
    reportRefusedMemoryStore(links.error().message());
    return {};
  }
  return memory::InitializeStore(*store);
}

}  // namespace quarn::runtime
