#pragma once

// What one MCP server offers, and the pure operations on it: normalising a
// discovery before the registry stores it, classifying and copying tools.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/listing.h"

namespace quarn::mcpclient {

inline constexpr std::string_view kAnnotationAuthenticationTool = "authenticationTool";
inline constexpr std::string_view kAnnotationReadOnlyHint = "readOnlyHint";
inline constexpr std::string_view kAnnotationSearchHint = "diredizar/searchHint";
inline constexpr std::string_view kAnnotationMaxResultSizeChars = "diredizar/maxResultSizeChars";
inline constexpr size_t kMCPModelTextLimit = 2048;
inline constexpr std::string_view kMCPTruncatedMarker = "\u2026 [truncated]";

struct Resource {
  std::string Description;
  std::string MimeType;
  std::string Name;
  std::string URI;
};

struct ToolDescriptor {
  jsonvalue::Object Annotations;  // may be null
  std::string Description;
  jsonvalue::Object InputSchema;  // null for the resource tools
  bool IsRead = false;
  bool IsSearch = false;
  std::string Name;        // the name offered to the model
  std::string RawName;     // the server's own name; empty for pseudo-tools
  std::string ServerName;  // the registry's name of the server
};

struct Discovery {
  std::vector<protocol::SlashCommandInfo> Commands;
  std::string Instructions;
  std::vector<Resource> Resources;
  std::vector<std::string> Skills;
  std::vector<ToolDescriptor> Tools;
};

struct InstructionBlock {
  std::string Block;  // "## " + server + "\n" + instructions
  std::string ServerName;
};

// Blank keys dropped, the first of equal keys kept, every list sorted; tools
// classified and descriptions and instructions cut to the model limit.
Discovery normalizeDiscovery(const Discovery& discovery);
bool discoveryHasContent(const Discovery& discovery);
// Up to 2048 code points unchanged; beyond, the first 2048 (invalid bytes as
// U+FFFD) and "… [truncated]".
std::string truncateMCPModelText(std::string_view text);
ToolDescriptor classifyToolDescriptor(ToolDescriptor descriptor);
std::vector<ToolDescriptor> cloneToolDescriptors(const std::vector<ToolDescriptor>& tools);
Discovery cloneDiscovery(const Discovery& discovery);
// By name, equal names by server.
std::vector<ToolDescriptor> sortToolsByName(std::vector<ToolDescriptor> tools);
// Trimmed text with every run of white space as one blank.
std::string normalizeMCPSearchHint(const jsonvalue::Value& value);
// "server:id" of the trimmed parts; empty when either is blank.
std::string elicitationKey(std::string_view server, std::string_view id);

}  // namespace quarn::mcpclient
