#pragma once

// Calling an MCP tool and reading MCP resources through the registry: the
// request, the lifecycle recovery around it, the URL elicitations a server
// may demand first, and the shaped answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/registry.h"

namespace quarn::mcpclient {

struct ToolCallOutput {
  bool IsError = false;
  jsonvalue::Object Metadata;  // null when the result had no "_meta"
  jsonvalue::Object Payload;
};

struct URLElicitation {
  std::string Description;
  std::string DisplayName;
  std::string ElicitationID;
  std::string Message;
  std::string Title;
  std::string URL;
};

// The typed detail of a server's demand that the user first open URLs.
struct URLElicitationRequiredError {
  std::string ServerName;
  std::string ToolName;
  std::vector<URLElicitation> Elicitations;
};
platform::Error MakeURLElicitationRequiredError(URLElicitationRequiredError detail);

// The URL elicitations a JSON-RPC error object lists under "data"; none when
// no entry is a complete one of mode "url".
std::optional<URLElicitationRequiredError> decodeURLElicitationRequiredError(std::string_view server,
                                                                           std::string_view tool,
                                                                           const jsonvalue::Object& error);
// The server's own name for |tool|: a descriptor's raw name, else the name
// without the server's prefix, else the name itself.
std::string resolveServerToolName(std::string_view server, std::string_view tool, const ServerSnapshot& snapshot);
bool snapshotHasToolName(std::string_view tool, const ServerSnapshot& snapshot);

using ToolCallFunc = std::function<platform::Result<ToolCallOutput>(const platform::Context&)>;

struct ListedResource {
  std::string Description;
  std::string MIMEType;
  std::string Name;
  std::string Server;
  std::string URI;
  jsonvalue::Object ToMap() const;
};

struct ReadResourceContent {
  std::string BlobSavedTo;
  std::string MIMEType;
  std::string Text;
  std::string URI;
  jsonvalue::Object ToMap() const;
};

struct ReadResourceOutput {
  std::vector<ReadResourceContent> Contents;
  jsonvalue::Object ToMap() const;
};

// "mcp-resource-<ms>-<position>-<token>".
std::string resourceBlobPersistID(size_t position);
// |length| characters of a-z0-9 from the random source; the nanoseconds in
// base 36 when it fails.
std::string randomPersistToken(int length);

}  // namespace quarn::mcpclient
