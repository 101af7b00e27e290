#pragma once

// The plan mode of a session: whether plan mode is on, the mode to return
// to, the plan file and its slug, and the plan-mode tools run with
// operations bound to this session. Entering or leaving plan mode does not
// change the executor's permission mode.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/planmode/tools.h"
#include "tool/tool.h"

namespace quarn::executor {

class Runtime;
class Tasks;
struct PermissionContext;

struct PlanModeSnapshot {
  bool PlanMode = false;
  bool HasExitedPlanMode = false;
  std::string LastRestoredPlanMode;
  bool NeedsAutoModeExitAttach = false;
  bool NeedsPlanModeExitAttach = false;
  std::string PlanFilePath;
  std::string PrePlanMode;
};

class PlanRuntime {
 public:
  using SlugGetter = std::function<std::optional<std::string>()>;
  using SlugSetter = std::function<void(const std::string&)>;

  // |session| and |tasks|: the permission steps of a plan's Write and the
  // store of a verification.
  PlanRuntime(Runtime& session, Tasks& tasks, std::string configDir, SlugGetter getter, SlugSetter setter)
      : rt_(session),
        tasks_(tasks),
        configDir_(std::move(configDir)),
        slugGetter_(std::move(getter)),
        slugSetter_(std::move(setter)) {}

  PlanModeSnapshot State() const;
  bool IsActive() const;
  void SetMode(const std::string& path);
  void ClearMode(const std::string& path);
  // The permission mode in force when EnterPlanMode succeeded.
  void NoteModeEntered(std::string_view mode);
  // The session's permission mode as it is now. A session that starts in
  // mode "plan", or is switched to it, is in plan mode, so ExitPlanMode can
  // end it; leaving plan mode through ExitPlanMode does not bring it back
  // while the mode stays the same.
  void FollowPermissionMode(std::string_view mode);
  // The plan file of a call: the input's "planFilePath" resolved against
  // |base|, else the stored path, else <config>/plans/<slug>.md (stored).
  platform::Result<std::string> EnsureFilePath(std::string_view base, const tool::Request& request);
  std::pair<std::string, std::string> currentFilePathAndSlug() const;
  std::string setFilePathAndSlugIfEmpty(const std::string& path, const std::string& slug);
  // <config>/plans, the configuration directory resolved.
  std::string PlansDirectory() const;

  // The tools run with operations bound to this session; a plan written
  // anywhere but the runtime's own plans directory passes the Write
  // permission decision first.
  planmode::EnterOperations planEnterOperations(const PermissionContext& context);
  planmode::ExitOperations planExitOperations(const platform::Context& ctx, const tool::Request& request,
                                              const PermissionContext& context);
  platform::Result<tool::Result> RunPlanEnter(const platform::Context& ctx, const tool::Request& request,
                                              const PermissionContext& context);
  platform::Result<tool::Result> RunPlanExit(const platform::Context& ctx, const tool::Request& request,
                                             const PermissionContext& context);
  platform::Result<tool::Result> RunPlanVerify(const platform::Context& ctx, const tool::Request& request);
  // Whether a plan file at |path| needs no question: it lies in the plans
  // directory, as written and through links.
  bool isRuntimePlanPath(std::string_view path) const;
  // The road's permission steps for a Write of the plan file: rules, ask
  // rules, PermissionRequest hooks, mode and the mode's handler; a refusal
  // runs the PermissionDenied hooks and carries the decision's text. The
  // hooks' messages wait for the road in the pending list.
  platform::Result<void> planWritePermission(const platform::Context& ctx, const std::string& path,
                                             const std::string& text, const tool::Request& request,
                                             const PermissionContext& context);

 private:
  Runtime& rt_;
  Tasks& tasks_;
  mutable std::mutex mu_;
  std::string configDir_;
  bool hasExitedPlanMode_ = false;       // under mu_
  std::string lastRestoredPlanMode_;     // under mu_
  bool needsAutoModeExitAttach_ = false;  // never set
  bool needsPlanModeExitAttach_ = false;  // under mu_
  std::string planFilePath_;             // under mu_
  bool planMode_ = false;                // under mu_
  std::string planSlug_;                 // under mu_
  std::string prePlanMode_;              // under mu_
  std::string followedMode_;             // under mu_
  SlugGetter slugGetter_;
  SlugSetter slugSetter_;
};

// "plan-" and the trimmed id, else "plan-" and the time in nanoseconds.
std::string deriveSlug(std::string_view toolUseID);
// Runs outside letters, digits, ".", "_" and "-" become "-"; ".-_" trimmed
// from both ends; at most 64 bytes.
std::string sanitizePlanSlug(std::string_view text);
std::string resolvePlanPath(std::string_view base, std::string_view path);
// Creates the parents, then replaces the file whole (temp + rename), so a
// failed write keeps the old plan.
platform::Result<void> writePlanFile(const std::string& path, const std::string& text);
// A missing file is an empty plan.
platform::Result<std::string> readPlanFile(const std::string& path);
bool planFileExists(const std::string& path);

}  // namespace quarn::executor
