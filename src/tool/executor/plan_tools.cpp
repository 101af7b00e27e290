// The plan-mode tools run with this session's operations.

#include "fmt/format.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

platform::Result<tool::Result> Runtime::RunPlanEnter(const platform::Context& ctx, const tool::Request& request,
                                                     const PermissionContext& context) {
  return planmode::RunEnter(ctx, planEnterOperations(context), request);
}

platform::Result<tool::Result> Runtime::RunPlanExit(const platform::Context& ctx, const tool::Request& request,
                                                    const PermissionContext& context) {
  return planmode::RunExit(ctx, planExitOperations(ctx, request, context), request);
}

platform::Result<tool::Result> Runtime::RunPlanVerify(const platform::Context& ctx, const tool::Request& request) {
  return planmode::RunVerify(ctx, [this](jsonvalue::Object& record) { recordPlanVerification(record); },
                             request);
}

// Holds stateMu_ from choosing the id to storing the record, so two verifications cannot derive
// the same number from the same task count.
void Runtime::recordPlanVerification(jsonvalue::Object& record) {
  std::lock_guard lock(stateMu_);
  std::string id = platform::TrimSpace(record.Get("id").IsString() ? record.Get("id").AsString() : "");
  // A missing, non-string or blank id gets a generated one: with three tasks stored it is
  // "verify-plan-4".
  if (id.empty()) id = fmt::format("verify-plan-{}", task_.Tasks.size() + 1);
  // Written into the caller's record, so the caller sees the id chosen here.
  record.Set("id", id);
  record.Set("type", "plan_verification");
  record.Set("_internal", true);
  // Stores a clone, and replaces an existing task with the same id.
  task_.Tasks[id] = jsonvalue::CloneMap(record);
}

}  // namespace quarn::executor
