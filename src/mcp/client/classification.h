#pragma once

// Whether an MCP tool reads or searches, decided from its name against fixed
// lists of well-known servers' tools.

#include <string>
#include <string_view>

namespace quarn::mcpclient {

struct ToolClassification {
  bool IsRead = false;
  bool IsSearch = false;
};

// "_" between an ASCII small and capital letter, "-" as "_", then lower case;
// invalid bytes become U+FFFD. Not trimmed.
std::string normalizeMCPToolClassificationName(std::string_view name);
// The server is accepted and not used.
ToolClassification ClassifyMCPToolForCollapse(std::string_view server, std::string_view tool);

}  // namespace quarn::mcpclient
