#pragma once

// The owner of the system prompt of every request: the built-in text, the
// host's prompt and appends, the dynamic tail of cached sections (guidance,
// memory, environment, result clearing, git status), the current date and
// the instruction prefix of the first user message. It keeps the git facts
// begun at the start (GitPrefetch); what it needs of the session comes
// through its Links, each asked when needed.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/query/loop/tool_runtime.h"
#include "agent/runtime/config.h"
#include "agent/runtime/git_prefetch.h"
#include "config/env/env.h"
#include "provider/request.h"
#include "quarn/protocol/control.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::session {
class Recorder;
}
namespace quarn::executor {
class Runtime;
struct PermissionContext;
}  // namespace quarn::executor

namespace quarn::runtime {

class SystemPrompt {
 public:
  struct Links {
    std::function<Config()> ConfigSnapshot;
    std::function<env::Map()> Environment;
    // The host's initialize request: its system prompt and appends.
    std::function<protocol::ControlRequest()> InitializeRequest;
    // The memory section; "" when memory is off.
    std::function<std::string()> MemorySection;
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::shared_ptr<executor::Runtime> Tools;
  };

  explicit SystemPrompt(Links links);
  SystemPrompt(const SystemPrompt&) = delete;
  SystemPrompt& operator=(const SystemPrompt&) = delete;

  // Begins the system prompt's git facts beside the rest of the start-up;
  // the first prompt takes them when its directory is the same.
  void PrefetchGitStatus();

  std::vector<provider::SystemBlock> querySystemPromptBlocks(
      const std::optional<loop::PermissionContext>& permissions) const;
  std::string querySystemPrompt() const;
  std::set<std::string, std::less<>> enabledToolNames(const executor::PermissionContext& context) const;
  bool queryShouldOmitAgentMd() const;
  std::vector<std::string> queryInstructionPrefixBlocks() const;
  // The configuration directory and working directory of prompts and memory.
  std::pair<std::string, std::string> promptConfigDirAndCWD() const;
  // "Today's date is <date>." through the section cache.
  std::string currentDateUserContext() const;

 private:
  std::vector<provider::SystemBlock> defaultSystemPromptBlocksWithParts(
      std::string_view staticAppend, std::string_view dynamicAppend,
      const loop::PermissionContext& permissions) const;
  std::vector<provider::SystemBlock> customSystemPromptBlocksWithParts(
      std::string_view prompt, std::string_view staticAppend, std::string_view dynamicAppend) const;
  std::vector<provider::SystemBlock> simpleSystemPromptBlocks(std::string_view append) const;
  std::string dynamicSystemPrompt(std::string_view dynamicAppend,
                                  const loop::PermissionContext& permissions) const;
  std::string sessionSpecificGuidanceSection(const loop::PermissionContext& permissions) const;
  std::string functionResultClearingSection() const;
  // A section through the bootstrap state's cache: a blank one is stored as
  // the blank marker and not computed again until the cache is cleared.
  std::string cachedPromptSection(std::string_view name,
                                  const std::function<std::string()>& compute) const;
  // The prompt's working directory, else the process's current directory.
  std::string promptWorkingDirectory() const;
  std::vector<std::string> promptAdditionalWorkingDirectories(std::string_view primary) const;
  std::string environmentPrompt() const;
  // The git facts begun at the start, once.
  std::optional<GitFacts> takeGitPrefetch() const;
  std::string gitStatusPromptSection(const GitFacts* early = nullptr) const;
  // Whether a Read rule denies a path (absolute); none without such rules.
  std::function<bool(const std::string&)> readDeniedPaths() const;

  Links links_;
  mutable GitPrefetch gitPrefetch_;
};

}  // namespace quarn::runtime
