#pragma once

// What the executor tells a tool about one call, beside what the model asked.
// It travels inside the call's input under keys that start with "_", because
// that is where the handler, the call's result and (for an updated input) the
// host and the hooks see it; this record and call_context.cpp are the only
// place that spells those keys. Tools read the record (ReadCallContext), the
// executor writes it (WriteCallContext), and the executor drops the model's
// own copies of every key (IsCallContextKey) before a call starts, so a field
// set here is always the executor's or the host's, never the model's.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::tool {

struct CallContext {
  // Bash, Monitor: the call's permission mode; blank when it has none.
  std::string PermissionMode;
  // Bash, Monitor, PowerShell: the host (not a rule or a reviewer) allowed it.
  bool HostApproved = false;
  // Bash, PowerShell: allowed only because the command runs sandboxed.
  bool RequireSandbox = false;
  // Bash: the input carries a prepared file edit (any value but absent)...
  bool HasSimulatedSedEdit = false;
  // ... and that edit, when it is an object or a table of texts.
  std::optional<jsonvalue::Object> SimulatedSedEdit;
  // Agent: whether the caller can read a background agent's output file.
  std::optional<bool> CanReadOutputFile;
  bool CoordinatorMode = false;      // Agent
  bool EnableSummarization = false;  // Agent
  bool IsFork = false;               // Agent: a fork of the conversation
  bool IsAgent = false;              // ExitPlanMode: the call is an agent's
  bool HasTaskTool = false;          // ExitPlanMode: the Agent tool is offered
};

// The keys, for the input checks of the tools that accept them (a key a
// tool does not know is refused) and the Agent input's strict decoder.
inline constexpr std::string_view kPermissionModeKey = "_permission_mode";
inline constexpr std::string_view kRequireSandboxKey = "_require_sandbox";
inline constexpr std::string_view kSimulatedSedEditKey = "_simulatedSedEdit";
inline constexpr std::string_view kCanReadOutputFileKey = "_can_read_output_file";
inline constexpr std::string_view kCoordinatorModeKey = "_coordinator_mode";
inline constexpr std::string_view kEnableSummarizationKey = "_enable_summarization";
inline constexpr std::string_view kIsForkKey = "_is_fork";

// Each field by its reader's rule: the mode as a text (another value reads
// as none), the flags of the host and the sandbox as they were written, the
// plan and fork flags leniently (OptionalBoolInput), the edit by MapInput.
CallContext ReadCallContext(const jsonvalue::Object& input);
// Sets the key of every field that is set, in the record's order, over any
// value the input held; true when it set one.
bool WriteCallContext(jsonvalue::Object& input, const CallContext& context);
// Whether |key| is one of the record's keys.
bool IsCallContextKey(std::string_view key);
// |input| without the host's approval; the same object when it has none.
jsonvalue::Object WithoutHostApproval(const jsonvalue::Object& input);

}  // namespace quarn::tool
