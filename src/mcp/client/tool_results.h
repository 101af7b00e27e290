#pragma once

// The shaping of an MCP tool result for the model: content blocks become
// text and image blocks, binary payloads are saved to files, a compact schema
// is attached, and a result too large to pass inline is replaced by a notice
// naming where the large-result store keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/result_store.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

// Results whose content is estimated above this many bytes are stored.
inline constexpr int64_t kInlineResultLimit = 16384;

// A one-line description of the value's shape ("{n: number}", "[{...}]").
std::string inferCompactSchema(const jsonvalue::Value& value, int depth);

// The bytes "content" is estimated to take; no value when it cannot be written.
std::optional<int64_t> estimateContentSize(const jsonvalue::Value& content);
bool containsImageBlocks(const jsonvalue::Value& content);
// A string itself; the non-empty "text" strings of a list's elements joined
// by line feeds; the "text" of an object.
std::string textContentFromMCPContent(const jsonvalue::Value& value);
std::string mcpResultFormatDescription(const jsonvalue::Object& result);
jsonvalue::Value mcpResultPersistContent(const jsonvalue::Object& result);
// The ten-line notice that stands for a stored result.
std::string mcpLargeOutputInstructions(int64_t estimate, std::string_view description,
                                       const StoredResultRecord& record);

// Before the first ";", trimmed and lower-cased; empty as "image/png".
std::string normalizeMCPImageMIMEType(std::string_view mimeType);
bool isMCPImageMIMEType(std::string_view mimeType);
// One image block of the decoded (and, when too large, shrunk) picture.
platform::Result<std::vector<jsonvalue::Object>> transformMCPImageBlock(std::string_view base64,
                                                                       std::string_view mimeType);
// The output blocks of the MCP content block at |index|.
platform::Result<std::vector<jsonvalue::Object>> transformResultContent(std::string_view projectRoot,
                                                                       std::string_view server, size_t index,
                                                                       const jsonvalue::Object& block);

}  // namespace quarn::mcpclient
