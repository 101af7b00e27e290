#pragma once

// The owner of what a compaction re-attaches after its summary: before each
// compaction it rebuilds the attachment groups of the compaction state (the
// files read last, the task list, background agents, the agent listing, the
// MCP instructions, the plan file and plan mode, the invoked skills) and then
// runs the PreCompact hooks.
//
// Locks: it keeps no state of its own. The configuration values it reads are
// the runtime's, read under the runtime's lock by its links.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/query/loop/loop.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::compact {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
}
namespace quarn::hoststate {
class Store;
}
namespace quarn::session {
class Recorder;
}

namespace quarn::runtime {

class LifecycleHooks;
class McpServers;

class CompactAttachments {
 public:
  struct Links {
    std::shared_ptr<compact::State> CompactState;
    // The conversation, once it is installed; may be null.
    std::function<std::shared_ptr<context::State>()> Conversation;
    std::shared_ptr<executor::Runtime> Tools;
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::shared_ptr<hoststate::Store> HostState;
    // The configuration's project root and resolved configuration directory.
    std::function<std::string()> ProjectRoot;
    std::function<std::string()> ConfigDir;
    // The MCP servers refresh their own group; the PreCompact hooks run
    // through the lifecycle hooks. Both outlive this owner.
    McpServers& MCPServers;
    LifecycleHooks& Hooks;
  };

  explicit CompactAttachments(Links links);
  CompactAttachments(const CompactAttachments&) = delete;
  CompactAttachments& operator=(const CompactAttachments&) = delete;

  // Rebuilds every group, then runs the PreCompact hooks; their messages get
  // the session id when they carry none.
  platform::Result<loop::PreCompactHookResult> runQueryPreCompactHook(
      const platform::Context& ctx, std::string_view sessionID, std::string_view trigger,
      const jsonvalue::Value& customInstructions, const loop::PermissionContext& permissions);

 private:
  // Each replaces its attachment groups of the compaction state.
  void refreshReadFileCompactAttachments(std::string_view sessionID);
  void refreshTaskListCompactAttachments(std::string_view sessionID);
  void refreshAsyncAgentCompactAttachments(std::string_view sessionID);
  void refreshAgentListingCompactAttachments(std::string_view sessionID,
                                             const loop::PermissionContext& permissions);
  void refreshPlanCompactAttachments(std::string_view sessionID);
  // The executor's plan file, else the session's plan slug under the plans
  // directory; "" when neither is known.
  std::string currentPlanFilePath(std::string_view sessionID) const;
  // The executor's plan mode, else the host's permission mode "plan".
  bool planModeActive() const;
  void refreshInvokedSkillsCompactAttachment(std::string_view sessionID);

  Links links_;
};

}  // namespace quarn::runtime
