#pragma once

// MCP server state as reported to the host, and the outcome of replacing a
// session's servers. Every key is left out when empty.

#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::mcp {

struct ServerInfo {
  std::string Name;     // "name"
  std::string Version;  // "version"
};

struct ToolStatusAnnotations {
  bool ReadOnlyHint = false;     // "readOnlyHint"
  bool DestructiveHint = false;  // "destructiveHint"
  bool IdempotentHint = false;   // "idempotentHint"
  bool OpenWorldHint = false;    // "openWorldHint"
  bool ReadOnly = false;         // "readOnly"
  bool Destructive = false;      // "destructive"
  bool OpenWorld = false;        // "openWorld"
};

struct ToolInfo {
  std::string Name;               // "name"
  std::string Description;        // "description"
  jsonvalue::Object InputSchema;  // "inputSchema"
  jsonvalue::Object Meta;         // "_meta"
  std::optional<ToolStatusAnnotations> Annotations;  // "annotations"
};

struct ServerStatus {
  std::string Name;    // "name"
  std::string Status;  // "status": "configured", "ready", "failed", "needs-auth", "disabled"
  std::optional<mcp::ServerInfo> ServerInfo;  // "serverInfo"
  std::string Error;          // "error"
  jsonvalue::Object Config;   // "config"
  std::string Instructions;   // "instructions"
  std::string Scope;          // "scope"
  std::vector<ToolInfo> Tools;  // "tools"
  jsonvalue::Object Raw;      // "raw"
};

struct SetServersResult {
  std::vector<std::string> Added;    // "added"
  std::vector<std::string> Removed;  // "removed"
  jsonvalue::StringMap Errors;       // "errors": server name to error text
  jsonvalue::Object Raw;             // "raw"
};

jsonvalue::Object ToMap(const ServerInfo& i);
jsonvalue::Object ToMap(const ToolStatusAnnotations& a);
jsonvalue::Object ToMap(const ToolInfo& t);
jsonvalue::Object ToMap(const ServerStatus& s);
jsonvalue::Object ToMap(const SetServersResult& r);

platform::Result<ServerInfo> DecodeServerInfo(const jsonvalue::Value& v);
platform::Result<ToolStatusAnnotations> DecodeToolStatusAnnotations(const jsonvalue::Value& v);
platform::Result<ToolInfo> DecodeToolInfo(const jsonvalue::Value& v);
platform::Result<ServerStatus> DecodeServerStatus(const jsonvalue::Value& v);
platform::Result<SetServersResult> DecodeSetServersResult(const jsonvalue::Value& v);

}  // namespace quarn::mcp
