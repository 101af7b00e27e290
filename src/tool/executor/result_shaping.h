#pragma once

// The results the executor builds for calls that never reach a handler or
// whose handler failed, denial records, the blocks an allowing decision adds,
// the hint for deferred tools whose schema the model has not loaded, and the
// pieces of the persisted-output text that replaces an oversized result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/result_message.h"
#include "tool/executor/stream/messages.h"
#include "tool/tool.h"

namespace quarn::executor {

struct PermissionContext;

using stream::syntheticToolExecutionError;
using stream::syntheticToolUseError;

inline constexpr std::string_view kToolResultsDir = ".quarn/tool-results";
inline constexpr int64_t kMaxPersistThreshold = 50000;
inline constexpr size_t kToolResultPreviewBytes = 2000;

// "<tool_use_error>" + text + "</tool_use_error>".
std::string toolUseErrorText(std::string_view text);

// The hint for a failed call of a deferred tool whose schema the model has
// not loaded; "" when none applies.
std::string deferredToolSchemaHint(const tool::Definition& definition,
                                   const PermissionContext& context);
bool isDeferredSchemaHintTool(const tool::Definition& definition);
tool::Result appendDeferredToolSchemaHintToResult(std::string_view hint, tool::Result result);
// The hint appended to the result and its tool-result message rebuilt.
tool::ExecutionResult appendDeferredToolSchemaHint(tool::ExecutionResult result,
                                                   const PermissionContext& context);

protocol::PermissionDenial permissionDenialForRequest(const tool::Request& request,
                                                      const tool::Definition& definition);
// The denied call's result: the decision's message or "Permission denied",
// its error code, an "ask" decision's blocks, and the denial record.
tool::ExecutionResult syntheticPermissionDeniedResult(const tool::Request& request,
                                                      const tool::Definition& definition,
                                                      const permission::Decision& decision);
std::vector<protocol::ResultContentBlock> permissionDecisionRawContentBlocks(
    const std::vector<jsonvalue::Object>& blocks);
// The accept feedback as a text block, then the decision's blocks.
std::vector<protocol::ResultContentBlock> permissionDecisionContentBlocks(
    const permission::Decision& decision);

// The byte count above which the tool's results are persisted, capped at
// 50000; nullopt when they never are.
std::optional<int64_t> toolResultPersistenceThreshold(const tool::Definition& definition);
std::string sanitizeToolResultFileName(std::string_view id);
// The preview, truncated when it is shorter than |content|.
platform::TruncatedText toolResultPreview(std::string_view content, size_t limit);
std::string formatToolResultSize(int64_t bytes);
// The "<persisted-output>" text for |content| saved at |path|.
std::string persistedOutputText(std::string_view content, std::string_view path);

}  // namespace quarn::executor
