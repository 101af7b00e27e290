#pragma once

// Tidying a handler's result and turning it into the tool-result message:
// the user message that carries one "tool_result" block back to the model,
// the tool's own result object for the host, an optional structured-output
// attachment before it and any extra messages after it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::tool {

// A block whose Additional holds this key with the flag true keeps the
// tool-result content in list form; the key never reaches the wire.
inline constexpr std::string_view kPreserveContentArrayKey =
    "_quarn_preserve_tool_result_content_array";
inline constexpr std::string_view kStructuredOutputCaptured = "Structured output captured";
inline constexpr std::string_view kUpdatedMCPToolOutputKey = "updated_mcp_tool_output";

// Blocks normalized, copies of the objects, names trimmed and deduplicated,
// an empty text block in front of an error without text, and a text block
// (empty, or "Structured output captured") for a result without content.
Result Normalize(const Result& result);
// Normalize, then content that is only blank text becomes
// "(<name> completed with no output)", "Tool" for a blank name.
Result NormalizeExecution(std::string_view toolName, const Result& result);
// The tool-result message and the messages of the call; no Normalize.
ExecutionResult NewExecution(const Definition& definition, const Request& request,
                             const Result& result);
// The result with |output| in place of its content (text as is, any other
// value as HTML-escaped JSON), IsError cleared and the output kept under
// "updated_mcp_tool_output" of the structured output; then Normalize.
Result FromUpdatedMCPOutput(const jsonvalue::Value& output, const Result& result);
// The structured output; else the first non-blank text ("Error: " in front
// for an error); else "Error" for an error; else the content-block objects
// ("" with no blocks).
jsonvalue::Value ToolUseSummary(const Result& result);

struct PersistableText {
  std::string Text;
  bool IsJSON = false;
};
// One text block: its text. Only text blocks, none or several: their objects
// as JSON indented by two spaces. Anything else: nothing.
std::optional<PersistableText> PersistableContent(
    const std::vector<protocol::ResultContentBlock>& blocks);

// The wire form of one block (the preserve flag left out).
jsonvalue::Object ContentBlockObject(const protocol::ResultContentBlock& block);
// Trimmed, blanks and later repeats dropped, order kept.
std::vector<std::string> NormalizeToolNames(const std::vector<std::string>& names);

}  // namespace quarn::tool
