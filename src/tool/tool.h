#pragma once

// The vocabulary every tool shares: what a tool declares about itself, what
// one call receives, what a handler returns, what a finished call hands back
// and the progress reports of a running call. All are plain values; the JSON
// objects inside them share nodes between copies, so change them only on a
// deep copy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/result_message.h"
#include "tool/schema.h"

namespace quarn::tool {

// What an interruption of the turn does to a running use: "cancel" stops it
// on any interruption; "block" (also the meaning of a blank value) lets it
// run to its end when a newly submitted prompt interrupts the turn.
using InterruptBehavior = std::string;
inline constexpr std::string_view kInterruptCancel = "cancel";
inline constexpr std::string_view kInterruptBlock = "block";

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourceMCP = "mcp";

// One tool call, passed by value.
struct Request {
  std::string AssistantUUID;  // becomes "sourceToolAssistantUUID" of the result message
  std::string AgentName;      // blank in the main conversation
  jsonvalue::List ContentReplacements;
  jsonvalue::List ForkContextMessages;
  std::string ForkParentSystemPrompt;
  jsonvalue::Object Input;       // a deep copy of the block's input; never null
  std::string InputDecodeError;  // why the input could not be decoded; blank when it was
  std::string Name;              // trimmed
  std::string ToolUseID;         // trimmed
};

// What a handler returns.
struct Result {
  std::vector<protocol::ResultContentBlock> AdditionalContent;  // blocks after the tool result
  std::vector<jsonvalue::Object> AdditionalMessages;  // whole messages after the result message
  std::vector<std::string> AddedToolNames;             // tools this call made available
  std::vector<protocol::ResultContentBlock> Content;
  bool IsError = false;
  std::string ErrorCode;  // a short machine-readable code of the failure
  jsonvalue::Object Metadata;
  jsonvalue::Object MCPMeta;
  jsonvalue::Object StructuredOutput;
  jsonvalue::Value ToolUseResult;  // the tool's own result object for the host
};

// The ordinary failure of a tool: one text block holding |text| as given,
// IsError set, every other field empty.
Result ErrorResult(std::string text);

// One progress report of a running call.
struct ProgressUpdate {
  jsonvalue::Object Data;
  double ElapsedTimeSeconds = 0;
  std::string TaskID;     // the background task the call became, if any
  std::string ToolUseID;  // blank: the call's own id
};

using ProgressCallback = std::function<void(const ProgressUpdate&)>;

// Handlers; an empty function is an absent handler.
using Handler = std::function<platform::Result<Result>(const platform::Context&, const Request&)>;
using StreamingHandler = std::function<platform::Result<Result>(
    const platform::Context&, const Request&, const ProgressCallback&)>;

using TaskStartedHandler =
    std::function<void(const platform::Context&, const protocol::TaskStartedEvent&)>;
using TaskProgressHandler =
    std::function<void(const platform::Context&, const protocol::TaskProgressEvent&)>;
using TaskNotificationHandler =
    std::function<void(const platform::Context&, const protocol::TaskNotificationEvent&)>;
using TaskUpdatedHandler =
    std::function<void(const platform::Context&, const protocol::TaskUpdatedEvent&)>;
using SandboxViolationHandler =
    std::function<void(const platform::Context&, const protocol::SandboxViolationEvent&)>;
using TaskCreatedHook = std::function<platform::Result<protocol::TaskHookResult>(
    const platform::Context&, const protocol::TaskCreatedHookRequest&)>;
using TaskCompletedHook = std::function<platform::Result<protocol::TaskHookResult>(
    const platform::Context&, const protocol::TaskCompletedHookRequest&)>;

// Annotation keys the system reads; an absent key counts as false.
inline constexpr std::string_view kAnnotationReadOnlyHint = "readOnlyHint";
inline constexpr std::string_view kAnnotationReadOnly = "readOnly";
inline constexpr std::string_view kAnnotationConcurrencySafe = "quarn/concurrencySafe";
inline constexpr std::string_view kAnnotationAlwaysLoad = "diredizar/alwaysLoad";
inline constexpr std::string_view kAnnotationRequiresUserInteraction =
    "diredizar/requiresUserInteraction";
inline constexpr std::string_view kAnnotationStrict = "diredizar/strict";
inline constexpr std::string_view kAnnotationStrictShort = "strict";
inline constexpr std::string_view kAnnotationSearchHint = "diredizar/searchHint";
inline constexpr std::string_view kAnnotationMaxResultSizeChars = "quarn/maxResultSizeChars";

// A tool as the runtime knows it. A plain value, copied wherever it is
// passed; whoever adjusts a copy deep-copies the objects it changes.
struct Definition {
  jsonvalue::Object Annotations;
  // Rewrites or adds keys in a copy of the input that hooks and observers see.
  std::function<void(jsonvalue::Object&)> BackfillObservableInput;
  bool CancelSiblingsOnError = false;
  bool ConcurrencySafe = false;
  std::string Description;
  bool Deferred = false;
  tool::Handler Handler;
  jsonvalue::Object InputSchema;
  std::string InputJSONSchema;  // keys in their written order
  std::function<JSONSchema()> ModelInputSchema;
  tool::InterruptBehavior InterruptBehavior;
  std::string Name;
  bool RequiresPermission = false;
  bool Hidden = false;
  bool IsRead = false;
  bool IsSearch = false;
  std::string Source;        // "builtin" or "mcp"
  std::string SourceServer;  // an MCP tool's server; blank otherwise
  bool Strict = false;
  tool::StreamingHandler StreamingHandler;  // preferred to Handler when present
};

// A finished call.
struct ExecutionResult {
  tool::Definition Definition;
  jsonvalue::Object Message;                // the tool-result message
  std::vector<jsonvalue::Object> Messages;  // everything to emit for the call, in order
  std::optional<protocol::PermissionDenial> PermissionDenial;  // set when the call was denied
  tool::Request Request;
  tool::Result Result;
};

}  // namespace quarn::tool
