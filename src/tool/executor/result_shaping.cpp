/*
 * Shapes what the model sees of a tool call when the handler's plain output will not do. A denied
 * call becomes an error result with a denial record, and a failed call of a deferred tool gets a
 * hint on how to load its schema, after which its message is rebuilt from the changed result. An
 * oversized result goes through maybePersistLargeToolResult, which compares it with the tool's
 * threshold, writes the text to a file under the working directory and puts a preview with the
 * path in its place. The free functions keep no state; the two Runtime methods read the current
 * directory and write files.
 */
#include "tool/executor/result_shaping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/catalog/catalog.h"
#include "tool/executor/permission/permission_mode.h"
#include "tool/executor/runtime.h"
#include "tool/input_values.h"
#include "tool/result_message.h"

namespace quarn::executor {

namespace {

// How many numbered names are tried before giving up on a taken name.
constexpr int kMaxPersistNameAttempts = 1000;

protocol::ResultContentBlock textBlock(std::string text) {
  protocol::ResultContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

}  // namespace

std::string toolUseErrorText(std::string_view text) {
  return fmt::format("{}{}{}", stream::kToolUseErrorOpen, text, stream::kToolUseErrorClose);
}

// The order of the tests decides: ToolSearch is excluded because it is the tool that does the
// loading, and the always-load annotation wins over both the source and the Deferred flag. An MCP
// tool counts as deferred even when its flag is false.
bool isDeferredSchemaHintTool(const tool::Definition& definition) {
  if (platform::TrimSpaceView(definition.Name) == "ToolSearch") return false;
  if (catalog::BoolAnnotation(definition.Annotations, tool::kAnnotationAlwaysLoad)) return false;
  if (platform::TrimSpaceView(definition.Source) == tool::kSourceMCP) return true;
  return definition.Deferred;
}

std::string deferredToolSchemaHint(const tool::Definition& definition,
                                   const PermissionContext& context) {
  std::string_view name = platform::TrimSpaceView(definition.Name);
  if (name.empty() || !context.ToolSearchAvailable) return "";
  if (!isDeferredSchemaHintTool(definition)) return "";
  // A discovered tool gets no hint, since its schema was available and the failure has some other
  // cause. Both names are trimmed before comparing.
  for (const auto& discovered : context.DiscoveredToolNames) {
    if (platform::TrimSpaceView(discovered) == name) return "";
  }
  if (context.ToolDiscoveryMode == ToolDiscoveryMode::SchemaPromotion) {
    return fmt::format(
        "\n\nThis deferred tool was not loaded into the current model request. Call ToolSearch "
        "with query \"select:{0}\" to load its schema, then retry {0} directly.",
        name);
  }
  return fmt::format(
      "\n\nThe schema of this tool was not sent to the API: the tool is not in the set of "
      "discovered tools derived from the message history. Without the schema, typed parameters "
      "(arrays, numbers, booleans) are emitted as strings and the client-side parser rejects "
      "them. Load the tool first by calling ToolSearch with query \"select:{}\", then retry this "
      "call.",
      name);
}

// The hint goes into the first content block and also into a string ToolUseResult, so the two
// forms of the result keep saying the same. A ToolUseResult of another kind is left alone, and
// empty content gets a new text block.
tool::Result appendDeferredToolSchemaHintToResult(std::string_view hint, tool::Result result) {
  if (platform::TrimSpaceView(hint).empty()) return result;
  if (result.Content.empty()) {
    result.Content.push_back(textBlock(std::string(hint)));
  } else {
    result.Content.front().Text += hint;
  }
  if (result.ToolUseResult.IsString()) {
    result.ToolUseResult = std::string(result.ToolUseResult.AsString()).append(hint);
  }
  return result;
}

tool::ExecutionResult appendDeferredToolSchemaHint(tool::ExecutionResult result,
                                                   const PermissionContext& context) {
  std::string hint = deferredToolSchemaHint(result.Definition, context);
  if (platform::TrimSpaceView(hint).empty()) return result;
  result.Result = appendDeferredToolSchemaHintToResult(hint, std::move(result.Result));
  // The message was built from the result before the hint, so it is built anew. Just the message
  // is taken from the rebuilt execution; other fields, such as PermissionDenial, keep their
  // values.
  tool::ExecutionResult rebuilt = tool::NewExecution(result.Definition, result.Request, result.Result);
  result.Message = rebuilt.Message;
  if (result.Messages.empty()) {
    result.Messages.push_back(rebuilt.Message);
  } else {
    // The last message is taken to be the tool result and is replaced; messages before it stay as
    // they are.
    result.Messages.back() = rebuilt.Message;
  }
  return result;
}

protocol::PermissionDenial permissionDenialForRequest(const tool::Request& request,
                                                      const tool::Definition& definition) {
  protocol::PermissionDenial d;
  d.ToolName = platform::TrimSpace(definition.Name);
  if (d.ToolName.empty()) d.ToolName = platform::TrimSpace(request.Name);
  d.ToolUseID = platform::TrimSpace(request.ToolUseID);
  // Null input becomes an empty object, so the record holds an object either way; other input is
  // cloned, not shared with the request.
  d.ToolInput = request.Input.IsNull() ? jsonvalue::Object::New()
                                       : jsonvalue::CloneMapPreserveTypedSlices(request.Input);
  return d;
}

std::vector<protocol::ResultContentBlock> permissionDecisionRawContentBlocks(
    const std::vector<jsonvalue::Object>& blocks) {
  std::vector<protocol::ResultContentBlock> out;
  for (const auto& raw : blocks) {
    if (raw.empty()) continue;
    protocol::ResultContentBlock b;
    b.Type = jsonvalue::TrimmedStringValue(raw.Get("type"));
    if (b.Type.empty()) b.Type = "text";
    b.Text = tool::StringValue(raw.Get("text"));
    b.Data = tool::StringValue(raw.Get("data"));
    b.MIMEType = tool::StringValue(raw.Get("mime_type"));
    // The whole raw object is kept beside the four fields read from it, so keys without a field of
    // their own are not lost. A block without a type counts as text, and an empty object is
    // skipped.
    b.Additional = raw;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<protocol::ResultContentBlock> permissionDecisionContentBlocks(
    const permission::Decision& decision) {
  std::vector<protocol::ResultContentBlock> out;
  if (!platform::IsBlank(decision.AcceptFeedback)) out.push_back(textBlock(decision.AcceptFeedback));
  for (auto& b : permissionDecisionRawContentBlocks(decision.ContentBlocks)) out.push_back(std::move(b));
  return out;
}

tool::ExecutionResult syntheticPermissionDeniedResult(const tool::Request& request,
                                                      const tool::Definition& definition,
                                                      const permission::Decision& decision) {
  std::string text = platform::TrimSpace(decision.Message);
  if (text.empty()) text = std::string(kPermissionDenied);
  tool::Result r = tool::ErrorResult(std::move(text));
  r.ErrorCode = decision.ErrorCode;
  // Blocks are passed on for an "ask" decision alone; with any other behavior they are dropped and
  // the error text stands by itself.
  if (decision.Behavior == permission::kBehaviorAsk && !decision.ContentBlocks.empty()) {
    r.AdditionalContent = permissionDecisionRawContentBlocks(decision.ContentBlocks);
  }
  tool::ExecutionResult out = tool::NewExecution(definition, request, r);
  out.PermissionDenial = permissionDenialForRequest(request, definition);
  return out;
}

// The second key is looked up just when the first is absent; a first key with an unusable value
// gives nullopt without trying the second. For example, 30000 stays 30000, 120000 becomes 50000,
// and 0 means the results are not persisted.
std::optional<int64_t> toolResultPersistenceThreshold(const tool::Definition& definition) {
  const jsonvalue::Value* v = definition.Annotations.Find(tool::kAnnotationMaxResultSizeChars);
  if (v == nullptr) v = definition.Annotations.Find("diredizar/maxResultSizeChars");
  if (v == nullptr) return std::nullopt;
  auto n = jsonvalue::Int64Value(*v);
  if (!n || *n <= 0) return std::nullopt;
  return std::min(*n, kMaxPersistThreshold);
}

// Works rune by rune, so a multi-byte character becomes one underscore, not one for each byte.
// Outer dots are then cut, which rules out "..", hidden names and a doubled dot before the
// extension. For example, "..a/é.b." turns into "..a__.b." and then "a__.b". An empty id, or one
// made of dots, gives "tool-result".
std::string sanitizeToolResultFileName(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    size_t size = 1;
    platform::DecodeRune(id, i, &size);
    const unsigned char c = static_cast<unsigned char>(id[i]);
    const bool keep = size == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += size;
  }
  const size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return "tool-result";
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  return out.empty() ? "tool-result" : out;
}

platform::TruncatedText toolResultPreview(std::string_view content, size_t limit) {
  if (content.size() <= limit) return {.Text = std::string(content), .Truncated = false};
  std::string_view head = content.substr(0, limit);
  const size_t nl = head.rfind('\n');
  // Prefers to end on a whole line, but not at the cost of more than half the preview. With a
  // limit of 2000, a last newline at 1500 cuts there, while one at 400 is ignored and all 2000
  // bytes are kept.
  if (nl != std::string_view::npos && nl > limit / 2) head = head.substr(0, nl);
  return {.Text = std::string(head), .Truncated = true};
}

// Units are decimal, not 1024-based: 999 gives "999 B" and 2000 gives "2.0 KB".
std::string formatToolResultSize(int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  if (bytes < 1000000) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1000);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1000000);
}

// The heading states the preview limit, "2.0 KB", even when the preview ended earlier at a
// newline; the dots mark a shortened one.
std::string persistedOutputText(std::string_view content, std::string_view path) {
  auto [preview, shorter] = toolResultPreview(content, kToolResultPreviewBytes);
  std::string out = fmt::format(
      "<persisted-output>\nOutput too large ({}). Full output saved to: {}\n\nPreview (first {}):\n{}\n",
      formatToolResultSize(static_cast<int64_t>(content.size())), path,
      formatToolResultSize(kToolResultPreviewBytes), preview);
  if (shorter) out += "...\n";
  out += "</persisted-output>";
  return out;
}

platform::Result<std::pair<std::string, std::string>> Runtime::persistToolResultContent(
    std::string_view toolUseID, std::string_view content, bool isJSON) const {
  std::string base = CurrentWorkingDirectory();
  if (platform::IsBlank(base)) base = processWorkingDirectory();
  if (base.empty()) return std::unexpected(platform::Error("executor: no working directory"));
  const std::string dir = platform::Join(base, kToolResultsDir);
  if (auto ok = platform::MkdirAll(dir, filesystem::SharedDirectoryMode()); !ok) {
    return std::unexpected(ok.error());
  }
  std::string_view id = platform::TrimSpaceView(toolUseID);
  const std::string stem = sanitizeToolResultFileName(id.empty() ? "tool-result" : id);
  const std::string_view ext = isJSON ? ".json" : ".txt";
  // A taken name holds another result (a repeated id, or one that sanitises
  // alike): never point the model at it, take the next numbered name.
  for (int n = 0; n < kMaxPersistNameAttempts; ++n) {
    // For the id "call_1" this tries call_1.txt, then call_1-1.txt, and so on up to
    // call_1-999.txt.
    std::string path = platform::Join(
        dir, n == 0 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext));
    // Creation fails on an existing file, so testing the name and claiming it are one step, and
    // two calls at once cannot take the same file. Just the "exists" error moves on to the next
    // name; another one, such as a full disk, would fail for each name and ends the loop.
    auto created = platform::CreateExclusive(path, content, filesystem::PrivateFileMode());
    if (created) return std::pair{path, persistedOutputText(content, path)};
    if (!platform::IsExist(created.error())) return std::unexpected(created.error());
  }
  return std::unexpected(platform::Error("executor: no free tool-result file name"));
}

tool::Result Runtime::maybePersistLargeToolResult(const tool::Definition& definition,
                                                  const tool::Request& request,
                                                  const tool::Result& result) const {
  auto threshold = toolResultPersistenceThreshold(definition);
  if (!threshold || result.Content.empty()) return result;
  auto content = tool::PersistableContent(result.Content);
  // A size equal to the threshold is still kept inline; one byte more is persisted.
  if (!content || static_cast<int64_t>(content->Text.size()) <= *threshold) return result;
  auto persisted = persistToolResultContent(request.ToolUseID, content->Text, content->IsJSON);
  // If saving fails the full result is returned: an oversized answer is better than one that
  // points to a missing file.
  if (!persisted || persisted->first.empty() || persisted->second.empty()) return result;
  tool::Result out = result;
  // The summary comes from the untouched result; made from the new content it would describe the
  // preview instead of the tool's output.
  if (out.ToolUseResult.IsAbsent()) out.ToolUseResult = tool::ToolUseSummary(result);
  out.Content = {textBlock(persisted->second)};
  const auto size = static_cast<int64_t>(content->Text.size());
  out.Metadata.Set("persisted_output_path", persisted->first);
  out.Metadata.Set("persisted_output_size", size);
  out.StructuredOutput.Set("persistedOutputPath", persisted->first);
  out.StructuredOutput.Set("persistedOutputSize", size);
  return out;
}

}  // namespace quarn::executor
