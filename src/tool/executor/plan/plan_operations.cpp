// The operations the plan-mode tools get from the executor. A plan may be
// written to a path the model names (a relative one lands under the working
// directory), but only after the same Write decision a Write call meets.

#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/command_result.h"
#include "tool/executor/link_paths.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kWriteTool = "Write";

// Builds the Write call that the permission steps judge. It carries the plan call's tool-use id
// and agent name, so the decision and its hooks are tied to that call.
tool::Request writeRequest(const std::string& path, const std::string& text, const tool::Request& call) {
  tool::Request r;
  r.Name = std::string(kWriteTool);
  r.ToolUseID = call.ToolUseID;
  r.AgentName = call.AgentName;
  r.Input = jsonvalue::Object::New();
  r.Input.Set("file_path", path);
  r.Input.Set("content", text);
  return r;
}

}  // namespace

bool PlanRuntime::isRuntimePlanPath(std::string_view path) const {
  std::string dir = platform::Clean(PlansDirectory());
  std::string p = platform::Clean(path);
  // Judges the path as written. With plans in /c/plans, "/c/plans/../x.md" cleans to "/c/x.md" and
  // fails; the directory itself is no plan file either.
  if (!platform::IsAbs(p) || !filesystem::WithinDirectory(p, dir) || p == dir) return false;
  // Judges it again with links resolved: /c/plans/out/x.md fails if "out" links elsewhere. The
  // directory is resolved too, so a plans directory that is itself a link still matches.
  return filesystem::WithinDirectory(resolveThroughLinks(p), resolveThroughLinks(dir));
}

platform::Result<void> PlanRuntime::planWritePermission(const platform::Context& ctx, const std::string& path,
                                                        const std::string& text, const tool::Request& call,
                                                        const PermissionContext& context) {
  // Plans in the runtime's own directory skip the rules, the hooks and the mode altogether.
  if (isRuntimePlanPath(path)) return {};
  tool::Request request = writeRequest(path, text, call);
  tool::Definition definition = rt_.catalog().findTool(kWriteTool).value_or(
      tool::Definition{.Name = std::string(kWriteTool), .RequiresPermission = true});
  PermissionOutcome outcome = rt_.decidePermission(ctx, definition, request, context);
  switch (outcome.Kind) {
    case PermissionOutcome::Kind::Failed:
      return platform::Fail(std::move(outcome.Failure));
    case PermissionOutcome::Kind::Denied: {
      if (outcome.DeniedHooks) {
        auto hooked = rt_.commandHooks().runPermissionDeniedCommandHooks(ctx, definition, request, outcome.Decision);
        // The retry message follows the hooks' own messages. It only informs: the write still
        // fails below, even when a hook asks for a retry.
        if (hooked.Retry) hooked.Messages.push_back(hooks::PermissionDeniedRetryMessage());
        rt_.commandHooks().appendPendingCommandHookMessages(hooked.Messages);
      }
      const std::string& m = outcome.Decision.Message;
      return platform::Fail(m.empty() ? std::string(kPermissionDenied) : m);
    }
    case PermissionOutcome::Kind::Allowed:
      // The plan goes where it was asked for: an input the decision changed
      // is not taken, its rule updates are.
      if (auto ok = rt_.permissions().applyPermissionDecisionUpdates(ctx, outcome.Decision); !ok) {
        // Updates that cannot be applied turn the approval into a failure, so the plan is not
        // written.
        return platform::Fail("Permission update failed: " + ok.error().message());
      }
      return {};
  }
  return {};
}

planmode::EnterOperations PlanRuntime::planEnterOperations(const PermissionContext& context) {
  // Taken once and copied into the operation, so a relative plan path keeps the same base for the
  // whole tool run. The operations hold a bare pointer to this object and must not outlive it.
  std::string cwd = rt_.CurrentWorkingDirectory();
  planmode::EnterOperations ops;
  ops.EnsureFilePath = [this, cwd](const tool::Request& r) { return EnsureFilePath(cwd, r); };
  // A path the read rules deny is reported as absent, so the tool cannot
  // probe what those rules hide.
  ops.PlanFileExists = [this, context](const std::string& path) {
    if (!isRuntimePlanPath(path)) {
      tool::Request read;
      read.Name = "Read";
      read.Input = jsonvalue::Object::New();
      read.Input.Set("file_path", path);
      RuleLists lists = rt_.permissions().ruleLists(context);
      // Only the deny list is filled in, so a path that would merely raise a question still
      // reaches the real existence check.
      if (fileDecision("Read", read.Input, lists.Deny, {}, {}, rt_.permissions().fileDenyMatcher()).Handled) return false;
    }
    return planFileExists(path);
  };
  ops.SetMode = [this](const std::string& path) { SetMode(path); };
  return ops;
}

planmode::ExitOperations PlanRuntime::planExitOperations(const platform::Context& ctx,
                                                         const tool::Request& request,
                                                         const PermissionContext& context) {
  std::string cwd = rt_.CurrentWorkingDirectory();
  planmode::ExitOperations ops;
  ops.ClearMode = [this](const std::string& path) { ClearMode(path); };
  ops.EnsureFilePath = [this, cwd](const tool::Request& r) { return EnsureFilePath(cwd, r); };
  ops.IsActive = [this] { return IsActive(); };
  ops.ReadPlan = [](const std::string& path) { return readPlanFile(path); };
  // Context, request and permission context are captured by value, so the operation does not
  // depend on the caller's references staying alive.
  ops.WritePlan = [this, ctx, request, context](const std::string& path,
                                                const std::string& text) -> platform::Result<void> {
    // The decision comes before any disk access: after a refusal not even the parent directory is
    // created.
    if (auto ok = planWritePermission(ctx, path, text, request, context); !ok) return ok;
    return writePlanFile(path, text);
  };
  return ops;
}

}  // namespace quarn::executor
