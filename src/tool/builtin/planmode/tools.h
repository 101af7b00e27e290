#pragma once

// The handlers of the plan-mode tools. They keep no state: the executor
// hands each the operations on its plan-mode state and plan file.

#include <functional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::planmode {

// Chooses the plan file for a call.
using PlanPathChooser = std::function<platform::Result<std::string>(const tool::Request&)>;

struct EnterOperations {
  PlanPathChooser EnsureFilePath;
  std::function<bool(const std::string& path)> PlanFileExists;
  std::function<void(const std::string& path)> SetMode;
};

struct ExitOperations {
  std::function<void(const std::string& path)> ClearMode;
  PlanPathChooser EnsureFilePath;
  std::function<bool()> IsActive;  // absent: plan mode counts as active
  std::function<platform::Result<std::string>(const std::string& path)> ReadPlan;
  std::function<platform::Result<void>(const std::string& path, const std::string& text)> WritePlan;
};

// "QUARN_PLAN_MODE_INTERVIEW_PHASE": a true value shortens the texts of
// EnterPlanMode; read from the process environment at each use.
inline constexpr std::string_view kInterviewPhaseEnv = "QUARN_PLAN_MODE_INTERVIEW_PHASE";
bool EnterInterviewPhaseEnabled();

// Stores a verification record; may add members to the object it is handed.
using VerificationRecorder = std::function<void(jsonvalue::Object& record)>;

// Each handler answers refusals and failed operations with an error result,
// never with an error of its own. A call whose request carries an agent name
// comes from a subagent's conversation.
platform::Result<tool::Result> RunEnter(const platform::Context& ctx, const EnterOperations& ops,
                                        const tool::Request& request);
platform::Result<tool::Result> RunExit(const platform::Context& ctx, const ExitOperations& ops,
                                       const tool::Request& request);
platform::Result<tool::Result> RunVerify(const platform::Context& ctx, const VerificationRecorder& record,
                                         const tool::Request& request);

}  // namespace quarn::planmode
