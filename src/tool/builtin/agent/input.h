#pragma once

// The Agent tool's input, decoded and checked key by key; the first fault
// ends the decoding.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/call_context.h"

namespace quarn::agenttool {

// The keys only the executor sets; the model's own input never carries them.
// Those of the call's context (tool::CallContext) are decoded here strictly,
// with the rest of the Agent input.
inline constexpr std::string_view kInputCanReadOutputFile = tool::kCanReadOutputFileKey;
inline constexpr std::string_view kInputCoordinatorMode = tool::kCoordinatorModeKey;
inline constexpr std::string_view kInputEnableSummarization = tool::kEnableSummarizationKey;
inline constexpr std::string_view kInputForkContextMessages = "_fork_context_messages";
inline constexpr std::string_view kInputForkParentSystemPrompt = "_fork_parent_system_prompt";
inline constexpr std::string_view kInputIsFork = tool::kIsForkKey;
inline constexpr std::string_view kInputMaxTurns = "_max_turns";

struct AgentInput {
  std::string Description;  // unchanged
  std::string Prompt;       // unchanged
  std::string SubagentType;
  std::string Model;  // "small", "medium" or "large"; empty when not given
  std::string Name;
  std::string CWD;  // absolute when not empty
  std::string Isolation;  // "remote" or empty
  int64_t MaxTurns = 0;
  std::string Mode;  // one of the permission modes, or empty
  bool RunInBackground = false;
  std::optional<bool> CanReadOutputFile;
  jsonvalue::List ForkContextMessages;
  std::string ForkParentSystemPrompt;
  bool IsFork = false;
  bool CoordinatorMode = false;
  bool EnableSummarization = false;
};

// run_in_background is not read while background tasks are switched off.
platform::Result<AgentInput> parseAgentInput(const jsonvalue::Object& input);

// Whether |mode| is one of the seven permission modes, spelled exactly.
bool isAgentPermissionMode(std::string_view mode);

}  // namespace quarn::agenttool
