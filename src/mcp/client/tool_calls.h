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

}  // namespace quarn::mcpclient
