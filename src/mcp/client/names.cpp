/*
 * Builds the names under which tools are offered, in the form mcp__server__tool, and takes
 * reported names apart again. The server and tool parts each pass through NormalizeNameForMCP, and
 * mcpToolPrefix is shared by building and parsing so that both agree on the prefix.
 * DecodeToolNames stands apart and reads name lists from settings-like values. All functions are
 * pure and keep no state.
 */
#include "mcp/client/names.h"

#include <algorithm>

#include "mcp/client/internal.h"
#include "platform/text/text.h"

namespace quarn::mcpclient {

namespace {

bool isMCPNameByte(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
         r == '-';
}

}  // namespace

// Turns "a___b" into "a_b"; a single "_" at either end stays.
std::string collapseUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  return out;
}

// Walks code points, not bytes, so "my.srv é" gives "my_srv__": one "_" each for the dot, the
// space and the two-byte letter.
std::string NormalizeNameForMCP(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(name, i, &size);
    bool ascii = size == 1 && static_cast<unsigned char>(name[i]) < 0x80;
    out.push_back(ascii && isMCPNameByte(r) ? name[i] : '_');
    // Moves on by at least one byte, so a decoded size of 0 cannot stall the loop.
    i += size == 0 ? 1 : size;
  }
  // Tested on the original name, because the dot and space of the prefix are already "_" in |out|.
  // "quarn.web (Mail)" first gives "quarn_web__Mail_" and ends as "quarn_web_Mail".
  if (name.starts_with(kHostedConnectorNamePrefix)) {
    out = collapseUnderscores(out);
    size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    size_t last = out.find_last_not_of('_');
    out = out.substr(first, last - first + 1);
  }
  return out;
}

// An empty server part becomes "mcp", so the prefix is then "mcp__mcp__".
std::string mcpToolPrefix(std::string_view server) {
  std::string part = NormalizeNameForMCP(server);
  if (part.empty()) part = "mcp";
  return "mcp__" + part + "__";
}

std::string BuildMCPToolName(std::string_view server, std::string_view tool) {
  return mcpToolPrefix(server) + NormalizeNameForMCP(tool);
}

std::string BuildMCPAuthToolName(std::string_view server) {
  return BuildMCPToolName(server, "authenticate");
}

// For server "db", "mcp__db__query" gives itself and "query", while "query" gives "mcp__db__query"
// and "query". "mcp__x__query" has another prefix and is kept whole as both names. The server's
// own prefix must be tested first, since it also starts with "mcp__".
std::pair<std::string, std::string> NormalizeDiscoveredMCPToolName(std::string_view server,
                                                                   std::string_view name) {
  std::string trimmed = platform::TrimSpace(name);
  std::string prefix = mcpToolPrefix(server);
  if (trimmed.starts_with(prefix)) return {trimmed, trimmed.substr(prefix.size())};
  if (!trimmed.starts_with("mcp__")) return {BuildMCPToolName(server, trimmed), trimmed};
  return {trimmed, trimmed};
}

std::vector<std::string> DecodeToolNames(const jsonvalue::Value& value) {
  std::vector<std::string> raw;
  if (value.IsString()) {
    std::string_view text = value.AsString();
    size_t start = 0;
    // The last piece sets |start| to size + 1, which ends the loop; "a, b,,a" yields four pieces
    // and finally "a" and "b".
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      raw.emplace_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  } else {
    for (const jsonvalue::Value& item : jsonvalue::SliceValue(value)) raw.push_back(jsonvalue::StringValue(item));
  }
  std::vector<std::string> out;
  for (const std::string& name : raw) {
    std::string trimmed = platform::TrimSpace(name);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace quarn::mcpclient
