#include "mcp/client/names.h"

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::mcpclient {

namespace {

std::string normalizeNamePart(std::string_view part) {
  std::string out(part);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

std::string BuildMCPToolName(std::string_view server, std::string_view tool) {
  std::string serverPart = server.empty() ? std::string("mcp") : normalizeNamePart(server);
  return "mcp__" + serverPart + "__" + normalizeNamePart(tool);
}

std::string ToolDefinitionName(std::string_view server, std::string_view tool, bool hostRelayed) {
  if (hostRelayed && env::Truthy(platform::GetenvOr(kNoPrefixEnv, ""))) {
    std::string own = platform::TrimSpace(tool);
    if (!own.empty()) return own;
  }
  return BuildMCPToolName(server, tool);
}

}  // namespace quarn::mcpclient
