#pragma once

// Binary payloads of MCP results saved as files under the project's
// ".quarn/mcp-results", and the texts that tell the model where they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcpclient {

// Trimmed; empty as "mcp"; every "/" and blank as "-".
std::string sanitizeName(std::string_view name);
// By the MIME type before any ";", trimmed and lower-cased; ".bin" otherwise.
std::string extensionForMIMEType(std::string_view mimeType);
// "512 bytes", "1.5KB", "2KB", "1024KB", "3.2MB"...
std::string formatMCPFileSize(int64_t bytes);

// Writes |bytes| to "<root>/.quarn/mcp-results/<server>-<id>-<ns><ext>" and
// gives the path. Neither directory nor the file is reached through a
// symbolic link, so a repository cannot point the bytes elsewhere.
platform::Result<std::string> persistBinaryBlob(std::string_view projectRoot, std::string_view server,
                                                std::string_view blobID, std::string_view bytes,
                                                std::string_view mimeType);
// A blank text gives no block; undecodable Base64 fails ("mcp: decode <id>
// blob failed: ..."); a file that cannot be written gives the "could not be
// saved to disk" text and no error. The block is {"type":"text","text":...}.
platform::Result<std::vector<jsonvalue::Object>> persistBlobToTextBlocks(
    std::string_view projectRoot, std::string_view server, std::string_view blobID, std::string_view prefix,
    std::string_view mimeType, std::string_view base64);
std::string binaryBlobSavedMessage(std::string_view prefix, std::string_view path, std::string_view mimeType,
                                   int64_t bytes);
std::string binaryBlobPersistErrorMessage(std::string_view prefix, std::string_view mimeType, int64_t bytes,
                                          const platform::Error& err);

}  // namespace quarn::mcpclient
