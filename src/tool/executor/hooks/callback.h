#pragma once

// The functions from outside that hooks call: host callbacks by the id that
// a hook of type "callback" names, the report of a finished asynchronous
// command hook, and the evaluation runner of prompt and agent hooks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

struct CallbackRequest {
  std::string CallbackID;
  jsonvalue::Object Input;
  std::string ToolUseID;
};

// Runs the host callback the request names and gives its output object.
using CallbackRunner = std::function<platform::Result<jsonvalue::Object>(
    const platform::Context&, const CallbackRequest&)>;

// A command hook that ran in the background and finished.
struct AsyncCommandEvent {
  bool AsyncRewake = false;
  std::string BlockingError;  // an "asyncRewake" hook that exited with 2
  std::string Command;
  int64_t DurationMS = 0;
  std::string Event;
  int ExitCode = 0;
  std::string HookName;
  std::string Stderr;  // the failure's text when the run failed silently
  std::string Stdout;
  bool Succeeded = false;
  std::string ToolName;
  std::string ToolUseID;
};

using AsyncCommandHandler =
    std::function<void(const platform::Context&, const AsyncCommandEvent&)>;

// What a prompt or agent hook asks its evaluation runner.
struct EvaluationRequest {
  std::string AgentName;
  std::string Event;
  std::string HookName;
  jsonvalue::Object Input;  // the payload (shallow copy); absent when empty
  std::string InputJSON;
  std::string Kind;  // "prompt" or "agent"
  std::string Model;
  std::string Prompt;
  std::string RawPrompt;
  std::chrono::nanoseconds Timeout{0};
  std::string ToolName;
  std::string ToolUseID;
};

struct EvaluationResult {
  bool Cancelled = false;
  std::string Output;  // the final text of the model or agent
};

// Evaluates a prompt or agent hook; expected to honour the context.
using EvaluationRunner = std::function<platform::Result<EvaluationResult>(
    const platform::Context&, const EvaluationRequest&)>;

}  // namespace quarn::hooks
