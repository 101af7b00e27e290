/*
 * Rebuilds the attachment groups that a compaction puts back after its summary, then collects what
 * the PreCompact hooks return. runQueryPreCompactHook drives the work: each refresh step gathers
 * live state through the links, has a builder turn it into messages, and replaces one or more
 * named groups in the shared compaction state. Replacing by group name lets the steps run again
 * before the next compaction without piling up old attachments. A step whose required link is null
 * returns early and leaves its group as it stood.
 */
#include "agent/runtime/compact_attachments.h"

#include <set>
#include <utility>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/state.h"
#include "agent/runtime/bootstrap/state.h"
#include "agent/runtime/hoststate/store.h"
#include "agent/runtime/lifecycle_hooks.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/mcp_reminders.h"
#include "agent/runtime/mcp_servers.h"
#include "agent/runtime/post_compact.h"
#include "agent/runtime/post_compact_internal.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/recorder.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

CompactAttachments::CompactAttachments(Links links) : links_(std::move(links)) {}

platform::Result<loop::PreCompactHookResult> CompactAttachments::runQueryPreCompactHook(
    const platform::Context& ctx, std::string_view sessionID, std::string_view trigger,
    const jsonvalue::Value& customInstructions, const loop::PermissionContext& permissions) {
  // The trimmed id serves every refresh step and the stamping below, so a blank session id counts
  // as none in both.
  const std::string id = platform::TrimSpace(sessionID);
  refreshReadFileCompactAttachments(id);
  refreshTaskListCompactAttachments(id);
  refreshAsyncAgentCompactAttachments(id);
  refreshAgentListingCompactAttachments(id, permissions);
  links_.MCPServers.refreshMCPInstructionsCompactAttachments(id);
  refreshPlanCompactAttachments(id);
  refreshInvokedSkillsCompactAttachment(id);
  PreCompactCommandHookResult hooks = links_.Hooks.RunPreCompactCommandHooks(ctx, trigger, customInstructions);
  loop::PreCompactHookResult out;
  // Each hook message is cloned before the id is set, so the stamping never touches the hook
  // result's own object. An id the message already carries is kept, and with an empty session id
  // the message goes to the decoder unstamped.
  for (const jsonvalue::Object& object : hooks.Messages) {
    jsonvalue::Object copy = jsonvalue::CloneMapPreserveTypedSlices(object);
    const jsonvalue::Value* existing = copy.Find("session_id");
    if ((existing == nullptr || existing->IsAbsent()) && !id.empty()) copy.Set("session_id", id);
    auto decoded = protocol::DecodeMessage(copy);
    // One message that fails to decode fails the whole call and drops the messages decoded before
    // it. The attachment groups are already rebuilt by then and stay so.
    if (!decoded) return std::unexpected(decoded.error());
    out.Messages.push_back(std::move(*decoded));
  }
  out.CustomInstructions = std::move(hooks.CustomInstructions);
  return out;
}

void CompactAttachments::refreshReadFileCompactAttachments(std::string_view sessionID) {
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!links_.CompactState || !conversation) return;
  // The read files and loaded memory paths without copying the conversation.
  const context::RecoveryBaseline state = conversation->SnapshotRecoveryBaseline();
  // Paths that must not come back as recently read files: the plan file, which has a group of its
  // own, and the memory files already loaded. Both go in as compactFilePathKey keys, so the
  // selection has to compare keys and not raw paths.
  std::set<std::string, std::less<>> excluded;
  if (std::string plan = currentPlanFilePath(sessionID); !plan.empty()) excluded.insert(compactFilePathKey(plan));
  for (const auto& path : state.LoadedMemoryPaths) {
    if (std::string key = compactFilePathKey(path); !key.empty()) excluded.insert(std::move(key));
  }
  const std::string root = links_.ProjectRoot();
  links_.CompactState->ReplaceAttachmentGroup(
      kFileRestoreGroup,
      buildReadFileCompactMessages(sessionID, selectedPostCompactFileCandidates(state.ReadFileState, excluded, root)));
}

void CompactAttachments::refreshTaskListCompactAttachments(std::string_view sessionID) {
  if (!links_.CompactState || !links_.Tools) return;
  links_.CompactState->ReplaceAttachmentGroup(kTaskListGroup,
                                              buildTaskListCompactMessages(sessionID, links_.Tools->tasks().visible()));
}

void CompactAttachments::refreshAsyncAgentCompactAttachments(std::string_view sessionID) {
  if (!links_.CompactState || !links_.Tools) return;
  links_.CompactState->ReplaceAttachmentGroup(kTaskStatusGroup,
                                              buildAsyncAgentCompactMessages(sessionID, links_.Tools->tasks().visible()));
}

void CompactAttachments::refreshAgentListingCompactAttachments(std::string_view sessionID,
                                                               const loop::PermissionContext& permissions) {
  if (!links_.CompactState || !links_.Tools) return;
  links_.CompactState->ReplaceAttachmentGroup(
      kAgentListingGroup,
      buildAgentListingCompactMessages(
          sessionID, links_.Tools->catalog().AgentListingLines(ExecutorPermissionContext(permissions))));
}

void CompactAttachments::refreshPlanCompactAttachments(std::string_view sessionID) {
  if (!links_.CompactState) return;
  const std::string path = currentPlanFilePath(sessionID);
  links_.CompactState->ReplaceAttachmentGroup(kPlanFileReferenceGroup,
                                              buildPlanFileReferenceCompactMessages(sessionID, path));
  // Only the plan mode message gets this fallback. The reference group above is built with the
  // empty path when no plan file is known, while plan mode still needs a place to name,
  // "plans/plan.md" under the configuration directory.
  std::string modePath = path;
  if (modePath.empty()) modePath = platform::Join(links_.ConfigDir(), "plans", "plan.md");
  links_.CompactState->ReplaceAttachmentGroup(kPlanModeGroup,
                                              buildPlanModeCompactMessages(sessionID, planModeActive(), modePath));
}

std::string CompactAttachments::currentPlanFilePath(std::string_view sessionID) const {
  std::string id = platform::TrimSpace(sessionID);
  // The recorder's current session stands in for a blank id, since the plan slug below is looked
  // up by session.
  if (id.empty() && links_.Session) id = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  if (links_.Tools) {
    std::string path = platform::TrimSpace(links_.Tools->planRuntime().State().PlanFilePath);
    if (!path.empty()) return path;
  }
  if (!links_.Bootstrap) return "";
  return planPathForSlug(links_.ConfigDir(), links_.Bootstrap->PlanSlug(id));
}

bool CompactAttachments::planModeActive() const {
  // Either side can turn plan mode on: a false from the executor does not settle it, and the
  // host's snapshot is then asked, first its mode field and then the permission context under
  // three spellings of the key.
  if (links_.Tools && links_.Tools->planRuntime().State().PlanMode) return true;
  if (!links_.HostState) return false;
  const hoststate::State host = links_.HostState->Snapshot();
  if (platform::TrimSpace(host.ToolPermissionMode) == "plan") return true;
  return firstCompactString(host.ToolPermissionContext, {"mode", "permission_mode", "permissionMode"}) == "plan";
}

void CompactAttachments::refreshInvokedSkillsCompactAttachment(std::string_view sessionID) {
  if (!links_.Bootstrap || !links_.CompactState) return;
  links_.CompactState->ReplaceAttachmentGroup(
      kInvokedSkillsGroup, buildInvokedSkillsCompactMessages(sessionID, links_.Bootstrap->Snapshot().InvokedSkills));
}

}  // namespace quarn::runtime
