#pragma once

// The handlers of the plan-mode tools. They keep no state: the executor
// hands each the operations on its plan-mode state and plan file.

#include <functional>
#include <string>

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

// Stores a verification record; may add members to the object it is handed.
using VerificationRecorder = std::function<void(jsonvalue::Object& record)>;

platform::Result<tool::Result> RunEnter(const platform::Context& ctx, const EnterOperations& ops,
                                        const tool::Request& request);
platform::Result<tool::Result> RunExit(const platform::Context& ctx, const ExitOperations& ops,
                                       const tool::Request& request);
platform::Result<tool::Result> RunVerify(const platform::Context& ctx, const VerificationRecorder& record,
                                         const tool::Request& request);

}  // namespace quarn::planmode
