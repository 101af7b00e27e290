// The plan-mode tools run with this session's operations.

#include "tool/executor/runtime.h"

namespace quarn::executor {

platform::Result<tool::Result> PlanRuntime::RunPlanEnter(const platform::Context& ctx, const tool::Request& request,
                                                         const PermissionContext& context) {
  return planmode::RunEnter(ctx, planEnterOperations(context), request);
}

platform::Result<tool::Result> PlanRuntime::RunPlanExit(const platform::Context& ctx, const tool::Request& request,
                                                        const PermissionContext& context) {
  // The request is passed twice: bound into the operations, it supplies the id and agent name for
  // the write decision; as the last argument, it is the tool's own input.
  return planmode::RunExit(ctx, planExitOperations(ctx, request, context), request);
}

platform::Result<tool::Result> PlanRuntime::RunPlanVerify(const platform::Context& ctx,
                                                          const tool::Request& request) {
  // Verification needs no permission context here: its single operation hands the record to
  // tasks_. The lambda borrows this object, so it must not be kept beyond its lifetime.
  return planmode::RunVerify(ctx, [this](jsonvalue::Object& record) { tasks_.recordPlanVerification(record); },
                             request);
}

}  // namespace quarn::executor
