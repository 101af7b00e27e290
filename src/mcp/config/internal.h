#pragma once

// What the files of this module share beyond its public headers.

#include "mcp/config/decode.h"
#include "mcp/config/servers.h"

namespace quarn::mcpconfig {

ServerOAuthConfig decodeServerOAuthConfig(const jsonvalue::Value& value);

mcp::ServerConfig cloneServerConfig(const mcp::ServerConfig& config);

}  // namespace quarn::mcpconfig
